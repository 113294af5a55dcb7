// Pause and resume of the running capture: prepared against the latest
// capture control, checked again when executed, and run as the one control
// flight until the coordinator answers.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "application/session/SessionCoordinator.hpp"

namespace nimbra {

namespace {

constexpr std::string_view controlFailedPrefix = "The capture state could not change. ";

} // namespace

bool AppModel::canPauseOrResumeCapture() const {
    captureWillChange_.noteRead();
    return captureCompositionCompatible() && !terminationInProgress_ && !isBusy_.get() &&
           !preparedCaptureCommand_.get() && !sessionStartFlight_.get() && !sessionStopFlight_.get() &&
           !sessionControlFlight_.get() &&
           (phase_.get() == CapturePhase::recording || phase_.get() == CapturePhase::paused) && latestCaptureControl_;
}

std::optional<AppModel::CaptureCommand> AppModel::preparePauseOrResume() {
    if (!canPauseOrResumeCapture() || !latestCaptureControl_) return std::nullopt;
    // The control prepares the opposite of the current phase.
    std::shared_ptr<PreparedCaptureCommand> core;
    try {
        core = phase_.get() == CapturePhase::paused ? latestCaptureControl_->prepareResume()
                                                    : latestCaptureControl_->preparePause();
    } catch (...) {
        captureAdmissionFailed(std::current_exception());
        return std::nullopt;
    }
    // The command waits to be executed.
    CaptureCommand command{.id = UUID::random(), .core = std::move(core), .endingSession = appmodel::endingSessionOf(activeSessionID_.get())};
    preparedCaptureCommand_.set(command);
    updateCaptureBusy();
    return command;
}

void AppModel::dispatchPauseOrResume() {
    if (std::optional<CaptureCommand> command = preparePauseOrResume()) dispatchCaptureCommand(std::move(*command));
}

boost::asio::awaitable<void> AppModel::performCaptureControl(CaptureCommand command,
                                                             std::shared_ptr<SessionCoordinator> coordinator,
                                                             CancellationToken token) {
    auto self = shared_from_this();
    // A sign-out waits for the pause or resume.
    AccountMutationTracking::Registration work =
        beginAccountMutation("captureControl", AccountMutationTracking::Scope::account);
    // A command that no longer fits the capture is withdrawn silently.
    const std::optional<CaptureAuthorityIdentity> current =
        latestCaptureControl_ ? std::optional(latestCaptureControl_->identity()) : std::nullopt;
    const CaptureAction action = command.core->action();
    const bool fits = !sessionControlFlight_.get() && !sessionStartFlight_.get() && !sessionStopFlight_.get() &&
                      command.core->authority() == current &&
                      command.endingSession == appmodel::endingSessionOf(activeSessionID_.get()) &&
                      ((action == CaptureAction::pause && phase_.get() == CapturePhase::recording) ||
                       (action == CaptureAction::resume && phase_.get() == CapturePhase::paused));
    if (!fits) {
        revokeCaptureCommand(command);
        co_return;
    }
    // The worker starts by a post, after the flight is recorded.
    const Task<std::shared_ptr<CaptureExecution>> worker =
        appmodel::spawnCaptureWorker(main_.executor(), coordinator, command.core, true);
    // The control is in flight: its command is no longer prepared.
    const UUID id = command.id;
    sessionControlFlight_.set(SessionControlFlight{.id = id, .command = command, .worker = worker, .returned = false});
    preparedCaptureCommand_.set(std::nullopt);
    updateCaptureBusy();
    // A cancelled caller cancels the worker.
    std::shared_ptr<CaptureExecution> execution;
    std::exception_ptr failure;
    {
        CancellationRegistration onCancel = token.onCancel([worker] { worker.cancel(); });
        try {
            execution = co_await worker.join();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The worker has returned; the flight itself stays until the refresh is done.
    if (const auto& flight = sessionControlFlight_.get(); flight && flight->id == id) {
        sessionControlFlight_.modify([](std::optional<SessionControlFlight>& flight) { flight->returned = true; });
    }
    if (!failure) failure = appmodel::captureOutcomeError(execution);
    if (!failure) receive(execution->projection().sessionSnapshot());
    if (failure) {
        if (!execution) revokeCaptureCommand(command);
        if (!terminationInProgress_) notice_.set(std::string(controlFailedPrefix) + appmodel::userText(failure));
    }
    if (!terminationInProgress_) co_await refreshAfterCommand(std::nullopt, token);
    // The flight ends only after the refresh.
    if (execution) execution->finish();
    if (const auto& flight = sessionControlFlight_.get(); flight && flight->id == id) {
        sessionControlFlight_.set(std::nullopt);
        updateCaptureBusy();
    }
    work.end();
}

} // namespace nimbra
