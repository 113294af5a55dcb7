#pragma once

// What assistant store work reads and writes, and the write issue: an
// assistant write the gate accepted whose outcome is not yet resolved. It
// stays in the gate (and blocks a software update) until its store
// acknowledges it, a repair saves it again or its owner dismisses it.
//
//     if (issue->isUnresolved()) show(issue);          // "Mark reviewed" →
//     issue->resolveByOwner();
//
// Thread-safety: plain values, and an issue whose members may be called from
// any thread (each goes through one gate call at a time).

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/Conversation.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Date.hpp"

namespace nimbra {

// What a store read asks for.
struct AssistantStoreReadPayload {
    struct Context { AssistantOwner owner; bool operator==(const Context&) const = default; };       // the owner's stored meeting or conversation
    struct Request { AssistantRequestIdentity identity; bool operator==(const Request&) const = default; }; // one request record
    struct History { AssistantOwner owner; bool operator==(const History&) const = default; };       // every request record of the owner
    struct LegacyMeetingRequest { RequestID id; bool operator==(const LegacyMeetingRequest&) const = default; }; // one meeting request by id alone

    std::variant<Context, Request, History, LegacyMeetingRequest> value;

    // The owner the read concerns; nothing for a legacy read by id alone.
    std::optional<AssistantOwner> owner() const;

    bool operator==(const AssistantStoreReadPayload&) const = default;
};

// What a store read found.
struct AssistantStoreReadResult {
    std::optional<MeetingSnapshot> meeting;
    std::optional<ConversationSnapshot> conversation;
    std::optional<AssistantRequestRecord> request;
    std::vector<AssistantRequestRecord> history;
};

// How a request record is written.
struct AssistantStoreWriteMode {
    enum class Kind { checkpoint, create, createSubmitted };

    static AssistantStoreWriteMode checkpoint(std::uint64_t expectedRevision) noexcept {
        return {Kind::checkpoint, expectedRevision};
    }
    static AssistantStoreWriteMode create() noexcept { return {Kind::create, 0}; }
    static AssistantStoreWriteMode createSubmitted() noexcept { return {Kind::createSubmitted, 0}; }

    Kind kind = Kind::create;
    std::uint64_t expectedRevision = 0; // checkpoint only

    bool operator==(const AssistantStoreWriteMode& other) const noexcept {
        return kind == other.kind && (kind != Kind::checkpoint || expectedRevision == other.expectedRevision);
    }
};

// What a store write writes.
struct AssistantWritePayload {
    struct Request {
        AssistantRequestRecord record;
        AssistantStoreWriteMode mode;
    };
    struct Recovery {
        Date at;
        AssistantOwnerKind kind;
    };

    std::variant<Request, Recovery> value;

    const AssistantRequestRecord* record() const noexcept;
    std::optional<AssistantOwnerKind> recoveryKind() const noexcept;
};

// One assistant write the gate accepted. Destroying it changes nothing in the gate.
class AssistantWriteIssue {
public:
    AssistantWriteIssue(std::shared_ptr<ApplicationWorkGate> gate, AcceptedWrite write, AssistantWritePayload payload)
        : gate_(std::move(gate)), write_(write), payload_(std::move(payload)) {}

    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }
    const AcceptedWrite& write() const noexcept { return write_; }
    const AssistantWritePayload& payload() const noexcept { return payload_; }

    AcceptedWriteID id() const noexcept { return write_.id(); }
    // The record of a request write; nullptr for a recovery.
    const AssistantRequestRecord* record() const noexcept { return payload_.record(); }
    std::optional<AssistantOwnerKind> recoveryKind() const noexcept { return payload_.recoveryKind(); }
    // Whether the gate still lists the write as unresolved.
    bool isUnresolved() const;

    // Resolves the write as acknowledged by its store under `lease`. A write
    // resolved already counts as acknowledged; writeUnavailable only while it
    // is still unresolved and the lease may not resolve it.
    void acknowledge(const ApplicationWorkLease& lease) const;
    // The owner dismisses a write whose store has answered (notAcknowledged or
    // outcomeUnknown); receiverNotAcknowledged while it is still pending or gone.
    void resolveByOwner() const;

private:
    std::shared_ptr<ApplicationWorkGate> gate_;
    AcceptedWrite write_;
    AssistantWritePayload payload_;
};

// A write that failed, with the issue it left behind.
struct AssistantWriteFailure {
    std::exception_ptr underlying;
    std::shared_ptr<AssistantWriteIssue> issue;
};

namespace AssistantWriteIssues {

// Shared by the request write issue and the credential write issue: the
// gate's row of `write`, if it is still unresolved.
std::optional<AcceptedWriteIssue> unresolvedRow(const ApplicationWorkGate& gate, const AcceptedWrite& write);
// The owner's dismissal of a write whose store has answered.
void resolveByOwner(ApplicationWorkGate& gate, const AcceptedWrite& write);

} // namespace AssistantWriteIssues

} // namespace nimbra
