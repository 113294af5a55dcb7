// Start-up of the application model: signed in (the workspace opens once),
// signed out, and local; the account observation; the launch overlay; the
// key monitor and the shortcut registration.

#include "appcore/app/AppModelFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace {

// Adds no set-up of its own: each test calls build() with its own options and then usually
// startUp(), because what exists before start-up is part of what is tested.
class AppModelStartupTest : public AppModelTest {};

// Runs the default fixture, which is signed in. Start-up has to restore the account, open its
// workspace and leave nothing busy, and the counts below show that each of these steps happened
// once.
TEST_F(AppModelStartupTest, SignedInStartUpOpensTheWorkspaceOnce) {
    build();
    startUp();
    onMain([&] {
        EXPECT_TRUE(model->storageReady());
        EXPECT_FALSE(model->isBusy());
        EXPECT_FALSE(model->cloudWorkspaceChanging());
        // The notice is dereferenced in the failure message only, which is evaluated when the
        // expectation fails and a notice therefore exists.
        EXPECT_FALSE(model->cloudWorkspaceNotice()) << *model->cloudWorkspaceNotice();
        EXPECT_FALSE(model->notice());
        EXPECT_TRUE(model->modeLibrary()->isReady());
        EXPECT_EQ(model->accountWorkspace()->state().profile()->subject, accountA);
    });
    const AppModelTestAccess::Inspection inspection = inspect();
    EXPECT_EQ(inspection.cloudSubject, accountA);
    EXPECT_TRUE(inspection.coordinator);
    EXPECT_TRUE(inspection.cloudMeetingRepository);
    EXPECT_TRUE(inspection.cloudPreferences);
    EXPECT_TRUE(inspection.observationTaskRunning);
    EXPECT_TRUE(inspection.clockTaskRunning);
    EXPECT_FALSE(inspection.cloudTransitionTaskRunning) << "the restore at start-up starts no transition of its own";
    // One connection: the preferences document was read once.
    EXPECT_EQ(exchangesOf("get", "preferences"), 1u);
    // The launch overlay, the observers, the key monitor and the hot keys.
    EXPECT_TRUE(inspection.launchOverlayShown);
    ASSERT_TRUE(overlay_);
    EXPECT_EQ(overlay_->shows, 1);
    EXPECT_TRUE(onMain([&] { return model->overlayIsVisible(); }));
    EXPECT_EQ(inspection.workspaceObserverCount, 1u);
    EXPECT_EQ(inspection.applicationObserverCount, 1u);
    EXPECT_EQ(interruptions_->starts, 1) << "installed once although both start-up and the components ask";
    EXPECT_TRUE(keyMonitor_->installed());
    EXPECT_EQ(keyMonitor_->installs, 1);
    // A lower bound only, as the hot keys may be configured again during start-up, for instance
    // once the overlay becomes visible.
    EXPECT_GE(hotKeys_->configurations, 1);
    // The visible overlay gets a chat of its own as target.
    ASSERT_TRUE(runUntil([&] { return model->assistantWorkspace()->overlayTarget().has_value(); }));
    const std::optional<AssistantOwner> target = onMain([&] { return model->assistantWorkspace()->overlayTarget(); });
    ASSERT_TRUE(target);
    EXPECT_EQ(target->kind(), AssistantOwnerKind::conversation);

    // A second initialize() returns at once: no second restore or connection.
    startUp();
    EXPECT_EQ(exchangesOf("get", "preferences"), 1u);
    EXPECT_EQ(overlay_->shows, 1);
}

// Start-up replaces the component models made by build(). The model passes on the changes of its
// components to its own observers, and that link has to end for a replaced component while it
// works for the new one.
TEST_F(AppModelStartupTest, ReplacedComponentModelsNoLongerReachTheModelsObservers) {
    build();
    // Taken between build() and startUp(), so these are the models about to be replaced. The test
    // keeps them to change one after the replacement.
    const auto skeletonAudio = onMain([&] { return model->audioSetup(); });
    const auto skeletonModes = onMain([&] { return model->modeLibrary(); });
    startUp();
    const auto workspaceAudio = onMain([&] { return model->audioSetup(); });
    ASSERT_NE(workspaceAudio, skeletonAudio);
    ASSERT_NE(onMain([&] { return model->modeLibrary(); }), skeletonModes);
    int changes = 0;
    auto subscription = onMain([&] { return model->objectWillChange().subscribe([&] { ++changes; }); });
    // Work the start-up left running (history, preferences) may still
    // announce a change of its own at any turn; a relay that outlived its
    // model would announce every time, a late change only now and then.
    int quietTries = 0;
    // One quiet try out of five is enough to pass. The text differs on each try, so every call is
    // a real change that a surviving relay would pass on.
    for (; quietTries < 5; ++quietTries) {
        changes = 0;
        onMain([&] { skeletonAudio->setNotice("Old audio setup " + std::to_string(quietTries)); });
        if (changes == 0) break;
    }
    EXPECT_LT(quietTries, 5) << "the replaced model's relay ended";
    // The counter check: the same kind of change on the current model must be heard. Without it, a
    // dead subscription would also pass the quiet tries above.
    changes = 0;
    onMain([&] { workspaceAudio->setNotice(std::string("New audio setup")); });
    EXPECT_GE(changes, 1);
}

// Without a configuration or an account service there is no workspace to open, so storage stays
// not ready and neither the observation nor the clock runs. The observers, the key monitor and the
// hot keys are set up all the same, and the server is never contacted.
TEST_F(AppModelStartupTest, LocalStartUpInitializesTheComponentsWithoutAMeetingList) {
    build({.configured = false, .accountService = false});
    startUp();
    onMain([&] {
        EXPECT_FALSE(model->isBusy());
        EXPECT_FALSE(model->storageReady());
        EXPECT_TRUE(model->sessions().empty());
        EXPECT_FALSE(model->overlayIsVisible()) << "nobody is signed in";
        EXPECT_EQ(model->accountWorkspace()->state(), AccountState::notConfigured());
    });
    const AppModelTestAccess::Inspection inspection = inspect();
    EXPECT_TRUE(inspection.initialized);
    EXPECT_FALSE(inspection.observationTaskRunning);
    EXPECT_FALSE(inspection.clockTaskRunning);
    EXPECT_EQ(inspection.workspaceObserverCount, 1u);
    EXPECT_EQ(interruptions_->starts, 1);
    EXPECT_TRUE(keyMonitor_->installed());
    EXPECT_GE(hotKeys_->configurations, 1);
    EXPECT_EQ(server().exchangeCount(), 0u);
}

// Here the service is configured but nobody is signed in. Start-up has to end without a notice,
// without a coordinator and without a request to the server.
TEST_F(AppModelStartupTest, SignedOutStartUpLeavesTheModelSignedOutAndNotBusy) {
    build({.signedIn = false});
    startUp();
    onMain([&] {
        EXPECT_FALSE(model->isBusy());
        EXPECT_FALSE(model->storageReady());
        EXPECT_FALSE(model->cloudWorkspaceNotice());
        EXPECT_FALSE(model->overlayIsVisible());
        EXPECT_EQ(model->accountWorkspace()->state(), AccountState::signedOut());
    });
    const AppModelTestAccess::Inspection inspection = inspect();
    EXPECT_FALSE(inspection.cloudSubject);
    EXPECT_FALSE(inspection.coordinator);
    EXPECT_FALSE(inspection.launchOverlayShown);
    EXPECT_EQ(server().exchangeCount(), 0u);
}

// The workspace opens after start-up has finished, through the account and not through
// initialize(). The counts must match those of a signed-in start: one showing of the overlay and
// one read of the preferences.
TEST_F(AppModelStartupTest, ALaterSignInOpensTheWorkspaceAndShowsTheOverlayOnce) {
    build({.signedIn = false});
    startUp();
    account_->setToken(tokenA, accountA);
    onMain([&] { model->accountWorkspace()->signIn(); });
    // Signing in finishes on later turns, so the test waits for storage to be ready and the model
    // to be idle before it looks at the counts.
    ASSERT_TRUE(runUntil([&] { return model->storageReady() && !model->isBusy(); }));
    EXPECT_EQ(inspect().cloudSubject, accountA);
    EXPECT_TRUE(inspect().launchOverlayShown);
    ASSERT_TRUE(overlay_);
    EXPECT_EQ(overlay_->shows, 1);
    EXPECT_EQ(exchangesOf("get", "preferences"), 1u);
}

// The fixture has an account to restore, so the signed-out state and the absence of requests show
// that start-up stopped before touching it.
TEST_F(AppModelStartupTest, InitializeAfterTheQuitDrainBeganDoesNothing) {
    build();
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    startUp();
    EXPECT_FALSE(inspect().initialized);
    EXPECT_EQ(onMain([&] { return model->accountWorkspace()->state(); }), AccountState::signedOut());
    EXPECT_EQ(server().exchangeCount(), 0u);
}

TEST_F(AppModelStartupTest, GlobalBindingsThatNeedTheOverlayRegisterOnlyWhileItIsShown) {
    build({.configured = false, .accountService = false});
    startUp();
    // A binding that is missing from the states and one in any other state both count as not
    // registered.
    auto registered = [&](KeyboardShortcutAction action) {
        return onMain([&] {
            const auto& states = model->shortcutRegistrationStates();
            return states.contains(action) && states.at(action) == KeyboardShortcutRegistrationState::registered;
        });
    };
    // The defaults register Assist globally; it needs the visible overlay.
    const auto assist = KeyboardShortcutAction::ask;
    const bool assistIsGlobal = onMain([&] {
        for (const auto& binding : model->shortcutConfiguration().bindings) {
            if (binding.action == assist) return binding.scope == KeyboardShortcutScope::global && binding.enabled;
        }
        return false;
    });
    // The test depends on the default bindings. If Assist is not an enabled global one, there is
    // nothing to observe and the test is skipped instead of failing.
    if (!assistIsGlobal) GTEST_SKIP() << "the default Assist binding is not a global one";
    EXPECT_FALSE(registered(assist)) << "hidden overlay";
    onMain([&] { model->showOverlay(); });
    EXPECT_TRUE(registered(assist)) << "shown overlay";
    // Recording a shortcut leaves every hot key unregistered.
    onMain([&] { model->setShortcutRecording(true); });
    // While a shortcut is being recorded the states are empty, not filled with entries that say
    // unregistered. Ending the recording registers Assist again because the overlay is still
    // shown.
    EXPECT_TRUE(onMain([&] { return model->shortcutRegistrationStates().empty(); }));
    const int unregistrations = hotKeys_->unregistrations;
    EXPECT_GE(unregistrations, 1);
    onMain([&] { model->setShortcutRecording(false); });
    EXPECT_TRUE(registered(assist));
    // Hot-key events of the earlier registration carry a stale id.
    EXPECT_EQ(hotKeys_->lastID, onMain([&] { return model->shortcutConfigurationID(); }));
}

TEST_F(AppModelStartupTest, WithoutAHotKeyServiceEveryEnabledGlobalBindingIsUnavailable) {
    // Must come before build(), so that the model is created without the service.
    hotKeys_.reset();
    build({.configured = false, .accountService = false});
    startUp();
    onMain([&] {
        const auto& states = model->shortcutRegistrationStates();
        std::size_t expected = 0;
        for (const auto& binding : model->shortcutConfiguration().bindings) {
            const bool global = binding.scope == KeyboardShortcutScope::global;
            // Nobody is signed in, so the overlay is hidden. Bindings that need it are not
            // attempted at all and must have no entry, which the comparison of the sizes at the
            // end confirms.
            const bool enabled = binding.enabled && !requiresVisibleOverlay(binding.action);
            if (!global || !enabled) continue;
            ++expected;
            ASSERT_TRUE(states.contains(binding.action));
            EXPECT_EQ(states.at(binding.action), KeyboardShortcutRegistrationState::unavailable);
        }
        EXPECT_EQ(states.size(), expected);
    });
}

TEST_F(AppModelStartupTest, TheApplicationBecomingActiveRefreshesTheWorkspace) {
    build();
    startUp();
    // Start-up may already have listed the sessions, so the test waits for the count to rise above
    // this value instead of expecting a fixed number.
    const std::size_t listings = exchangesOf("list", "sessions");
    onMain([&] { activation_->notifyBecameActive(); });
    ASSERT_TRUE(runUntil([&] { return exchangesOf("list", "sessions") > listings; }));
}

} // namespace
} // namespace nimbra::appmodeltest
