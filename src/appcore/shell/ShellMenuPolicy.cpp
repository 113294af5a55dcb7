/*
 * Builds the menu lines and tray label from a snapshot of capture and update state, and carries a
 * chosen line's action back to the model. `ShellMenuInput::of` copies the values, the list
 * builders assemble lines through the small helpers below, and `perform` receives the action a
 * line holds. The meeting menu and the tray share the helpers for starting, pausing and stopping,
 * so for equal input those lines have the same titles and enabled states.
 */
#include "appcore/shell/ShellMenuPolicy.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppOverlay.hpp"

namespace nimbra {

ShellMenuInput ShellMenuInput::of(const AppCapture& model, const AppMeetingList& meetings, UpdateMenuState update,
                                  bool withSources) {
    // The initializers must stay in the order the struct declares its members, or this does not
    // compile. Without sources `meetings` is not read at all and the text stays empty.
    return ShellMenuInput{
        .phase = model.phase(),
        .captureOperation = model.captureOperation(),
        .captureStatusLabel = model.captureStatusLabel(),
        .canStartSession = model.canStartSession(),
        .canPauseOrResumeCapture = model.canPauseOrResumeCapture(),
        .canStopOrCancelCapture = model.canStopOrCancelCapture(),
        .sourceDescription = withSources ? meetings.sourceDescription() : std::string(),
        .update = update,
    };
}

namespace ShellMenuPolicy {

namespace {

// The title is copied into an owned string, so the item does not depend on the lifetime of the
// view passed in.
ShellMenuItem command(std::string_view title, bool enabled, ShellMenuAction action, bool visible = true) {
    return ShellMenuItem{.kind = ShellMenuItemKind::action,
                         .title = std::string(title),
                         .enabled = enabled,
                         .visible = visible,
                         .action = action};
}

// Takes an owned string because these lines are put together at run time. Disabled and carrying
// `none`, such a line gives `perform` nothing to run.
ShellMenuItem text(std::string title, bool visible = true) {
    return ShellMenuItem{.kind = ShellMenuItemKind::text,
                         .title = std::move(title),
                         .enabled = false,
                         .visible = visible,
                         .action = ShellMenuAction::none};
}

ShellMenuItem separator() {
    // A default item has the kind `action`, so the kind must be set here; it is already disabled
    // and without an action.
    ShellMenuItem item;
    item.kind = ShellMenuItemKind::separator;
    return item;
}

ShellMenuItem startItem(const ShellMenuInput& input) {
    return command(startMeetingTitle, input.canStartSession, ShellMenuAction::startSession);
}

ShellMenuItem pauseOrResumeItem(const ShellMenuInput& input, bool visible = true) {
    // Only the paused phase gives the resume title. Any other phase, idle included, reads "Pause
    // capture", and the model's flag alone decides whether it can be chosen.
    return command(input.phase == CapturePhase::paused ? resumeCaptureTitle : pauseCaptureTitle,
                   input.canPauseOrResumeCapture, ShellMenuAction::pauseOrResume, visible);
}

ShellMenuItem stopOrCancelItem(const ShellMenuInput& input) {
    // The title changes while preparing but the action does not: cancelling and stopping both
    // reach `perform` as `stopOrCancel`.
    return command(input.captureOperation == CoordinatorOperation::preparing ? cancelPreparationTitle : stopSessionTitle,
                   input.canStopOrCancelCapture, ShellMenuAction::stopOrCancel);
}

ShellMenuItem checkForUpdatesItem(const UpdateMenuState& update) {
    return command(checkForUpdatesTitle, checkForUpdatesEnabled(update), ShellMenuAction::checkForUpdates);
}

} // namespace

bool checkForUpdatesEnabled(const UpdateMenuState& update) {
    if (!update.hasUpdater) return false;
    if (update.isBusy) return false;
    // A failed cycle matters only while a reservation is held: reserved and failed is enabled,
    // reserved and not failed is disabled, and without a reservation the flag is ignored.
    return !update.hasReservation || update.cycleFailed;
}

std::vector<ShellMenuItem> applicationMenu(const UpdateMenuState& update) {
    return {
        checkForUpdatesItem(update),
        command(settingsTitle, true, ShellMenuAction::openSettings),
        separator(),
        command(quitTitle, true, ShellMenuAction::quit),
    };
}

std::vector<ShellMenuItem> meetingMenu(const ShellMenuInput& input) {
    return {
        command(toggleOverlayTitle, true, ShellMenuAction::toggleOverlay),
        command(newChatTitle, true, ShellMenuAction::newChat),
        separator(),
        startItem(input),
        pauseOrResumeItem(input),
        stopOrCancelItem(input),
    };
}

std::vector<ShellMenuItem> trayMenu(const ShellMenuInput& input) {
    const bool active = isActive(input.phase);
    // Narrower than a test of `isActive`: the pause line is tied to these two phases by name,
    // while the sources line follows `active`.
    const bool controllable = input.phase == CapturePhase::recording || input.phase == CapturePhase::paused;
    // A meeting being prepared is not active yet, but it can already be
    // cancelled: the start item gives way to the cancel item then.
    const bool stoppable = active || input.captureOperation == CoordinatorOperation::preparing;
    // Positions stay fixed: the second and seventh lines are hidden rather than left out, and the
    // eighth swaps its content. When paused, the seventh reads "Resume capture" and the eighth
    // "Stop session"; when preparing from idle, the eighth reads "Cancel preparation".
    return {
        text("Nimbra \u00B7 " + input.captureStatusLabel),
        text(input.sourceDescription, active),
        separator(),
        command(openConsoleTitle, true, ShellMenuAction::openConsole),
        command(toggleOverlayTitle, true, ShellMenuAction::toggleOverlay),
        separator(),
        pauseOrResumeItem(input, controllable),
        stoppable ? stopOrCancelItem(input) : startItem(input),
        separator(),
        checkForUpdatesItem(input.update),
        command(quitTitle, true, ShellMenuAction::quit),
    };
}

ShellTrayLabel trayLabel(const ShellMenuInput& input) {
    // Paused does not count as recording here: it gets the brand icon and the status label.
    if (input.phase == CapturePhase::recording) {
        return ShellTrayLabel{.icon = ShellTrayIcon::recording, .title = std::string(recordingLabel)};
    }
    return ShellTrayLabel{.icon = ShellTrayIcon::brand, .title = "Nimbra " + input.captureStatusLabel};
}

bool perform(AppCapture& model, AppOverlay& overlay, ShellMenuAction action) {
    // There is no default case, so a compiler can warn when a new action is not handled here.
    switch (action) {
    case ShellMenuAction::toggleOverlay: overlay.toggleOverlay(); return true;
    case ShellMenuAction::newChat: overlay.newChat(); return true;
    case ShellMenuAction::startSession: model.dispatchStartSession(); return true;
    case ShellMenuAction::pauseOrResume: model.dispatchPauseOrResume(); return true;
    // The stop always asks for AI notes; the stop itself decides whether
    // they are requested.
    case ShellMenuAction::stopOrCancel: model.dispatchStopSession(true); return true;
    // False tells the caller that the action is still its own to carry out.
    case ShellMenuAction::none:
    case ShellMenuAction::openConsole:
    case ShellMenuAction::openSettings:
    case ShellMenuAction::checkForUpdates:
    case ShellMenuAction::quit: return false;
    }
    // Reached only by a value outside the enumerators.
    return false;
}

} // namespace ShellMenuPolicy

} // namespace nimbra
