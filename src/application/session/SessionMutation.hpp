#pragma once

// The one-shot capabilities that carry an edit of a saved meeting record (a
// rename, a correction of one transcript segment, or deleting the meeting)
// through the system, admitted by the work gate like every other command.
//
//     auto command = PreparedSessionMutation::make(id, PreparedSessionMutation::Change::rename("Q3 plan"), gate);
//     auto receipt = command->claim(gate);              // the session actor, once
//     receipt->claimRead(gate); receipt->freezeBaseline(meeting);   // the store, before reading / after
//     receipt->acceptWrite();                           // the session actor, right before the store writes
//     receipt->claimStore(checkpoint, gate);            // the store, right before the storage call
//     receipt->acknowledge(gate);                       // the store, once the write is confirmed
//     receipt->finish();                                // always; an unacknowledged write becomes an issue
//
// An accepted write that is never acknowledged stays in the gate as
// `outcomeUnknown` and is kept on the command as a SessionMutationWriteIssue
// until the store confirms it later or the user marks it reviewed.
//
// Thread-safety: every member may be called from any thread. The command's
// retained issue, the receipt's state and the issue's flag each sit behind
// their own small lock; no lock is held while the gate is called, and
// nothing suspends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "application/session/SessionPorts.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Meeting.hpp"
#include "domain/WorkGate.hpp"
#include "foundation/Locked.hpp"

namespace nimbra {

class SessionMutationReceipt;

// An accepted write of an edit that the store never confirmed.
class SessionMutationWriteIssue {
public:
    SessionMutationWriteIssue(AcceptedWrite write, std::shared_ptr<ApplicationWorkGate> gate, SessionID sessionID)
        : write_(write), gate_(std::move(gate)), sessionID_(sessionID) {}

    const AcceptedWrite& write() const noexcept { return write_; }
    SessionID sessionID() const noexcept { return sessionID_; }
    bool isUnresolved() const { return !resolved_.snapshot(); }

    // The store confirms this earlier write with a later edit's receipt of
    // the same meeting (invalidPhase for another meeting; the gate's
    // refusal passes through and the issue stays unresolved).
    void acknowledge(const SessionMutationReceipt& receipt);
    // "Mark reviewed": resolves the write without retrying or undoing it.
    void resolveByOwner();

private:
    AcceptedWrite write_;
    std::shared_ptr<ApplicationWorkGate> gate_;
    Locked<bool> resolved_{false};
    SessionID sessionID_;
};

class PreparedSessionMutation : public std::enable_shared_from_this<PreparedSessionMutation> {
public:
    // The longest title or correction text, in UTF-8 bytes.
    static constexpr std::size_t maximumTextBytes = 16'384;

    struct Rename {
        std::string title; // as typed, not yet normalised
        bool operator==(const Rename&) const = default;
    };
    struct Correction {
        SegmentID segmentID;
        std::string text;
        bool operator==(const Correction&) const = default;
    };
    struct Delete {
        bool operator==(const Delete&) const = default;
    };
    using Change = std::variant<Rename, Correction, Delete>;

    // Admits one edit. RepositoryError(invalidCheckpoint) for a title or
    // correction text over the limit; the gate's refusal passes through.
    // Nothing is admitted on failure.
    static std::shared_ptr<PreparedSessionMutation> make(SessionID sessionID, Change change,
                                                         std::shared_ptr<ApplicationWorkGate> gate);

    ApplicationCommandID commandID() const noexcept { return identity_; }
    SessionID sessionID() const noexcept { return sessionID_; }
    const Change& change() const noexcept { return change_; }
    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }

    // Claims the admission once: invalidPrimaryAdmission for another gate
    // object, then the gate's own refusals.
    std::shared_ptr<SessionMutationReceipt> claim(const std::shared_ptr<ApplicationWorkGate>& gate);
    // Withdraws the admission if it was never claimed; no effect after a claim.
    void revokeUnclaimed();

    // The unconfirmed write the execution left, resolved or not.
    std::shared_ptr<SessionMutationWriteIssue> writeIssue() const { return retainedIssue_.snapshot(); }
    // "Mark reviewed": nothing to do without an issue.
    void resolveWriteIssueByOwner();

    PreparedSessionMutation(SessionID sessionID, Change change, std::shared_ptr<ApplicationWorkGate> gate,
                            PrimaryAdmission admission);

private:
    friend class SessionMutationReceipt;

    const SessionID sessionID_;
    const Change change_;
    const std::shared_ptr<ApplicationWorkGate> gate_;
    const PrimaryAdmission admission_;
    const ApplicationCommandID identity_;
    Locked<std::shared_ptr<SessionMutationWriteIssue>> retainedIssue_;
};

// The claimed form of an edit; proves step by step that the store reads,
// writes and confirms exactly the admitted edit.
class SessionMutationReceipt {
public:
    SessionMutationReceipt(std::shared_ptr<PreparedSessionMutation> command, std::shared_ptr<ApplicationWorkGate> gate,
                           ApplicationWorkLease lease);

    const std::shared_ptr<PreparedSessionMutation>& command() const noexcept { return command_; }
    const ApplicationWorkLease& lease() const noexcept { return lease_; }

    // invalidLease for another gate, a finished receipt or a lease gone.
    void validate(const std::shared_ptr<ApplicationWorkGate>& gate) const;
    // The store, before reading the meeting; invalidPhase the second time.
    void claimRead(const std::shared_ptr<ApplicationWorkGate>& gate);
    // The meeting as read before the edit: invalidCheckpoint for another
    // meeting, invalidPhase once frozen.
    void freezeBaseline(const MeetingSnapshot& snapshot);
    // The session actor, right before it hands the write to the store.
    void acceptWrite();
    // The store, right before its storage call: the checkpoint (none for a
    // delete) must be exactly the admitted edit applied to the baseline.
    void claimStore(const std::optional<SessionCheckpoint>& checkpoint, const std::shared_ptr<ApplicationWorkGate>& gate);
    // After the store confirmed the write; writeUnavailable without one.
    void acknowledge(const std::shared_ptr<ApplicationWorkGate>& gate);
    // Ends the receipt once; an accepted, unacknowledged write becomes the
    // command's issue. Never fails.
    void finish();

private:
    struct State {
        std::optional<AcceptedWrite> write;
        bool returned = false;
        bool read = false;
        bool stored = false;
        std::optional<MeetingSnapshot> baseline;
    };

    void checkEdit(const std::optional<SessionCheckpoint>& checkpoint, const MeetingSnapshot& baseline) const;

    std::shared_ptr<PreparedSessionMutation> command_;
    std::shared_ptr<ApplicationWorkGate> gate_;
    ApplicationWorkLease lease_;
    Locked<State> state_;
};

// The meeting store's port for admitted edits.
class ScopedSessionMutationRepository : public virtual MeetingRepository {
public:
    // Claims the read, settles an earlier unconfirmed edit of the meeting
    // first, and returns the stored meeting or none.
    virtual boost::asio::awaitable<std::optional<MeetingSnapshot>> loadMutationSession(
        std::shared_ptr<SessionMutationReceipt> receipt) = 0;
    // Claims the store, writes conditionally on the revision read, and
    // acknowledges only once the store confirmed.
    virtual boost::asio::awaitable<void> saveSessionMutation(SessionCheckpoint checkpoint,
                                                             std::shared_ptr<SessionMutationReceipt> receipt) = 0;
    // invalidCheckpoint unless the change is a delete; then as a save.
    virtual boost::asio::awaitable<void> deleteSessionMutation(std::shared_ptr<SessionMutationReceipt> receipt) = 0;
};

} // namespace nimbra
