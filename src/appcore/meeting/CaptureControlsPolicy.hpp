#pragma once

// The items of the capture bar of the meeting this computer records, read
// from the application model's state on every draw: pause or resume, stop or
// cancel of a preparation, the busy indicator and "Show overlay".
//
//     const CaptureControlsItems items = CaptureControlsPolicy::items(CaptureControlsInput::of(*capture));
//
// Thread-safety: pure functions; callable from any thread.

#include <optional>
#include <string_view>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "application/session/CoordinatorOperation.hpp"

namespace nimbra {

class AppCapture;

struct CaptureControlsInput {
    CapturePhase phase = CapturePhase::idle;
    bool isBusy = false;
    CoordinatorOperation operation = CoordinatorOperation::idle;
    bool canPauseOrResume = false;
    bool canStopOrCancel = false;

    static CaptureControlsInput of(const AppCapture& capture);
};

struct CaptureControlsButton {
    std::string_view title;
    std::string_view symbol;
    bool enabled = false;
    bool operator==(const CaptureControlsButton&) const = default;
};

struct CaptureControlsItems {
    // Only while recording or paused.
    std::optional<CaptureControlsButton> pauseResume;
    CaptureControlsButton stop;
    bool busy = false;
    CaptureControlsButton showOverlay;
    bool operator==(const CaptureControlsItems&) const = default;
};

namespace CaptureControlsPolicy {
CaptureControlsItems items(const CaptureControlsInput& input);
} // namespace CaptureControlsPolicy

} // namespace nimbra
