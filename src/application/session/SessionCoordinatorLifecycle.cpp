// Pause, resume and stop of the running meeting, and how their failures end it.

#include <algorithm>

#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

constexpr std::string_view notReadyToResumeText = "The selected sources or speech model are not ready.";

// The last open pause gap, searched from the end.
CoverageGap* lastOpenPauseGap(MeetingSnapshot& meeting) {
    auto& gaps = meeting.gaps.edit();
    for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
        if (it->reason == CoverageGapReason::paused && !it->endOffsetMicroseconds) return &*it;
    }
    return nullptr;
}

} // namespace

asio::awaitable<void> SessionCoordinator::joinConsumer() {
    if (!state_->consumer) co_return;
    Task<void> consumer = *state_->consumer;
    co_await consumer.join();
    co_await reenter();
}

asio::awaitable<void> SessionCoordinator::settleCommandFailure(std::exception_ptr error, UUID token,
                                                               SessionID sessionID, std::shared_ptr<CaptureCall> call,
                                                               bool resume, std::optional<std::int64_t> failedAt) {
    State& s = *state_;
    const bool current = s.commandToken == token && s.active && s.active->session.id == sessionID;
    if (resume) {
        if (!current) throw CoordinatorError::cancelled();
        const auto& ownership = call->command()->ownership();
        // A stop asked for meanwhile takes the meeting over; the resume
        // only gives way.
        if (ownership->gate()->captureStopRequested(ownership->permit())) {
            (void)ownership->gate()->observeCaptureStop(ownership->permit());
            throw CoordinatorError::cancelled();
        }
    }
    if (current) co_await interrupt(error, call, false, failedAt);
    std::rethrow_exception(error);
}

// An error of the capture's stream that an interruption could not act on,
// because this very stop (or one prepared for it) held the stop lease.
static std::optional<SessionCoordinator::State::DeferredInterruption> takeDeferredInterruption(
    SessionCoordinator::State& s, const std::shared_ptr<CaptureOwnership>& ownership) {
    if (!s.deferredInterruption || s.deferredInterruption->owner.get() != ownership.get()) return std::nullopt;
    std::optional<SessionCoordinator::State::DeferredInterruption> deferred = std::move(s.deferredInterruption);
    s.deferredInterruption.reset();
    return deferred;
}

asio::awaitable<void> SessionCoordinator::pauseImpl(std::shared_ptr<CaptureCall> call) {
    State& s = *state_;
    // Admission.
    if (s.operation != CoordinatorOperation::idle) throw CoordinatorError::busy();
    if (!s.active || s.active->session.state != SessionState::recording) throw CoordinatorError::invalidState();
    // The pause starts at the current offset.
    const UUID token = s.commandToken;
    const std::int64_t pauseOffset = currentOffset();
    const SessionID sessionID = s.active->session.id;
    s.operation = CoordinatorOperation::pausing;
    publish();

    std::exception_ptr failure;
    std::optional<std::int64_t> failedAt;
    try {
        // Stop capture, drain the generation's consumer and writer.
        co_await nativeStop(call);
        co_await joinConsumer();
        if (std::exception_ptr writerError = co_await finishTranscriptWriter()) {
            // Capture ended at the pause; the writer may have waited on
            // storage long after it.
            failedAt = pauseOffset;
            std::rethrow_exception(writerError);
        }
        if (auto deferred = takeDeferredInterruption(s, call->command()->ownership())) {
            failedAt = deferred->offset;
            std::rethrow_exception(deferred->error);
        }
        // The capture may have stopped while the native pause ran.
        check(token, std::nullopt);
        if (!s.active || s.active->session.state != SessionState::recording) throw CoordinatorError::invalidState();
        // Recognition state goes; the generation closes at the pause.
        s.identity.reset();
        s.provisional.clear();
        closeGeneration(pauseOffset);
        s.active->session.state = SessionState::paused;
        const CoverageGap gap{UUID::random(), sessionID, std::nullopt, pauseOffset, std::nullopt,
                              CoverageGapReason::paused};
        s.active->gaps.push_back(gap);
        std::vector<CaptureGenerationRecord> generations;
        if (!s.active->generations.empty()) generations.push_back(s.active->generations.back());
        // The pause is saved as a gap, under the mutation lock.
        MutationGuard guard = co_await acquireMutation();
        std::exception_ptr saveFailure;
        try {
            std::vector<CoverageGap> gaps{gap};
            // While storage cannot be reached the pause is held with what
            // waits for it: the meeting pauses all the same.
            co_await saveCheckpointOrHoldLocked(std::move(generations), std::move(gaps));
        } catch (...) {
            saveFailure = std::current_exception();
        }
        guard.release();
        if (saveFailure) std::rethrow_exception(saveFailure);
        check(token, std::nullopt);
        s.operation = CoordinatorOperation::idle;
        for (auto& [source, health] : s.sources) health = SourceHealth::stopped;
        publish();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await settleCommandFailure(failure, token, sessionID, call, false, failedAt);
}

asio::awaitable<void> SessionCoordinator::resumeImpl(std::shared_ptr<CaptureCall> call, CancellationToken cancellation) {
    State& s = *state_;
    // Admission.
    if (s.preparationFlight || s.operation != CoordinatorOperation::idle) throw CoordinatorError::busy();
    if (!s.active || s.active->session.state != SessionState::paused) throw CoordinatorError::invalidState();
    const UUID token = s.commandToken;
    const SessionID sessionID = s.active->session.id;
    const CaptureConfiguration configuration = s.active->session.configuration;
    s.operation = CoordinatorOperation::resuming;
    s.lastError.reset();
    publish();

    std::exception_ptr failure;
    try {
        // The capture is prepared again, unless stopped or cancelled meanwhile.
        requireNotStopped(*call, cancellation);
        CaptureReadiness readiness = co_await prepareCapture(
            configuration, PreparationPurpose::forLifecycle(token, sessionID), call, cancellation);
        requireNotStopped(*call, cancellation);
        check(token, std::nullopt);
        if (!readiness.canAttemptStart()) throw CoordinatorError::notReady(std::string(notReadyToResumeText));
        // Close the latest open pause gap at the offset read now.
        if (s.active) {
            if (CoverageGap* gap = lastOpenPauseGap(*s.active)) gap->endOffsetMicroseconds = currentOffset();
        }
        co_await beginGeneration(token, call, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await settleCommandFailure(failure, token, sessionID, call, true);
}

asio::awaitable<void> SessionCoordinator::stopImpl(std::shared_ptr<CaptureCall> call) {
    State& s = *state_;
    const auto& ownership = call->command()->ownership();
    // A start still creating its meeting: replacing the token ends it.
    if (s.operation == CoordinatorOperation::preparing && s.pendingCreationToken &&
        !(s.active && isActive(s.active->session.state))) {
        s.commandToken = UUID::random();
        (void)ownership->gate()->observeCaptureStop(ownership->permit());
        publish();
        co_return;
    }
    // Admission.
    if (!s.active || !isActive(s.active->session.state)) throw CoordinatorError::noSession();
    if (s.operation == CoordinatorOperation::pausing || s.operation == CoordinatorOperation::stopping) {
        throw CoordinatorError::busy();
    }
    // A start or resume in flight fails its next token test.
    if (s.active->session.state == SessionState::preparing || s.operation == CoordinatorOperation::preparing ||
        s.operation == CoordinatorOperation::resuming) {
        cancelLifecyclePreparation(s.commandToken, s.active->session.id);
        s.commandToken = UUID::random();
    }
    // The stop ends the meeting at the current offset.
    const UUID token = s.commandToken;
    const std::int64_t stopOffset = currentOffset();
    const SessionID sessionID = s.active->session.id;
    s.operation = CoordinatorOperation::stopping;
    s.active->session.state = SessionState::stopping;
    publish();

    std::exception_ptr failure;
    std::optional<std::int64_t> failedAt;
    try {
        // The capture adapter bounds finalization; its failure reaches us
        // through the stream (consumer) or as an error recorded for us.
        co_await nativeStop(call);
        co_await joinConsumer();
        if (std::exception_ptr writerError = co_await finishTranscriptWriter()) {
            // Capture ended at the stop; the writer may have waited on
            // storage long after it.
            failedAt = stopOffset;
            std::rethrow_exception(writerError);
        }
        if (auto deferred = takeDeferredInterruption(s, ownership)) {
            failedAt = deferred->offset;
            std::rethrow_exception(deferred->error);
        }
        // The capture may have ended otherwise while the native stop ran.
        check(token, std::nullopt);
        if (!s.active || s.active->session.state != SessionState::stopping) throw CoordinatorError::invalidState();
        // Recognition state goes; the generation and an open pause end at the stop.
        s.identity.reset();
        s.provisional.clear();
        closeGeneration(stopOffset);
        if (CoverageGap* gap = lastOpenPauseGap(*s.active)) gap->endOffsetMicroseconds = stopOffset;
        // Capture ended at the stop: a meeting that cannot be saved
        // now ends interrupted from there.
        failedAt = stopOffset;
        co_await completeDurably(token, sessionID);
        check(token, std::nullopt);
        // The meeting ends where its last segment does, if that is later.
        std::int64_t terminal = stopOffset;
        if (s.active) {
            for (const TranscriptSegment& segment : s.active->segments) {
                terminal = std::max(terminal, segment.endOffsetMicroseconds);
            }
        }
        s.terminalOffset = terminal;
        s.operation = CoordinatorOperation::idle;
        for (auto& [source, health] : s.sources) health = SourceHealth::stopped;
        closeCaptureOwner(ownership);
        publish();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await settleCommandFailure(failure, token, sessionID, call, false, failedAt);
}

} // namespace nimbra
