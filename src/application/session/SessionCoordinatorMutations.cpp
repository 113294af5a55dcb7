// Edits of a saved meeting on the session actor: a rename, a correction of
// one final transcript segment, or deleting the meeting. Each runs under the
// FIFO mutation lock, so it never interleaves with checkpoints, notes saves
// or lifecycle steps; it reads the meeting as the store has it, writes one
// change conditionally on that read, and only once the store confirmed it
// brings the actor's copies up to date and publishes.

#include <algorithm>

#include "application/session/SessionCoordinatorState.hpp"
#include "application/session/SessionMutation.hpp"
#include "application/session/SessionMutationPolicy.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

[[noreturn]] void refuseMissingSession() { throw RepositoryError(RepositoryError::Code::sessionNotFound); }

bool holds(const std::optional<MeetingSnapshot>& meeting, SessionID id) {
    return meeting && meeting->session.id == id;
}

} // namespace

// --- Entry points -------------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::executeSessionMutation(std::shared_ptr<PreparedSessionMutation> command,
                                                                 CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::executeSessionMutationOnActor,
                       std::move(command), std::move(cancellation));
}

asio::awaitable<void> SessionCoordinator::rename(SessionID sessionID, std::string title,
                                                 CancellationToken cancellation) {
    auto command = PreparedSessionMutation::make(sessionID, PreparedSessionMutation::Rename{std::move(title)}, workGate_);
    co_await executeSessionMutation(std::move(command), std::move(cancellation));
}

asio::awaitable<void> SessionCoordinator::correctTranscript(SessionID sessionID, SegmentID segmentID, std::string text,
                                                            CancellationToken cancellation) {
    auto command = PreparedSessionMutation::make(
        sessionID, PreparedSessionMutation::Correction{segmentID, std::move(text)}, workGate_);
    co_await executeSessionMutation(std::move(command), std::move(cancellation));
}

asio::awaitable<void> SessionCoordinator::deleteSession(SessionID sessionID, CancellationToken cancellation) {
    auto command = PreparedSessionMutation::make(sessionID, PreparedSessionMutation::Delete{}, workGate_);
    co_await callOnActor(strand(), shared_from_this(), &SessionCoordinator::deleteSessionOnActor, std::move(command),
                         std::move(cancellation));
}

asio::awaitable<void> SessionCoordinator::deleteSessionOnActor(std::shared_ptr<PreparedSessionMutation> command,
                                                               CancellationToken cancellation) {
    const State& s = *state_;
    // A running meeting is stopped (and completed) before its record goes;
    // the stop itself is never cancelled halfway.
    if (s.active && s.active->session.id == command->sessionID() && isActive(s.active->session.state)) {
        std::exception_ptr stopFailure;
        try {
            const CancellationToken uncancelled;
            co_await runControl(CaptureAction::stop, uncancelled);
        } catch (...) {
            stopFailure = std::current_exception();
        }
        co_await reenter();
        if (stopFailure) {
            command->revokeUnclaimed();
            std::rethrow_exception(stopFailure);
        }
    }
    std::exception_ptr failure;
    try {
        co_await executeSessionMutationOnActor(command, std::move(cancellation));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Without effect once the command was claimed.
        command->revokeUnclaimed();
        std::rethrow_exception(failure);
    }
}

// --- Execution --------------------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::executeSessionMutationOnActor(std::shared_ptr<PreparedSessionMutation> command,
                                                                        CancellationToken cancellation) {
    // A refused claim ends here: there is no receipt to finish.
    std::shared_ptr<SessionMutationReceipt> receipt = command->claim(workGate_);
    const SessionID sessionID = command->sessionID();
    const PreparedSessionMutation::Change change = command->change();
    auto scoped = std::dynamic_pointer_cast<ScopedSessionMutationRepository>(repository_);

    MutationGuard guard;
    std::exception_ptr failure;
    try {
        // To 1.5: the lock's wait is not cancellable, so cancellation is
        // looked at before and after it.
        cancellation.throwIfCancelled();
        guard = co_await acquireMutation();
        cancellation.throwIfCancelled();
        if (visibleOperation() != CoordinatorOperation::idle) throw CoordinatorError::busy();

        // The baseline: the meeting exactly as the store has it now.
        std::optional<MeetingSnapshot> baseline;
        if (scoped) {
            baseline = co_await scoped->loadMutationSession(receipt);
        } else {
            baseline = co_await repository_->loadSession(sessionID);
        }
        co_await reenter();
        if (!baseline) refuseMissingSession();
        receipt->freezeBaseline(*baseline);
        // The last cancellation point: from here on the edit runs to its end.
        cancellation.throwIfCancelled();

        // One change computed on a copy of the baseline. Revisions without
        // room left are refused here, before a write is accepted.
        std::optional<SessionMutationPolicy::Edit> edit;
        if (const auto* rename = std::get_if<PreparedSessionMutation::Rename>(&change)) {
            edit = SessionMutationPolicy::renamed(*baseline, rename->title, clock_.now());
        } else if (const auto* correction = std::get_if<PreparedSessionMutation::Correction>(&change)) {
            const Date createdAt = clock_.now();
            edit = SessionMutationPolicy::corrected(*baseline, correction->segmentID, correction->text, createdAt,
                                                    clock_.now());
        } else if (holds(state_->active, sessionID) && isActive(state_->active->session.state)) {
            throw CoordinatorError::busy();
        }
        const bool deletes = std::holds_alternative<PreparedSessionMutation::Delete>(change);

        // The one store call; nothing in memory changes before it succeeded.
        if (edit || deletes) {
            receipt->acceptWrite();
            if (scoped) {
                if (deletes) {
                    co_await scoped->deleteSessionMutation(receipt);
                } else {
                    co_await scoped->saveSessionMutation(edit->checkpoint, receipt);
                }
                co_await reenter();
            } else {
                if (deletes) {
                    co_await repository_->deleteSession(sessionID);
                } else {
                    co_await repository_->saveCheckpoint(edit->checkpoint);
                }
                co_await reenter();
                receipt->acknowledge(workGate_);
            }
            // The actor's copies are read again: other work ran during the call.
            if (deletes) {
                applyConfirmedDelete(sessionID);
            } else if (const auto* correction = std::get_if<PreparedSessionMutation::Correction>(&change)) {
                applyConfirmedEdit(edit->edited, correction->segmentID);
            } else {
                applyConfirmedEdit(edit->edited, std::nullopt);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // On every path: the lock first, then the receipt, whose unconfirmed
    // write becomes the command's issue. A failure publishes nothing.
    guard.release();
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
}

// --- After the store confirmed ----------------------------------------------------------------

void SessionCoordinator::applyConfirmedEdit(const MeetingSnapshot& edited, std::optional<SegmentID> corrected) {
    State& s = *state_;
    const SessionID id = edited.session.id;
    if (switches_.recordingReliability && holds(s.acknowledgedMeeting, id)) {
        s.acknowledgedMeeting = edited;
        s.evidenceSegmentIDs.clear();
    }
    if (!holds(s.active, id)) return;
    // Only what the edit changed: the shown meeting may be ahead of the
    // stored one in other fields.
    if (!corrected) {
        s.active->session.title = edited.session.title;
    } else {
        s.active->session.transcriptRevision = edited.session.transcriptRevision;
        const auto& editedSegments = edited.segments;
        const auto segment = std::find_if(editedSegments.begin(), editedSegments.end(),
                                          [&](const TranscriptSegment& each) { return each.id == *corrected; });
        const auto& shown = s.active->segments;
        for (std::size_t i = 0; i < shown.size() && segment != editedSegments.end(); ++i) {
            if (shown[i].id != *corrected) continue;
            s.active->segments.edit()[i] = *segment;
            break;
        }
    }
    publish();
}

void SessionCoordinator::applyConfirmedDelete(SessionID sessionID) {
    State& s = *state_;
    if (holds(s.active, sessionID)) {
        // Work bound to the old command token is ignored from now on.
        s.commandToken = UUID::random();
        clearLiveCapture();
        publish();
        return;
    }
    if (s.active && s.active->session.recoveryOfSessionID == sessionID) {
        s.active->session.recoveryOfSessionID.reset();
        if (holds(s.acknowledgedMeeting, s.active->session.id)) s.acknowledgedMeeting->session.recoveryOfSessionID.reset();
        publish();
    }
}

} // namespace nimbra
