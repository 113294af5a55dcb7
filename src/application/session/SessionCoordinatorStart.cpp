// Starting (or recovering) a meeting: take the coordinator over, create the
// meeting, activate it, prepare capture and open the first generation; and
// the three ways back when a start fails part-way.

#include <utility>

#include "application/session/CaptureSetupPolicy.hpp"
#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

// The readiness's own detail, then the detail of every source that cannot
// attempt a start, empty texts dropped, joined by one space.
std::string notReadyText(const CaptureReadiness& readiness) {
    std::vector<std::string> parts;
    if (!readiness.detail.empty()) parts.push_back(readiness.detail);
    for (const SourceReadiness& source : readiness.sources) {
        if (!source.canAttemptStart() && !source.detail.empty()) parts.push_back(source.detail);
    }
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

constexpr std::string_view unfinalizedText =
    "The cancelled meeting could not be finalized. Previously committed content remains available; relaunch will "
    "mark unfinished work interrupted.";

} // namespace

asio::awaitable<void> SessionCoordinator::startNewSession(std::shared_ptr<CaptureCall> call,
                                                          CancellationToken cancellation) {
    State& s = *state_;
    const PreparedCaptureCommand& command = *call->command();
    const std::shared_ptr<CaptureOwnership> owner = command.ownership();
    const auto entryTest = [&s] {
        if (s.preparationFlight || s.operation != CoordinatorOperation::idle ||
            (s.active && isActive(s.active->session.state))) {
            throw CoordinatorError::busy();
        }
    };

    // Nothing changes until the coordinator is free and the input valid.
    entryTest();
    if (switches_.backgroundWriter) {
        (void)co_await finishTranscriptWriter(); // a writer left from the last meeting ends here
        entryTest();
    }
    cancellation.throwIfCancelled();
    CaptureSetupPolicy::validate(command.configuration());

    // Take over.
    const UUID token = UUID::random();
    s.commandToken = token;
    s.operation = CoordinatorOperation::preparing;
    s.lastError.reset();
    s.pendingCreationToken = token;
    const Date createdAt = clock_.now();
    SessionRecord record(command.authority()->sessionID, normalizedTitle(command.title()), createdAt,
                         command.configuration(), command.recoveryOf());
    MeetingSnapshot meeting{record, {}, {}, {}, {}};
    publish();

    const auto countsAsCancelled = [&] {
        return s.commandToken != token || cancellation.isCancelled() ||
               workGate_->captureStopRequested(owner->permit());
    };

    // Create the meeting under the mutation lock.
    MutationGuard guard;
    std::exception_ptr failure;
    bool created = false;
    try {
        guard = co_await acquireMutation();
        check(token, std::nullopt);
        requireNotStopped(*call, cancellation);
        if (const auto& interrupted = command.recoveryOf()) {
            // The interrupted meeting is read, never written.
            std::optional<MeetingSnapshot> loaded = co_await captureLoad(*interrupted, owner);
            if (!loaded) throw RepositoryError(RepositoryError::Code::sessionNotFound);
            check(token, std::nullopt);
            cancellation.throwIfCancelled();
            if (loaded->session.id != *interrupted || loaded->session.state != SessionState::interrupted) {
                throw CoordinatorError::invalidState();
            }
        }
        co_await captureCreate(meeting, owner);
        created = true;
        check(token, std::nullopt);
        cancellation.throwIfCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        guard.release();
        const bool cancelled = countsAsCancelled();
        if (created) {
            // Superseded right after creation: the meeting exists, so it is
            // saved as ended rather than left active in the store.
            co_await settleUnstartedSession(record.id, cancelled, failure, owner);
        } else if (!cancelled) {
            s.lastError = userMessage(failure);
        }
        if (s.pendingCreationToken == token) s.pendingCreationToken.reset();
        s.operation = CoordinatorOperation::idle;
        publish();
        if (cancelled) throw CoordinatorError::cancelled();
        std::rethrow_exception(failure);
    }

    // Activate.
    s.provisional.clear();
    s.sources.clear();
    s.timelineOrigin.reset();
    s.terminalOffset.reset();
    s.identity.reset();
    s.replaceActive(meeting);
    s.pendingCreationToken.reset();
    guard.release();
    publish();

    // Prepare and open the first generation.
    try {
        check(token, record.id);
        requireNotStopped(*call, cancellation);
        CaptureReadiness readiness =
            co_await prepareCapture(command.configuration(), PreparationPurpose::forLifecycle(token, record.id), call,
                                    cancellation);
        requireNotStopped(*call, cancellation);
        check(token, record.id);
        if (!readiness.canAttemptStart()) throw CoordinatorError::notReady(notReadyText(readiness));
        s.timelineOrigin = clock_.monotonicMicroseconds();
        if (s.active) s.active->session.startedAt = clock_.now();
        co_await beginGeneration(token, call, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await endActivatedStart(token, record.id, failure, call); // always throws
}

asio::awaitable<void> SessionCoordinator::endActivatedStart(UUID token, SessionID sessionID, std::exception_ptr error,
                                                            std::shared_ptr<CaptureCall> call) {
    State& s = *state_;
    const auto owner = call->command()->ownership();
    // Whatever replaced this start owns the coordinator now.
    if (s.commandToken != token || !s.active || s.active->session.id != sessionID) throw CoordinatorError::cancelled();
    // The start is undone: the native capture stops.
    s.operation = CoordinatorOperation::stopping;
    bool captureStopped = true;
    try {
        co_await nativeStop(call);
    } catch (...) {
        captureStopped = false;
    }
    // What the capture produced before it stopped is applied first; a
    // consumer of a capture that did not stop could run on without end.
    if (captureStopped && s.consumerIdentity && s.consumerIdentity == s.identity) co_await joinConsumer();
    (void)co_await finishTranscriptWriter();
    check(token, sessionID);
    // A stream that failed meanwhile, while a stop was outstanding, ends the
    // meeting interrupted: never completed, never failed without its gap.
    if (std::optional<State::DeferredInterruption> deferred = std::exchange(s.deferredInterruption, std::nullopt)) {
        if (deferred->owner.get() == owner.get()) {
            co_await interrupt(deferred->error, call, false, deferred->offset);
            std::rethrow_exception(error);
        }
    }
    // The meeting ends at the current offset; only a stop nobody asked for leaves an error.
    s.terminalOffset = currentOffset();
    const bool stopRequested = workGate_->captureStopRequested(owner->permit());
    if (stopRequested) {
        s.lastError.reset();
    } else {
        s.lastError = userMessage(error);
    }
    s.identity.reset();
    s.provisional.clear();
    for (auto& [source, health] : s.sources) health = SourceHealth::stopped;
    // A stop asked for during the start ends it completed, anything else failed.
    const SessionState terminal = stopRequested ? SessionState::completed : SessionState::failed;
    if (switches_.recordingReliability) {
        co_await settleActivatedStartUsingAcknowledgedEvidence(token, sessionID, terminal, owner);
    } else {
        closeGeneration(*s.terminalOffset);
        s.active->session.state = terminal;
        s.active->session.endedAt = clock_.now();
        std::vector<CaptureGenerationRecord> generations = s.active->generations.items();
        MutationGuard guard;
        try {
            guard = co_await acquireMutation();
            co_await saveCheckpointLocked(std::move(generations), std::vector<TranscriptSegment>(),
                                          std::vector<CoverageGap>());
        } catch (...) {
        }
        guard.release();
    }
    // Settling without evidence leaves no meeting: the start is still
    // current then, and must not leave the coordinator stuck in `stopping`.
    if (s.commandToken != token || (s.active && s.active->session.id != sessionID)) {
        throw CoordinatorError::cancelled();
    }
    s.operation = CoordinatorOperation::idle;
    publish();
    std::rethrow_exception(error);
}

asio::awaitable<void> SessionCoordinator::settleUnstartedSession(SessionID sessionID, bool cancelled,
                                                                 std::exception_ptr error,
                                                                 std::shared_ptr<CaptureOwnership> owner) {
    State& s = *state_;
    MutationGuard guard;
    bool settled = false;
    try {
        guard = co_await acquireMutation();
        std::optional<MeetingSnapshot> loaded = co_await captureLoad(sessionID, owner);
        if (!loaded) throw RepositoryError(RepositoryError::Code::sessionNotFound);
        loaded->session.state = cancelled ? SessionState::completed : SessionState::failed;
        loaded->session.endedAt = clock_.now();
        loaded->session.lastDurableCheckpoint = clock_.now();
        SessionCheckpoint checkpoint{loaded->session, {}, {}, {}, std::nullopt};
        co_await captureSave(std::move(checkpoint), owner);
        s.replaceActive(std::move(loaded));
        s.provisional.clear();
        s.sources.clear();
        s.identity.reset();
        s.timelineOrigin.reset();
        s.terminalOffset = 0;
        if (cancelled) {
            s.lastError.reset();
        } else {
            s.lastError = userMessage(error);
        }
        settled = true;
    } catch (...) {
    }
    guard.release();
    if (!settled) s.lastError = std::string(unfinalizedText);
}

} // namespace nimbra
