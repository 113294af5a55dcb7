// The signed-out skeleton the application model builds at once: its
// starting state, the user defaults and bundle keys it reads, the shortcut
// configuration it loads, and the change relays of its component models.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/settings/SettingsFile.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/app/AppModel.hpp"
#include "appcore/app/AppModelEnvironment.hpp"
#include "appcore/assistant/MainThreadHarness.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace {

namespace fs = std::filesystem;

// Builds application models from small environments and checks what can be read from them without
// running initialize(). The constructor makes a temporary folder, environment() fills in just the
// two executors, a test adds the port it is about, and build() makes the model on the main
// harness; later reads and setters go through onMain. The two bundle tables need no model and hand
// parsed JSON straight to appBundleSettings. A second build() in one test replaces the model but
// keeps the folder, which is how the next start on the same settings file is played.
class AppModelConstructionTest : public ::testing::Test, protected workspacetest::MainThreadHarness {
protected:
    AppModelConstructionTest() {
        // The process id and the test name keep runs side by side out of each other's folder.
        // remove_all clears what an interrupted run with the same id and test may have left.
        folder_ = fs::temp_directory_path() / ("nimbra-appmodel-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    ~AppModelConstructionTest() override {
        // The order matters: the model goes first, then whatever it left queued on the main
        // executor runs while the harness still exists, and the folder its settings file lives in
        // goes last.
        model.reset();
        main.runUntilIdle();
        fs::remove_all(folder_);
    }

    // A settings file holding `json` (none: no file).
    std::shared_ptr<SettingsFile> settingsWith(std::optional<std::string> json) {
        // Without `json` an existing settings.json is left as it is, not deleted. The second start
        // in the damaged-file test relies on this, and the guidance table has to remove the file
        // itself.
        const fs::path path = folder_ / "settings.json";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before SettingsFile opens the same path.
        if (json) std::ofstream(path) << *json;
        return std::make_shared<SettingsFile>(path);
    }

    AppModel::Environment environment() {
        AppModel::Environment e;
        e.main = &main;
        // Actor work shares the main executor, so a single main.runUntilIdle() drains both kinds
        // of work.
        e.actorExecutor = main.executor();
        return e;
    }

    void build(AppModel::Environment e) {
        // The fixture lets go of an earlier model at the assignment, after the new one has been
        // made, so for a moment both exist.
        model = onMain([&] { return AppModel::make(std::move(e)); });
    }

    fs::path folder_;
    std::shared_ptr<AppModel> model;
};

TEST_F(AppModelConstructionTest, TheSkeletonStartsBusySignedOutAndOnTheHomePage) {
    AppModel::Environment e = environment();
    // Having a sign-in service is what makes the account start as signedOut; the next test leaves
    // it out and gets notConfigured.
    e.accountService = std::make_shared<testing::FakeAccountAuthenticating>("token", std::nullopt);
    build(std::move(e));
    onMain([&] {
        EXPECT_TRUE(model->isBusy());
        EXPECT_FALSE(model->storageReady());
        EXPECT_EQ(model->destination(), ConsoleDestination::home());
        EXPECT_EQ(model->settingsSection(), SettingsSection::account);
        EXPECT_EQ(model->phase(), CapturePhase::idle);
        EXPECT_EQ(model->captureOperation(), CoordinatorOperation::idle);
        EXPECT_EQ(model->sourceDescription(), "No capture is active.");
        EXPECT_TRUE(model->sessions().empty());
        EXPECT_TRUE(model->includeComputerAudio());
        EXPECT_DOUBLE_EQ(model->overlayBackgroundOpacity(), 0.65);
        EXPECT_EQ(model->accountWorkspace()->state(), AccountState::signedOut());
        EXPECT_EQ(model->shortcutConfiguration(), KeyboardShortcutConfiguration::defaults());
        EXPECT_FALSE(model->shortcutNotice());
        EXPECT_TRUE(model->shortcutRegistrationStates().empty());
        // The audio setup starts with the microphone alone.
        EXPECT_EQ(model->audioSetup()->configuration().sources, std::set<AudioSourceKind>{AudioSourceKind::microphone});
        // The configuration the user's choice gives includes computer audio.
        EXPECT_EQ(model->configuration().sources,
                  (std::set<AudioSourceKind>{AudioSourceKind::microphone, AudioSourceKind::systemAudio}));
        EXPECT_EQ(model->configuration().localeIdentifier, "en-US");
        EXPECT_DOUBLE_EQ(model->configuration().bufferDurationSeconds, 4.0);
        EXPECT_EQ(model->assistantWorkspace()->selectedProvider(), AssistantProviderKind::managedService);
        EXPECT_TRUE(model->offersConsoleSignIn());
        EXPECT_FALSE(model->showsSignInLanding());
        // Reads the internals to show that construction starts no work: no coordinator, no
        // observation task and no workspace observers exist before initialization.
        const AppModelTestAccess::Inspection inspection = AppModelTestAccess::inspect(*model);
        EXPECT_FALSE(inspection.initialized);
        EXPECT_FALSE(inspection.coordinator);
        EXPECT_FALSE(inspection.observationTaskRunning);
        EXPECT_EQ(inspection.workspaceObserverCount, 0u);
    });
}

TEST_F(AppModelConstructionTest, WithoutASignInServiceTheAccountIsNotConfigured) {
    build(environment());
    onMain([&] {
        EXPECT_EQ(model->accountWorkspace()->state(), AccountState::notConfigured());
        EXPECT_EQ(model->accountWorkspace()->statusDescription(), "Account sign-in is not available in this build.");
    });
}

TEST_F(AppModelConstructionTest, GuidanceSettingsReadOnlyBooleanUserDefaults) {
    struct Row {
        const char* name;
        std::optional<std::string> file;
        bool enabled;
        bool autoAdvance;
    };
    // Both settings default to true, so a false result proves that a value was read. In the fourth
    // row a loose conversion would turn the number 0 into false; since it is no JSON Boolean, the
    // default true stays. The second row shows that each setting falls back by itself.
    const Row rows[] = {
        {"no file", std::nullopt, true, true},
        {"guidance off, no auto-advance value", R"({"Nimbra.screenPointerEnabled":false})", false, true},
        {"both off", R"({"Nimbra.screenPointerEnabled":false,"Nimbra.screenPointerAutoAdvance":false})", false, false},
        {"a string is no Boolean", R"({"Nimbra.screenPointerEnabled":"false","Nimbra.screenPointerAutoAdvance":0})",
         true, true},
        {"not an object", R"([false])", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A row with no file would otherwise read the settings of the row before it if the table
        // were reordered.
        fs::remove(folder_ / "settings.json");
        AppModel::Environment e = environment();
        e.settings = settingsWith(row.file);
        build(std::move(e));
        onMain([&] {
            EXPECT_EQ(model->screenPointerEnabled(), row.enabled);
            EXPECT_EQ(model->screenPointerAutoAdvance(), row.autoAdvance);
        });
    }
}

// A damaged settings file: the defaults hold, the console's notice names
// the kept file, and the next start (on the fresh file) says nothing.
TEST_F(AppModelConstructionTest, ADamagedSettingsFileIsNamedOnceInTheNotice) {
    // The comma before the closing brace makes this invalid JSON. Both values are false, so the
    // true defaults checked below show that nothing was salvaged from the text.
    const std::string damaged = R"({"Nimbra.screenPointerEnabled":false,"Nimbra.screenPointerAutoAdvance":false,})";
    AppModel::Environment e = environment();
    e.settings = settingsWith(damaged);
    // The damaged file is moved when SettingsFile is constructed, before a model exists. The path
    // is copied out here because build() takes the environment, and e.settings with it, by move.
    ASSERT_TRUE(e.settings->movedAside());
    const fs::path kept = *e.settings->movedAside();
    build(std::move(e));
    onMain([&] {
        EXPECT_TRUE(model->screenPointerEnabled());
        EXPECT_TRUE(model->screenPointerAutoAdvance());
        EXPECT_EQ(model->notice(), "Your settings could not be read, so Nimbra started with its default settings. The "
                                   "unreadable file was kept as " +
                                       kept.string() + ".");
        // Writes a fresh settings.json beside the kept file. The kept bytes are compared after
        // this write, so the check also covers the setter leaving them alone.
        model->setScreenPointerEnabled(false);
    });
    std::ifstream in(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);

    AppModel::Environment again = environment();
    // Passing no text opens the file the setter just wrote. The false read below comes from it,
    // which tells this start apart from one that fell back to the defaults.
    again.settings = settingsWith(std::nullopt);
    build(std::move(again));
    onMain([&] {
        EXPECT_FALSE(model->screenPointerEnabled());
        EXPECT_EQ(model->notice(), std::nullopt);
    });
}

TEST_F(AppModelConstructionTest, GuidanceSettersWriteTheUserDefaults) {
    AppModel::Environment e = environment();
    e.settings = settingsWith(std::nullopt);
    build(std::move(e));
    onMain([&] {
        model->setScreenPointerEnabled(false);
        model->setScreenPointerAutoAdvance(false);
    });
    // A second SettingsFile on the same path reads from disk while the model is still alive, so
    // the setters must have written at once and not at shutdown.
    SettingsFile reread(folder_ / "settings.json");
    EXPECT_EQ(reread.boolValue("Nimbra.screenPointerEnabled"), false);
    EXPECT_EQ(reread.boolValue("Nimbra.screenPointerAutoAdvance"), false);
}

TEST_F(AppModelConstructionTest, BundleSettingsTable) {
    // A fragment without braces or a trailing comma: keys added after it must bring a leading
    // comma, and keys put before it, as in `newest`, must end with one.
    const std::string configuration = R"("NimbraCognitoDomain":"https://auth.nimbra.example",)"
                                      R"("NimbraCognitoClientID":"abc123","NimbraOAuthCallbackURL":"nimbra://auth/callback",)"
                                      R"("NimbraAPIBaseURL":"https://api.nimbra.example/v1",)"
                                      R"("CFBundleIdentifier":"com.tolvane.Nimbra")";
    struct Row {
        const char* name;
        std::string info;
        bool configured;
        bool temporary;
        bool refused = false;
    };
    const std::string newest = R"("NimbraInteractiveAssistantProfile":"claude-sonnet-ocr-v2",)"
                               R"("NimbraNativeOptimizationProfile":"latency-flow-v9",)";
    // Having no configuration and having a refused one are separate results: the empty dictionary
    // gives neither flag, a bad value gives refused. The temporary flag is read independently of
    // both, and only from a real Boolean. For the profiles, latency-flow-v9 passes beside
    // claude-sonnet-ocr-v2, is refused without it, and latency-flow-v10 is refused even with it.
    const Row rows[] = {
        {"empty dictionary", "{}", false, false},
        {"configuration", "{" + configuration + "}", true, false},
        {"temporary session", "{" + configuration + R"(,"NimbraTemporaryAccountSession":true})", true, true},
        {"temporary session as a string", "{" + configuration + R"(,"NimbraTemporaryAccountSession":"true"})", true,
         false},
        {"temporary session without configuration", R"({"NimbraTemporaryAccountSession":true})", false, true},
        {"invalid configuration", R"({"NimbraCognitoDomain":"http://auth.nimbra.example","NimbraCognitoClientID":"x"})",
         false, false, true},
        {"newest profiles", "{" + newest + configuration + "}", true, false},
        {"a rollout without its model profile",
         "{" + std::string(R"("NimbraNativeOptimizationProfile":"latency-flow-v9",)") + configuration + "}", false,
         false, true},
        {"an unknown rollout", "{" + std::string(R"("NimbraInteractiveAssistantProfile":"claude-sonnet-ocr-v2",)") +
                                   R"("NimbraNativeOptimizationProfile":"latency-flow-v10",)" + configuration + "}",
         false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The parsed document is a temporary that ends with this statement, so the settings must
        // own whatever they keep from it.
        const AppBundleSettings settings = appBundleSettings(json::parse(row.info).asObject());
        EXPECT_EQ(settings.configuration.has_value(), row.configured);
        EXPECT_EQ(settings.temporaryAccountSession, row.temporary);
        EXPECT_EQ(settings.configurationRefused, row.refused);
    }
}

// A deployer's bundle the app refuses starts the app without a configuration,
// and the console says the configuration is invalid, not that this build has
// no accounts.
TEST_F(AppModelConstructionTest, ARefusedBundleConfigurationIsNamedInvalid) {
    auto refused = environment();
    // This flag is the one difference from the environment of the not-configured test. The account
    // state is the same in both, so the status text alone tells the two cases apart.
    refused.cloudConfigurationRefused = true;
    build(std::move(refused));
    onMain([&] {
        EXPECT_EQ(model->accountWorkspace()->state(), AccountState::notConfigured());
        EXPECT_EQ(model->accountWorkspace()->statusDescription(), "The account service configuration is invalid.");
    });
}

// A test build reaches its servers through the bundle's transport key; a key
// it cannot read fully gives no transport at all, never half of one.
TEST_F(AppModelConstructionTest, TheTestBuildTransportIsReadWholeOrNotAtAll) {
    struct Row {
        const char* name;
        const char* info;
        std::optional<std::vector<std::string>> connectTo; // none: no transport
    };
    // A missing connectTo is accepted and gives an empty list, while one of the wrong type voids
    // the whole transport. One bad entry is enough: the 7 after a well-formed address yields none,
    // not a list of one.
    const Row rows[] = {
        {"authority and loopback addresses",
         R"({"NimbraTestBuildTransport":{"certificateAuthorityFile":"/tmp/ca.pem","connectTo":["localhost:443:127.0.0.1:4431","idp.nimbra.test:443:127.0.0.1:4432"]}})",
         std::vector<std::string>{"localhost:443:127.0.0.1:4431", "idp.nimbra.test:443:127.0.0.1:4432"}},
        {"an authority alone", R"({"NimbraTestBuildTransport":{"certificateAuthorityFile":"/tmp/ca.pem"}})",
         std::vector<std::string>{}},
        {"no key", R"({})", std::nullopt},
        {"no authority", R"({"NimbraTestBuildTransport":{"connectTo":["localhost:443:127.0.0.1:4431"]}})", std::nullopt},
        {"an empty authority", R"({"NimbraTestBuildTransport":{"certificateAuthorityFile":""}})", std::nullopt},
        {"addresses that are no list",
         R"({"NimbraTestBuildTransport":{"certificateAuthorityFile":"/tmp/ca.pem","connectTo":"localhost:443:127.0.0.1:1"}})",
         std::nullopt},
        {"an address that is no text",
         R"({"NimbraTestBuildTransport":{"certificateAuthorityFile":"/tmp/ca.pem","connectTo":["localhost:443:127.0.0.1:1",7]}})",
         std::nullopt},
        {"a key that is no object", R"({"NimbraTestBuildTransport":"/tmp/ca.pem"})", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const AppBundleSettings settings = appBundleSettings(json::parse(row.info).asObject());
        ASSERT_EQ(settings.testBuildTransport.has_value(), row.connectTo.has_value());
        // The assertion above has shown both sides to be empty here, and the lines below would
        // dereference an empty optional.
        if (!row.connectTo) continue;
        EXPECT_EQ(settings.testBuildTransport->extraCertificateAuthorityFile, "/tmp/ca.pem");
        EXPECT_EQ(settings.testBuildTransport->connectTo, *row.connectTo);
    }
}

TEST_F(AppModelConstructionTest, SavedShortcutsLoadWithTheirDefaultScopesOrLeaveTheDefaultsWithANotice) {
    KeyboardShortcutConfiguration custom = KeyboardShortcutConfiguration::defaults();
    // A change of the user's own that must survive loading. The expected value passes through
    // enforcingDefaultScopes, because a loaded configuration takes its scopes from the defaults
    // and not from the saved bytes.
    custom.bindings.front().enabled = false;
    // Saved by an earlier version: its defaults took Ctrl with arrows, Enter
    // and R from every program. Those move to today's; the user's own
    // choice (the overlay on Ctrl+A) stays.
    KeyboardShortcutConfiguration former = KeyboardShortcutConfiguration::formerDefaults();
    former.bindings.front().keyCode = 0;
    // The expected result of the move: today's defaults throughout, except for the one key the
    // user had changed in the former set.
    KeyboardShortcutConfiguration formerMoved = KeyboardShortcutConfiguration::defaults();
    formerMoved.bindings.front().keyCode = 0;
    struct Row {
        const char* name;
        std::optional<std::string> saved;
        KeyboardShortcutConfiguration expected;
        bool notice;
    };
    const Row rows[] = {
        {"nothing saved", std::nullopt, KeyboardShortcutConfiguration::defaults(), false},
        {"a saved configuration", KeyboardShortcutPolicy::encode(custom),
         KeyboardShortcutPolicy::enforcingDefaultScopes(custom), false},
        {"bytes that do not decode", std::string("not a configuration"), KeyboardShortcutConfiguration::defaults(),
         true},
        {"an earlier version's defaults", KeyboardShortcutPolicy::encode(former), formerMoved, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The test keeps its own handle on the store, so it can read the saved bytes back after
        // the model has loaded them.
        auto store = std::make_shared<MemoryKeyboardShortcutPreferences>();
        store->setData(row.saved);
        AppModel::Environment e = environment();
        e.shortcutPreferences = store;
        build(std::move(e));
        onMain([&] {
            EXPECT_EQ(model->shortcutConfiguration(), row.expected);
            EXPECT_EQ(model->shortcutNotice().has_value(), row.notice);
            if (row.notice) {
                EXPECT_EQ(*model->shortcutNotice(),
                          "Saved keyboard shortcuts could not be loaded. Defaults are active; Apply or Reset to "
                          "replace the saved configuration.");
            }
        });
        // The saved data is never rewritten by a failed load.
        EXPECT_EQ(store->data(), row.saved);
    }
}

TEST_F(AppModelConstructionTest, ComponentChangesReachTheModelsObservers) {
    build(environment());
    int changes = 0;
    // Subscribes to the application model alone, so a change made on a component can be counted
    // here only if the model passes it on.
    auto subscription = onMain([&] { return model->objectWillChange().subscribe([&] { ++changes; }); });
    onMain([&] { model->audioSetup()->setNotice(std::string("Audio changed")); });
    // Exactly one: zero would mean a missing relay, two a component relayed twice.
    EXPECT_EQ(changes, 1);
    onMain([&] { model->accountWorkspace()->signIn(); });
    // Runs what the sign-in call may have queued before the counter is reset, so that a late
    // change is not counted against the next step.
    main.runUntilIdle();
    // Signing in without a service changes nothing; the workspace model's
    // notice does reach us.
    changes = 0;
    onMain([&] { model->setAssistantNotice(std::string("Assistant notice")); });
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(onMain([&] { return model->assistantNotice(); }), std::optional<std::string>("Assistant notice"));
}

} // namespace
} // namespace nimbra::appmodeltest
