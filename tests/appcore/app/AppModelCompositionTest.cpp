// What the signed-in workspace is built of, by rollout profile, and the
// wiring of the on-screen guidance panel into the model.

#include "appcore/app/AppModelFixture.hpp"

#include <fstream>

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/guidance/ScreenPointerSession.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace {

// The guidance panel as the model drives it.
class FakePointerOverlay final : public ScreenPointerOverlayController {
public:
    // Keeps the callback through which the panel tells the model whether it is visible;
    // reportVisible plays that part in the tests.
    explicit FakePointerOverlay(std::function<void(bool)> onVisibilityChanged)
        : onVisibilityChanged_(std::move(onVisibilityChanged)) {}

    void setOnContinue(std::function<bool(const std::string&)> onContinue) override { onContinue_ = std::move(onContinue); }
    bool autoAdvance() const override { return autoAdvance_; }
    void setAutoAdvance(bool value) override { autoAdvance_ = value; }
    bool switchedOff() const override { return switchedOff_; }
    void setSwitchedOff(bool value) override { switchedOff_ = value; }
    bool hiddenWithOverlay() const override { return hiddenWithOverlay_; }
    // Counted rather than kept as a flag, so a test can tell one call from a repeated one.
    void pause() override { ++pauses; }
    void unpause() override { ++unpauses; }
    void stopWatching() override { ++stopWatchings; }
    void refreshCallout() override { ++calloutRefreshes; }
    void clear() override { ++clears; }
    void receive(const ScreenPointerUpdate& update) override { received.push_back(update); }
    // Reports success even when the panel is already hidden; showWithOverlay is what resets the
    // flag.
    bool hideWithOverlay() override {
        hiddenWithOverlay_ = true;
        return true;
    }
    void showWithOverlay() override { hiddenWithOverlay_ = false; }
    bool manualNext() override { return false; }

    // Stands in for the panel asking to go on. The answer is the model's own, or false while no
    // handler has been set.
    bool askToContinue(const std::string& text) { return onContinue_ && onContinue_(text); }
    // Calls the callback without checking it, so the factory must have passed a non-empty one; an
    // empty std::function would throw here.
    void reportVisible(bool visible) { onVisibilityChanged_(visible); }

    int pauses = 0;
    int unpauses = 0;
    int stopWatchings = 0;
    int calloutRefreshes = 0;
    int clears = 0;
    std::vector<ScreenPointerUpdate> received;

private:
    std::function<void(bool)> onVisibilityChanged_;
    std::function<bool(const std::string&)> onContinue_;
    // Starts as true, so a test that later reads false knows the model has set it.
    bool autoAdvance_ = true;
    bool switchedOff_ = false;
    bool hiddenWithOverlay_ = false;
};

class AppModelCompositionTest : public AppModelTest {
protected:
    // Returns options whose factory hands the model a fake panel and keeps the same object in
    // pointer_, so the test sees what the model does to it. The factory captures the fixture,
    // which therefore has to outlive any call to it.
    ModelOptions withGuidance(ManagedNativeOptimizationProfile profile) {
        ModelOptions options;
        options.profile = profile;
        options.makeScreenPointerOverlay = [this](std::shared_ptr<WindowCapturePrivacyController>,
                                                  std::function<void(bool)> onVisibilityChanged) {
            ++pointerOverlaysBuilt_;
            pointer_ = std::make_shared<FakePointerOverlay>(std::move(onVisibilityChanged));
            return pointer_;
        };
        return options;
    }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the method returns. Call it before build so that the model finds the settings
    // when it starts.
    void writeSettings(const std::string& json) { std::ofstream(folder_ / "settings.json") << json; }

    std::shared_ptr<FakePointerOverlay> pointer_;
    int pointerOverlaysBuilt_ = 0;
};

TEST_F(AppModelCompositionTest, WithoutARolloutProfileOnlyTheCoreServicesAreBuilt) {
    // The panel factory stays in the options and only the profile is taken out, so a count of zero
    // panels below shows that the profile decides, not a missing factory.
    ModelOptions options = withGuidance(ManagedNativeOptimizationProfile::latencyFlowV9);
    options.profile = std::nullopt;
    build(options);
    startUp();
    const AppModelTestAccess::Inspection inspection = inspect();
    ASSERT_TRUE(onMain([&] { return model->storageReady(); }));
    EXPECT_TRUE(inspection.coordinator);
    EXPECT_TRUE(inspection.cloudMeetingRepository);
    EXPECT_FALSE(inspection.testingScreenImageHandoff);
    EXPECT_FALSE(inspection.testingScreenTextHistory);
    EXPECT_FALSE(inspection.screenPointer);
    EXPECT_FALSE(inspection.screenPointerChannel);
    EXPECT_FALSE(inspection.meetingRecapStore);
    EXPECT_FALSE(inspection.captureTranscriptSource);
    EXPECT_EQ(pointerOverlaysBuilt_, 0);
    // The handed-in provider is no background connection of its own.
    EXPECT_FALSE(inspection.cloudAssistantTransport);
    // The audio setup of the workspace runs over its session coordinator.
    EXPECT_TRUE(onMain([&] { return model->audioSetup()->hasService(); }));
    EXPECT_TRUE(onMain([&] { return model->captureCompositionCompatible(); }));
}

TEST_F(AppModelCompositionTest, GuidanceSwitchedOffBuildsTheOverlayPausedAndTheChannelDisabled) {
    // Both values are the opposite of what the fake starts with: it begins not switched off and
    // with auto-advance on, so the checks below can pass only if the settings reached it.
    writeSettings(R"({"Nimbra.screenPointerEnabled":false,"Nimbra.screenPointerAutoAdvance":false})");
    build(withGuidance(ManagedNativeOptimizationProfile::latencyFlowV8));
    startUp();
    ASSERT_TRUE(onMain([&] { return model->storageReady(); }));
    const AppModelTestAccess::Inspection inspection = inspect();
    ASSERT_TRUE(pointer_);
    // Compares the pointers, so the model must hold the very panel the factory returned.
    EXPECT_EQ(inspection.screenPointer, pointer_);
    EXPECT_TRUE(pointer_->switchedOff());
    EXPECT_EQ(pointer_->pauses, 1);
    EXPECT_FALSE(pointer_->autoAdvance());
    EXPECT_EQ(pointer_->stopWatchings, 1);
    // A lower bound, unlike the exact counts above: the callout may be refreshed more than once
    // during start-up.
    EXPECT_GE(pointer_->calloutRefreshes, 1);
    ASSERT_TRUE(inspection.screenPointerChannel);
    EXPECT_FALSE(inspection.screenPointerChannel->isEnabled());
    EXPECT_TRUE(inspection.testingScreenImageHandoff);
    EXPECT_TRUE(inspection.testingScreenTextHistory);
    EXPECT_TRUE(inspection.meetingRecapStore);

    // Switching guidance on clears the mark and resumes the overlay; a
    // repeated value changes nothing on it.
    onMain([&] { model->setScreenPointerEnabled(true); });
    EXPECT_FALSE(pointer_->switchedOff());
    EXPECT_EQ(pointer_->unpauses, 1);
    // The inspection was taken before the switch, but it points to the live channel, so this reads
    // the current state.
    EXPECT_TRUE(inspection.screenPointerChannel->isEnabled());
    onMain([&] { model->setScreenPointerEnabled(true); });
    // Still 1 after the second call with the same value, so the overlay was not resumed twice.
    EXPECT_EQ(pointer_->unpauses, 1);

    // The panel's visibility reaches the model.
    onMain([&] { pointer_->reportVisible(true); });
    EXPECT_TRUE(onMain([&] { return model->screenPointerVisible(); }));

    // Updates published from the request path reach the panel on the main executor.
    ScreenPointerUpdate update;
    update.finished = true;
    inspection.screenPointerChannel->publish(update);
    // Publishing does not deliver at once; the update arrives when the main executor runs, hence
    // the wait.
    ASSERT_TRUE(runUntil([&] { return pointer_->received.size() == 1; }));
}

TEST_F(AppModelCompositionTest, AWalkthroughContinuationNeverReplacesTheUsersOwnText) {
    build(withGuidance(ManagedNativeOptimizationProfile::latencyFlowV8));
    startUp();
    ASSERT_TRUE(pointer_);
    onMain([&] { AppModelTestAccess::setOverlayScreenAwareness(*model, true); });
    ASSERT_TRUE(runUntil([&] { return model->assistantWorkspace()->overlayTarget().has_value(); }))
        << "the launch overlay gets a chat as target";
    // Kept for the whole test, because the draft is read and written under this owner.
    const std::optional<AssistantOwner> owner = onMain([&] { return model->assistantWorkspace()->overlayTarget(); });
    onMain([&] { ASSERT_TRUE(model->assistantWorkspace()->drafts()->updateQuestion("What is this?", *owner)); });
    // The draft holds the user's question, so the continuation is refused and the text must come
    // through unchanged.
    EXPECT_FALSE(onMain([&] { return pointer_->askToContinue("Next"); }));
    EXPECT_EQ(onMain([&] { return model->assistantWorkspace()->drafts()->question(*owner); }), "What is this?");

    // With an empty draft the continuation is offered; a refused submission
    // (another Assist is running) leaves no continuation word behind.
    ASSERT_TRUE(runUntil([&] { return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready; }));
    // With the provider ready and the draft empty, the intent prepared next is what is left to
    // refuse the continuation.
    onMain([&] { ASSERT_TRUE(model->assistantWorkspace()->drafts()->updateQuestion("", *owner)); });
    // Only prepared, never executed: holding the intent is already enough to make the model refuse
    // another submission.
    const std::optional<AppModel::OverlayAssistIntent> running =
        onMain([&] { return model->prepareOverlayAssist(std::nullopt); });
    ASSERT_TRUE(running);
    EXPECT_FALSE(onMain([&] { return pointer_->askToContinue("Next"); }));
    // Must be empty again and not "Next", or the refused word would later pass for the user's own
    // text and block further continuations.
    EXPECT_EQ(onMain([&] { return model->assistantWorkspace()->drafts()->question(*owner); }), "");

    // Once nothing runs, the continuation is sent as a question that looks
    // at the screen again.
    onMain([&] { AppModelTestAccess::cancelOverlayAssistPreparation(*model, running->id); });
    // The same call that was refused above now succeeds, since cancelling by the intent's id has
    // freed the place.
    EXPECT_TRUE(onMain([&] { return pointer_->askToContinue("Next"); }));
    // Waits until the accepted question is no longer in flight, so the test does not end in the
    // middle of it.
    EXPECT_TRUE(runUntil([&] { return !AppModelTestAccess::inspect(*model).overlayAssistFlightID; }));
}

} // namespace
} // namespace nimbra::appmodeltest
