#pragma once

// The application model's fixture: the model from its factory over the real
// work gate, coordinators and stores, the real workspace client (libcurl,
// test CA) against the in-process workspace server, the fake account
// service, the fake capture service and the scripted AI provider; a manual
// main executor and the manual clock; a recording log sink; and fake window
// ports (overlay panel, key monitor, hot keys, system interruptions).
//
//     AppModelTest::SetUp…  build({.signedIn = true});
//     startUp();                              // initialize(), run until it ends
//     onMain([&] { EXPECT_TRUE(model->storageReady()); });
//
// The model and its component models run on the manual main executor; the
// actors (coordinators, stores, client) on the client fixture's thread.
// The destructor shuts everything down in order, so that no parked wait
// keeps the client thread alive.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "adapters/settings/SettingsFile.hpp"
#include "adapters/workspace/CloudWorkspaceClientFixture.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModel.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/assistant/MainThreadHarness.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "application/system/SystemInterruptions.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/log/Log.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"
#include "support/session/FakeSessionPeers.hpp"

namespace nimbra::appmodeltest {

using clienttest::accountA;
using clienttest::accountB;
using clienttest::tokenA;
using clienttest::tokenB;

// ---- Fake window ports ------------------------------------------------------------

// The overlay panel: shows and hides at once and reports it back.
class FakeOverlayWindow final : public OverlayWindowController {
public:
    explicit FakeOverlayWindow(OverlayWindowCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

    bool isVisible() const override { return visible; }
    void show() override {
        ++shows;
        visible = true;
        if (callbacks_.onVisibilityChanged) callbacks_.onVisibilityChanged(true);
    }
    void hide() override {
        ++hides;
        visible = false;
        if (callbacks_.onVisibilityChanged) callbacks_.onVisibilityChanged(false);
    }
    bool focusShortcutAllowed() const override { return allowed; }
    void setFocusShortcutAllowed(bool value) override { allowed = value; }
    void setFocusShortcutEnabled(bool value) override { focusEnabled = value; }
    bool canFocusComposer() const override { return true; }
    void move(KeyboardShortcutAction direction) override { moves.push_back(direction); }
    // The panel's focus hot key, as the window reports it.
    void pressFocusShortcut() {
        if (callbacks_.onFocusComposer) callbacks_.onFocusComposer();
    }

    std::vector<KeyboardShortcutAction> moves;
    bool visible = false;
    bool allowed = false;
    bool focusEnabled = false;
    int shows = 0;
    int hides = 0;

private:
    OverlayWindowCallbacks callbacks_;
};

// The in-application key monitor: the test presses keys through it.
class FakeKeyboardMonitor final : public LocalKeyboardMonitor {
public:
    std::shared_ptr<void> addKeyDownMonitor(std::function<bool(const LocalKeyDown&)> handler) override {
        ++installs;
        auto token = std::make_shared<std::function<bool(const LocalKeyDown&)>>(std::move(handler));
        handler_ = token;
        return token;
    }
    bool installed() const { return !handler_.expired(); }
    // True when the model consumed the key.
    bool press(const LocalKeyDown& key) {
        auto handler = handler_.lock();
        return handler && (*handler)(key);
    }
    int installs = 0;

private:
    std::weak_ptr<std::function<bool(const LocalKeyDown&)>> handler_;
};

// The hot-key service: every enabled global binding registers.
class FakeHotKeys final : public GlobalKeyboardShortcutService {
public:
    std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> configure(
        const std::vector<KeyboardShortcutBinding>& bindings, UUID configurationID,
        std::function<void(GlobalKeyboardShortcutEvent)> onEvent) override {
        ++configurations;
        lastBindings = bindings;
        lastID = configurationID;
        handler = std::move(onEvent);
        std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> states;
        for (const auto& binding : bindings) {
            if (binding.scope == KeyboardShortcutScope::global && binding.enabled) {
                states[binding.action] = KeyboardShortcutRegistrationState::registered;
            }
        }
        return states;
    }
    void unregisterAll() override { ++unregistrations; }

    int configurations = 0;
    int unregistrations = 0;
    std::vector<KeyboardShortcutBinding> lastBindings;
    UUID lastID;
    std::function<void(GlobalKeyboardShortcutEvent)> handler;
};

// The system's sleep and session events, delivered by the test.
class FakeSystemInterruptions final : public SystemInterruptions {
public:
    void start(SystemInterruptionHandlers given) override {
        ++starts;
        if (!handlers.willSleep) handlers = std::move(given);
    }
    void setRecording(bool value) override { recording = value; }
    void stop() override { ++stops; }

    // Delivers a sleep; answers whether the model still held the delay when
    // its handler returned. `onRelease` runs when the model lets go of it.
    bool sleep(std::function<void()> onRelease = {}) {
        auto released = std::make_shared<bool>(false);
        sleepReleased = released;
        if (handlers.willSleep) {
            handlers.willSleep(SleepDelay([released, onRelease = std::move(onRelease)] {
                *released = true;
                if (onRelease) onRelease();
            }));
        }
        return !*released;
    }
    // Whether the last sleep's delay was let go.
    bool sleepDelayReleased() const { return sleepReleased && *sleepReleased; }
    void lock() {
        if (handlers.sessionResignedActive) handlers.sessionResignedActive();
    }

    SystemInterruptionHandlers handlers;
    std::shared_ptr<bool> sleepReleased;
    int starts = 0;
    int stops = 0;
    bool recording = false;
};

// ---- Configurations -----------------------------------------------------------------

// A production-shaped service configuration with the given rollout profile.
inline ManagedServiceConfiguration appConfiguration(std::optional<ManagedNativeOptimizationProfile> profile = std::nullopt,
                                                    ManagedTestingSwitches switches = {}) {
    return ManagedServiceConfiguration::make(ManagedServiceSettings{
        .cognitoOrigin = *URL::parse("https://nimbra.auth.us-east-1.amazoncognito.com"),
        .clientID = "4f2a9c1b7d",
        .callbackURL = *URL::parse("nimbra://auth/callback"),
        .apiBaseURL = *URL::parse("https://api.nimbra.example/v1"),
        .previewAssistantAPIBaseURL = std::nullopt,
        .testingIdentityProvider = std::nullopt,
        // A rollout profile comes only with the production interactive profile.
        .interactiveAssistantProfile = profile ? std::optional(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2)
                                               : std::nullopt,
        .testingAssistantLabel = std::nullopt,
        .testingMaximumOutputTokens = std::nullopt,
        .testingSwitches = switches,
        .nativeOptimizationProfile = profile,
    });
}

// ---- The fixture ------------------------------------------------------------------------

class AppModelTest : public clienttest::WorkspaceClientTest, protected workspacetest::MainThreadHarness {
protected:
    // How one test's model is made.
    struct ModelOptions {
        // The stored account session restores as account A; false: signed out.
        bool signedIn = true;
        // A service configuration and a workspace client; false: neither.
        bool configured = true;
        // A sign-in service at all.
        bool accountService = true;
        std::optional<ManagedNativeOptimizationProfile> profile{};
        // Replaces the profile's configuration when set.
        std::optional<ManagedServiceConfiguration> configuration{};
        // A coordinator handed in for the local mode.
        std::shared_ptr<SessionCoordinator> localCoordinator{};
        // Builds a pointer overlay for a profile that asks for one.
        ScreenPointerOverlayFactory makeScreenPointerOverlay{};
        // The window capture-privacy switch; none: the X11 form, never on.
        std::shared_ptr<WindowCapturePrivacyController> windowCapturePrivacy{};
        // The launch skeleton's screen service; none: no screen capture.
        std::shared_ptr<ScreenContextService> screenContextService{};
    };

    AppModelTest() {
        // A parameterised case is named "Name/3": the slash would make the
        // folder a child of one that nothing removes.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        folder_ = std::filesystem::temp_directory_path() / ("nimbra-appmodel-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }

    ~AppModelTest() override {
        closeModel();
        finishActorThread([this] { main.runUntilIdle(); });
        std::filesystem::remove_all(folder_);
    }

    std::shared_ptr<const Clock> sharedClock() { return std::shared_ptr<const Clock>(&clock_, [](const Clock*) {}); }

    AppModel::Environment environment(const ModelOptions& options) {
        if (!options.signedIn) account_->setToken(tokenA, std::nullopt);
        AppModel::Environment e;
        e.main = &main;
        e.actorExecutor = executor();
        e.clock = sharedClock();
        e.workGate = gate_;
        e.coordinator = options.localCoordinator;
        if (options.accountService) e.accountService = account_;
        if (options.configured) {
            e.cloudConfiguration = options.configuration ? *options.configuration : appConfiguration(options.profile);
            client_ = makeClient({.profile = e.cloudConfiguration->nativeOptimizationProfile(), .account = account_});
            e.cloudClient = client_;
        }
        e.cloudCaptureService = capture_;
        e.cloudAssistantProvider = provider_;
        e.settings = std::make_shared<SettingsFile>(folder_ / "settings.json");
        e.shortcutPreferences = shortcutStore_;
        e.globalKeyboardService = hotKeys_;
        e.keyboardMonitor = keyMonitor_;
        e.makeOverlayWindow = [this](OverlayWindowCallbacks callbacks) {
            overlay_ = std::make_shared<FakeOverlayWindow>(std::move(callbacks));
            return overlay_;
        };
        e.makeScreenPointerOverlay = options.makeScreenPointerOverlay;
        if (options.windowCapturePrivacy) e.windowCapturePrivacy = options.windowCapturePrivacy;
        e.screenContextService = options.screenContextService;
        e.systemInterruptions = interruptions_;
        e.applicationActivation = activation_;
        e.exportFileWriter = [](std::string, std::filesystem::path) -> boost::asio::awaitable<void> { co_return; };
        return e;
    }

    void build() { build(ModelOptions{}); }
    void build(const ModelOptions& options) {
        AppModel::Environment e = environment(options);
        model = onMain([&] { return AppModel::make(std::move(e)); });
    }

    // Runs initialize() to its end.
    void startUp() {
        await([&] { return model->initialize(); });
    }

    AppModelTestAccess::Inspection inspect() {
        return onMain([&] { return AppModelTestAccess::inspect(*model); });
    }

    // A keyboard Assist press as its key-down records it: an unclaimed
    // admission in the model's gate.
    AppModel::OverlayAssistIntent assistIntent(int pressNumber = 1) {
        const ApplicationCommandID id{UUID::random()};
        return onMain([&] {
            return AppModel::OverlayAssistIntent{
                .acceptedAt = clock_.continuousTime(),
                .id = id,
                .admission = gate_->preparePrimary(ApplicationActivity::assistant, id),
                .pressNumber = pressNumber,
                .gate = gate_,
                .workspace = model->assistantWorkspace(),
                .owner = std::nullopt,
                .activeMeeting = std::nullopt,
                .frozen = std::nullopt,
                .mode = {},
                .configuration = {},
                .includeNotes = false,
                .screenEnabled = false,
                .epoch = UUID::random(),
                .cloudEpoch = UUID::random(),
                .targetEpoch = UUID::random(),
                .visibilityEpoch = UUID::random(),
                .configurationID = UUID::random(),
                .typedQuestion = false,
            };
        });
    }

    // The press's flight, as the Assist handler stores it.
    void beginAssist(const AppModel::OverlayAssistIntent& intent, bool submitting) {
        onMain([&] {
            AppModelTestAccess::beginOverlayAssist(*model,
                AppModel::OverlayAssistFlight{.intent = intent, .worker = std::nullopt, .submitting = submitting});
        });
    }

    // Exchanges of one action whose request names `collection`.
    std::size_t exchangesOf(const std::string& action, const std::string& collection) {
        std::size_t count = 0;
        for (const auto& exchange : server().exchanges()) {
            if (exchange.action == action && exchange.request.body.find("\"" + collection + "\"") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    // Stops every task and actor the model started, so that nothing parked
    // keeps the client thread alive, then lets the model go.
    void closeModel() {
        if (!model) return;
        await([&] { return model->shutdownTasks(); });
        const AppModelTestAccess::Inspection inspection = inspect();
        const auto workspace = onMain([&] { return model->assistantWorkspace(); });
        await([&] { return workspace->prepareForTermination(); });
        const auto modes = onMain([&] { return model->modeLibrary(); });
        onMain([&] {
            modes->quit();
            model->audioSetup()->quit();
            model->accountWorkspace()->beginTermination();
        });
        await([&] { return modes->waitForPendingWork(); });
        await([&] { return model->accountWorkspace()->waitForTermination(); });
        for (const auto& repository : repositories(inspection)) {
            (void)attempt(callOnActor(repository->strand(), repository, &CloudMeetingRepository::shutdown));
        }
        if (inspection.coordinator) (void)attempt(inspection.coordinator->shutdown());
        onMain([&] { model.reset(); });
        // A call answered on the client's thread lets go of its copy of the
        // main executor after posting the answer: let that thread finish
        // before the main executor goes.
        for (int round = 0; round < 3; ++round) {
            main.runUntilIdle();
            std::promise<void> drained;
            boost::asio::post(executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
        }
        main.runUntilIdle();
    }

    std::vector<std::shared_ptr<CloudMeetingRepository>> repositories(
        const AppModelTestAccess::Inspection& inspection) {
        std::vector<std::shared_ptr<CloudMeetingRepository>> all = retiredRepositories_;
        if (inspection.cloudMeetingRepository) all.push_back(inspection.cloudMeetingRepository);
        return all;
    }

    // Keeps a workspace's meeting store for the shutdown when a test
    // replaces the workspace.
    void rememberRepository() {
        if (auto repository = inspect().cloudMeetingRepository) retiredRepositories_.push_back(repository);
    }

    std::filesystem::path folder_;
    std::shared_ptr<log::RecordingSink> log_ = std::make_shared<log::RecordingSink>();
    log::ScopedSink logScope_{log_};
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<testing::FakeAdmittedCaptureService> capture_ =
        std::make_shared<testing::FakeAdmittedCaptureService>(gate_);
    std::shared_ptr<testing::ScriptedAssistantProvider> provider_ =
        std::make_shared<testing::ScriptedAssistantProvider>(gate_);
    std::shared_ptr<MemoryKeyboardShortcutPreferences> shortcutStore_ =
        std::make_shared<MemoryKeyboardShortcutPreferences>();
    std::shared_ptr<FakeHotKeys> hotKeys_ = std::make_shared<FakeHotKeys>();
    std::shared_ptr<FakeKeyboardMonitor> keyMonitor_ = std::make_shared<FakeKeyboardMonitor>();
    std::shared_ptr<FakeSystemInterruptions> interruptions_ = std::make_shared<FakeSystemInterruptions>();
    std::shared_ptr<ApplicationActivation> activation_ = std::make_shared<ApplicationActivation>();
    std::shared_ptr<FakeOverlayWindow> overlay_;
    std::shared_ptr<CloudWorkspaceClient> client_;
    std::vector<std::shared_ptr<CloudMeetingRepository>> retiredRepositories_;
    std::shared_ptr<AppModel> model;
};

} // namespace nimbra::appmodeltest
