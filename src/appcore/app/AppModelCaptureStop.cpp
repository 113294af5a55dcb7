// Stop and cancel: one command ends whatever capture is under way. It stops
// a recording or paused meeting, cancels a start or resume still waiting for
// the coordinator on the spot, and ends one the coordinator took up with a
// stop that cancels the preparation. A stop, once handed to its worker,
// runs to its end; hot keys and the key monitor stay off meanwhile.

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

constexpr std::string_view stopFailedPrefix = "Capture stop needs attention. ";
constexpr std::string_view preparationCancelledNotice = "Preparation was cancelled. No new capture started.";

} // namespace

bool AppModel::canCancelSessionPreparation() const {
    captureWillChange_.noteRead();
    return captureCompositionCompatible() && !terminationInProgress_ && !sessionStopFlight_.get() &&
           captureOperation() == CoordinatorOperation::preparing && !isCancellingSessionPreparation();
}

bool AppModel::canStopOrCancelCapture() const {
    captureWillChange_.noteRead();
    // Nothing to stop before the composition is ready, during a quit, or while a stop runs.
    if (!captureCompositionCompatible() || terminationInProgress_) return false;
    if (sessionStopFlight_.get()) return false;
    // A stop already prepared is the one that runs.
    if (const auto& prepared = preparedCaptureCommand_.get();
        prepared && prepared->core && prepared->core->action() == CaptureAction::stop) {
        return false;
    }
    // A start still running can be cancelled, once.
    if (const auto& start = sessionStartFlight_.get(); start && !start->returned) {
        return !isCancellingSessionPreparation();
    }
    // Otherwise by what the coordinator is doing: a preparation may be cancelled, a resume or a recording stopped.
    const CoordinatorOperation operation = captureOperation();
    if (operation == CoordinatorOperation::preparing) return canCancelSessionPreparation();
    if (operation == CoordinatorOperation::resuming) {
        return isActive(phase_.get()) && !isCancellingSessionPreparation();
    }
    return isActive(phase_.get()) && operation == CoordinatorOperation::idle && !isBusy_.get();
}

std::optional<AppModel::CaptureCommand> AppModel::prepareStopSession(bool generateCloudNotes, bool duringTermination) {
    // One stop at a time, and none once a quit has begun unless the quit asks for it.
    if (!captureCompositionCompatible() || sessionStopFlight_.get()) return std::nullopt;
    if (!duringTermination && terminationInProgress_) return std::nullopt;
    // A command prepared and not yet executed comes first.
    if (const std::optional<CaptureCommand> prepared = preparedCaptureCommand_.get(); prepared && prepared->core) {
        switch (prepared->core->action()) {
        case CaptureAction::start:
        case CaptureAction::recovery:
        case CaptureAction::resume: {
            if (prepared->core->revokeUnclaimed() != PrimaryAdmissionRevocation::revoked) return std::nullopt;
            if (const auto& still = preparedCaptureCommand_.get(); still && still->id == prepared->id) {
                preparedCaptureCommand_.set(std::nullopt);
            }
            sessionPreparationCancellationRequested_.set(false);
            notice_.set(std::string(preparationCancelledNotice));
            updateCaptureBusy();
            // A withdrawn resume leaves a paused meeting to stop.
            if (prepared->core->action() != CaptureAction::resume) return std::nullopt;
            break;
        }
        case CaptureAction::stop:
            if (duringTermination) return prepared;
            return std::nullopt;
        case CaptureAction::check:
        case CaptureAction::prepare:
        case CaptureAction::pause:
            return std::nullopt;
        }
    }
    // A start the coordinator may still be running.
    const std::optional<SessionStartFlight> start = [&]() -> std::optional<SessionStartFlight> {
        const auto& flight = sessionStartFlight_.get();
        if (flight && !flight->returned) return flight;
        return std::nullopt;
    }();
    const std::optional<SessionControlFlight> resume = [&]() -> std::optional<SessionControlFlight> {
        const auto& flight = sessionControlFlight_.get();
        if (flight && !flight->returned && flight->command.core &&
            flight->command.core->action() == CaptureAction::resume) {
            return flight;
        }
        return std::nullopt;
    }();
    // A start the coordinator has not taken up is cancelled on the spot.
    if (start && start->command.core &&
        start->command.core->revokeUnclaimed() == PrimaryAdmissionRevocation::revoked) {
        sessionPreparationCancellationRequested_.set(true);
        start->worker.cancel();
        updateCaptureBusy();
        return std::nullopt;
    }
    // A resume not yet claimed is revoked and its worker cancelled.
    if (resume && resume->command.core->revokeUnclaimed() == PrimaryAdmissionRevocation::revoked) {
        resume->worker.cancel();
    }
    // The quit's own stop skips the checks a user's stop meets.
    if (!duringTermination && !canStopOrCancelCapture()) return std::nullopt;
    // The control of the newest capture: the start's, the resume's, else the last one seen.
    std::shared_ptr<CaptureControl> control;
    if (start && start->command.core) control = start->command.core->control();
    if (!control && resume) control = resume->command.core->control();
    if (!control) control = latestCaptureControl_;
    if (!control) return std::nullopt;
    // Stopping during a start or a resume cancels the preparation.
    const CoordinatorOperation operation = captureOperation();
    const bool cancelsPreparation = start.has_value() || resume.has_value() ||
                                    operation == CoordinatorOperation::preparing ||
                                    operation == CoordinatorOperation::resuming;
    // A stop the control refuses is reported as a failed admission.
    std::shared_ptr<PreparedCaptureCommand> core;
    try {
        core = control->prepareStop();
    } catch (...) {
        captureAdmissionFailed(std::current_exception());
        return std::nullopt;
    }
    CaptureCommand command{
        .id = UUID::random(),
        .core = std::move(core),
        .recovery = std::nullopt,
        .endingSession = appmodel::endingSessionOf(activeSessionID_.get()),
        .generateCloudNotes = generateCloudNotes && storedCloudNotesEnabled_.get() && !cancelsPreparation,
        .includeNotes = storedNotesContextEnabled_.get(),
        .cancelsPreparation = cancelsPreparation,
        .overlaySelection = std::nullopt,
    };
    // The command waits to be executed; the start or resume it supersedes ends.
    preparedCaptureCommand_.set(command);
    if (cancelsPreparation) sessionPreparationCancellationRequested_.set(true);
    if (start) start->worker.cancel();
    if (resume) resume->worker.cancel();
    updateCaptureBusy();
    return command;
}

void AppModel::dispatchStopSession(bool generateCloudNotes) {
    if (std::optional<CaptureCommand> command = prepareStopSession(generateCloudNotes, false)) {
        dispatchCaptureCommand(std::move(*command));
    }
}

boost::asio::awaitable<void> AppModel::performSessionStop(CaptureCommand command,
                                                          std::shared_ptr<SessionCoordinator> coordinator) {
    auto self = shared_from_this();
    // A sign-out waits for the stop.
    AccountMutationTracking::Registration work =
        beginAccountMutation("captureStop", AccountMutationTracking::Scope::account);
    // A second stop gives its command back.
    if (sessionStopFlight_.get()) {
        revokeCaptureCommand(command);
        co_return;
    }
    // No cancellation reaches a stop's worker: once started it runs to its end.
    const Task<std::shared_ptr<CaptureExecution>> worker =
        appmodel::spawnCaptureWorker(main_.executor(), coordinator, command.core, false);
    // The stop is in flight: its command is no longer prepared, and no shortcut fires.
    const UUID id = command.id;
    sessionStopFlight_.set(SessionStopFlight{
        .id = id, .worker = worker, .cancelsPreparation = command.cancelsPreparation, .returned = false});
    preparedCaptureCommand_.set(std::nullopt);
    unregisterKeyboardShortcuts();
    removeLocalKeyboardMonitor();
    updateCaptureBusy();
    // The stop's outcome; a failure carries the user's text.
    std::shared_ptr<CaptureExecution> execution;
    std::exception_ptr failure;
    try {
        execution = co_await worker.join();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) failure = appmodel::captureOutcomeError(execution);
    const bool succeeded = !failure;
    if (succeeded) receive(execution->projection().sessionSnapshot());
    // Shown during the quit drain too: the stop is what the user must know about.
    if (failure) {
        if (!execution) revokeCaptureCommand(command);
        notice_.set(std::string(stopFailedPrefix) + appmodel::userText(failure));
    }
    // The worker has returned; the flight itself stays until the refresh is done.
    if (const auto& flight = sessionStopFlight_.get(); flight && flight->id == id) {
        sessionStopFlight_.modify([](std::optional<SessionStopFlight>& flight) { flight->returned = true; });
    }
    // A stop runs to its end: no caller's cancellation cuts its refresh.
    co_await refreshAfterCommand(std::nullopt, CancellationToken());
    // An ended session opens its meeting page, and its follow-up work is queued.
    if (!terminationInProgress_ && command.endingSession) {
        const SessionID ended{*command.endingSession};
        if (snapshots_->contains(ended)) setDestination(ConsoleDestination::meeting(ended));
        if (succeeded) {
            stopFollowUpStarts_.push_back(StopFollowUpStart{.meeting = ended,
                                                            .endedRecording = !command.cancelsPreparation,
                                                            .generateCloudNotes = command.generateCloudNotes,
                                                            .includeNotes = command.includeNotes});
            if (stopFollowUpStarts_.size() > stopFollowUpRecordLimit) stopFollowUpStarts_.pop_front();
            startStopFollowUp(ended, !command.cancelsPreparation, command.generateCloudNotes, command.includeNotes);
        }
    }
    // The flight ends only after the refresh.
    if (execution) execution->finish();
    if (const auto& flight = sessionStopFlight_.get(); flight && flight->id == id) {
        sessionStopFlight_.set(std::nullopt);
        if (!sessionStartFlight_.get()) sessionPreparationCancellationRequested_.set(false);
        updateCaptureBusy();
    }
    if (!terminationInProgress_) {
        installLocalKeyboardMonitor();
        configureCurrentShortcuts();
    }
    work.end();
}

} // namespace nimbra
