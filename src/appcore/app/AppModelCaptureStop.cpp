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
    // 1., 2.
    if (!captureCompositionCompatible() || terminationInProgress_) return false;
    if (sessionStopFlight_.get()) return false;
    // 3.
    if (const auto& prepared = preparedCaptureCommand_.get();
        prepared && prepared->core && prepared->core->action() == CaptureAction::stop) {
        return false;
    }
    // 4.
    if (const auto& start = sessionStartFlight_.get(); start && !start->returned) {
        return !isCancellingSessionPreparation();
    }
    // 5.–7.
    const CoordinatorOperation operation = captureOperation();
    if (operation == CoordinatorOperation::preparing) return canCancelSessionPreparation();
    if (operation == CoordinatorOperation::resuming) {
        return isActive(phase_.get()) && !isCancellingSessionPreparation();
    }
    return isActive(phase_.get()) && operation == CoordinatorOperation::idle && !isBusy_.get();
}

std::optional<AppModel::CaptureCommand> AppModel::prepareStopSession(bool generateCloudNotes, bool duringTermination) {
    // 1.
    if (!captureCompositionCompatible() || sessionStopFlight_.get()) return std::nullopt;
    if (!duringTermination && terminationInProgress_) return std::nullopt;
    // 2. A command prepared and not yet executed comes first.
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
    // 3.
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
    // 4. A start the coordinator has not taken up is cancelled on the spot.
    if (start && start->command.core &&
        start->command.core->revokeUnclaimed() == PrimaryAdmissionRevocation::revoked) {
        sessionPreparationCancellationRequested_.set(true);
        start->worker.cancel();
        updateCaptureBusy();
        return std::nullopt;
    }
    // 5.
    if (resume && resume->command.core->revokeUnclaimed() == PrimaryAdmissionRevocation::revoked) {
        resume->worker.cancel();
    }
    // 6.
    if (!duringTermination && !canStopOrCancelCapture()) return std::nullopt;
    // 7.
    std::shared_ptr<CaptureControl> control;
    if (start && start->command.core) control = start->command.core->control();
    if (!control && resume) control = resume->command.core->control();
    if (!control) control = latestCaptureControl_;
    if (!control) return std::nullopt;
    // 8.
    const CoordinatorOperation operation = captureOperation();
    const bool cancelsPreparation = start.has_value() || resume.has_value() ||
                                    operation == CoordinatorOperation::preparing ||
                                    operation == CoordinatorOperation::resuming;
    // 9.
    std::shared_ptr<PreparedCaptureCommand> core;
    try {
        core = control->prepareStop();
    } catch (...) {
        captureAdmissionFailed(std::current_exception());
        return std::nullopt;
    }
    // 10.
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
    // 11.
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
    // 1.
    AccountMutationTracking::Registration work =
        beginAccountMutation("captureStop", AccountMutationTracking::Scope::account);
    // 2.
    if (sessionStopFlight_.get()) {
        revokeCaptureCommand(command);
        co_return;
    }
    // 3. No cancellation reaches a stop's worker: once started it runs to its end.
    const Task<std::shared_ptr<CaptureExecution>> worker =
        appmodel::spawnCaptureWorker(main_.executor(), coordinator, command.core, false);
    // 4.
    const UUID id = command.id;
    sessionStopFlight_.set(SessionStopFlight{
        .id = id, .worker = worker, .cancelsPreparation = command.cancelsPreparation, .returned = false});
    preparedCaptureCommand_.set(std::nullopt);
    unregisterKeyboardShortcuts();
    removeLocalKeyboardMonitor();
    updateCaptureBusy();
    // 5., 6.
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
    // 7. Shown during the quit drain too: the stop is what the user must know about.
    if (failure) {
        if (!execution) revokeCaptureCommand(command);
        notice_.set(std::string(stopFailedPrefix) + appmodel::userText(failure));
    }
    // 8.
    if (const auto& flight = sessionStopFlight_.get(); flight && flight->id == id) {
        sessionStopFlight_.modify([](std::optional<SessionStopFlight>& flight) { flight->returned = true; });
    }
    // 9. A stop runs to its end: no caller's cancellation cuts its refresh.
    co_await refreshAfterCommand(std::nullopt, CancellationToken());
    // 10.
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
    // 11.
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
