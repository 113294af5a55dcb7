#pragma once

// The one-shot capabilities that carry a notes save into a meeting store. The
// save executor hands the store a MeetingNotesStoreOperation, admitted under
// the save's root lease, that lets it either read the meeting or write one
// notes checkpoint. The store claims it once in its own gate, gets a receipt
// holding a lease of its own, acknowledges the receipt once the cloud store
// accepted the write, and finishes the receipt on every path. A notes write
// that was never acknowledged ends as an unresolved accepted write in the
// gate (outcomeUnknown), which the user sees as a MeetingNotesWriteIssue.
//
//     auto operation = MeetingNotesStoreOperation::checkpoint(command, root, issue, value, false);
//     auto receipt = operation->claimCheckpoint(store->workGate());   // the store
//     … write receipt->checkpoint() …
//     MeetingNotesProjection saved = receipt->acknowledge();          // once the write is confirmed
//     receipt->finish();                                              // always
//
// DirectMeetingNotesWrite does the same for a notes change that reaches the
// store through its plain checkpoint entry, without a prepared command.
//
// Thread-safety: every member may be called from any thread. Each object
// keeps its one mutable flag behind its own lock; locks nest in the order
// operation or receipt, then settlement, then the gate. Nothing suspends.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/session/MeetingNotesSave.hpp"
#include "application/session/ScopedMeetingNotesRepository.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Locked.hpp"

namespace nimbra {

// Shared by a checkpoint operation and its receipt: whether the store claimed
// the write and whether it confirmed it.
class MeetingNotesReceiverSettlement {
public:
    MeetingNotesReceiverSettlement(std::shared_ptr<ApplicationWorkGate> gate,
                                   std::shared_ptr<MeetingNotesWriteIssue> issue)
        : gate_(std::move(gate)), issue_(std::move(issue)) {}

    const std::shared_ptr<MeetingNotesWriteIssue>& issue() const noexcept { return issue_; }
    bool started() const { return state_.snapshot().started; }
    bool acknowledged() const { return state_.snapshot().acknowledged; }

    void markStarted() {
        state_.withLock([](State& s) { s.started = true; });
    }
    // Confirms the write once under `lease`; a failure leaves it unconfirmed.
    void acknowledge(const ApplicationWorkLease& lease);
    // An unconfirmed write becomes outcomeUnknown; failures are dropped.
    void finishUnacknowledged(const ApplicationWorkLease& lease) noexcept;
    // The client gave up before the store started: outcomeUnknown.
    void clientFailed(const ApplicationWorkLease& lease) noexcept;

private:
    struct State {
        bool started = false;
        bool acknowledged = false;
    };

    std::shared_ptr<ApplicationWorkGate> gate_;
    std::shared_ptr<MeetingNotesWriteIssue> issue_;
    Locked<State> state_;
};

class MeetingNotesReadReceipt {
public:
    MeetingNotesReadReceipt(SessionID sessionID, std::shared_ptr<ApplicationWorkGate> gate, ApplicationWorkLease lease)
        : sessionID_(sessionID), gate_(std::move(gate)), lease_(lease) {}

    SessionID sessionID() const noexcept { return sessionID_; }
    // Once: returns the receipt's lease.
    void finish() noexcept;

private:
    SessionID sessionID_;
    std::shared_ptr<ApplicationWorkGate> gate_;
    ApplicationWorkLease lease_;
    Locked<bool> completed_{false};
};

class MeetingNotesCheckpointReceipt {
public:
    MeetingNotesCheckpointReceipt(SessionCheckpoint checkpoint, std::shared_ptr<ApplicationWorkGate> gate,
                                  ApplicationWorkLease lease, std::shared_ptr<MeetingNotesReceiverSettlement> settlement)
        : checkpoint_(std::move(checkpoint)), gate_(std::move(gate)), lease_(lease),
          settlement_(std::move(settlement)) {}

    const SessionCheckpoint& checkpoint() const noexcept { return checkpoint_; }
    const std::shared_ptr<MeetingNotesWriteIssue>& issue() const noexcept { return settlement_->issue(); }

    // The store confirmed the write: invalidLease once finished or when the
    // lease is gone; the gate's refusal passes through. Twice returns the
    // same projection and resolves the write once.
    MeetingNotesProjection acknowledge();
    // Once: an unconfirmed write becomes outcomeUnknown; the lease returns.
    void finish() noexcept;

private:
    SessionCheckpoint checkpoint_;
    std::shared_ptr<ApplicationWorkGate> gate_;
    ApplicationWorkLease lease_;
    std::shared_ptr<MeetingNotesReceiverSettlement> settlement_;
    std::mutex mutex_;
    bool completed_ = false; // guarded by mutex_
};

class MeetingNotesStoreOperation {
public:
    // A reading operation for `command`, whose admission was claimed as
    // `root`: the gate's continuation errors pass through.
    static std::shared_ptr<MeetingNotesStoreOperation> read(const std::shared_ptr<PreparedMeetingNotesSave>& command,
                                                            const ApplicationWorkLease& root);
    // A checkpoint operation carrying the accepted write of `issue`;
    // `directPrimary` only for DirectMeetingNotesWrite. invalidCheckpoint when
    // the value or the issue is not exactly the command's.
    static std::shared_ptr<MeetingNotesStoreOperation> checkpoint(
        const std::shared_ptr<PreparedMeetingNotesSave>& command, const ApplicationWorkLease& root,
        const std::shared_ptr<MeetingNotesWriteIssue>& issue, SessionCheckpoint value, bool directPrimary);
    // invalidCheckpoint unless `value` carries exactly the command's note
    // (and, unless `directPrimary`, nothing else).
    static void validateCheckpoint(const PreparedMeetingNotesSave& command, const SessionCheckpoint& value,
                                   bool directPrimary);

    ApplicationCommandID identity() const noexcept { return identity_; }
    // The text whose earlier unconfirmed writes a reading operation settles.
    const std::optional<std::string>& reconciliationText() const noexcept { return reconciliationText_; }
    const std::vector<std::shared_ptr<MeetingNotesWriteIssue>>& reconciliationIssues() const noexcept {
        return reconciliationIssues_;
    }
    // The operation's own lease, which its maker returns with `finishLease`.
    const ApplicationWorkLease& lease() const noexcept { return lease_; }
    void finishLease() noexcept { gate_->finish(lease_); }

    // The store's claims: incompatibleGate for another gate object,
    // invalidLease once the operation's lease is gone, invalidPurpose for the
    // other kind, operationAlreadyClaimed the second time; a failed claim
    // leaves the operation unclaimed.
    std::shared_ptr<MeetingNotesReadReceipt> claimRead(const std::shared_ptr<ApplicationWorkGate>& gate);
    std::shared_ptr<MeetingNotesCheckpointReceipt> claimCheckpoint(const std::shared_ptr<ApplicationWorkGate>& gate);

    const std::shared_ptr<MeetingNotesReceiverSettlement>& settlement() const noexcept { return settlement_; }

    // A reading operation when `readSessionID` is given, else a checkpoint
    // operation of `checkpoint` with its settlement.
    MeetingNotesStoreOperation(ApplicationCommandID identity, std::optional<std::string> reconciliationText,
                               std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciliationIssues,
                               std::shared_ptr<ApplicationWorkGate> gate, ApplicationWorkLease lease,
                               std::optional<SessionID> readSessionID, std::optional<SessionCheckpoint> checkpoint,
                               std::shared_ptr<MeetingNotesReceiverSettlement> settlement);

private:
    friend class DirectMeetingNotesWrite;
    void validate(const std::shared_ptr<ApplicationWorkGate>& gate) const;

    const ApplicationCommandID identity_;
    const std::optional<std::string> reconciliationText_;
    const std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciliationIssues_;
    const std::shared_ptr<ApplicationWorkGate> gate_;
    const ApplicationWorkLease lease_;
    const std::optional<SessionID> readSessionID_;
    const std::optional<SessionCheckpoint> checkpoint_;
    const std::shared_ptr<MeetingNotesReceiverSettlement> settlement_;
    std::mutex mutex_;
    bool consumed_ = false; // guarded by mutex_
};

// A notes change that reaches the store through its plain checkpoint entry:
// admitted and accepted here, handed to the store's own notes port.
class DirectMeetingNotesWrite {
public:
    // invalidCheckpoint without a note or when the note is not the
    // checkpoint's own; invalidCommand over the notes size limit; the gate's
    // admission errors. A failure after the write was accepted throws
    // MeetingNotesWriteFailure and leaves the write outcomeUnknown.
    static std::shared_ptr<DirectMeetingNotesWrite> begin(const SessionCheckpoint& checkpoint,
                                                          const std::shared_ptr<ApplicationWorkGate>& gate);

    const std::shared_ptr<MeetingNotesStoreOperation>& operation() const noexcept { return operation_; }
    const std::shared_ptr<MeetingNotesWriteIssue>& issue() const noexcept { return issue_; }

    // After the store's notes save returned: receiverNotAcknowledged unless
    // the store confirmed; then the write's leases return.
    void acknowledged();
    // The write ended with `error`: settles it and returns the failure to throw.
    MeetingNotesWriteFailure failed(std::exception_ptr error);

    DirectMeetingNotesWrite(std::shared_ptr<MeetingNotesStoreOperation> operation,
                            std::shared_ptr<PreparedMeetingNotesSave> command, ApplicationWorkLease root,
                            std::shared_ptr<MeetingNotesWriteIssue> issue)
        : operation_(std::move(operation)), command_(std::move(command)), root_(root), issue_(std::move(issue)) {}

private:
    void finish() noexcept;

    std::shared_ptr<MeetingNotesStoreOperation> operation_;
    std::shared_ptr<PreparedMeetingNotesSave> command_;
    ApplicationWorkLease root_;
    std::shared_ptr<MeetingNotesWriteIssue> issue_;
    Locked<bool> completed_{false};
};

} // namespace nimbra
