#pragma once

// The signed-in model with a scripted screen port and a display locator,
// for the keyboard Assist, the overlay's submissions and chats and the
// shortcut handling. The launch overlay is shown and its automatic chat is
// the overlay's target when `open()` returns.
//
//     open();                                   // the live-recap profile
//     screenOn();
//     pressAssist();                            // the global hot key
//     screen_->pending->resume(image(owner));   // the capture answers

#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelFixture.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/screen/ScriptedScreenService.hpp"

namespace nimbra::appmodeltest {

// Frames by display number, and a pointer the test places.
class FakeDisplayLocator final : public DisplayLocator {
public:
    std::optional<ScreenRect> frame(std::uint32_t displayNumber) const override {
        const auto found = frames.find(displayNumber);
        return found == frames.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<ScreenPoint> pointer() const override { return pointerAt; }

    std::map<std::uint32_t, ScreenRect> frames;
    std::optional<ScreenPoint> pointerAt;
};

// The on-screen guidance panel: records what it is asked; the test decides
// whether a step can be advanced and whether a walkthrough waits.
class FakeGuidanceOverlay final : public ScreenPointerOverlayController {
public:
    void setOnContinue(std::function<bool(const std::string&)>) override {}
    bool autoAdvance() const override { return true; }
    void setAutoAdvance(bool) override {}
    bool switchedOff() const override { return false; }
    void setSwitchedOff(bool) override {}
    bool hiddenWithOverlay() const override { return false; }
    void pause() override {}
    void unpause() override {}
    void stopWatching() override {}
    void refreshCallout() override {}
    void clear() override { ++clears; }
    void receive(const ScreenPointerUpdate&) override {}
    bool hideWithOverlay() override { return true; }
    void showWithOverlay() override {}
    bool manualNext() override {
        ++nextCalls;
        return canAdvance;
    }
    bool walkthroughWaitingForNextScreen() const override { return waiting; }
    void arm(RequestID requestID, std::uint32_t displayID, const std::string& goal, bool continuing) override {
        armed.push_back(Armed{requestID, displayID, goal, continuing});
    }

    struct Armed {
        RequestID requestID;
        std::uint32_t displayID = 0;
        std::string goal;
        bool continuing = false;
    };
    std::vector<Armed> armed;
    int clears = 0;
    int nextCalls = 0;
    bool canAdvance = false;
    bool waiting = false;
};

class AppModelAssistTest : public AppModelTest {
protected:
    static constexpr ManagedNativeOptimizationProfile recapProfile = ManagedNativeOptimizationProfile::latencyFlowV7;

    // Signed in with `profile` (none: no rollout profile), the overlay shown
    // with its automatic chat as target, and the assistant ready.
    void open(std::optional<ManagedNativeOptimizationProfile> profile = recapProfile) {
        ModelOptions options;
        options.profile = profile;
        options.makeScreenPointerOverlay = [this](std::shared_ptr<WindowCapturePrivacyController>,
                                                  std::function<void(bool)>) {
            guidance_ = std::make_shared<FakeGuidanceOverlay>();
            return guidance_;
        };
        AppModel::Environment e = environment(options);
        // Every request answers and ends, so that none stays in flight.
        provider_->setDefaultStream(testing::StreamScript().started().delta("Here it is.").completed());
        e.makeScreenContextService = [service = screen_](std::shared_ptr<TestingScreenImageHandoff>,
                                                         std::optional<ManagedNativeOptimizationProfile>) {
            return std::static_pointer_cast<ScreenContextService>(service);
        };
        e.displayLocator = locator_;
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        ASSERT_TRUE(runUntil([&] {
            return model->overlayIsVisible() && model->assistantWorkspace()->overlayTarget().has_value() &&
                   !model->overlayConversationPreparing() &&
                   model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready;
        }));
    }

    void screenOn() {
        onMain([&] { model->setOverlayScreenAwarenessEnabled(true); });
    }

    // The Assist hot key as the hot-key service delivers it.
    void pressAssist() {
        onMain([&] { globalPress(KeyboardShortcutAction::ask); });
    }
    // Inside a main-executor turn.
    void globalPress(KeyboardShortcutAction action) {
        ASSERT_TRUE(hotKeys_->handler);
        hotKeys_->handler(GlobalKeyboardShortcutEvent(action, model->shortcutConfigurationID()));
    }

    std::optional<AssistantOwner> target() {
        return onMain([&] { return model->assistantWorkspace()->overlayTarget(); });
    }
    std::optional<std::string> notice() {
        return onMain([&] { return model->assistantNotice(); });
    }
    bool flightExists() { return inspect().overlayAssistFlightID.has_value(); }

    // Until no Assist and no overlay chat is under way.
    bool settled() {
        return runUntil([&] {
            return !AppModelTestAccess::inspect(*model).overlayAssistFlightID && !model->overlayConversationPreparing();
        });
    }
    // Until the account's preferences have nothing left to write (an
    // applied shortcut configuration is written there), so that no write
    // is still in flight when the test ends.
    bool preferencesWritten() {
        return runUntil([&] {
            const auto preferences = AppModelTestAccess::inspect(*model).cloudPreferences;
            return !preferences || !preferences->hasPendingChanges();
        });
    }

    // Until no request of `owner` is still running.
    bool requestsEnded(const AssistantOwner& owner) {
        return runUntil([&] {
            for (const auto& record : model->assistantWorkspace()->history(owner)) {
                if (isActive(record->state)) return false;
            }
            return true;
        });
    }
    // Until the assistant workspace holds no work at all: a request whose
    // record already ended may still be writing its last state, and the
    // next submission's expected revision is read after that write.
    bool assistantIdle() {
        return runUntil([&] { return !model->assistantWorkspace()->hasWork(); });
    }
    // Until the Assist waits on the screen port.
    bool capturing(int calls) {
        return runUntil([&] { return screen_->calls == calls && screen_->pending.has_value(); });
    }
    void answerCapture(const AssistantOwner& owner, ScreenContextSourceKind kind = ScreenContextSourceKind::display,
                       std::uint32_t sourceID = 7) {
        onMain([&] {
            screen_->pending->resume(testing::scriptedScreenImage(UUID::random(), owner, clock_.now(), kind, sourceID));
        });
    }
    void failCapture(ScreenContextFailure::Code code) {
        onMain([&] { screen_->pending->fail(std::make_exception_ptr(ScreenContextFailure(code))); });
    }

    std::vector<std::string> recapLines(std::string_view prefix) {
        std::vector<std::string> lines;
        for (const std::string& line : log_->lines("com.tolvane.Nimbra.testing", "MeetingRecap")) {
            if (line.starts_with(std::string(prefix) + " ")) lines.push_back(line);
        }
        return lines;
    }
    // The "reason=" of the last outcome line; -1 without one.
    int lastReason() {
        const std::vector<std::string> lines = recapLines("assist_press_outcome");
        if (lines.empty()) return -1;
        const std::size_t at = lines.back().find("reason=");
        return at == std::string::npos ? -1 : std::stoi(lines.back().substr(at + 7));
    }

    // Holds the actors' thread (stores, coordinators) until the returned
    // promise is set, so that a main-executor step can act while a store
    // call is in flight.
    std::shared_ptr<std::promise<void>> holdActors() {
        auto release = std::make_shared<std::promise<void>>();
        boost::asio::post(executor(), [wait = release->get_future().share()] { wait.wait(); });
        return release;
    }

    std::size_t conversationCount() {
        return onMain([&] { return model->conversations()->conversations().size(); });
    }

    std::shared_ptr<testing::ScriptedScreenService> screen_ = std::make_shared<testing::ScriptedScreenService>();
    std::shared_ptr<FakeDisplayLocator> locator_ = std::make_shared<FakeDisplayLocator>();
    // Made by the guidance profile's workspace.
    std::shared_ptr<FakeGuidanceOverlay> guidance_;
};

} // namespace nimbra::appmodeltest
