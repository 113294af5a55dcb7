// Capture command admission: the guards that decide on the main executor
// whether a command may be prepared, the one prepared command with its gate
// admission, the single execution entry that checks the command again and
// hands it to its start, control or stop operation, and the withdrawal of a
// command that never runs.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/notes/MeetingTitleSuggestion.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"

namespace nimbra {

namespace {

constexpr std::string_view admissionAudioChangedNotice =
    "Audio sources changed. Review the current setup and choose Start again.";
constexpr std::string_view admissionUpdateNotice = "Capture is temporarily unavailable during an update.";
constexpr std::string_view admissionRefusedPrefix =
    "Capture could not begin this action. Wait for the current work to finish and try again. ";

} // namespace

// ---- Guards --------------------------------------------------------------------------------

bool AppModel::canConfigureAudio() const {
    captureWillChange_.noteRead();
    return !cloudWorkspaceChanging_.get() && storageReady_.get() && captureCompositionCompatible() &&
           !terminationInProgress_ && !isActive(phase_.get()) && !isBusy_.get() && !preparedCaptureCommand_.get() &&
           !sessionStartFlight_.get() && !sessionStopFlight_.get() && !sessionControlFlight_.get() &&
           audioSetup_.get()->phase() == AudioSetupPhase::idle;
}

bool AppModel::canStartSession() const {
    captureWillChange_.noteRead();
    return canConfigureAudio() && audioSetup_.get()->readiness().has_value() && audioSetup_.get()->canPrepare();
}

bool AppModel::sessionIsUnavailable(SessionID id) const {
    return locallyDeletedSessions_.get().contains(id) || deletingSessionIDs_.get().contains(id);
}

bool AppModel::isCancellingSessionPreparation() const {
    if (sessionPreparationCancellationRequested_.get()) return true;
    if (const auto& start = sessionStartFlight_.get(); start && !start->returned && start->worker.token().isCancelled()) {
        return true;
    }
    if (const auto& control = sessionControlFlight_.get(); control && !control->returned && control->command.core &&
                                                           control->command.core->action() == CaptureAction::resume &&
                                                           control->worker.token().isCancelled()) {
        return true;
    }
    return false;
}

std::string AppModel::captureStatusLabel() const {
    captureWillChange_.noteRead();
    switch (captureOperation()) {
    case CoordinatorOperation::idle:
        return std::string(label(phase_.get()));
    case CoordinatorOperation::preparing:
        return isCancellingSessionPreparation() ? "Cancelling preparation\u2026" : "Preparing\u2026";
    case CoordinatorOperation::pausing:
        return "Pausing\u2026";
    case CoordinatorOperation::resuming:
        return isCancellingSessionPreparation() ? "Cancelling resume\u2026" : "Resuming\u2026";
    case CoordinatorOperation::stopping:
        return "Stopping\u2026";
    }
    return std::string(label(phase_.get()));
}

// ---- The plain start ---------------------------------------------------------------------

std::optional<AppModel::CaptureCommand> AppModel::prepareStartSession(
    std::optional<CaptureConfiguration> expectedConfiguration) {
    // Views carry no task of their own: there is no cancellation to read.
    if (expectedConfiguration && *expectedConfiguration != configuration()) {
        notice_.set(std::string(admissionAudioChangedNotice));
        return std::nullopt;
    }
    // The start controls are disabled through the same guard.
    if (!canStartSession()) return std::nullopt;
    // The date title the follow-up after a stop recognises as automatic.
    const std::string title = MeetingTitleSuggestion::automaticTitle(clock_->now());
    // The work gate admits the start now; the coordinator claims it when it runs.
    std::shared_ptr<PreparedCaptureCommand> core;
    try {
        core = PreparedCaptureCommand::prepareStart(workGate_, configuration(), title, std::nullopt);
    } catch (...) {
        captureAdmissionFailed(std::current_exception());
        return std::nullopt;
    }
    // The command waits to be executed; no cancellation of an earlier preparation carries over.
    CaptureCommand command{.id = UUID::random(), .core = std::move(core)};
    preparedCaptureCommand_.set(command);
    sessionPreparationCancellationRequested_.set(false);
    updateCaptureBusy();
    return command;
}

void AppModel::dispatchStartSession() {
    if (std::optional<CaptureCommand> command = prepareStartSession(std::nullopt)) {
        dispatchCaptureCommand(std::move(*command));
    }
}

void AppModel::dispatchCaptureCommand(CaptureCommand command) {
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(),
                                 [self = shared_from_this(), command = std::move(command)](
                                     CancellationToken token) mutable -> boost::asio::awaitable<void> {
                                     co_await self->executeCaptureCommand(std::move(command), std::move(token));
                                 }));
}

// ---- Execution ------------------------------------------------------------------------------

boost::asio::awaitable<void> AppModel::executeCaptureCommand(CaptureCommand command) {
    return executeCaptureCommand(std::move(command), CancellationToken());
}

boost::asio::awaitable<void> AppModel::executeCaptureCommand(CaptureCommand command, CancellationToken token) {
    auto self = shared_from_this();
    // Every check and the hand-over run in this turn of the main executor:
    // nothing else can prepare, execute or withdraw in between.
    // Without a coordinator or a ready composition the command is given back.
    const std::shared_ptr<SessionCoordinator> coordinator = coordinator_;
    if (!coordinator || !captureCompositionCompatible() || !command.core) {
        revokeCaptureCommand(command);
        co_return;
    }
    // Only the prepared command runs.
    if (const auto& prepared = preparedCaptureCommand_.get(); !prepared || prepared->id != command.id) {
        revokeCaptureCommand(command);
        co_return;
    }
    // A caller that gave up gives the command back.
    if (token.isCancelled()) {
        revokeCaptureCommand(command);
        co_return;
    }
    const CaptureAction action = command.core->action();
    // The quit drain carries out stops only.
    if (terminationInProgress_) {
        if (action == CaptureAction::stop) {
            co_await performSessionStop(std::move(command), coordinator);
        } else {
            revokeCaptureCommand(command);
        }
        co_return;
    }
    // Each action runs only while what it was prepared against still holds.
    switch (action) {
    case CaptureAction::start:
    case CaptureAction::recovery:
        if (command.core->configuration() != configuration()) {
            revokeCaptureCommand(command);
            notice_.set(std::string(admissionAudioChangedNotice));
            co_return;
        }
        if (command.recovery && !recoveryIntentStillHolds(*command.recovery)) {
            revokeCaptureCommand(command);
            notice_.set(std::string(appmodel::recoveryChangedNotice));
            co_return;
        }
        co_await performSessionStart(std::move(command), coordinator, std::move(token));
        co_return;
    case CaptureAction::pause:
    case CaptureAction::resume:
        co_await performCaptureControl(std::move(command), coordinator, std::move(token));
        co_return;
    case CaptureAction::stop:
        co_await performSessionStop(std::move(command), coordinator);
        co_return;
    case CaptureAction::check:
    case CaptureAction::prepare:
        break;
    }
    revokeCaptureCommand(command);
}

bool AppModel::recoveryIntentStillHolds(const SessionRecoveryIntent& intent) const {
    const SessionID origin{intent.originID};
    if (intent.selectionEpoch != recoverySelectionEpoch_) return false;
    if (destination_.get() != ConsoleDestination::meeting(origin)) return false;
    if (sessionIsUnavailable(origin)) return false;
    const auto found = snapshots_->find(origin);
    return found != snapshots_->end() && found->second.session.state == SessionState::interrupted;
}

// ---- Withdrawal, busy flag, refusals --------------------------------------------------------

void AppModel::revokeCaptureCommand(const CaptureCommand& command) {
    if (!command.core) return;
    const bool stillPrepared = [&] {
        const auto& prepared = preparedCaptureCommand_.get();
        return prepared && prepared->id == command.id;
    }();
    switch (command.core->revokeUnclaimed()) {
    case PrimaryAdmissionRevocation::revoked:
        if (stillPrepared) preparedCaptureCommand_.set(std::nullopt);
        updateCaptureBusy();
        return;
    case PrimaryAdmissionRevocation::alreadyClaimed:
        // A claimed stop still prepared is carried through once, not dropped.
        if (command.core->action() != CaptureAction::stop || !stillPrepared) return;
        if (acceptedStopCleanupID_ == command.id) return;
        acceptedStopCleanupID_ = command.id;
        keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(),
                                     [self = shared_from_this(), command](
                                         CancellationToken token) mutable -> boost::asio::awaitable<void> {
                                         const UUID id = command.id;
                                         try {
                                             co_await self->executeCaptureCommand(std::move(command), std::move(token));
                                         } catch (...) {
                                         }
                                         if (self->acceptedStopCleanupID_ == id) self->acceptedStopCleanupID_.reset();
                                     }));
        return;
    case PrimaryAdmissionRevocation::unavailable:
        return;
    }
}

void AppModel::updateCaptureBusy() {
    isBusy_.set(observedCaptureOperation_.get() != CoordinatorOperation::idle || preparedCaptureCommand_.get() ||
                sessionStartFlight_.get() || sessionStopFlight_.get() || sessionControlFlight_.get());
    updateAudioSetupAvailability();
}

void AppModel::captureAdmissionFailed(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApplicationWorkGateError& gateError) {
        if (gateError.code() == ApplicationWorkGateError::Code::updateInProgress) {
            notice_.set(std::string(admissionUpdateNotice));
            return;
        }
    } catch (...) {
    }
    notice_.set(std::string(admissionRefusedPrefix) + appmodel::userText(error));
}

} // namespace nimbra
