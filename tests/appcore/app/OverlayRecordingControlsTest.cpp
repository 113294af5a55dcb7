// The overlay's recording row as the capture state decides it: which
// button shows, with which title, symbol, accessible name, tooltip, and
// whether it can be pressed; and the row as read from a running model.

#include "appcore/app/AppModelFixture.hpp"
#include "appcore/app/OverlayRecordingControls.hpp"

namespace nimbra::overlayrecordingcontrolstest {
namespace {

using Op = CoordinatorOperation;
using Phase = CapturePhase;

// One case of the table. The fields from phase to chatPreparing go into the policy's input, and
// those from title to enabled are what the button must show. The rows are filled by position, so
// the three flags in the middle must stay in the order canStop, canStart, chatPreparing: a swapped
// pair would still compile and would test another state.
struct StartStopRow {
    const char* name;
    Phase phase;
    Op operation;
    bool canStop;
    bool canStart;
    bool chatPreparing;
    const char* title;
    const char* symbol;
    const char* accessibleName;
    const char* toolTip;
    bool enabled;
};

// The tooltip follows whether there is a capture, not the title: the "Cancel" and "Preparing…"
// rows expect stopTip just as "Stop" does.
constexpr const char* startTip = "Start a meeting with microphone and computer audio.";
constexpr const char* stopTip = "Stop this meeting. Its chat stays visible.";

TEST(OverlayRecordingControls, TheStartStopButtonFollowsTheCaptureState) {
    // Neighbouring rows often differ in one input, so a failure points at the rule that broke.
    // "ready" and "ready, chat being made" differ in chatPreparing alone, which disables "Record"
    // without hiding it. The completed row has canStop true and still expects "Record", so being
    // able to stop does not by itself make a capture.
    const StartStopRow rows[] = {
        {"nothing ready", Phase::idle, Op::idle, false, false, false, "Record", "record.circle", "Start recording",
         startTip, false},
        {"ready", Phase::idle, Op::idle, false, true, false, "Record", "record.circle", "Start recording", startTip,
         true},
        {"ready, chat being made", Phase::idle, Op::idle, false, true, true, "Record", "record.circle",
         "Start recording", startTip, false},
        {"a finished meeting is no capture", Phase::completed, Op::idle, true, true, false, "Record", "record.circle",
         "Start recording", startTip, true},
        {"failed, nothing running", Phase::failed, Op::idle, false, true, false, "Record", "record.circle",
         "Start recording", startTip, true},
        {"preparing, cancellable", Phase::preparing, Op::preparing, true, false, false, "Cancel", "stop.fill",
         "Cancel recording preparation", stopTip, true},
        {"preparing, not cancellable", Phase::preparing, Op::preparing, false, false, false, "Preparing…",
         "stop.fill", "Cancel recording preparation", stopTip, false},
        {"resuming, cancellable", Phase::paused, Op::resuming, true, false, false, "Cancel", "stop.fill",
         "Cancel recording preparation", stopTip, true},
        {"recording", Phase::recording, Op::idle, true, false, false, "Stop", "stop.fill", "Stop recording", stopTip,
         true},
        {"pausing", Phase::recording, Op::pausing, true, false, false, "Stop", "stop.fill", "Stop recording", stopTip,
         true},
        {"stopping", Phase::stopping, Op::stopping, false, false, false, "Stopping…", "stop.fill", "Stop recording",
         stopTip, false},
        // An operation alone (the phase not yet caught up) is a capture too.
        {"operation before phase", Phase::idle, Op::preparing, true, true, false, "Cancel", "stop.fill",
         "Cancel recording preparation", stopTip, true},
    };
    for (const auto& row : rows) {
        // The name appears in the failure message. The checks below are non-fatal, so one wrong
        // row does not hide the results of the rows after it.
        SCOPED_TRACE(row.name);
        OverlayRecordingControlsInput input;
        input.phase = row.phase;
        input.captureOperation = row.operation;
        input.canStopOrCancelCapture = row.canStop;
        input.canStartSession = row.canStart;
        input.overlayConversationPreparing = row.chatPreparing;
        // The label becomes the title when a capture cannot be stopped or cancelled: the stopping
        // row with canStop false expects "Stopping…". Other rows carry a label too, and must not
        // show it: "recording" gets "Preparing…" here and expects "Stop".
        input.captureStatusLabel = row.phase == Phase::stopping ? "Stopping…" : "Preparing…";
        const auto state = OverlayRecordingControlsPolicy::controls(input);
        EXPECT_EQ(state.startStop.title, row.title);
        EXPECT_EQ(state.startStop.symbol, row.symbol);
        EXPECT_EQ(state.startStop.accessibleName, row.accessibleName);
        EXPECT_EQ(state.startStop.toolTip, row.toolTip);
        EXPECT_EQ(state.startStop.enabled, row.enabled);
        // The table has no column for hasCapture, so it is derived from the symbol: "stop.fill"
        // means a capture, "record.circle" means none. The string_view makes this a comparison of
        // characters; two plain const char pointers would be compared by address.
        EXPECT_EQ(state.hasCapture, std::string_view(row.symbol) == "stop.fill");
    }
}

TEST(OverlayRecordingControls, PauseResumeShowsOnlyWhileRecordingOrPaused) {
    // An empty expected value means that the row has no pause or resume button at all, which is
    // different from a button that is shown but disabled.
    struct Row {
        Phase phase;
        bool canPause;
        std::optional<OverlayRecordingButton> expected;
    };
    // canPause is true in the four rows without a button, which shows that the phase hides it
    // whatever the permission says. In the recording phase the permission decides only the last
    // field: with false, "Pause" stays visible and cannot be pressed.
    const Row rows[] = {
        {Phase::idle, true, std::nullopt},
        {Phase::preparing, true, std::nullopt},
        {Phase::stopping, true, std::nullopt},
        {Phase::completed, true, std::nullopt},
        {Phase::recording, true,
         OverlayRecordingButton{"Pause", "pause.fill", "Pause recording",
                                "Pause audio capture without ending this meeting.", true}},
        {Phase::recording, false,
         OverlayRecordingButton{"Pause", "pause.fill", "Pause recording",
                                "Pause audio capture without ending this meeting.", false}},
        {Phase::paused, true,
         OverlayRecordingButton{"Resume", "play.fill", "Resume recording", "Resume this meeting.", true}},
    };
    for (const auto& row : rows) {
        // The recording phase occurs twice, so the permission is added to the phase's name to tell
        // the two rows apart.
        SCOPED_TRACE(std::string(rawValue(row.phase)) + (row.canPause ? " can pause" : " cannot pause"));
        OverlayRecordingControlsInput input;
        input.phase = row.phase;
        input.canPauseOrResumeCapture = row.canPause;
        // The whole optional is compared, so a button that should be absent fails here as well as
        // one with a wrong text or enabled flag.
        EXPECT_EQ(OverlayRecordingControlsPolicy::controls(input).pauseResume, row.expected);
    }
}

// Four phases with two saving flags give eight combinations. The icon must follow the flag in each
// of them, even in idle and completed, where the capture itself is over or not begun.
TEST(OverlayRecordingControls, TheSavingIconFollowsTheTranscriptSaveAlone) {
    for (const Phase phase : {Phase::idle, Phase::recording, Phase::stopping, Phase::completed}) {
        for (const bool saving : {false, true}) {
            OverlayRecordingControlsInput input;
            input.phase = phase;
            input.isSavingTranscript = saving;
            // This stays true throughout, so it cannot be what makes the icon come and go.
            input.canStopOrCancelCapture = true;
            const auto state = OverlayRecordingControlsPolicy::controls(input);
            // This check must be fatal: the lines below read through the optional, and doing so
            // while it is empty would be undefined behaviour.
            ASSERT_EQ(state.savingIcon.has_value(), saving) << rawValue(phase);
            if (saving) {
                EXPECT_EQ(state.savingIcon->symbol, "icloud.and.arrow.up");
                EXPECT_EQ(state.savingIcon->accessibleName, "Saving transcript");
                EXPECT_EQ(state.savingIcon->toolTip, "Saving transcript. New speech remains available to Assist.");
            }
            // The buttons do not depend on it.
            input.isSavingTranscript = !saving;
            // This is the same input with just the saving flag turned round, so a button that
            // differs from the first result can only have changed because of that flag.
            const auto other = OverlayRecordingControlsPolicy::controls(input);
            EXPECT_EQ(other.startStop, state.startStop);
            EXPECT_EQ(other.pauseResume, state.pauseResume);
        }
    }
}

using namespace appmodeltest;

// Adds nothing to the base fixture; it gives the model test a suite name that matches the policy
// tests above.
class OverlayRecordingControlsModelTest : public AppModelTest {};

// A signed-in model whose audio setup cannot start a capture: the row offers
// only a disabled "Record", and it reads the model's own members.
TEST_F(OverlayRecordingControlsModelTest, ARunningModelWithoutCaptureSetupOffersADisabledRecord) {
    build();
    startUp();
    // A conversation still being prepared disables "Record" even when a session could start.
    // Waiting for it to end keeps that reason out of the comparison with canStartSession below.
    ASSERT_TRUE(runUntil([&] { return !model->overlayConversationPreparing(); }));
    const auto state = onMain([&] {
        // The one model serves as all three sources of the input. The input is read and compared
        // within the same onMain call, so both sides describe the same moment of the model.
        const auto input = OverlayRecordingControlsInput::of(*model, *model, *model);
        EXPECT_EQ(input.phase, model->phase());
        EXPECT_EQ(input.canStartSession, model->canStartSession());
        EXPECT_EQ(input.captureOperation, model->captureOperation());
        return OverlayRecordingControlsPolicy::controls(input);
    });
    EXPECT_FALSE(state.hasCapture);
    EXPECT_EQ(state.startStop.title, "Record");
    EXPECT_EQ(state.startStop.enabled, onMain([&] { return model->canStartSession(); }));
    EXPECT_FALSE(state.pauseResume.has_value());
}

} // namespace
} // namespace nimbra::overlayrecordingcontrolstest
