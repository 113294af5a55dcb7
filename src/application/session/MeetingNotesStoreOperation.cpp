/*
 * Moves a notes save through the store by handing out leases and recording how its write ended. An
 * operation is built for reading or for writing under the save's root lease, the store claims it
 * once, and the resulting receipt holds a further lease until it is finished. For writes,
 * operation and receipt share one settlement, whose started and acknowledged flags decide whether
 * the client's side or the receipt marks the write outcomeUnknown. DirectMeetingNotesWrite runs
 * the same path but creates the command, root and accepted write itself, and must end through
 * acknowledged or failed.
 */
#include "application/session/MeetingNotesStoreOperation.hpp"

#include "application/workgate/ApplicationWorkGateError.hpp"

namespace nimbra {

namespace {

using NotesCode = MeetingNotesWorkError::Code;
using GateCode = ApplicationWorkGateError::Code;

[[noreturn]] void fail(NotesCode code) { throw MeetingNotesWorkError(code); }

} // namespace

// ---- Settlement ------------------------------------------------------------------

void MeetingNotesReceiverSettlement::acknowledge(const ApplicationWorkLease& lease) {
    // The gate is called with the lock held, so finishUnacknowledged cannot mark the write unknown
    // halfway through a confirmation. The flag is set last: if the gate throws, it stays false and
    // the call can be repeated.
    state_.withLock([&](State& s) {
        if (s.acknowledged) return;
        issue_->acknowledge(lease);
        s.acknowledged = true;
    });
}

void MeetingNotesReceiverSettlement::finishUnacknowledged(const ApplicationWorkLease& lease) noexcept {
    state_.withLock([&](State& s) {
        if (s.acknowledged) return;
        try {
            // A gate error is swallowed because this runs on noexcept cleanup paths, where an
            // escaping exception would end the program.
            gate_->markWrite(issue_->write(), AcceptedWriteState::outcomeUnknown, lease);
        } catch (...) {
        }
    });
}

// Covers the time before claimCheckpoint calls markStarted. After that it does nothing, so a
// client that gives up cannot mark a write the store is still working on.
void MeetingNotesReceiverSettlement::clientFailed(const ApplicationWorkLease& lease) noexcept {
    state_.withLock([&](State& s) {
        // Once the store started, its receipt's finish settles the write.
        if (s.started || s.acknowledged) return;
        try {
            gate_->markWrite(issue_->write(), AcceptedWriteState::outcomeUnknown, lease);
        } catch (...) {
        }
    });
}

// ---- Receipts ----------------------------------------------------------------------

void MeetingNotesReadReceipt::finish() noexcept {
    if (completed_.withLock([](bool& done) { return std::exchange(done, true); })) return;
    gate_->finish(lease_);
}

MeetingNotesProjection MeetingNotesCheckpointReceipt::acknowledge() {
    // Held to the end so that finish cannot mark the receipt completed, and then return its lease,
    // while the confirmation is running.
    std::lock_guard lock(mutex_);
    if (completed_) throw ApplicationWorkGateError(GateCode::invalidLease);
    gate_->validateContinuation(lease_);
    settlement_->acknowledge(lease_);
    // Operations made by checkpoint() have passed validateCheckpoint, which refuses a missing note
    // and a note revision that differs from the session's. The projection can therefore take its
    // revision from the session and its text from the note.
    const NoteRevision& note = *checkpoint_.note;
    MeetingNotesProjection projection;
    projection.sessionID = checkpoint_.session.id;
    projection.text = note.text;
    projection.revision = checkpoint_.session.notesRevision;
    projection.note = note;
    projection.lastDurableCheckpoint = checkpoint_.session.lastDurableCheckpoint;
    projection.disposition = MeetingNotesSaveDisposition::saved;
    return projection;
}

void MeetingNotesCheckpointReceipt::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (completed_) return;
        // Set before the gate calls, so a later acknowledge is refused and a second finish returns
        // at once. The lock is then released, as the remaining steps belong to this caller alone.
        completed_ = true;
    }
    // Must come before the lease is returned, because the gate is given this lease to mark the
    // write.
    settlement_->finishUnacknowledged(lease_);
    gate_->finish(lease_);
}

// ---- Operation -------------------------------------------------------------------------

MeetingNotesStoreOperation::MeetingNotesStoreOperation(
    ApplicationCommandID identity, std::optional<std::string> reconciliationText,
    std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciliationIssues,
    std::shared_ptr<ApplicationWorkGate> gate, ApplicationWorkLease lease, std::optional<SessionID> readSessionID,
    std::optional<SessionCheckpoint> checkpoint, std::shared_ptr<MeetingNotesReceiverSettlement> settlement)
    : identity_(identity), reconciliationText_(std::move(reconciliationText)),
      reconciliationIssues_(std::move(reconciliationIssues)), gate_(std::move(gate)), lease_(lease),
      readSessionID_(readSessionID), checkpoint_(std::move(checkpoint)), settlement_(std::move(settlement)) {}

std::shared_ptr<MeetingNotesStoreOperation> MeetingNotesStoreOperation::read(
    const std::shared_ptr<PreparedMeetingNotesSave>& command, const ApplicationWorkLease& root) {
    const auto& gate = command->gate();
    // Proves that the root was claimed from this very command's admission before a further lease
    // is taken on it, so a mismatched root leaves nothing to return.
    gate->validatePrimaryContinuation(root, command->admission(), ApplicationActivity::storageMutation,
                                      command->identity());
    // A second lease beside the root. Whoever asked for the operation returns it with finishLease,
    // independently of the receipt's lease.
    ApplicationWorkLease lease = gate->retainContinuation(root);
    return std::make_shared<MeetingNotesStoreOperation>(command->identity(), command->text(),
                                                        command->reconciliations(), gate, lease,
                                                        command->sessionID(), std::nullopt, nullptr);
}

// Throws on the first mismatch and changes nothing, so it can run before a write is accepted.
void MeetingNotesStoreOperation::validateCheckpoint(const PreparedMeetingNotesSave& command,
                                                    const SessionCheckpoint& value, bool directPrimary) {
    // The checkpoint must carry this command's notes for this meeting.
    if (!value.note) fail(NotesCode::invalidCheckpoint);
    const NoteRevision& note = *value.note;
    // The meeting is named twice, in the session record and in the note, and both must be the
    // command's; otherwise one meeting's notes could be stored under another.
    if (value.session.id != command.sessionID() || note.sessionID != command.sessionID()) {
        fail(NotesCode::invalidCheckpoint);
    }
    if (note.text != command.text()) fail(NotesCode::invalidCheckpoint);
    // For example, a note at revision 4 beside a session record at notesRevision 5 is refused,
    // since the two would describe different saved states.
    if (note.revision != value.session.notesRevision) fail(NotesCode::invalidCheckpoint);
    // A prepared save writes the note alone; a direct write may ride on a
    // checkpoint that carries other changes.
    if (!directPrimary && (!value.generations.empty() || !value.segments.empty() || !value.gaps.empty())) {
        fail(NotesCode::invalidCheckpoint);
    }
}

std::shared_ptr<MeetingNotesStoreOperation> MeetingNotesStoreOperation::checkpoint(
    const std::shared_ptr<PreparedMeetingNotesSave>& command, const ApplicationWorkLease& root,
    const std::shared_ptr<MeetingNotesWriteIssue>& issue, SessionCheckpoint value, bool directPrimary) {
    const auto& gate = command->gate();
    gate->validatePrimaryContinuation(root, command->admission(), ApplicationActivity::storageMutation,
                                      command->identity());
    // Has to precede the issue check, which reads value.note->revision without testing for a note.
    validateCheckpoint(*command, value, directPrimary);
    // The issue is this command's own accepted write, still open.
    if (!issue || issue->gate().get() != gate.get() || issue->write().rootID() != root.rootID() ||
        !issue->isUnresolved() || !issue->matches(command->sessionID(), command->text(), value.note->revision)) {
        fail(NotesCode::invalidCheckpoint);
    }
    // The store's receiver settles the issue; the lease keeps the work open until then.
    ApplicationWorkLease lease = gate->retainContinuation(root);
    auto settlement = std::make_shared<MeetingNotesReceiverSettlement>(gate, issue);
    // An empty readSessionID and a filled checkpoint make this a writing operation; the two claim
    // methods tell the kinds apart by these fields.
    return std::make_shared<MeetingNotesStoreOperation>(command->identity(), std::nullopt,
                                                        std::vector<std::shared_ptr<MeetingNotesWriteIssue>>{}, gate,
                                                        lease, std::nullopt, std::move(value), std::move(settlement));
}

void MeetingNotesStoreOperation::validate(const std::shared_ptr<ApplicationWorkGate>& gate) const {
    if (gate.get() != gate_.get()) fail(NotesCode::incompatibleGate);
    gate_->validateContinuation(lease_);
}

std::shared_ptr<MeetingNotesReadReceipt> MeetingNotesStoreOperation::claimRead(
    const std::shared_ptr<ApplicationWorkGate>& gate) {
    std::lock_guard lock(mutex_);
    validate(gate);
    // The kind is tested before the consumed flag, so a claim of the wrong kind reports
    // invalidPurpose even after the operation was used.
    if (!readSessionID_) fail(NotesCode::invalidPurpose);
    if (consumed_) fail(NotesCode::operationAlreadyClaimed);
    // The receipt gets its own lease, so the maker can return the operation's lease while the
    // store is still reading. It is taken before consumed_ is set: if the gate refuses, the claim
    // can be tried again.
    ApplicationWorkLease receiptLease = gate_->retainContinuation(lease_);
    consumed_ = true;
    return std::make_shared<MeetingNotesReadReceipt>(*readSessionID_, gate_, receiptLease);
}

std::shared_ptr<MeetingNotesCheckpointReceipt> MeetingNotesStoreOperation::claimCheckpoint(
    const std::shared_ptr<ApplicationWorkGate>& gate) {
    std::lock_guard lock(mutex_);
    validate(gate);
    if (!checkpoint_) fail(NotesCode::invalidPurpose);
    if (consumed_) fail(NotesCode::operationAlreadyClaimed);
    if (!settlement_) fail(NotesCode::invalidCheckpoint);
    ApplicationWorkLease receiptLease = gate_->retainContinuation(lease_);
    // From here on the receipt is responsible for an unconfirmed write, as clientFailed now does
    // nothing. It follows the lease request because a refused claim must leave that duty with the
    // client.
    settlement_->markStarted();
    consumed_ = true;
    return std::make_shared<MeetingNotesCheckpointReceipt>(*checkpoint_, gate_, receiptLease, settlement_);
}

// ---- Direct writes ---------------------------------------------------------------------

std::shared_ptr<DirectMeetingNotesWrite> DirectMeetingNotesWrite::begin(
    const SessionCheckpoint& checkpoint, const std::shared_ptr<ApplicationWorkGate>& gate) {
    if (!checkpoint.note) fail(NotesCode::invalidCheckpoint);
    const NoteRevision& note = *checkpoint.note;
    if (note.text.size() > PreparedMeetingNotesSave::maximumTextBytes) fail(NotesCode::invalidCommand);
    // A save of its own, claimed at once.
    auto command = PreparedMeetingNotesSave::prepare(gate, checkpoint.session.id, note.text, std::nullopt,
                                                     std::nullopt, std::nullopt, true, {});
    // The root is held from this point, so each later failure in this method has to finish it
    // before leaving.
    ApplicationWorkLease root =
        gate->claimPrimary(command->admission(), ApplicationActivity::storageMutation, command->identity());
    std::optional<AcceptedWrite> write;
    try {
        MeetingNotesStoreOperation::validateCheckpoint(*command, checkpoint, true);
        // Accepted only after the checkpoint has passed, so an invalid one leaves no unresolved
        // write behind. Errors in this block return the root and reach the caller unchanged.
        write = gate->acceptWrite(root);
    } catch (...) {
        gate->finish(root);
        throw;
    }
    // The accepted write becomes the issue the operation settles.
    auto issue = std::make_shared<MeetingNotesWriteIssue>(checkpoint.session.id, note.text, note.revision, gate,
                                                          *write);
    // Now a write exists in the gate, so an error can no longer just be passed on: it is wrapped
    // together with the issue, which lets the caller find and reconcile the write.
    try {
        auto operation = MeetingNotesStoreOperation::checkpoint(command, root, issue, checkpoint, true);
        return std::make_shared<DirectMeetingNotesWrite>(std::move(operation), std::move(command), root, issue);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        try {
            // Needs the root, so it runs before finish. Its own failure is dropped in favour of
            // the error that led here.
            gate->markWrite(*write, AcceptedWriteState::outcomeUnknown, root);
        } catch (...) {
        }
        gate->finish(root);
        throw MeetingNotesWriteFailure(failure, issue);
    }
}

void DirectMeetingNotesWrite::acknowledged() {
    const auto& settlement = operation_->settlement();
    // Returning normally from the store is not enough; its receipt must have been acknowledged. If
    // this throws, the leases are still held, and failed can settle the write and return them.
    if (!settlement || !settlement->acknowledged()) fail(NotesCode::receiverNotAcknowledged);
    finish();
}

MeetingNotesWriteFailure DirectMeetingNotesWrite::failed(std::exception_ptr error) {
    {
        // Taking the operation's lock keeps claimCheckpoint out between the two steps. A claim
        // that came first has set started, so the receipt settles the write; one that comes later
        // meets an operation whose lease has been returned.
        std::lock_guard lock(operation_->mutex_);
        if (const auto& settlement = operation_->settlement()) settlement->clientFailed(root_);
        operation_->finishLease();
    }
    finish();
    return MeetingNotesWriteFailure(std::move(error), issue_);
}

// Shared by acknowledged and failed, and effective once, so calling both does not return the root
// twice. The operation's lease goes back before the root it was derived from.
void DirectMeetingNotesWrite::finish() noexcept {
    if (completed_.withLock([](bool& done) { return std::exchange(done, true); })) return;
    operation_->finishLease();
    command_->gate()->finish(root_);
}

} // namespace nimbra
