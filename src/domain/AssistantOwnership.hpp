#pragma once

// Who an assistant request belongs to, and the key of one request everywhere
// in the system.
//
// Every request belongs to exactly one owner: a meeting or a conversation. The
// owner decides which store keeps the request and keys the interface's
// per-owner state; the identity (owner plus request id) keys every per-request
// map.
//
//     AssistantOwner owner = AssistantOwner::meeting(sessionID);
//     AssistantRequestIdentity key{owner, RequestID::make()};
//
// Plain values: copies are independent and pass freely between threads.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/Identity.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// ---- AssistantOwnerKind ------------------------------------------------

enum class AssistantOwnerKind { meeting, conversation };

inline constexpr std::array allAssistantOwnerKindCases{AssistantOwnerKind::meeting, AssistantOwnerKind::conversation};

// "meeting" or "conversation".
std::string_view rawValue(AssistantOwnerKind kind) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other string.
std::optional<AssistantOwnerKind> assistantOwnerKindFromRaw(std::string_view raw) noexcept;

// ---- AssistantOwner ----------------------------------------------------

// A meeting (by session id) or a conversation (by conversation id). A meeting
// and a conversation that happen to share a UUID are different owners.
//
// JSON: {"kind": "meeting" | "conversation", "id": UUID}, decoded strictly
// (exactly those two keys).
class AssistantOwner {
public:
    using Payload = std::variant<SessionID, ConversationID>;

    static AssistantOwner meeting(SessionID id) noexcept { return AssistantOwner(Payload(id)); }
    static AssistantOwner conversation(ConversationID id) noexcept { return AssistantOwner(Payload(id)); }

    AssistantOwnerKind kind() const noexcept {
        return payload_.index() == 0 ? AssistantOwnerKind::meeting : AssistantOwnerKind::conversation;
    }
    // The bare UUID of the payload, whichever the case.
    const UUID& rawValue() const noexcept;
    // The payload of a meeting owner; nothing for a conversation owner.
    std::optional<SessionID> sessionID() const noexcept;
    // The payload of a conversation owner; nothing for a meeting owner.
    std::optional<ConversationID> conversationID() const noexcept;

    const Payload& payload() const noexcept { return payload_; }

    bool operator==(const AssistantOwner&) const = default;

    json::Value toJSON() const;
    // Strict: any key besides "kind" and "id", or a missing one, fails with
    // "Unsupported or mixed assistant ownership fields.". Throws json::JsonError.
    static AssistantOwner fromJSON(const json::Value& value);

    std::size_t hashValue() const noexcept;

private:
    explicit AssistantOwner(Payload payload) noexcept : payload_(payload) {}

    Payload payload_;
};

// ---- AssistantRequestIdentity -----------------------------------------

// The key of one request: its owner and its own id.
//
// JSON: {"owner": owner object, "requestID": UUID}. Lenient: other keys are
// ignored (the nested owner is still strict).
struct AssistantRequestIdentity {
    AssistantOwner owner;
    RequestID requestID;

    AssistantRequestIdentity(AssistantOwner owner, RequestID requestID) noexcept
        : owner(owner), requestID(requestID) {}

    bool operator==(const AssistantRequestIdentity&) const = default;

    json::Value toJSON() const;
    static AssistantRequestIdentity fromJSON(const json::Value& value);

    std::size_t hashValue() const noexcept;
};

// ---- AssistantQuestion -------------------------------------------------

// The user's question of a request, as asked. The record sets no length
// limit: contexts enforce theirs when they are assembled and validated.
//
// JSON: {"text": string}. Lenient: other keys are ignored.
struct AssistantQuestion {
    std::string text;

    // Canonical equivalence of the texts.
    bool operator==(const AssistantQuestion& other) const;

    json::Value toJSON() const;
    static AssistantQuestion fromJSON(const json::Value& value);
};

} // namespace nimbra

template <>
struct std::hash<nimbra::AssistantOwner> {
    std::size_t operator()(const nimbra::AssistantOwner& owner) const noexcept { return owner.hashValue(); }
};

template <>
struct std::hash<nimbra::AssistantRequestIdentity> {
    std::size_t operator()(const nimbra::AssistantRequestIdentity& identity) const noexcept {
        return identity.hashValue();
    }
};
