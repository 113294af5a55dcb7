/*
 * Maps a plain copy of the model's capture state to the buttons of the overlay row, and turns
 * presses into dispatches on the capture area. `of` takes the copy, and `controls` derives
 * everything from it without touching the model again. Drawing and pressing share one test,
 * `recordingControlsHaveCapture`, so the start/stop button's look and its effect follow the same
 * rule. A press takes a new copy instead of relying on the state last drawn.
 */
#include "appcore/app/OverlayRecordingControls.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppOverlay.hpp"

namespace nimbra {

OverlayRecordingControlsInput OverlayRecordingControlsInput::of(const AppCapture& capture, const AppMeetingList& meetings,
                                                               const AppOverlay& overlay) {
    OverlayRecordingControlsInput input;
    input.phase = capture.phase();
    input.captureOperation = capture.captureOperation();
    input.isSavingTranscript = meetings.isSavingTranscript();
    input.overlayConversationPreparing = overlay.overlayConversationPreparing();
    input.canStopOrCancelCapture = capture.canStopOrCancelCapture();
    input.canStartSession = capture.canStartSession();
    input.canPauseOrResumeCapture = capture.canPauseOrResumeCapture();
    input.captureStatusLabel = capture.captureStatusLabel();
    return input;
}

namespace OverlayRecordingControlsPolicy {

namespace {

bool recordingControlsHaveCapture(const OverlayRecordingControlsInput& input) {
    // Either sign is enough: with an idle phase and a `preparing` operation the first button
    // already belongs to the running capture, so a second press does not ask for another start.
    return isActive(input.phase) || input.captureOperation != CoordinatorOperation::idle;
}

// A start or a resume still being carried out is cancelled, not stopped.
bool recordingControlsCancel(const OverlayRecordingControlsInput& input) {
    return input.captureOperation == CoordinatorOperation::preparing ||
           input.captureOperation == CoordinatorOperation::resuming;
}

// `hasCapture` chooses between the start form and the stop form; within the stop form, cancelling
// changes the title and the accessible name but keeps the symbol and tooltip.
OverlayRecordingButton startStopButton(const OverlayRecordingControlsInput& input, bool hasCapture) {
    OverlayRecordingButton button;
    if (!hasCapture) {
        button.title = recordTitle;
        button.symbol = recordSymbol;
        button.accessibleName = startAccessibleName;
        button.toolTip = startToolTip;
        // An overlay chat still being created would race the meeting's own.
        button.enabled = input.canStartSession && !input.overlayConversationPreparing;
        return button;
    }
    const bool cancels = recordingControlsCancel(input);
    if (!input.canStopOrCancelCapture) {
        // Nothing can be pressed now: the row tells what is going on instead.
        button.title = input.captureStatusLabel;
    } else {
        button.title = cancels ? cancelTitle : stopTitle;
    }
    button.symbol = stopSymbol;
    // The accessible name keeps naming the action even while the title shows the status label.
    button.accessibleName = cancels ? cancelAccessibleName : stopAccessibleName;
    button.toolTip = stopToolTip;
    button.enabled = input.canStopOrCancelCapture;
    return button;
}

} // namespace

OverlayRecordingControlsState controls(const OverlayRecordingControlsInput& input) {
    OverlayRecordingControlsState state;
    state.hasCapture = recordingControlsHaveCapture(input);
    state.startStop = startStopButton(input, state.hasCapture);
    // This is narrower than `hasCapture`: while a capture is still being prepared there is a first
    // button but nothing to pause, so `pauseResume` stays empty. The button names the action to
    // come, so a paused meeting shows Resume.
    if (input.phase == CapturePhase::recording || input.phase == CapturePhase::paused) {
        const bool paused = input.phase == CapturePhase::paused;
        state.pauseResume = OverlayRecordingButton{
            .title = std::string(paused ? resumeTitle : pauseTitle),
            .symbol = std::string(paused ? resumeSymbol : pauseSymbol),
            .accessibleName = std::string(paused ? resumeAccessibleName : pauseAccessibleName),
            .toolTip = std::string(paused ? resumeToolTip : pauseToolTip),
            .enabled = input.canPauseOrResumeCapture,
        };
    }
    // Saving is tested apart from the capture, so the icon can also stand beside the Record button
    // after a meeting has ended.
    if (input.isSavingTranscript) {
        state.savingIcon = OverlayRecordingButton{
            .title = {},
            .symbol = std::string(savingSymbol),
            .accessibleName = std::string(savingAccessibleName),
            .toolTip = std::string(savingToolTip),
            .enabled = false,
        };
    }
    return state;
}

void pressStartStop(AppCapture& capture, const AppMeetingList& meetings, const AppOverlay& overlay) {
    if (recordingControlsHaveCapture(OverlayRecordingControlsInput::of(capture, meetings, overlay))) {
        // Stopping and cancelling share this dispatch; the difference in the button's title is not
        // passed on.
        capture.dispatchStopSession(true);
    } else {
        capture.dispatchOverlayStartSession();
    }
}

void pressPauseResume(AppCapture& capture) { capture.dispatchPauseOrResume(); }

} // namespace OverlayRecordingControlsPolicy

} // namespace nimbra
