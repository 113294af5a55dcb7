#pragma once

// What the shell's menus show, decided from the application model's capture
// state and the software-update state alone: the console's application menu
// ("Check for Updates…", "Settings…", "Quit Nimbra"), its "Meeting" menu
// (five items, always present; only titles and enabled states change), the
// tray menu (eleven items, two of them shown only in some phases) and the
// tray's label (icon and tooltip). Nothing is cached: the views recompute
// the lists from the current values after every change of the model.
//
//     const ShellMenuInput input = ShellMenuInput::of(*capture, *meetings, actions.updateState());
//     for (const ShellMenuItem& item : ShellMenuPolicy::meetingMenu(input)) …
//     ShellMenuPolicy::perform(*capture, *overlay, item.action);   // the model's own commands
//
// Thread-safety: the policy is pure; `of(model)` and `perform` run on the
// main executor, like every member of the model.

#include <string>
#include <string_view>
#include <vector>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "application/session/CoordinatorOperation.hpp"

namespace nimbra {

class AppCapture;
class AppMeetingList;
class AppOverlay;

// The software-update controller's fields the "Check for Updates…" items
// read. Until an update controller exists the program passes the default:
// no updater, so both items stay disabled.
struct UpdateMenuState {
    bool hasUpdater = false;
    bool isBusy = false;
    bool hasReservation = false;
    bool cycleFailed = false;
    bool operator==(const UpdateMenuState&) const = default;
};

// The model's members the menus read.
struct ShellMenuInput {
    CapturePhase phase = CapturePhase::idle;
    CoordinatorOperation captureOperation = CoordinatorOperation::idle;
    std::string captureStatusLabel;
    bool canStartSession = false;
    bool canPauseOrResumeCapture = false;
    bool canStopOrCancelCapture = false;
    std::string sourceDescription;
    UpdateMenuState update;

    // `withSources`: read the sources line too (the tray shows it; the
    // console's menus do not, and so do not follow the live meeting for it).
    static ShellMenuInput of(const AppCapture& capture, const AppMeetingList& meetings, UpdateMenuState update,
                             bool withSources = true);
    bool operator==(const ShellMenuInput&) const = default;
};

// What choosing an item does; `none` for text lines and separators.
enum class ShellMenuAction {
    none,
    // The model's own commands (`ShellMenuPolicy::perform`).
    toggleOverlay,
    newChat,
    startSession,
    pauseOrResume,
    stopOrCancel,
    // The shell's (the program's `ShellActions`).
    openConsole,
    openSettings,
    checkForUpdates,
    quit,
};

enum class ShellMenuItemKind { text, action, separator };

// One line of a menu. Hidden items stay in the list, so a menu keeps one
// entry per position and can be updated in place while it is open.
struct ShellMenuItem {
    ShellMenuItemKind kind = ShellMenuItemKind::action;
    std::string title;
    bool enabled = false;
    bool visible = true;
    ShellMenuAction action = ShellMenuAction::none;
    bool operator==(const ShellMenuItem&) const = default;
};

enum class ShellTrayIcon { brand, recording };

struct ShellTrayLabel {
    ShellTrayIcon icon = ShellTrayIcon::brand;
    std::string title;
    bool operator==(const ShellTrayLabel&) const = default;
};

namespace ShellMenuPolicy {

inline constexpr std::string_view applicationMenuTitle = "Nimbra";
inline constexpr std::string_view meetingMenuTitle = "Meeting";

inline constexpr std::string_view checkForUpdatesTitle = "Check for Updates\u2026";
inline constexpr std::string_view settingsTitle = "Settings\u2026";
inline constexpr std::string_view quitTitle = "Quit Nimbra";
inline constexpr std::string_view toggleOverlayTitle = "Show / hide overlay";
inline constexpr std::string_view newChatTitle = "New chat";
inline constexpr std::string_view startMeetingTitle = "Start meeting";
inline constexpr std::string_view pauseCaptureTitle = "Pause capture";
inline constexpr std::string_view resumeCaptureTitle = "Resume capture";
inline constexpr std::string_view cancelPreparationTitle = "Cancel preparation";
inline constexpr std::string_view stopSessionTitle = "Stop session";
inline constexpr std::string_view openConsoleTitle = "Open console";
inline constexpr std::string_view recordingLabel = "Nimbra recording";

// Disabled without an updater; else while busy; else while a reservation is
// held and its cycle has not failed (a failed cycle may be retried).
bool checkForUpdatesEnabled(const UpdateMenuState& update);

// "Check for Updates…", "Settings…", a separator, "Quit Nimbra".
std::vector<ShellMenuItem> applicationMenu(const UpdateMenuState& update);

// Overlay toggle, new chat, a separator, start, pause/resume, stop/cancel.
std::vector<ShellMenuItem> meetingMenu(const ShellMenuInput& input);

// The tray's eleven items, top to bottom: the status line, the sources
// (only while a meeting is active), a separator, open console, overlay
// toggle, a separator, pause/resume (only while recording or paused), stop
// or cancel (while active or preparing; else start), a separator, check for
// updates, quit.
std::vector<ShellMenuItem> trayMenu(const ShellMenuInput& input);

// "Nimbra recording" with the recording icon while recording; else the
// brand icon and "Nimbra " followed by the status label.
ShellTrayLabel trayLabel(const ShellMenuInput& input);

// Runs one of the model's own commands; false (and nothing done) for the
// shell's actions and `none`.
bool perform(AppCapture& capture, AppOverlay& overlay, ShellMenuAction action);

} // namespace ShellMenuPolicy

} // namespace nimbra
