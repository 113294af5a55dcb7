// Ending a running meeting as interrupted, and settling an abnormal end from
// what the store acknowledged.

#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

asio::awaitable<void> SessionCoordinator::interrupt(std::exception_ptr error, std::shared_ptr<CaptureCall> call,
                                                    bool fromTranscriptWriter, std::optional<std::int64_t> failedAt) {
    State& s = *state_;
    if (!s.active) co_return;
    const SessionID interrupted = s.active->session.id;
    // With the writer, one interruption at a time.
    const bool writer = switches_.backgroundWriter;
    if (writer) {
        if (s.transcriptInterruptionInProgress) co_return;
        s.transcriptInterruptionInProgress = true;
        s.transcriptIngressClosed = true;
    }
    // The first interruption under way names the cause.
    const bool ownsCause = !s.interruptionCause;
    if (ownsCause) s.interruptionCause = error;
    std::shared_ptr<CaptureCall> ownCall; // claimed here, finished on every exit
    const auto exit = [&] {
        if (ownCall) ownCall->finish();
        if (writer) s.transcriptInterruptionInProgress = false;
        if (ownsCause) s.interruptionCause = nullptr;
    };

    // The stop call: the caller's, or one of our own.
    if (!call) {
        if (!s.captureOwner) {
            exit();
            co_return;
        }
        const std::shared_ptr<CaptureOwnership> owner = s.captureOwner;
        std::shared_ptr<PreparedCaptureCommand> stopCommand;
        try {
            stopCommand = CaptureControl(owner).prepareStop();
        } catch (const CoordinatorError& refusal) {
            // A stop is outstanding and holds the only stop lease: leave the
            // error to it, or it would complete a meeting whose stream failed.
            if (refusal.code() == CoordinatorError::Code::busy) deferInterruption(error, owner);
            exit();
            co_return;
        } catch (...) {
            exit();
            co_return;
        }
        try {
            ownCall = stopCommand->claim(workGate_);
        } catch (...) {
            (void)stopCommand->revokeUnclaimed();
            exit();
            co_return;
        }
        (void)workGate_->observeCaptureStop(owner->permit());
        call = ownCall;
    }

    // With the writer, stop capture and drain the writer first.
    if (writer) {
        s.operation = CoordinatorOperation::stopping;
        publish();
        try {
            co_await nativeStop(call);
        } catch (...) {
        }
        if (!fromTranscriptWriter) (void)co_await finishTranscriptWriter();
        if (!s.active || s.active->session.id != interrupted) {
            exit(); // the meeting went meanwhile: nothing left to interrupt
            co_return;
        }
    }

    // From acknowledged evidence; but while storage cannot be reached
    // what was recognised and shown waits to be saved, and is neither
    // dropped from the meeting nor from its true end (below).
    if (switches_.recordingReliability && !holdsSaves()) {
        co_await interruptUsingAcknowledgedEvidence(error, call, failedAt);
        exit();
        co_return;
    }

    // Mark the meeting, without suspending.
    s.operation = CoordinatorOperation::stopping;
    s.identity.reset();
    const UUID token = UUID::random();
    s.commandToken = token;
    s.provisional.clear();
    const std::int64_t endOffset = failedAt ? std::min(*failedAt, currentOffset()) : currentOffset();
    s.terminalOffset = endOffset;
    const SessionID sessionID = s.active->session.id;
    s.active->session.state = SessionState::interrupted;
    s.active->session.endedAt = clock_.now();
    closeGeneration(endOffset);
    const CoverageGap gap{UUID::random(), sessionID, std::nullopt, endOffset, std::nullopt,
                          CoverageGapReason::interrupted};
    s.active->gaps.push_back(gap);
    s.lastError = userMessage(error);
    for (auto& [source, health] : s.sources) health = SourceHealth::stopped;

    // Without the background writer the native capture is stopped here.
    if (!writer) {
        try {
            co_await nativeStop(call);
        } catch (...) {
        }
    }
    if (s.commandToken != token || !s.active || s.active->session.id != sessionID) {
        exit();
        co_return;
    }

    // One attempt at the final checkpoint. It carries what storage
    // could not take while the meeting ran (already shown in it), after the
    // held checkpoint sent again as it was; when storage still cannot take
    // it, the retry writes this true end once it answers.
    std::vector<CaptureGenerationRecord> generations;
    if (!s.active->generations.empty()) generations.push_back(s.active->generations.back());
    MutationGuard guard;
    try {
        guard = co_await acquireMutation();
    } catch (...) {
    }
    std::vector<TranscriptSegment> heldSegments;
    std::vector<CoverageGap> gaps;
    const bool held = s.held.sessionID == sessionID && !s.held.empty();
    if (held) {
        // Every generation and gap as it is now (a pause or a stop held
        // meanwhile changed some of them); the store merges them by id.
        heldSegments = s.held.segments;
        generations = s.active->generations.items();
        gaps = s.active->gaps.items();
        s.held.segments.clear();
        s.held.gaps.clear();
        s.held.generations.clear();
        s.held.recordChanged = false;
    } else {
        gaps.push_back(gap);
    }
    SessionRecord record = s.active->session;
    if (!heldSegments.empty()) record.transcriptRevision = s.revisionAdding(record, heldSegments.size());
    // Kept as sent: a later try sends this very checkpoint again.
    s.raiseToSentRevision(record);
    record.lastDurableCheckpoint = clock_.now();
    SessionCheckpoint final{std::move(record), std::move(generations), std::move(heldSegments), std::move(gaps),
                            std::nullopt};
    bool saved = false;
    bool retry = held || !guard.holds();
    const auto before = captureIssueMarks();
    if (guard.holds()) {
        try {
            if (held) co_await flushHeldSaves();
            co_await captureSave(final, nullptr);
            saved = true;
        } catch (...) {
            retry = retry || storageUnreachable(std::current_exception());
        }
    }
    if (saved) {
        if (s.active && s.active->session.id == sessionID) {
            s.active->session.transcriptRevision =
                std::max(s.active->session.transcriptRevision, final.session.transcriptRevision);
            s.active->session.lastDurableCheckpoint = final.session.lastDurableCheckpoint;
        }
    } else if (retry) {
        keepUnsettledEnd(std::move(final), before);
    }
    guard.release();

    // The interruption is over: the capture owner closes and the state is published.
    if (s.commandToken == token && s.active && s.active->session.id == sessionID) {
        s.operation = CoordinatorOperation::idle;
        closeCaptureOwner(call->command()->ownership());
        publish();
    }
    exit();
}

void SessionCoordinator::deferInterruption(std::exception_ptr error, std::shared_ptr<CaptureOwnership> owner) {
    State& s = *state_;
    // The first failure is the cause; a later one of the same capture adds nothing.
    if (!s.deferredInterruption || s.deferredInterruption->owner.get() != owner.get()) {
        s.deferredInterruption = State::DeferredInterruption{error, owner, currentOffset()};
    }
    // What the user sees cannot wait for the stop: the capture is gone now.
    s.lastError = userMessage(s.deferredInterruption->error);
    for (auto& [source, health] : s.sources) health = SourceHealth::stopped;
    publish();
}

void SessionCoordinator::listenForReleasedStops(const std::shared_ptr<CaptureOwnership>& owner) {
    // Called on whatever thread withdrew or finished the stop: hop onto the
    // strand. Both are held weakly: the coordinator keeps the ownership, and
    // the ownership keeps this listener.
    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    std::weak_ptr<CaptureOwnership> weakOwner = owner;
    owner->setStopReleasedListener([weak, weakOwner, executor = executor_] {
        auto body = [weak, weakOwner](CancellationToken) -> asio::awaitable<void> {
            std::shared_ptr<SessionCoordinator> self = weak.lock();
            std::shared_ptr<CaptureOwnership> ownership = weakOwner.lock();
            if (!self || !ownership) co_return;
            co_await callOnActor(self->strand(), self, &SessionCoordinator::runDeferredInterruption, ownership);
        };
        (void)spawnTask(executor, CancellationToken(), std::move(body));
    });
}

asio::awaitable<void> SessionCoordinator::runDeferredInterruption(std::shared_ptr<CaptureOwnership> owner) {
    State& s = *state_;
    if (!s.deferredInterruption || s.deferredInterruption->owner.get() != owner.get()) co_return;
    // Only for the capture still running; a stop that ran took it over.
    if (s.captureOwner.get() != owner.get() || !s.active || !isActive(s.active->session.state)) {
        s.deferredInterruption.reset();
        co_return;
    }
    const State::DeferredInterruption deferred = *s.deferredInterruption;
    s.deferredInterruption.reset();
    // Another stop still outstanding defers it again, to that stop.
    co_await interrupt(deferred.error, nullptr, false, deferred.offset);
}

asio::awaitable<void> SessionCoordinator::interruptUsingAcknowledgedEvidence(std::exception_ptr error,
                                                                             std::shared_ptr<CaptureCall> call,
                                                                             std::optional<std::int64_t> failedAt) {
    State& s = *state_;
    // Preamble.
    if (!s.active) co_return;
    const SessionID sessionID = s.active->session.id;
    s.operation = CoordinatorOperation::stopping;
    s.identity.reset();
    const UUID token = UUID::random();
    s.commandToken = token;
    s.provisional.clear();
    const std::int64_t endOffset = failedAt ? std::min(*failedAt, currentOffset()) : currentOffset();
    s.terminalOffset = endOffset;
    const Date endedAt = clock_.now();
    if (s.acknowledgedMeeting && s.acknowledgedMeeting->session.id == sessionID) {
        // What the store never confirmed is dropped from the meeting.
        MeetingSnapshot evidence = *s.acknowledgedMeeting;
        evidence.session.state = SessionState::stopping;
        s.replaceActive(std::move(evidence));
    }
    s.lastError = userMessage(error);
    for (auto& [source, health] : s.sources) health = SourceHealth::stopped;
    if (!switches_.backgroundWriter) {
        try {
            co_await nativeStop(call);
        } catch (...) {
        }
    }
    if (s.commandToken != token || !s.active || s.active->session.id != sessionID) co_return;

    co_await settleFromEvidence(sessionID, token, SessionState::interrupted, endOffset, endedAt,
                                call->command()->ownership(), true);

    if (s.commandToken == token) {
        s.operation = CoordinatorOperation::idle;
        closeCaptureOwner(call->command()->ownership());
        publish();
    }
}

asio::awaitable<void> SessionCoordinator::settleActivatedStartUsingAcknowledgedEvidence(
    UUID token, SessionID sessionID, SessionState state, std::shared_ptr<CaptureOwnership> owner) {
    State& s = *state_;
    // Preamble: the caller has stopped capture and cleared the live state.
    const Date endedAt = clock_.now();
    const std::int64_t endOffset = s.terminalOffset ? *s.terminalOffset : currentOffset();
    if (s.acknowledgedMeeting && s.acknowledgedMeeting->session.id == sessionID) {
        MeetingSnapshot evidence = *s.acknowledgedMeeting;
        evidence.session.state = SessionState::stopping;
        s.replaceActive(std::move(evidence));
    }
    co_await settleFromEvidence(sessionID, token, state, endOffset, endedAt, std::move(owner), false);
}

asio::awaitable<void> SessionCoordinator::settleFromEvidence(SessionID sessionID, UUID token, SessionState state,
                                                             std::int64_t endOffset, Date endedAt,
                                                             std::shared_ptr<CaptureOwnership> owner,
                                                             bool interruption) {
    State& s = *state_;
    const auto evidenceFor = [&s, sessionID]() -> const MeetingSnapshot* {
        return s.acknowledgedMeeting && s.acknowledgedMeeting->session.id == sessionID ? &*s.acknowledgedMeeting
                                                                                       : nullptr;
    };
    // One attempt at the final save, under the lock.
    MutationGuard guard;
    bool settled = false;
    try {
        guard = co_await acquireMutation();
        check(token, sessionID);
        const MeetingSnapshot* evidence = evidenceFor();
        if (evidence) {
            MeetingSnapshot settledMeeting = *evidence;
            settledMeeting.session.state = state;
            settledMeeting.session.endedAt = endedAt;
            settledMeeting.session.lastDurableCheckpoint = clock_.now();
            auto& generations = settledMeeting.generations.edit();
            for (auto it = generations.rbegin(); it != generations.rend(); ++it) {
                if (!it->endOffsetMicroseconds) {
                    it->endOffsetMicroseconds = std::max(endOffset, it->startOffsetMicroseconds);
                    break;
                }
            }
            std::vector<CaptureGenerationRecord> savedGenerations;
            std::vector<CoverageGap> savedGaps;
            if (interruption) {
                const CoverageGap gap{UUID::random(), sessionID, std::nullopt, endOffset, std::nullopt,
                                      CoverageGapReason::interrupted};
                settledMeeting.gaps.push_back(gap);
                if (!generations.empty()) savedGenerations.push_back(generations.back());
                savedGaps.push_back(gap);
            } else {
                savedGenerations = generations;
            }
            SessionCheckpoint checkpoint{settledMeeting.session, std::move(savedGenerations), {},
                                         std::move(savedGaps), std::nullopt};
            co_await captureSave(std::move(checkpoint), owner);
            check(token, sessionID);
            s.replaceActive(std::move(settledMeeting));
            settled = true;
        }
    } catch (...) {
    }
    guard.release();
    if (settled) co_return;

    // Fallback: the evidence with the settled state, or no meeting.
    if (s.commandToken != token || !s.active || s.active->session.id != sessionID) co_return;
    if (const MeetingSnapshot* evidence = evidenceFor()) {
        MeetingSnapshot fallback = *evidence;
        fallback.session.state = state;
        fallback.session.endedAt = endedAt;
        s.replaceActive(std::move(fallback));
    } else {
        s.replaceActive(std::nullopt);
    }
}

} // namespace nimbra
