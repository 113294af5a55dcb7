// Saves of a meeting's own notes: the admitted command claimed, queued behind
// the mutation lock, earlier unconfirmed writes settled by the store, the
// meeting read, and at most one notes checkpoint written; a write the store
// did not confirm stays an accepted write that the execution hands back as
// its issue.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <limits>

#include "application/session/MeetingNotesStoreOperation.hpp"
#include "application/session/ScopedMeetingNotesRepository.hpp"
#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "application/workspace/CloudWorkspace.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

using NotesCode = MeetingNotesWorkError::Code;

// The notes as the store holds them, found equal to what the save asked for.
MeetingNotesProjection alreadySavedProjection(SessionID sessionID, const MeetingSnapshot& stored) {
    MeetingNotesProjection projection;
    projection.sessionID = sessionID;
    projection.revision = stored.session.notesRevision;
    projection.lastDurableCheckpoint = stored.session.lastDurableCheckpoint;
    projection.disposition = MeetingNotesSaveDisposition::alreadySaved;
    // The highest revision; the first of equal ones in stored order.
    const NoteRevision* latest = nullptr;
    for (const NoteRevision& note : stored.notes) {
        if (!latest || note.revision > latest->revision) latest = &note;
    }
    if (latest) {
        projection.note = *latest;
        projection.text = latest->text;
    }
    return projection;
}

} // namespace

// How far a save's write got, for the end of a failed save.
struct SessionCoordinator::NotesWrite {
    enum class Stage {
        beforeStore, // nothing reached the store: the write was not acknowledged
        storeCall,   // the store was called and did not confirm: outcome unknown
        confirmed,   // the store confirmed: the write is settled
    };
    std::shared_ptr<MeetingNotesWriteIssue> issue; // once the write was accepted
    Stage stage = Stage::beforeStore;
    // Held notes sent again by the coordinator itself, during whatever
    // operation sends what is held.
    bool sendsHeld = false;
};

asio::awaitable<std::shared_ptr<MeetingNotesSaveExecution>> SessionCoordinator::executeNotesSave(
    std::shared_ptr<PreparedMeetingNotesSave> command, CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::executeNotesSaveOnActor, std::move(command),
                       std::move(cancellation));
}

asio::awaitable<std::shared_ptr<MeetingNotesSaveExecution>> SessionCoordinator::executeNotesSaveOnActor(
    std::shared_ptr<PreparedMeetingNotesSave> command, CancellationToken cancellation) {
    // Nothing is claimed in a gate the store does not share.
    if (!notesGateCompatible_ || command->gate() != workGate_) throw MeetingNotesWorkError(NotesCode::incompatibleGate);
    const ApplicationWorkLease root =
        workGate_->claimPrimary(command->admission(), ApplicationActivity::storageMutation, command->identity());
    const auto ended = [&command, &root](MeetingNotesSaveExecution::Result result,
                                         std::shared_ptr<MeetingNotesWriteIssue> issue) {
        return std::make_shared<MeetingNotesSaveExecution>(command, root, std::move(result), std::move(issue));
    };
    if (cancellation.isCancelled()) co_return ended(std::make_exception_ptr(CancellationError()), nullptr);
    // The save outlives the caller's lease only through a continuation.
    std::optional<ApplicationWorkLease> continuation;
    std::exception_ptr failure;
    try {
        continuation = workGate_->retainContinuation(root);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return ended(failure, nullptr);
    // Notes are written under the mutation lock.
    MutationGuard guard;
    try {
        guard = co_await acquireMutation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        workGate_->finish(*continuation);
        co_return ended(failure, nullptr);
    }

    NotesWrite write;
    std::optional<MeetingNotesProjection> saved;
    try {
        saved = co_await writeNotesLocked(command, root, cancellation, write);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        guard.release();
        workGate_->finish(*continuation);
        co_return ended(std::move(*saved), nullptr);
    }

    // The end of a failed save. 1. A write the store never confirmed stays
    // the user's to settle, as long as the gate still lists it.
    std::shared_ptr<MeetingNotesWriteIssue> kept;
    if (write.issue && write.stage != NotesWrite::Stage::confirmed && write.issue->isUnresolved()) {
        const AcceptedWriteState state = write.stage == NotesWrite::Stage::beforeStore
                                             ? AcceptedWriteState::notAcknowledged
                                             : AcceptedWriteState::outcomeUnknown;
        try {
            workGate_->markWrite(write.issue->write(), state, root);
        } catch (...) {
        }
        kept = write.issue;
    }
    // The mutation lock and the continuation go back on every path.
    guard.release();
    workGate_->finish(*continuation);
    // While storage cannot be reached the meeting goes on: the notes
    // are sent again before anything else of the meeting.
    if (kept && write.stage == NotesWrite::Stage::storeCall &&
        !holdUnansweredNotes(command->sessionID(), command->text(), kept, failure)) {
        co_await interruptAfterUnconfirmedNotes(command->sessionID(), failure);
    }
    co_return ended(failure, std::move(kept));
}

asio::awaitable<MeetingNotesProjection> SessionCoordinator::writeNotesLocked(
    std::shared_ptr<PreparedMeetingNotesSave> command, ApplicationWorkLease root, CancellationToken cancellation,
    NotesWrite& write) {
    State& s = *state_;
    const SessionID sessionID = command->sessionID();
    cancellation.throwIfCancelled();
    if (!write.sendsHeld && visibleOperation() != CoordinatorOperation::idle) throw CoordinatorError::busy();

    // Every save lets a cloud store settle earlier unconfirmed notes
    // writes of this meeting first (or refuse while one stays open).
    if (auto reconciling = std::dynamic_pointer_cast<PendingCloudMeetingReconciling>(repository_)) {
        std::shared_ptr<MeetingNotesStoreOperation> operation = MeetingNotesStoreOperation::read(command, root);
        std::exception_ptr failure;
        try {
            // The save's own cancellation is not handed on: it is looked at
            // only at its own checks.
            co_await reconciling->reconcilePendingNotes(operation, CancellationToken());
        } catch (...) {
            failure = std::current_exception();
        }
        co_await reenter();
        operation->finishLease();
        if (failure) std::rethrow_exception(failure);
    }

    const std::optional<MeetingSnapshot> stored = co_await readNotesMeeting(command, root);
    cancellation.throwIfCancelled();
    if (!stored || stored->session.id != sessionID) throw RepositoryError(RepositoryError::Code::sessionNotFound);
    // The actor ran other work during the read.
    if (!write.sendsHeld && visibleOperation() != CoordinatorOperation::idle) throw CoordinatorError::busy();

    // Unchanged notes cost no write, whatever revision the draft saw.
    if (text::canonicallyEquivalent(stored->noteText(), command->text())) {
        mergeAlreadySavedNotes(sessionID, *stored);
        co_return alreadySavedProjection(sessionID, *stored);
    }
    // The draft was made from the notes at the revision it names.
    const std::uint64_t storedRevision = stored->session.notesRevision;
    if (command->expectedSavedNotesRevision() && *command->expectedSavedNotesRevision() != storedRevision) {
        throw MeetingNotesWorkError(NotesCode::savedRevisionConflict);
    }
    // A revision that cannot move on refuses before anything is accepted.
    if (storedRevision == std::numeric_limits<std::uint64_t>::max()) {
        throw RepositoryError(RepositoryError::Code::invalidCheckpoint);
    }
    const std::uint64_t revision = storedRevision + 1;
    SessionRecord record =
        s.active && s.active->session.id == sessionID ? s.active->session : stored->session;
    record.notesRevision = revision;
    record.lastDurableCheckpoint = clock_.now();
    NoteRevision note{UUID::random(), sessionID, revision, command->text(), clock_.now()};
    SessionCheckpoint checkpoint{record, {}, {}, {}, note};

    // The write is accepted only now, after every refusal that changes nothing.
    const AcceptedWrite accepted = workGate_->acceptWrite(root);
    write.issue = std::make_shared<MeetingNotesWriteIssue>(sessionID, command->text(), revision, workGate_, accepted);
    std::shared_ptr<MeetingNotesStoreOperation> operation =
        MeetingNotesStoreOperation::checkpoint(command, root, write.issue, checkpoint, false);

    const MeetingNotesProjection projection = co_await storeNotesCheckpoint(operation, write);

    // Saved notes count only once the store's receiver acknowledged them.
    const bool acknowledged = operation->settlement() && operation->settlement()->acknowledged();
    operation->finishLease();
    if (!acknowledged) throw MeetingNotesWorkError(NotesCode::receiverNotAcknowledged);
    write.stage = NotesWrite::Stage::confirmed;

    MeetingNotesProjection confirmed;
    confirmed.sessionID = sessionID;
    confirmed.text = command->text();
    confirmed.revision = revision;
    confirmed.note = note;
    confirmed.lastDurableCheckpoint = record.lastDurableCheckpoint;
    confirmed.disposition = MeetingNotesSaveDisposition::saved;
    if (projection != confirmed) throw MeetingNotesWorkError(NotesCode::invalidCheckpoint);

    // The acknowledged checkpoint, the command's reconciliation and the live meeting all take the saved notes.
    rememberAcknowledgedCheckpoint(checkpoint);
    command->reconcile(root);
    applyConfirmedNotes(sessionID, note, projection);
    co_return projection;
}

asio::awaitable<std::optional<MeetingSnapshot>> SessionCoordinator::readNotesMeeting(
    std::shared_ptr<PreparedMeetingNotesSave> command, ApplicationWorkLease root) {
    std::shared_ptr<MeetingNotesStoreOperation> operation = MeetingNotesStoreOperation::read(command, root);
    std::optional<MeetingSnapshot> meeting;
    std::exception_ptr failure;
    if (auto notes = std::dynamic_pointer_cast<ScopedMeetingNotesRepository>(repository_)) {
        try {
            meeting = co_await notes->loadNotesMeeting(operation);
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        // A plain store: the claim and the receipt are ours.
        std::shared_ptr<MeetingNotesReadReceipt> receipt;
        try {
            receipt = operation->claimRead(workGate_);
            meeting = co_await repository_->loadSession(receipt->sessionID());
        } catch (...) {
            failure = std::current_exception();
        }
        if (receipt) receipt->finish();
    }
    co_await reenter();
    operation->finishLease();
    if (failure) std::rethrow_exception(failure);
    co_return meeting;
}

asio::awaitable<MeetingNotesProjection> SessionCoordinator::storeNotesCheckpoint(
    std::shared_ptr<MeetingNotesStoreOperation> operation, NotesWrite& write) {
    std::optional<MeetingNotesProjection> projection;
    std::exception_ptr failure;
    if (auto notes = std::dynamic_pointer_cast<ScopedMeetingNotesRepository>(repository_)) {
        write.stage = NotesWrite::Stage::storeCall;
        try {
            projection = co_await notes->saveNotesCheckpoint(operation);
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        // A plain store: the claim and the acknowledgement are ours. A claim
        // that fails sends nothing.
        std::shared_ptr<MeetingNotesCheckpointReceipt> receipt;
        try {
            receipt = operation->claimCheckpoint(workGate_);
        } catch (...) {
            failure = std::current_exception();
        }
        if (receipt) {
            write.stage = NotesWrite::Stage::storeCall;
            try {
                co_await repository_->saveCheckpoint(receipt->checkpoint());
                projection = receipt->acknowledge();
            } catch (...) {
                failure = std::current_exception();
            }
            receipt->finish();
        }
    }
    co_await reenter();
    if (failure) {
        operation->finishLease();
        std::rethrow_exception(failure);
    }
    co_return std::move(*projection);
}

bool SessionCoordinator::holdUnansweredNotes(SessionID sessionID, const std::string& text,
                                             std::shared_ptr<MeetingNotesWriteIssue> issue, std::exception_ptr failure) {
    State& s = *state_;
    if (!storageUnreachable(failure) || !s.active || s.active->session.id != sessionID ||
        !isActive(s.active->session.state)) {
        return false;
    }
    if (s.held.sessionID && *s.held.sessionID != sessionID) return false;
    s.held.sessionID = sessionID;
    s.held.notes = HeldSaves::Notes{text, std::move(issue)};
    if (!s.held.since) s.held.since = clock_.clock().hostTime();
    publish();
    startHeldSaveRetry();
    return true;
}

asio::awaitable<void> SessionCoordinator::sendNotesAgain(SessionID sessionID, std::string text,
                                                         std::shared_ptr<MeetingNotesWriteIssue>& issue) {
    // A retry of the same text naming the unanswered write: the store sends
    // that very write again, or, when it kept nothing of it, the notes are
    // read and written anew. Once the user marked the write reviewed (or a
    // save of theirs settled it) the store only forgets it: nothing is sent.
    const bool settledElsewhere = !issue->isUnresolved();
    std::vector<std::shared_ptr<MeetingNotesWriteIssue>> naming;
    if (!settledElsewhere) naming.push_back(issue);
    std::shared_ptr<PreparedMeetingNotesSave> command = PreparedMeetingNotesSave::prepare(
        workGate_, sessionID, std::move(text), std::nullopt, std::nullopt, std::nullopt, false, std::move(naming));
    std::optional<ApplicationWorkLease> root;
    NotesWrite write;
    write.sendsHeld = true;
    std::exception_ptr failure;
    try {
        root = workGate_->claimPrimary(command->admission(), ApplicationActivity::storageMutation,
                                       command->identity());
        if (settledElsewhere) {
            if (auto reconciling = std::dynamic_pointer_cast<PendingCloudMeetingReconciling>(repository_)) {
                std::shared_ptr<MeetingNotesStoreOperation> operation = MeetingNotesStoreOperation::read(command, *root);
                std::exception_ptr refused;
                try {
                    co_await reconciling->reconcilePendingNotes(operation, CancellationToken());
                } catch (...) {
                    refused = std::current_exception();
                }
                co_await reenter();
                operation->finishLease();
                if (refused) std::rethrow_exception(refused);
            }
            workGate_->finish(*root);
            co_return;
        }
        const MeetingNotesProjection saved =
            co_await writeNotesLocked(command, *root, CancellationToken(), write);
        // Found stored already: the unanswered write landed after all.
        if (saved.disposition == MeetingNotesSaveDisposition::alreadySaved) command->reconcile(*root);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!root) {
        (void)command->revokeUnclaimed();
    } else {
        if (failure && write.issue && write.stage != NotesWrite::Stage::confirmed && write.issue->isUnresolved()) {
            // Written anew and unanswered again: this write is the one the
            // store now waits for; the earlier one is superseded.
            try {
                const AcceptedWriteState state = write.stage == NotesWrite::Stage::beforeStore
                                                     ? AcceptedWriteState::notAcknowledged
                                                     : AcceptedWriteState::outcomeUnknown;
                workGate_->markWrite(write.issue->write(), state, *root);
            } catch (...) {
            }
            try {
                issue->resolveByOwner();
            } catch (...) {
            }
            issue = write.issue;
        }
        workGate_->finish(*root);
    }
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> SessionCoordinator::saveNotes(SessionID sessionID, std::string text) {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::saveNotesOnActor, sessionID,
                       std::move(text));
}

asio::awaitable<void> SessionCoordinator::saveNotesOnActor(SessionID sessionID, std::string text) {
    if (text.size() > PreparedMeetingNotesSave::maximumTextBytes) {
        throw CoordinatorError::invalidInput("Notes exceed the local size limit.");
    }
    std::shared_ptr<PreparedMeetingNotesSave> command = PreparedMeetingNotesSave::prepare(
        workGate_, sessionID, std::move(text), std::nullopt, std::nullopt, std::nullopt, true, {});
    std::shared_ptr<MeetingNotesSaveExecution> execution;
    std::exception_ptr failure;
    try {
        execution = co_await executeNotesSaveOnActor(command, CancellationToken());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        (void)command->revokeUnclaimed();
        std::rethrow_exception(failure);
    }
    // A failed save gives its admission back and reports the write issue it left.
    const std::exception_ptr* error = std::get_if<std::exception_ptr>(&execution->result());
    execution->finish();
    if (!error) co_return;
    (void)command->revokeUnclaimed();
    if (execution->issue()) throw MeetingNotesWriteFailure(*error, execution->issue());
    std::rethrow_exception(*error);
}

#if NIMBRA_TESTING_SEAMS
asio::awaitable<std::size_t> SessionCoordinator::mutationWaitersForTesting() {
    auto self = shared_from_this();
    auto read = [self]() -> asio::awaitable<std::size_t> { co_return self->state_->mutation.waiterCount(); };
    co_return co_await callOnActor(strand(), std::move(read));
}

asio::awaitable<std::size_t> SessionCoordinator::heldFlightWaitersForTesting() {
    auto self = shared_from_this();
    auto read = [self]() -> asio::awaitable<std::size_t> { co_return self->state_->heldFlightWaiters.size(); };
    co_return co_await callOnActor(strand(), std::move(read));
}

asio::awaitable<std::optional<MeetingSnapshot>> SessionCoordinator::acknowledgedMeetingForTesting() {
    auto self = shared_from_this();
    auto read = [self]() -> asio::awaitable<std::optional<MeetingSnapshot>> {
        co_return self->state_->acknowledgedMeeting;
    };
    co_return co_await callOnActor(strand(), std::move(read));
}
#endif

} // namespace nimbra
