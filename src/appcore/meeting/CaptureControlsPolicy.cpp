/*
 * Turns the capture model's state into button labels, icons and enabled flags. The model is read
 * once into a plain input, and the buttons are derived from that input alone.
 */
#include "appcore/meeting/CaptureControlsPolicy.hpp"

#include "appcore/areas/AppCapture.hpp"

namespace nimbra {

CaptureControlsInput CaptureControlsInput::of(const AppCapture& model) {
    return {model.phase(), model.isBusy(), model.captureOperation(), model.canPauseOrResumeCapture(),
            model.canStopOrCancelCapture()};
}

namespace CaptureControlsPolicy {

CaptureControlsItems items(const CaptureControlsInput& input) {
    CaptureControlsItems items;
    // In any other phase pauseResume keeps its default value.
    if (input.phase == CapturePhase::recording || input.phase == CapturePhase::paused) {
        const bool paused = input.phase == CapturePhase::paused;
        items.pauseResume =
            CaptureControlsButton{paused ? "Resume" : "Pause", paused ? "play" : "pause", input.canPauseOrResume};
    }
    // The label follows the running operation, not the phase, while canStopOrCancel alone decides
    // whether the button is enabled.
    items.stop = {input.operation == CoordinatorOperation::preparing ? "Cancel preparation" : "Stop session",
                  "stop.fill", input.canStopOrCancel};
    items.busy = input.isBusy;
    items.showOverlay = {"Show overlay", "rectangle.on.rectangle", true};
    return items;
}

} // namespace CaptureControlsPolicy

} // namespace nimbra
