// The keyboard-shortcut half of the model: applying an edited configuration,
// suspending the shortcuts while the settings page records a key, taking a
// key press from inside the application or a global hot key, freezing at
// key-down what the action needs (an Assist admission, a capture command)
// and carrying it out in a task once the press is still current. A press
// that is dropped gives back whatever its key-down prepared.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

bool shortcutBound(const KeyboardShortcutConfiguration& configuration, KeyboardShortcutAction action,
                   std::optional<KeyboardShortcutScope> scope) {
    return std::any_of(configuration.bindings.begin(), configuration.bindings.end(), [&](const auto& binding) {
        return binding.action == action && binding.enabled && (!scope || binding.scope == *scope);
    });
}

} // namespace

// ---- Settings page -----------------------------------------------------------------

bool AppModel::applyShortcuts(const KeyboardShortcutConfiguration& configuration) {
    // Silently refused during quit, an account change or an update.
    if (terminationInProgress_ || cloudWorkspaceChanging_.get() || workGate_->snapshot().updateOperation) return false;
    // The configuration as it will be stored, with the default scopes enforced.
    KeyboardShortcutConfiguration normalized;
    std::string encoded;
    try {
        normalized = KeyboardShortcutPolicy::enforcingDefaultScopes(configuration);
        encoded = KeyboardShortcutPolicy::encode(normalized);
    } catch (...) {
        shortcutNotice_.set(appmodel::userText(std::current_exception()));
        return false;
    }
    // The account's copy first: when it refuses, nothing changes.
    if (cloudPreferences_) {
        CloudAccountPreferences document;
        document.version = 1;
        const double opacity = storedOverlayBackgroundOpacity_.get();
        document.backgroundOpacity = std::isfinite(opacity)
                                         ? std::clamp(opacity, CloudAccountPreferences::minimumBackgroundOpacity,
                                                      CloudAccountPreferences::maximumBackgroundOpacity)
                                         : 0.65;
        document.showOverlayOnStart = storedShowOverlayOnStart_.get();
        document.cloudNotesEnabled = storedCloudNotesEnabled_.get();
        document.notesContextEnabled = storedNotesContextEnabled_.get();
        document.shortcutConfiguration = encoded;
        if (!cloudPreferences_->update(std::move(document))) return false;
    }
    // The local store's write observer must not save the account again.
    loadingCloudPreferences_ = true;
    try {
        if (shortcutPreferences_) shortcutPreferences_->write(encoded);
    } catch (...) {
        loadingCloudPreferences_ = false;
        throw;
    }
    loadingCloudPreferences_ = false;
    // Only now does the model take the new configuration.
    shortcutConfiguration_.set(std::move(normalized));
    shortcutNotice_.set(std::nullopt);
    configureCurrentShortcuts();
    return true;
}

void AppModel::setShortcutRecording(bool recording) {
    if (terminationInProgress_) return;
    if (recording) {
        if (workGate_->snapshot().updateOperation) return;
        shortcutRecordingActive_.set(true);
        cancelOverlayAssistPreparation(std::nullopt);
        // Every hot key goes while a key is recorded, the focus key too.
        unregisterKeyboardShortcuts();
        return;
    }
    shortcutRecordingActive_.set(false);
    configureCurrentShortcuts();
}

// ---- The two roads in ---------------------------------------------------------------

bool AppModel::handleLocalShortcut(std::uint32_t keyCode, KeyboardShortcutModifiers modifiers, bool overlayFocused,
                                   bool isRepeat) {
    if (terminationInProgress_ || shortcutRecordingActive_.get()) return false;
    const std::optional<KeyboardShortcutAction> action =
        KeyboardShortcutPolicy::resolve(keyCode, modifiers, overlayFocused, isRepeat, shortcutConfiguration_.get());
    if (!action) return false;
    startShortcutTask(shortcutIntent(*action, overlayFocused, false));
    return true;
}

void AppModel::receiveGlobalShortcut(GlobalKeyboardShortcutEvent event) {
    // A press of an earlier registration is dropped.
    if (terminationInProgress_ || shortcutRecordingActive_.get() ||
        event.configurationID != shortcutConfigurationID_.get()) {
        return;
    }
    // A key event counts only for a registered global binding.
    const auto& states = shortcutRegistrationStates_.get();
    const auto state = states.find(event.action);
    if (state == states.end() || state->second != KeyboardShortcutRegistrationState::registered) return;
    if (!shortcutBound(shortcutConfiguration_.get(), event.action, KeyboardShortcutScope::global)) return;
    startShortcutTask(shortcutIntent(event.action, false, false));
}

void AppModel::startShortcutTask(ShortcutIntent intent) {
    const std::optional<ApplicationCommandID> assistID =
        intent.assist ? std::optional(intent.assist->id) : std::nullopt;
    auto body = [weak = weak_from_this(), intent](CancellationToken token) -> boost::asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) {
            // The model is gone: the Assist's admission goes back, nothing else.
            if (intent.assist) (void)intent.assist->gate->revokeUnclaimedPrimary(intent.assist->admission);
            co_return;
        }
        co_await self->performShortcut(intent, token);
    };
    Task<void> task = spawnTask(main_.executor(), CancellationToken(), std::move(body));
    // Cancelling the Assist cancels the press's task.
    if (assistID && overlayAssistFlight_ && overlayAssistFlight_->intent.id == *assistID) {
        overlayAssistFlight_->worker = task;
    } else {
        keepBackgroundTask(std::move(task));
    }
}

// ---- Key-down and the action --------------------------------------------------------

AppModel::ShortcutIntent AppModel::shortcutIntent(KeyboardShortcutAction action, bool /*overlayFocused*/,
                                                  bool /*expandOverlay*/) {
    ShortcutIntent intent;
    intent.action = action;
    // A new question forgets the selection, the pending Assist and the
    // guidance pointer, as the new chat button does.
    if (action == KeyboardShortcutAction::newQuestion) {
        overlayRecordingSelectionEpoch_ = UUID::random();
        cancelOverlayAssistPreparation(std::nullopt);
        discardOverlayScreenTextHistory();
        if (screenPointer_) screenPointer_->clear();
    }
    // Assist either steps the guidance (with nothing typed) or freezes a press.
    if (action == KeyboardShortcutAction::ask) {
        const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
        const std::optional<AssistantOwner> target = workspace->overlayTarget();
        const bool stepped = overlayIsVisible_.get() && overlayScreenAwarenessEnabled_.get() && target &&
                             text::trimmedWhitespace(workspace->drafts()->question(*target)).empty() &&
                             screenPointerEnabled_.get() && screenPointer_ && screenPointer_->manualNext();
        if (!stepped) intent.assist = prepareOverlayAssist(std::nullopt);
    }
    // The session shortcut decides now what it will do.
    if (action == KeyboardShortcutAction::toggleSession) intent.captureCommand = captureSessionShortcutCommand();
    // The intent holds the epochs it must still match when it runs.
    intent.configurationID = shortcutConfigurationID_.get();
    intent.visibilityEpoch = overlayVisibilityEpoch_;
    intent.targetEpoch = assistantWorkspace_.get()->targetEpoch();
    return intent;
}

boost::asio::awaitable<void> AppModel::performShortcut(ShortcutIntent intent, CancellationToken token) {
    auto self = shared_from_this();
    // A stale or disabled press gives back what its key-down prepared.
    if (terminationInProgress_ || shortcutRecordingActive_.get() ||
        shortcutConfigurationID_.get() != intent.configurationID ||
        !shortcutBound(shortcutConfiguration_.get(), intent.action, std::nullopt)) {
        if (intent.captureCommand) revokeSessionShortcut(*intent.captureCommand);
        if (intent.assist) cancelOverlayAssistPreparation(intent.assist->id);
        co_return;
    }
    switch (intent.action) {
    case KeyboardShortcutAction::toggleOverlay: toggleOverlay(); break;
    case KeyboardShortcutAction::ask:
        if (intent.assist) co_await performOverlayAssist(*intent.assist, token);
        break;
    case KeyboardShortcutAction::newQuestion:
        co_await startOverlayChat(intent.targetEpoch, intent.visibilityEpoch, intent.configurationID);
        break;
    case KeyboardShortcutAction::openSettings:
        setDestination(ConsoleDestination::settings());
        // Opening the console window also raises it.
        if (openConsoleAction_) openConsoleAction_();
        break;
    case KeyboardShortcutAction::toggleSession:
        if (intent.captureCommand) co_await executeSessionShortcut(*intent.captureCommand);
        break;
    case KeyboardShortcutAction::moveUp:
    case KeyboardShortcutAction::moveDown:
    case KeyboardShortcutAction::moveLeft:
    case KeyboardShortcutAction::moveRight:
        if (overlayIsVisible_.get() && overlayVisibilityEpoch_ == intent.visibilityEpoch && overlayController_) {
            overlayController_->move(intent.action);
        }
        break;
    }
}

// ---- The capture shortcut ------------------------------------------------------------

std::optional<AppModel::CaptureShortcutCommand> AppModel::captureSessionShortcutCommand() {
    using Kind = CaptureShortcutCommand::Kind;
    // Nothing during a quit or while a stop runs.
    if (terminationInProgress_ || sessionStopFlight_.get()) return std::nullopt;
    // A start or a resume under way is cancelled rather than stopped.
    const std::optional<CaptureCommand>& prepared = preparedCaptureCommand_.get();
    const bool startPrepared = prepared && prepared->core &&
                               (prepared->core->action() == CaptureAction::start ||
                                prepared->core->action() == CaptureAction::recovery);
    const bool startRunning = sessionStartFlight_.get() && !sessionStartFlight_.get()->returned;
    if ((startPrepared || startRunning) && canStopOrCancelCapture()) {
        return CaptureShortcutCommand{Kind::cancelStart, prepareStopSession(false, false)};
    }
    if (captureOperation() == CoordinatorOperation::resuming && canStopOrCancelCapture()) {
        return CaptureShortcutCommand{Kind::cancelResume, prepareStopSession(false, false)};
    }
    // A recording stops and asks for AI notes.
    if (canStopOrCancelCapture()) {
        if (std::optional<CaptureCommand> stop = prepareStopSession(true, false)) {
            return CaptureShortcutCommand{Kind::stop, std::move(stop)};
        }
    }
    // With nothing to stop, the shortcut starts a session.
    if (std::optional<CaptureCommand> start = prepareStartSession(std::nullopt)) {
        return CaptureShortcutCommand{Kind::start, std::move(start)};
    }
    return std::nullopt;
}

void AppModel::revokeSessionShortcut(const CaptureShortcutCommand& command) {
    if (command.prepared()) revokeCaptureCommand(*command.prepared());
}

boost::asio::awaitable<void> AppModel::executeSessionShortcut(CaptureShortcutCommand command) {
    auto self = shared_from_this();
    if (terminationInProgress_ || shortcutRecordingActive_.get() || sessionStopFlight_.get()) {
        revokeSessionShortcut(command);
        co_return;
    }
    if (!command.prepared()) co_return;
    co_await executeCaptureCommand(*command.prepared());
}

} // namespace nimbra
