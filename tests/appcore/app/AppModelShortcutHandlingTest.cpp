// Shortcut handling: applying an edited configuration, recording a key,
// the in-application keys (a repeat resolves only a move), the filters of a
// global hot key, the Assist key stepping guidance instead of asking, a
// press dropped after re-registration, and the capture shortcut's choice.

#include "appcore/app/AppModelAssistFixture.hpp"

#include "application/context/KeyboardShortcutPolicy.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace shortcuthandlingtest {

using A = KeyboardShortcutAction;
namespace K = KeyboardShortcutKeyCode;

const KeyboardShortcutModifiers command = KeyboardShortcutModifiers::command();

class AppModelShortcutHandlingTest : public AppModelAssistTest {
protected:
    // The defaults with one binding replaced.
    static KeyboardShortcutConfiguration with(KeyboardShortcutAction action,
                                              const std::function<void(KeyboardShortcutBinding&)>& edit) {
        KeyboardShortcutConfiguration configuration = KeyboardShortcutConfiguration::defaults();
        for (auto& binding : configuration.bindings) {
            if (binding.action == action) edit(binding);
        }
        return configuration;
    }
};

TEST_F(AppModelShortcutHandlingTest, ApplyingPublishesSavesAndRegistersOrChangesNothing) {
    open();
    const std::shared_ptr<CloudAccountPreferencesModel> preferences = inspect().cloudPreferences;
    ASSERT_TRUE(preferences);
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();

    // A duplicate chord is refused with the policy's own words.
    const KeyboardShortcutConfiguration duplicate = with(A::newQuestion, [](auto& b) {
        b.keyCode = K::returnKey;
        b.modifiers = KeyboardShortcutModifiers::command() | KeyboardShortcutModifiers::option();
    });
    const int configurations = hotKeys_->configurations;
    onMain([&] {
        EXPECT_FALSE(model->applyShortcuts(duplicate));
        EXPECT_EQ(model->shortcutNotice(), "Enabled shortcuts cannot share the same key and modifiers.");
        EXPECT_EQ(model->shortcutConfiguration(), defaults);
    });
    EXPECT_EQ(hotKeys_->configurations, configurations);

    // Refused silently during an account change.
    const KeyboardShortcutConfiguration edited = with(A::newQuestion, [](auto& b) { b.enabled = false; });
    onMain([&] {
        model->setCloudWorkspaceChanging(true);
        EXPECT_FALSE(model->applyShortcuts(edited));
        model->setCloudWorkspaceChanging(false);
        EXPECT_EQ(model->shortcutConfiguration(), defaults);
    });

    // Applied: published, the notice cleared, saved in both stores, the hot
    // keys registered again under a new id.
    const UUID before = onMain([&] { return model->shortcutConfigurationID(); });
    onMain([&] {
        EXPECT_TRUE(model->applyShortcuts(edited));
        EXPECT_EQ(model->shortcutConfiguration(), edited);
        EXPECT_EQ(model->shortcutNotice(), std::nullopt);
        EXPECT_NE(model->shortcutConfigurationID(), before);
        EXPECT_EQ(hotKeys_->lastID, model->shortcutConfigurationID());
        EXPECT_FALSE(model->shortcutRegistrationStates().contains(A::newQuestion));
        EXPECT_EQ(preferences->value().shortcutConfiguration, KeyboardShortcutPolicy::encode(edited));
    });
    EXPECT_EQ(shortcutStore_->data(), KeyboardShortcutPolicy::encode(edited));
    EXPECT_TRUE(preferencesWritten());
}

TEST_F(AppModelShortcutHandlingTest, RecordingAKeySuspendsEveryShortcut) {
    open();
    onMain([&] {
        model->setShortcutRecording(true);
        EXPECT_TRUE(model->shortcutRecordingActive());
        EXPECT_TRUE(model->shortcutRegistrationStates().empty()) << "no hot key stays registered";
        EXPECT_FALSE(overlay_->allowed);
        EXPECT_FALSE(model->handleLocalShortcut(K::comma, command, false, false));
        globalPress(A::toggleOverlay);
    });
    onMain([&] { EXPECT_TRUE(model->overlayIsVisible()); });
    onMain([&] {
        model->setShortcutRecording(false);
        EXPECT_FALSE(model->shortcutRegistrationStates().empty());
        EXPECT_TRUE(overlay_->allowed);
    });
}

TEST_F(AppModelShortcutHandlingTest, LocalKeysResolveOnlyUnrepeatedNonGlobalBindings) {
    open();
    int consoleOpened = 0;
    onMain([&] { model->setOpenConsoleAction([&] { ++consoleOpened; }); });
    struct Row {
        const char* name;
        std::uint32_t keyCode;
        KeyboardShortcutModifiers modifiers;
        bool isRepeat;
        bool consumed;
    };
    const Row rows[] = {
        {"a repeat of the settings key", K::comma, command, true, false},
        {"another chord", K::comma, KeyboardShortcutModifiers::shift(), false, false},
        {"a global binding's chord", K::returnKey, command | KeyboardShortcutModifiers::option(), false, false},
        {"a move's repeat resolves nothing that is not local", K::i,
         command | KeyboardShortcutModifiers::option() | KeyboardShortcutModifiers::shift(), true, false},
        {"the settings key", K::comma, command, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(onMain([&] { return model->handleLocalShortcut(row.keyCode, row.modifiers, true, row.isRepeat); }),
                  row.consumed);
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(consoleOpened, 1);
    EXPECT_EQ(onMain([&] { return model->destination(); }), ConsoleDestination::settings());
    EXPECT_FALSE(flightExists()) << "no Assist from a local key";
}

TEST_F(AppModelShortcutHandlingTest, GlobalPressesCountOnlyWhenCurrentRegisteredAndBound) {
    open();
    // The current registration moves the panel.
    onMain([&] { globalPress(A::moveLeft); });
    EXPECT_EQ(overlay_->moves, std::vector<KeyboardShortcutAction>{A::moveLeft});

    // An event of an earlier registration is dropped.
    onMain([&] { hotKeys_->handler(GlobalKeyboardShortcutEvent(A::moveRight, UUID::random())); });
    // A binding switched off since is dropped, even if an event arrives.
    const UUID id = onMain([&] { return model->shortcutConfigurationID(); });
    onMain([&] {
        ASSERT_TRUE(model->applyShortcuts(with(A::moveDown, [](auto& b) { b.enabled = false; })));
        hotKeys_->handler(GlobalKeyboardShortcutEvent(A::moveDown, model->shortcutConfigurationID()));
        hotKeys_->handler(GlobalKeyboardShortcutEvent(A::moveUp, id));
    });
    EXPECT_EQ(overlay_->moves.size(), 1u);

    // With the overlay hidden its moves are not registered.
    onMain([&] {
        model->hideOverlay();
        EXPECT_FALSE(model->shortcutRegistrationStates().contains(A::moveUp));
        globalPress(A::moveUp);
        // The toggle is: the panel comes back.
        globalPress(A::toggleOverlay);
    });
    EXPECT_EQ(overlay_->moves.size(), 1u);
    EXPECT_TRUE(onMain([&] { return model->overlayIsVisible(); }));
    EXPECT_TRUE(preferencesWritten());
}

TEST_F(AppModelShortcutHandlingTest, AMoveOfAnEarlierPresentationDoesNothing) {
    open();
    onMain([&] {
        globalPress(A::moveUp); // its task runs after the panel is shown anew
        model->showOverlay();
    });
    ASSERT_TRUE(settled());
    EXPECT_TRUE(overlay_->moves.empty());
}

TEST_F(AppModelShortcutHandlingTest, APressDroppedAfterReRegistrationWithdrawsItsAdmission) {
    open();
    std::optional<ApplicationCommandID> admitted;
    onMain([&] {
        globalPress(A::ask);
        admitted = AppModelTestAccess::inspect(*model).overlayAssistFlightID;
        ASSERT_TRUE(admitted);
        EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(*admitted));
        // Before the press's task runs, the shortcuts are registered again.
        ASSERT_TRUE(model->applyShortcuts(KeyboardShortcutConfiguration::defaults()));
    });
    ASSERT_TRUE(settled());
    EXPECT_FALSE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(*admitted));
    EXPECT_FALSE(onMain([&] { return model->overlayAssistPreparing(); }));
    EXPECT_TRUE(recapLines("assist_press_outcome").empty()) << "the press never ran";
    EXPECT_EQ(onMain([&] { return model->assistantWorkspace()->history(*model->assistantWorkspace()->overlayTarget()).size(); }),
              0u);
    EXPECT_TRUE(preferencesWritten());
}

TEST_F(AppModelShortcutHandlingTest, TheAssistKeyStepsGuidanceOnlyWithNothingTyped) {
    open(ManagedNativeOptimizationProfile::latencyFlowV8);
    ASSERT_TRUE(guidance_);
    screenOn();
    const AssistantOwner chat = *target();
    guidance_->canAdvance = true;

    // Nothing typed: the walkthrough advances and no Assist starts.
    onMain([&] { globalPress(A::ask); });
    EXPECT_EQ(guidance_->nextCalls, 1);
    EXPECT_FALSE(flightExists());
    ASSERT_TRUE(settled());
    EXPECT_EQ(screen_->calls, 0);

    // A draft: the same press is an Assist.
    onMain([&] { ASSERT_TRUE(model->assistantWorkspace()->drafts()->updateQuestion("Why?", chat)); });
    onMain([&] { globalPress(A::ask); });
    EXPECT_EQ(guidance_->nextCalls, 1);
    ASSERT_TRUE(capturing(1));
    answerCapture(chat);
    ASSERT_TRUE(settled());
    EXPECT_EQ(lastReason(), 0);
}

TEST_F(AppModelShortcutHandlingTest, TheCaptureShortcutPreparesAStartWhenIdleAndNothingWhileQuitting) {
    open();
    onMain([&] {
        // Idle with the audio ready: the shortcut's command is a start, which
        // gives its admission back when it is not run.
        std::optional<AppModel::CaptureShortcutCommand> start = model->captureSessionShortcutCommand();
        ASSERT_TRUE(start.has_value());
        model->revokeSessionShortcut(*start);
        EXPECT_FALSE(model->preparedCaptureCommand().has_value());
        EXPECT_FALSE(model->isBusy());
        AppModelTestAccess::beginTermination(*model);
        EXPECT_FALSE(model->captureSessionShortcutCommand().has_value());
        EXPECT_FALSE(model->handleLocalShortcut(K::backslash, command | KeyboardShortcutModifiers::shift(), false, false));
    });
}

} // namespace shortcuthandlingtest
} // namespace nimbra::appmodeltest
