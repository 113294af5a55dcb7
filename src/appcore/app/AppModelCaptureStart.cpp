// The start flight (a prepared start handed to the session coordinator in a
// worker of its own, tracked until the coordinator answers), the overlay
// start that binds the overlay to the new meeting when the overlay is still
// the one pressed in, and the linked continuation of an interrupted meeting.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "application/session/SessionCoordinator.hpp"

namespace nimbra {

namespace {

constexpr std::string_view startFailedPrefix = "The meeting could not start. ";
constexpr std::string_view linkedStartFailedPrefix =
    "The linked session could not start. The original partial meeting is unchanged. ";
constexpr std::string_view continuationSuffix = " \u00B7 continuation";

} // namespace

// ---- The start flight ------------------------------------------------------------------------

boost::asio::awaitable<void> AppModel::performSessionStart(CaptureCommand command,
                                                           std::shared_ptr<SessionCoordinator> coordinator,
                                                           CancellationToken token) {
    auto self = shared_from_this();
    // An account change or sign-out waits for the start.
    AccountMutationTracking::Registration work =
        beginAccountMutation("captureStart", AccountMutationTracking::Scope::account);
    // One capture command runs at a time; a second one gives its command back.
    if (sessionStartFlight_.get() || sessionStopFlight_.get() || sessionControlFlight_.get()) {
        revokeCaptureCommand(command);
        co_return;
    }
    // The worker starts by a post: the flight is recorded before it runs.
    const Task<std::shared_ptr<CaptureExecution>> worker =
        appmodel::spawnCaptureWorker(main_.executor(), coordinator, command.core, true);
    // The start is in flight: its command is no longer prepared.
    const UUID id = command.id;
    sessionStartFlight_.set(SessionStartFlight{.id = id, .command = command, .worker = worker, .returned = false});
    preparedCaptureCommand_.set(std::nullopt);
    updateCaptureBusy();
    // A new capture clears the old notice and shows the active meeting.
    notice_.set(std::nullopt);
    coordinatorNoticeOrigin_.reset();
    setDestination(ConsoleDestination::active());

    // A cancel of the waiting task, from any thread, cancels the worker and
    // asks the main executor to show the cancelling state.
    std::shared_ptr<CaptureExecution> execution;
    std::exception_ptr failure;
    {
        CancellationRegistration onCancel =
            token.onCancel([worker, weak = weak_from_this(), id, executor = main_.executor()] {
                worker.cancel();
                boost::asio::post(executor, [weak, id] {
                    const auto model = weak.lock();
                    if (!model) return;
                    const auto& flight = model->sessionStartFlight_.get();
                    if (flight && flight->id == id && !flight->returned) {
                        model->sessionPreparationCancellationRequested_.set(true);
                    }
                });
            });
        try {
            execution = co_await worker.join();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (const auto& flight = sessionStartFlight_.get(); flight && flight->id == id) {
        sessionStartFlight_.modify([](std::optional<SessionStartFlight>& current) { current->returned = true; });
    }
    if (!failure) failure = appmodel::captureOutcomeError(execution);

    // Flight clean-up, once at the end of every path from here.
    auto cleanUp = [this, id] {
        if (const auto& flight = sessionStartFlight_.get(); flight && flight->id == id) {
            sessionStartFlight_.set(std::nullopt);
            if (!sessionStopFlight_.get()) sessionPreparationCancellationRequested_.set(false);
            updateCaptureBusy();
        }
    };

    if (!failure) {
        // The console shows the new meeting at once.
        const CoordinatorSnapshot& snapshot = execution->projection().sessionSnapshot();
        receive(snapshot);
        // A quit leaves the overlay and the connections alone.
        if (!terminationInProgress_) {
            // The overlay follows the new meeting only while it is still
            // the overlay the user pressed in.
            if (command.overlaySelection && !token.isCancelled()) {
                const OverlayCaptureSelection& selection = *command.overlaySelection;
                const std::optional<CaptureAuthorityIdentity> snapshotAuthority =
                    snapshot.captureControl ? std::optional(snapshot.captureControl->identity()) : std::nullopt;
                const bool sameCapture = snapshotAuthority == command.core->authority();
                const bool activeMeeting = snapshot.active && isActive(snapshot.active->session.state);
                if (overlayIsVisible_.get() && selection.targetEpoch == assistantWorkspace_.get()->targetEpoch() &&
                    selection.visibilityEpoch == overlayVisibilityEpoch_ &&
                    selection.intentEpoch == overlayRecordingSelectionEpoch_ && sameCapture && activeMeeting) {
                    useInOverlay(AssistantOwner::meeting(snapshot.active->session.id));
                }
            }
            // A start from the console shows the overlay when the user asked for that.
            if (!command.overlaySelection && !token.isCancelled() && storedShowOverlayOnStart_.get()) showOverlay();
            // The AI connection is kept warm while recording.
            startConnectionKeepWarm();
            if (!terminationInProgress_) co_await refreshAfterCommand(std::nullopt, token);
        }
        execution->finish();
        cleanUp();
        work.end();
        co_return;
    }

    // A command that never ran is given back.
    if (!execution) revokeCaptureCommand(command);
    // During a quit a failure is not shown: the quit goes on.
    if (terminationInProgress_) {
        if (execution) execution->finish();
        cleanUp();
        work.end();
        co_return;
    }
    const std::string text =
        std::string(command.recovery ? linkedStartFailedPrefix : startFailedPrefix) + appmodel::userText(failure);
    notice_.set(text);
    // A failed continuation leads back to the interrupted meeting.
    if (command.recovery) {
        const SessionID origin{command.recovery->originID};
        if (destination_.get() == ConsoleDestination::active() && !sessionIsUnavailable(origin)) {
            setDestination(ConsoleDestination::meeting(origin));
        }
    }
    // The refresh may replace the notice: it is set again after it,
    // with the coordinator's last error when that adds something.
    if (!terminationInProgress_) co_await refreshAfterCommand(std::nullopt, token);
    if (!terminationInProgress_) {
        const CoordinatorSnapshot current = co_await coordinator->snapshot();
        if (!terminationInProgress_) {
            if (current.lastError && text.find(*current.lastError) == std::string::npos) {
                notice_.set(text + " " + *current.lastError);
            } else {
                notice_.set(text);
            }
        }
    }
    if (execution) execution->finish();
    cleanUp();
    work.end();
}

// ---- The overlay start -------------------------------------------------------------------------

std::optional<AppModel::CaptureCommand> AppModel::prepareOverlayStartSession() {
    // No start while the overlay is preparing a chat of its own.
    if (overlayConversationPreparing_.get()) return std::nullopt;
    std::optional<CaptureCommand> command = prepareStartSession(std::nullopt);
    if (!command) return std::nullopt;
    // The overlay will follow the new meeting only while it stays the overlay the user pressed in.
    command->overlaySelection = OverlayCaptureSelection{
        .targetEpoch = assistantWorkspace_.get()->targetEpoch(),
        .visibilityEpoch = overlayVisibilityEpoch_,
        .intentEpoch = overlayRecordingSelectionEpoch_,
    };
    preparedCaptureCommand_.set(command);
    return command;
}

void AppModel::dispatchOverlayStartSession() {
    if (std::optional<CaptureCommand> command = prepareOverlayStartSession()) {
        dispatchCaptureCommand(std::move(*command));
    }
}

// ---- The linked continuation -------------------------------------------------------------------

bool AppModel::canStartRecovery(SessionID id) const {
    recoveryWillChange_.noteRead();
    if (!canStartSession()) return false;
    if (destination_.get() != ConsoleDestination::meeting(id)) return false;
    if (sessionIsUnavailable(id)) return false;
    const auto found = snapshots_->find(id);
    return found != snapshots_->end() && found->second.session.state == SessionState::interrupted;
}

SessionRecoveryIntent AppModel::captureRecoveryIntent(SessionID id) const {
    recoveryWillChange_.noteRead();
    const auto found = snapshots_->find(id);
    if (!canStartRecovery(id) || found == snapshots_->end()) throw SessionRecoveryIntentError();
    return SessionRecoveryIntent{
        .id = UUID::random(),
        .originID = id.rawValue,
        .configuration = configuration(),
        .title = found->second.session.title + std::string(continuationSuffix),
        .selectionEpoch = recoverySelectionEpoch_,
    };
}

std::optional<AppModel::CaptureCommand> AppModel::prepareRecovery(const SessionRecoveryIntent& intent) {
    // A view has no task whose cancellation could be read here.
    if (terminationInProgress_ || !coordinator_) return std::nullopt;
    // The recovery the user chose must still be the one on offer, with the same configuration.
    if (intent.selectionEpoch != recoverySelectionEpoch_ || intent.configuration != configuration() ||
        !canStartRecovery(SessionID{intent.originID})) {
        notice_.set(std::string(appmodel::recoveryChangedNotice));
        return std::nullopt;
    }
    // The start continues the interrupted meeting.
    std::shared_ptr<PreparedCaptureCommand> core;
    try {
        core = PreparedCaptureCommand::prepareStart(workGate_, intent.configuration, intent.title,
                                                    SessionID{intent.originID});
    } catch (...) {
        captureAdmissionFailed(std::current_exception());
        return std::nullopt;
    }
    // The command waits to be executed.
    CaptureCommand command{.id = UUID::random(), .core = std::move(core), .recovery = intent};
    preparedCaptureCommand_.set(command);
    sessionPreparationCancellationRequested_.set(false);
    updateCaptureBusy();
    return command;
}

bool AppModel::dispatchRecovery(const SessionRecoveryIntent& intent) {
    std::optional<CaptureCommand> command = prepareRecovery(intent);
    if (!command) return false;
    dispatchCaptureCommand(std::move(*command));
    return true;
}

} // namespace nimbra
