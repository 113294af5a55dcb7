#pragma once

// What the overlay's row of recording buttons shows, decided from the
// application model's capture state alone: the start/stop button (its title,
// symbol, accessible name, tooltip and whether it can be pressed), the
// pause/resume button while a meeting records or is paused, and the icon
// shown while transcript text is still being saved. The row keeps no state
// of its own; the view redraws it from this value whenever the model changes.
//
//     const auto controls =
//         OverlayRecordingControlsPolicy::controls(OverlayRecordingControlsInput::of(*capture, *meetings, *overlay));
//     startStop->setText(QString::fromStdString(controls.startStop.title));
//
// A press goes straight back to the model: the start/stop button calls
// `dispatchStopSession(true)` (the stop asks for AI notes) while
// `hasCapture`, else `dispatchOverlayStartSession()`; pause/resume calls
// `dispatchPauseOrResume()` (`OverlayRecordingControlsPolicy::press*`).
//
// Thread-safety: the policy is pure; `of(…)` and the presses run on the
// main executor, like every member of the model.

#include <optional>
#include <string>
#include <string_view>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "application/session/CoordinatorOperation.hpp"

namespace nimbra {

class AppCapture;
class AppMeetingList;
class AppOverlay;

// The model's capture members the row reads (the transcript's saving is the
// meeting list's, the overlay chat's preparation the overlay's).
struct OverlayRecordingControlsInput {
    CapturePhase phase = CapturePhase::idle;
    CoordinatorOperation captureOperation = CoordinatorOperation::idle;
    bool isSavingTranscript = false;
    bool overlayConversationPreparing = false;
    bool canStopOrCancelCapture = false;
    bool canStartSession = false;
    bool canPauseOrResumeCapture = false;
    std::string captureStatusLabel;

    static OverlayRecordingControlsInput of(const AppCapture& capture, const AppMeetingList& meetings,
                                            const AppOverlay& overlay);
    bool operator==(const OverlayRecordingControlsInput&) const = default;
};

// One button of the row as the user meets it.
struct OverlayRecordingButton {
    std::string title;
    std::string symbol;
    std::string accessibleName;
    std::string toolTip;
    bool enabled = false;
    bool operator==(const OverlayRecordingButton&) const = default;
};

struct OverlayRecordingControlsState {
    // A meeting is under way (preparing, recording, paused or stopping) or a
    // capture operation is running: the first button stops instead of starting.
    bool hasCapture = false;
    OverlayRecordingButton startStop;
    // Only while the meeting records or is paused.
    std::optional<OverlayRecordingButton> pauseResume;
    // Only while transcript text is still being saved; the icon is never
    // pressed, so its `enabled` stays false.
    std::optional<OverlayRecordingButton> savingIcon;
    bool operator==(const OverlayRecordingControlsState&) const = default;
};

namespace OverlayRecordingControlsPolicy {

inline constexpr std::string_view recordTitle = "Record";
inline constexpr std::string_view stopTitle = "Stop";
inline constexpr std::string_view cancelTitle = "Cancel";
inline constexpr std::string_view pauseTitle = "Pause";
inline constexpr std::string_view resumeTitle = "Resume";

inline constexpr std::string_view recordSymbol = "record.circle";
inline constexpr std::string_view stopSymbol = "stop.fill";
inline constexpr std::string_view pauseSymbol = "pause.fill";
inline constexpr std::string_view resumeSymbol = "play.fill";
inline constexpr std::string_view savingSymbol = "icloud.and.arrow.up";

inline constexpr std::string_view startAccessibleName = "Start recording";
inline constexpr std::string_view cancelAccessibleName = "Cancel recording preparation";
inline constexpr std::string_view stopAccessibleName = "Stop recording";
inline constexpr std::string_view pauseAccessibleName = "Pause recording";
inline constexpr std::string_view resumeAccessibleName = "Resume recording";
inline constexpr std::string_view savingAccessibleName = "Saving transcript";

inline constexpr std::string_view startToolTip = "Start a meeting with microphone and computer audio.";
inline constexpr std::string_view stopToolTip = "Stop this meeting. Its chat stays visible.";
inline constexpr std::string_view pauseToolTip = "Pause audio capture without ending this meeting.";
inline constexpr std::string_view resumeToolTip = "Resume this meeting.";
inline constexpr std::string_view savingToolTip = "Saving transcript. New speech remains available to Assist.";

OverlayRecordingControlsState controls(const OverlayRecordingControlsInput& input);

// The presses, read against the model's state at the moment of the press.
void pressStartStop(AppCapture& capture, const AppMeetingList& meetings, const AppOverlay& overlay);
void pressPauseResume(AppCapture& capture);

} // namespace OverlayRecordingControlsPolicy

} // namespace nimbra
