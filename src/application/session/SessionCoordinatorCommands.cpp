// The one door of capture commands: claim, checks, dispatch and the shape of
// the execution; the setup entry points, the single preparation flight and
// the two admitted native calls.

#include <boost/asio/use_awaitable.hpp>

#include "application/session/CaptureSetupPolicy.hpp"
#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

// Two empty pointers do not match. With no capture owner set, pause and resume are therefore
// refused, and stop falls through to its completed-meeting test.
bool isShared(const std::shared_ptr<CaptureOwnership>& a, const std::shared_ptr<CaptureOwnership>& b) {
    return a && b && a.get() == b.get();
}

} // namespace

// --- Public entry points -----------------------------------------------------------------

asio::awaitable<std::shared_ptr<CaptureExecution>> SessionCoordinator::executeCapture(
    std::shared_ptr<PreparedCaptureCommand> command, CancellationToken cancellation) {
    // The command reaches this call already prepared but not yet claimed. An exception from the
    // awaitable means it was never claimed, and the caller then has to call revokeUnclaimed().
    // Failures after the claim come back inside the execution instead.
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::executeCaptureOnActor, std::move(command),
                       std::move(cancellation));
}

asio::awaitable<void> SessionCoordinator::start(CaptureConfiguration configuration, std::string title,
                                                CancellationToken cancellation) {
    // Preparation runs before the hop to the strand, because it needs only the gate and the
    // arguments, not the coordinator's state. If it throws, runDirect is never entered.
    auto command = PreparedCaptureCommand::prepareStart(workGate_, configuration, title, std::nullopt);
    co_await callOnActor(strand(), shared_from_this(), &SessionCoordinator::runDirect, command, std::move(cancellation));
}

asio::awaitable<void> SessionCoordinator::startRecovery(SessionID interrupted, CaptureConfiguration configuration,
                                                        std::string title, CancellationToken cancellation) {
    // Differs from start() only in the last argument: the interrupted session's id goes into the
    // command, where start() passes nullopt.
    auto command = PreparedCaptureCommand::prepareStart(workGate_, configuration, title, interrupted);
    co_await callOnActor(strand(), shared_from_this(), &SessionCoordinator::runDirect, command, std::move(cancellation));
}

asio::awaitable<void> SessionCoordinator::pause(CancellationToken cancellation) {
    // Unlike a start, a control command is prepared on the strand, because it is built from the
    // current capture owner in state_.
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::runControl, CaptureAction::pause,
                       std::move(cancellation));
}

asio::awaitable<void> SessionCoordinator::resume(CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::runControl, CaptureAction::resume,
                       std::move(cancellation));
}

asio::awaitable<void> SessionCoordinator::stop(CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &SessionCoordinator::runControl, CaptureAction::stop,
                       std::move(cancellation));
}

// Builds a control command for the current capture owner. There is no co_await in the body, so the
// tests and the command creation see one unchanged state. That state may still move on before
// execution, which is why the door compares the owner again.
asio::awaitable<std::shared_ptr<PreparedCaptureCommand>> SessionCoordinator::prepareControlOnActor(CaptureAction action) {
    const State& s = *state_;
    // Only resume is refused while something else is running. Pause and stop pass here, so they
    // can be prepared during a preparation flight or another operation.
    if (action == CaptureAction::resume && (s.preparationFlight || s.operation != CoordinatorOperation::idle)) {
        throw CoordinatorError::busy();
    }
    // The meeting is being interrupted: its stop lease is taken, and the
    // cause is what a stop or pause meets, on every route.
    if (action != CaptureAction::resume && s.interruptionCause) std::rethrow_exception(s.interruptionCause);
    // Tested after the interruption cause, so a pause or stop during an interruption reports that
    // cause even when no owner is left.
    if (!s.captureOwner) throw CoordinatorError::noSession();
    CaptureControl control(s.captureOwner);
    switch (action) {
    case CaptureAction::pause: co_return control.preparePause();
    case CaptureAction::resume: co_return control.prepareResume();
    default: co_return control.prepareStop();
    }
}

asio::awaitable<void> SessionCoordinator::runControl(CaptureAction action, CancellationToken cancellation) {
    auto command = co_await prepareControlOnActor(action);
    co_await runDirect(std::move(command), std::move(cancellation));
}

// Turns the door's two kinds of failure back into plain exceptions. A throw from the door means
// the command was not claimed; an execution that did not succeed carries its error as a value.
// Both paths call revokeUnclaimed() before rethrowing.
asio::awaitable<void> SessionCoordinator::runDirect(std::shared_ptr<PreparedCaptureCommand> command,
                                                    CancellationToken cancellation) {
    std::shared_ptr<CaptureExecution> execution;
    std::exception_ptr unclaimed;
    try {
        // The command is passed as a copy of the pointer, since it is needed again below to revoke
        // it.
        execution = co_await executeCaptureOnActor(command, std::move(cancellation));
    } catch (...) {
        unclaimed = std::current_exception();
    }
    if (unclaimed) {
        (void)command->revokeUnclaimed();
        std::rethrow_exception(unclaimed);
    }
    // Finished before the outcome is looked at, so a failed execution is finished as well as a
    // successful one.
    execution->finish();
    if (!execution->succeeded()) {
        (void)command->revokeUnclaimed();
        std::rethrow_exception(execution->error());
    }
}

// --- The door -------------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<CaptureExecution>> SessionCoordinator::executeCaptureOnActor(
    std::shared_ptr<PreparedCaptureCommand> command, CancellationToken cancellation) {
    // This check and the claim sit outside the try on purpose: what they throw leaves as an
    // exception, which callers read as "not claimed".
    if (!captureGateCompatible_) throw CaptureWorkError(CaptureWorkError::Code::incompatibleGate);
    std::shared_ptr<CaptureCall> call = command->claim(workGate_);

    // From here on every outcome is an execution.
    const auto& ownership = command->ownership();
    std::exception_ptr failure;
    std::optional<CaptureProjection> projection;
    try {
        call->validate();
        State& s = *state_;
        // Evaluated afresh at each call. A session still held in s.active blocks only while
        // isActive() accepts its state, so a meeting that has ended does not keep the coordinator
        // busy.
        const auto coordinatorFree = [&] {
            return !s.preparationFlight && s.operation == CoordinatorOperation::idle &&
                   !(s.active && isActive(s.active->session.state));
        };
        switch (command->action()) {
        case CaptureAction::check: {
            cancellation.throwIfCancelled();
            // There is no coordinatorFree() test here, so readiness can be read while a meeting or
            // a preparation is under way.
            CaptureReadiness readiness = co_await nativeReadiness(call);
            CaptureSetupPolicy::validate(readiness, command->configuration());
            // Reached only when the readiness passed validation. A throw above skips it and leaves
            // the closing to the failure path at the end of this function.
            ownership->close();
            projection = CaptureProjection::readiness(std::move(readiness));
            break;
        }
        case CaptureAction::prepare: {
            cancellation.throwIfCancelled();
            if (!coordinatorFree()) throw CoordinatorError::busy();
            CaptureReadiness readiness =
                co_await prepareCapture(command->configuration(), PreparationPurpose::setup(), call, cancellation);
            ownership->close();
            projection = CaptureProjection::readiness(std::move(readiness));
            break;
        }
        case CaptureAction::start:
        case CaptureAction::recovery: {
            cancellation.throwIfCancelled();
            // Stricter than setup: a remaining capture owner also blocks, even if its session is
            // no longer active. Nothing suspends between this test and the assignment of
            // captureOwner, so two starts cannot both pass; the second finds the owner set and
            // gets busy.
            if (!coordinatorFree() || s.captureOwner) throw CoordinatorError::busy();
            // The meeting holds one core credit for its whole life.
            s.captureOwner = ownership;
            s.captureAuthorityScope = ownership->core()->borrow();
            listenForReleasedStops(ownership);
            co_await startNewSession(call, cancellation);
            projection = CaptureProjection::session(makeSnapshot());
            break;
        }
        case CaptureAction::pause:
        case CaptureAction::resume: {
            cancellation.throwIfCancelled();
            // The command may have been prepared for a capture that has since been replaced or
            // released. Matching the owner keeps it from acting on a different meeting.
            if (!isShared(s.captureOwner, ownership)) throw CoordinatorError::cancelled();
            ownership->validateRuntime(*command);
            if (command->action() == CaptureAction::pause) {
                // Pause gets no cancellation token: the test at the top of this case is the last
                // point where the caller's cancellation is looked at. Resume takes the token
                // along.
                co_await pauseImpl(call);
            } else {
                co_await resumeImpl(call, cancellation);
            }
            projection = CaptureProjection::session(makeSnapshot());
            break;
        }
        case CaptureAction::stop: {
            // No cancellation test: a stop must reach its meeting.
            if (isShared(s.captureOwner, ownership)) {
                ownership->validateRuntime(*command);
                (void)workGate_->observeCaptureStop(ownership->permit());
                co_await stopImpl(call);
            } else {
                // The capture already ended: only a durably completed meeting
                // that is still the active one answers the stop.
                const auto& authority = command->authority();
                // All of these must hold. For example, a stop prepared for session A while
                // s.active is already session B fails the id comparison and ends as cancelled,
                // even if B is completed.
                const bool completed = ownership->terminalAcknowledged() && s.active && authority &&
                                       s.active->session.id == authority->sessionID &&
                                       s.active->session.state == SessionState::completed;
                if (!completed) throw CoordinatorError::cancelled();
            }
            projection = CaptureProjection::session(makeSnapshot());
            break;
        }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A start that a stop took over after activation leaves the capture
        // to that stop: it still drains, saves and ends under this ownership,
        // and closes it itself.
        State& s = *state_;
        // Read from the state as it is now, after the awaits above. The owner comparison matters:
        // when a different capture is the one stopping, the pointers differ and this command's own
        // ownership is still closed.
        const bool stopRunsOnIt = s.operation == CoordinatorOperation::stopping && s.active &&
                                  s.active->session.state == SessionState::stopping &&
                                  s.captureOwner.get() == ownership.get();
        // Only initial commands close on failure. A failed pause, resume or stop leaves the
        // ownership to the meeting it was aimed at.
        if (command->initial() && !stopRunsOnIt) closeCaptureOwner(ownership);
        co_return std::make_shared<CaptureExecution>(call, CaptureExecution::Result(failure));
    }
    // Every case that reaches its break has set the projection, and a throw has already returned
    // above, so the optional holds a value here.
    co_return std::make_shared<CaptureExecution>(call, CaptureExecution::Result(std::move(*projection)));
}

// --- Setup entry points -----------------------------------------------------------------

CaptureReadiness SessionCoordinator::unavailableReadiness(const CaptureConfiguration& configuration) const {
    // Builds the fallback answer for readiness(): one unavailable entry per configured source, so
    // the result still has the shape of the request.
    CaptureReadiness readiness;
    // std::set orders the sources as their raw values do: microphone first.
    for (AudioSourceKind source : configuration.sources) {
        readiness.sources.push_back(SourceReadiness{source, ReadinessState::unavailable, ""});
    }
    readiness.transcription = ReadinessState::unavailable;
    readiness.detail = "Audio setup readiness is unavailable.";
    return readiness;
}

// Failures to prepare, claim or run the check are not thrown; each becomes the unavailable answer.
// Callers that need the reason for a failure will not find it here.
asio::awaitable<CaptureReadiness> SessionCoordinator::readiness(CaptureConfiguration configuration) {
    std::shared_ptr<PreparedCaptureCommand> command;
    try {
        command = PreparedCaptureCommand::prepareCheck(workGate_, configuration);
    } catch (...) {
        co_return unavailableReadiness(configuration);
    }
    std::shared_ptr<CaptureExecution> execution;
    // Nothing ever cancels this token, so the cancellation test in the check case passes.
    CancellationToken never;
    try {
        execution = co_await executeCapture(command, never);
    } catch (...) {
        // Never claimed: withdraw it, or its two leases would stay behind.
        (void)command->revokeUnclaimed();
        co_return unavailableReadiness(configuration);
    }
    execution->finish();
    // A successful execution that carries some other kind of projection is also answered as
    // unavailable, because readinessValue() is read only after the kind is confirmed.
    if (execution->succeeded() && execution->projection().isReadiness()) {
        co_return execution->projection().readinessValue();
    }
    co_return unavailableReadiness(configuration);
}

// Goes through the same door as readiness(), but reports failures by throwing: the door's
// exception, the execution's error, or invalidState when the projection is not a readiness.
asio::awaitable<CaptureReadiness> SessionCoordinator::prepareConfiguration(CaptureConfiguration configuration) {
    auto command = PreparedCaptureCommand::prepareSetup(workGate_, configuration);
    std::shared_ptr<CaptureExecution> execution;
    std::exception_ptr unclaimed;
    CancellationToken never;
    try {
        execution = co_await executeCapture(command, never);
    } catch (...) {
        unclaimed = std::current_exception();
    }
    if (unclaimed) {
        (void)command->revokeUnclaimed();
        std::rethrow_exception(unclaimed);
    }
    execution->finish();
    if (!execution->succeeded()) {
        (void)command->revokeUnclaimed();
        std::rethrow_exception(execution->error());
    }
    if (!execution->projection().isReadiness()) {
        (void)command->revokeUnclaimed();
        throw CoordinatorError::invalidState();
    }
    co_return execution->projection().readinessValue();
}

// --- The preparation flight -------------------------------------------------------------------

asio::awaitable<CaptureReadiness> SessionCoordinator::prepareCapture(CaptureConfiguration configuration,
                                                                     PreparationPurpose purpose,
                                                                     std::shared_ptr<CaptureCall> call,
                                                                     CancellationToken cancellation) {
    State& s = *state_;
    // One flight at a time; a second never joins the first.
    if (s.preparationFlight) throw CoordinatorError::busy();
    cancellation.throwIfCancelled();
    CaptureSetupPolicy::validate(configuration);

    // The worker runs on the shared executor, off the strand, with a
    // token of its own that the waiting caller's cancellation forwards to.
    const UUID token = UUID::random();
    auto operation = std::make_shared<NativeCaptureOperation>(NativeCaptureOperation::Kind::prepare, call, std::nullopt,
                                                              nullptr);
    // The worker captures copies of the members it needs and not the coordinator, so it has no way
    // to touch state_ off the strand. A coroutine lambda reads its captures from the closure
    // object, which must therefore live as long as the coroutine runs; it is moved into spawnTask
    // for that.
    auto body = [capture = capture_, scoped = scopedCapture_, gate = workGate_,
                 operation](CancellationToken workerToken) -> asio::awaitable<CaptureReadiness> {
        workerToken.throwIfCancelled();
        // The scoped capture receives the operation itself, so nothing is claimed on this route.
        // Without it, the worker claims the operation and finishes the receipt on its own.
        if (scoped) co_return co_await scoped->prepare(operation, workerToken);
        auto receipt = operation->claimPrepare(*gate);
        std::exception_ptr failure;
        CaptureReadiness readiness;
        try {
            readiness = co_await capture->prepare(receipt->configuration(), workerToken);
        } catch (...) {
            failure = std::current_exception();
        }
        // The exception is held back until here so that the receipt is finished after a failed
        // prepare too.
        receipt->finish();
        if (failure) std::rethrow_exception(failure);
        co_return readiness;
    };
    Task<CaptureReadiness> worker = spawnTask(executor_, CancellationToken(), std::move(body));
    // The stored worker handle is what cancelLifecyclePreparation() cancels, and its presence is
    // what makes other commands see the coordinator as busy.
    s.preparationFlight = State::PreparationFlight{token, purpose, worker};

    // Wait; the caller's cancellation cancels the worker.
    CancellationRegistration forward = cancellation.onCancel([worker] { worker.cancel(); });
    std::optional<CaptureReadiness> readiness;
    std::exception_ptr failure;
    try {
        // The join is not given the caller's token. A cancelled caller still waits here until the
        // worker has ended, so the flight is not cleared while native work is running.
        readiness = co_await worker.join();
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before the state is touched again, on success and failure alike. It stands outside the
    // handler because co_await is not allowed inside a catch block.
    co_await reenter();
    forward.remove();

    // A cancellation on either side always wins over what the worker said.
    const bool cancelled = cancellation.isCancelled() || worker.token().isCancelled();
    if (!failure && !cancelled) {
        try {
            // The first validation covered the configuration alone; this one holds the worker's
            // result against it.
            CaptureSetupPolicy::validate(*readiness, configuration);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (cancelled) failure = std::make_exception_ptr(CancellationError());

    // Clear this flight (not a newer one); a lifecycle flight while idle
    // ends the visible `preparing`.
    if (s.preparationFlight && s.preparationFlight->token == token) s.preparationFlight.reset();
    // Published after the reset, so that the flight is already gone from the state, and before the
    // rethrow, so that a failed preparation is published as well.
    if (purpose.lifecycle && s.operation == CoordinatorOperation::idle) publish();
    if (failure) std::rethrow_exception(failure);
    co_return *readiness;
}

// Cancels the running preparation only if it belongs to exactly this command and session; a late
// call for an earlier one does nothing. It only requests the cancellation: prepareCapture() stays
// the one to clear the flight once the worker has ended. The token here is the lifecycle
// command's, not the flight's own.
void SessionCoordinator::cancelLifecyclePreparation(const UUID& token, SessionID sessionID) {
    const State& s = *state_;
    if (!s.preparationFlight || !s.preparationFlight->purpose.lifecycle) return;
    const auto& lifecycle = *s.preparationFlight->purpose.lifecycle;
    if (lifecycle.commandToken == token && lifecycle.sessionID == sessionID) s.preparationFlight->worker.cancel();
}

// --- Native calls ----------------------------------------------------------------------------

asio::awaitable<CaptureReadiness> SessionCoordinator::nativeReadiness(std::shared_ptr<CaptureCall> call) {
    auto operation = std::make_shared<NativeCaptureOperation>(NativeCaptureOperation::Kind::readiness, call,
                                                              std::nullopt, nullptr);
    if (scopedCapture_) {
        // The failure is carried past the handler so that reenter() also runs when the scoped
        // capture throws.
        std::exception_ptr failure;
        CaptureReadiness readiness;
        try {
            readiness = co_await scopedCapture_->readiness(operation);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await reenter();
        if (failure) std::rethrow_exception(failure);
        co_return readiness;
    }
    // On the direct route the coordinator claims the read itself and takes the configuration from
    // the receipt, not from the command.
    auto receipt = operation->claimRead(*workGate_);
    CaptureReadiness readiness = co_await capture_->readiness(receipt->configuration());
    co_await reenter();
    receipt->finish();
    co_return readiness;
}

asio::awaitable<void> SessionCoordinator::nativeStop(std::shared_ptr<CaptureCall> call) {
    // The run is fetched once and held, so that the run retired after the await is the one this
    // stop was issued for, even if the ownership's current run changes meanwhile.
    auto run = call->command()->ownership()->currentRun();
    std::optional<CaptureIdentity> identity;
    // Without a run the identity stays empty, and the stop is still sent to the capture.
    if (run) identity = run->identity();
    auto operation = std::make_shared<NativeCaptureOperation>(NativeCaptureOperation::Kind::stop, call, identity, run);
    std::exception_ptr failure;
    if (scopedCapture_) {
        try {
            co_await scopedCapture_->stop(operation);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await reenter();
        if (failure) std::rethrow_exception(failure);
        // This route leaves without retiring the run; the retire below belongs to the direct route
        // alone.
        co_return;
    }
    auto receipt = operation->claimStop(*workGate_);
    try {
        co_await capture_->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await reenter();
    // The receipt is finished and the run retired even when the native stop threw; the error is
    // passed on only afterwards.
    receipt->finish();
    if (run) run->retire();
    if (failure) std::rethrow_exception(failure);
}

} // namespace nimbra
