// Start-up: the once-per-launch `initialize()`, the launch overlay, the
// in-application key monitor, the registration of the keyboard shortcuts,
// and the account observation that turns every later account change into a
// new connection of the cloud workspace.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <utility>

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"

namespace nimbra {

boost::asio::awaitable<void> AppModel::initialize(CancellationToken token) {
    auto self = shared_from_this();
    // Once per launch, never after the quit drain began.
    if (initialized_ || terminationInProgress_ || token.isCancelled()) co_return;
    // The stored account session. Its change callback fires before
    // `initialized` is set, so it starts no connection of its own.
    co_await accountWorkspace_->initialize();
    initialized_ = true;
    showLaunchOverlayIfSignedIn();
    // Neither a workspace client nor a sign-in service: local mode.
    if (!cloudClient_ && !cloudAccount_) {
        co_await initializeComponents(token);
        co_return;
    }
    // The observers, the key monitor and the shortcuts, then the
    // workspace (which checks cancellation and termination itself).
    observeSystemInterruptions();
    installLocalKeyboardMonitor();
    configureCurrentShortcuts();
    co_await connectCloudAccount(token);
}

void AppModel::showLaunchOverlayIfSignedIn() {
    if (!initialized_ || launchOverlayShown_ || !accountWorkspace_->state().isSignedIn()) return;
    launchOverlayShown_ = true;
    if (!overlayIsVisible_.get()) showOverlay();
}

// ---- Key monitor and shortcuts ---------------------------------------------------------

void AppModel::installLocalKeyboardMonitor() {
    if (localKeyboardMonitor_ || !keyboardMonitor_) return;
    localKeyboardMonitor_ = keyboardMonitor_->addKeyDownMonitor([weak = weak_from_this()](const LocalKeyDown& key) {
        auto self = weak.lock();
        if (!self) return false; // the key passes on unchanged
        return self->handleLocalShortcut(key.keyCode, key.modifiers, key.overlayFocused, key.isRepeat);
    });
}

void AppModel::removeLocalKeyboardMonitor() { localKeyboardMonitor_.reset(); }

void AppModel::unregisterKeyboardShortcuts() {
    if (overlayController_) {
        // The focus hot key is released as well, not only barred.
        overlayController_->setFocusShortcutAllowed(false);
        overlayController_->setFocusShortcutEnabled(false);
    }
    // Hot-key events of the previous registration are dropped from now on.
    shortcutConfigurationID_.set(UUID::random());
    shortcutRegistrationStates_.set({});
    if (globalKeyboardService_) globalKeyboardService_->unregisterAll();
}

void AppModel::configureCurrentShortcuts() {
    unregisterKeyboardShortcuts();
    // Nothing is registered while quitting or while a shortcut is recorded.
    if (terminationInProgress_ || shortcutRecordingActive_.get()) return;
    refreshOverlayFocusShortcut();
    // A global binding that needs the overlay is off while it is hidden.
    std::vector<KeyboardShortcutBinding> bindings = shortcutConfiguration_.get().bindings;
    for (KeyboardShortcutBinding& binding : bindings) {
        if (requiresVisibleOverlay(binding.action) && binding.scope == KeyboardShortcutScope::global) {
            binding.enabled = binding.enabled && overlayIsVisible_.get();
        }
    }
    // Registered with the hot-key service…
    if (globalKeyboardService_) {
        auto onEvent = [weak = weak_from_this()](GlobalKeyboardShortcutEvent event) {
            if (auto self = weak.lock()) self->receiveGlobalShortcut(event);
        };
        shortcutRegistrationStates_.set(
            globalKeyboardService_->configure(bindings, shortcutConfigurationID_.get(), std::move(onEvent)));
        return;
    }
    // …or, without one, every enabled global binding is unavailable.
    std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> states;
    for (const KeyboardShortcutBinding& binding : bindings) {
        if (binding.scope == KeyboardShortcutScope::global && binding.enabled) {
            states[binding.action] = KeyboardShortcutRegistrationState::unavailable;
        }
    }
    shortcutRegistrationStates_.set(std::move(states));
}

// ---- Account observation ------------------------------------------------------------

void AppModel::configureAccountObservation() {
    // The account model's changes reach the model's observers.
    accountObservation_.emplace(relay(accountWorkspace_->objectWillChange(), &AppModel::accountWillChange_));
    // Every account change after start-up opens the workspace anew.
    accountWorkspace_->setDidChange([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->accountDidChange();
    });
}

void AppModel::accountDidChange() {
    if (terminationInProgress_) return;
    const bool signedInNow = accountWorkspace_->state().isSignedIn();
    const bool justSignedIn = initialized_ && signedInNow && !wasSignedIn_;
    wasSignedIn_ = signedInNow;
    // The user signed in from the console and comes back from the browser:
    // the console comes forward rather than stay behind the browser.
    if (justSignedIn && openConsoleAction_) {
        const std::function<void()> open = openConsoleAction_; // it may replace itself
        open();
    }
    showLaunchOverlayIfSignedIn();
    if (cloudAccount_) {
        // Before `initialize()` has set `initialized` (its own restore fires
        // this too) it connects by itself.
        if (initialized_) startCloudTransition(true);
        return;
    }
    // Without a sign-in service the managed provider only follows the state.
    const auto& workspace = assistantWorkspace_.get();
    workspace->setManagedAccountDisconnecting(false);
    workspace->drafts()->endAccountTransition();
    if (accountWorkspace_->state().isSignedIn()) workspace->setSelectedProvider(AssistantProviderKind::managedService);
    workspace->dispatchReadiness();
}

void AppModel::startCloudTransition(bool cancelRunning) {
    if (cloudTransitionTask_) {
        // A newer account change wins over an older transition; the retry
        // leaves a running one alone. Either way the old task is still joined
        // at shutdown.
        if (cancelRunning) cloudTransitionTask_->cancel();
        keepBackgroundTask(*std::exchange(cloudTransitionTask_, std::nullopt));
    }
    cloudTransitionTask_ = spawnTask(main_.executor(), CancellationToken(),
                                     [weak = weak_from_this()](CancellationToken token) -> boost::asio::awaitable<void> {
                                         if (auto self = weak.lock()) co_await self->connectCloudAccount(token);
                                     });
}

} // namespace nimbra
