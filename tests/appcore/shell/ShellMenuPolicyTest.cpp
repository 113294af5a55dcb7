// The shell's menus as values: the Meeting menu's and the tray's titles,
// enabled states and shown items in each capture state, the tray's label,
// and the "Check for Updates…" rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appcore/shell/ShellMenuPolicy.hpp"

namespace nimbra::shellmenupolicytest {
namespace {

using Kind = ShellMenuItemKind;
using Action = ShellMenuAction;
using Op = CoordinatorOperation;
using Phase = CapturePhase;

// Builds the capture side of the input only. The update state keeps its default, and a test that
// needs another one sets it afterwards.
ShellMenuInput input(Phase phase, Op operation, bool canStart, bool canPause, bool canStop,
                     std::string label = "Ready") {
    ShellMenuInput in;
    in.phase = phase;
    in.captureOperation = operation;
    in.captureStatusLabel = std::move(label);
    in.canStartSession = canStart;
    in.canPauseOrResumeCapture = canPause;
    in.canStopOrCancelCapture = canStop;
    // Filled in for idle phases too, so when the tray leaves the line out there, it does so
    // because of the phase and not because the text is empty.
    in.sourceDescription = "Microphone \u00B7 Computer audio";
    return in;
}

// "title" for an enabled action, "title (off)" for a disabled one, "[title]"
// for a text line, "-" for a separator; hidden items left out.
std::vector<std::string> shown(const std::vector<ShellMenuItem>& items) {
    std::vector<std::string> lines;
    for (const auto& item : items) {
        // Skipped before the kind is looked at, so this applies to hidden separators and text
        // lines as well.
        if (!item.visible) continue;
        switch (item.kind) {
        case Kind::separator: lines.push_back("-"); break;
        case Kind::text: lines.push_back("[" + item.title + "]"); break;
        // Only actions show their enabled state; a disabled text line or separator would look the
        // same as an enabled one.
        case Kind::action: lines.push_back(item.title + (item.enabled ? "" : " (off)")); break;
        }
    }
    return lines;
}

// Disabled in each row below, because input() leaves the update state at its default.
constexpr const char* updates = "Check for Updates\u2026 (off)";

// The two menus treat an unusable command differently. The Meeting menu keeps its six entries and
// disables them, while the tray hides the ones that don't fit the state. When idle, the tray
// therefore shows nine of its eleven items, without the source line and the pause item; while
// recording it shows the full eleven.
TEST(ShellMenuPolicy, MeetingMenuAndTrayFollowTheCaptureState) {
    struct Row {
        const char* name;
        ShellMenuInput in;
        std::vector<std::string> meeting;
        std::vector<std::string> tray;
    };
    // The two preparing rows differ only in phase. With the phase still idle the source line is
    // hidden, yet "Cancel preparation" already replaces "Start meeting", since the operation alone
    // is enough for that. In the stopping row the tray drops the pause item while the Meeting menu
    // keeps it, disabled.
    const Row rows[] = {
        {"idle, setup not ready",
         input(Phase::idle, Op::idle, false, false, false),
         {"Show / hide overlay", "New chat", "-", "Start meeting (off)", "Pause capture (off)", "Stop session (off)"},
         {"[Nimbra \u00B7 Ready]", "-", "Open console", "Show / hide overlay", "-", "Start meeting (off)", "-", updates,
          "Quit Nimbra"}},
        {"idle, ready",
         input(Phase::idle, Op::idle, true, false, false),
         {"Show / hide overlay", "New chat", "-", "Start meeting", "Pause capture (off)", "Stop session (off)"},
         {"[Nimbra \u00B7 Ready]", "-", "Open console", "Show / hide overlay", "-", "Start meeting", "-", updates,
          "Quit Nimbra"}},
        // The start command runs before the coordinator reports a meeting.
        {"preparing, not active yet",
         input(Phase::idle, Op::preparing, false, false, true, "Preparing\u2026"),
         {"Show / hide overlay", "New chat", "-", "Start meeting (off)", "Pause capture (off)", "Cancel preparation"},
         {"[Nimbra \u00B7 Preparing\u2026]", "-", "Open console", "Show / hide overlay", "-", "Cancel preparation", "-",
          updates, "Quit Nimbra"}},
        {"preparing, active",
         input(Phase::preparing, Op::preparing, false, false, true, "Preparing\u2026"),
         {"Show / hide overlay", "New chat", "-", "Start meeting (off)", "Pause capture (off)", "Cancel preparation"},
         {"[Nimbra \u00B7 Preparing\u2026]", "[Microphone \u00B7 Computer audio]", "-", "Open console",
          "Show / hide overlay", "-", "Cancel preparation", "-", updates, "Quit Nimbra"}},
        {"cancelling preparation",
         input(Phase::preparing, Op::preparing, false, false, false, "Cancelling preparation\u2026"),
         {"Show / hide overlay", "New chat", "-", "Start meeting (off)", "Pause capture (off)",
          "Cancel preparation (off)"},
         {"[Nimbra \u00B7 Cancelling preparation\u2026]", "[Microphone \u00B7 Computer audio]", "-", "Open console",
          "Show / hide overlay", "-", "Cancel preparation (off)", "-", updates, "Quit Nimbra"}},
        {"recording",
         input(Phase::recording, Op::idle, false, true, true, "Recording"),
         {"Show / hide overlay", "New chat", "-", "Start meeting (off)", "Pause capture", "Stop session"},
         {"[Nimbra \u00B7 Recording]", "[Microphone \u00B7 Computer audio]", "-", "Open console",
          "Show / hide overlay", "-", "Pause capture", "Stop session", "-", updates, "Quit Nimbra"}},
        {"pausing",
         input(Phase::recording, Op::pausing, false, false, true, "Pausing\u2026"),
         {"Show / hide overlay", "New chat", "-", "Start meeting (off)", "Pause capture (off)", "Stop session"},
         {"[Nimbra \u00B7 Pausing\u2026]", "[Microphone \u00B7 Computer audio]", "-", "Open console",
          "Show / hide overlay", "-", "Pause capture (off)", "Stop session", "-", updates, "Quit Nimbra"}},
        {"paused",
         input(Phase::paused, Op::idle, false, true, true, "Paused"),
         {"Show / hide overlay", "New chat", "-", "Start meeting (off)", "Resume capture", "Stop session"},
         {"[Nimbra \u00B7 Paused]", "[Microphone \u00B7 Computer audio]", "-", "Open console", "Show / hide overlay",
          "-", "Resume capture", "Stop session", "-", updates, "Quit Nimbra"}},
        {"resuming",
         input(Phase::paused, Op::resuming, false, false, true, "Resuming\u2026"),
         {"Show / hide overlay", "New chat", "-", "Start meeting (off)", "Resume capture (off)", "Stop session"},
         {"[Nimbra \u00B7 Resuming\u2026]", "[Microphone \u00B7 Computer audio]", "-", "Open console",
          "Show / hide overlay", "-", "Resume capture (off)", "Stop session", "-", updates, "Quit Nimbra"}},
        // Stopping: the stop item stays, the pause item goes.
        {"stopping",
         input(Phase::stopping, Op::stopping, false, false, false, "Stopping\u2026"),
         {"Show / hide overlay", "New chat", "-", "Start meeting (off)", "Pause capture (off)", "Stop session (off)"},
         {"[Nimbra \u00B7 Stopping\u2026]", "[Microphone \u00B7 Computer audio]", "-", "Open console",
          "Show / hide overlay", "-", "Stop session (off)", "-", updates, "Quit Nimbra"}},
        {"completed",
         input(Phase::completed, Op::idle, true, false, false, "Completed"),
         {"Show / hide overlay", "New chat", "-", "Start meeting", "Pause capture (off)", "Stop session (off)"},
         {"[Nimbra \u00B7 Completed]", "-", "Open console", "Show / hide overlay", "-", "Start meeting", "-", updates,
          "Quit Nimbra"}},
    };
    for (const auto& row : rows) {
        // Names the row in a failure of either comparison below, which carry no message of their
        // own.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shown(ShellMenuPolicy::meetingMenu(row.in)), row.meeting);
        EXPECT_EQ(shown(ShellMenuPolicy::trayMenu(row.in)), row.tray);
    }
}

// Over every phase and operation: the lists keep their shape (so an open
// menu is updated in place), the tray's capture items act exactly as the
// Meeting menu's, and the rules that decide what is shown hold.
TEST(ShellMenuPolicy, EveryPhaseAndOperationKeepsTheShapeAndTheMeetingMenusItems) {
    // The operations are listed by hand, unlike the phases, which come from a shared list. A new
    // operation has to be added here to be covered.
    const Op operations[] = {Op::idle, Op::preparing, Op::pausing, Op::resuming, Op::stopping};
    // One entry for each tray position. Text lines and separators have the action none. Position 7
    // holds the start or the stop item, so its entry is a placeholder that the loop skips.
    const std::vector<Action> trayActions = {
        Action::none,         Action::none,          Action::none, Action::openConsole,
        Action::toggleOverlay, Action::none,         Action::pauseOrResume,
        Action::none /* start or stop */, Action::none, Action::checkForUpdates, Action::quit};
    for (const Phase phase : allCapturePhaseCases) {
        for (const Op operation : operations) {
            // One flag drives the start, pause and stop permissions together. This also tries
            // mixtures such as start and stop both allowed, and the layout must not depend on
            // them.
            for (const bool can : {false, true}) {
                SCOPED_TRACE(std::string(rawValue(phase)) + "/" + std::string(rawValue(operation)) +
                             (can ? "/can" : "/cannot"));
                const ShellMenuInput in = input(phase, operation, can, can, can, "Status");
                const auto meeting = ShellMenuPolicy::meetingMenu(in);
                const auto tray = ShellMenuPolicy::trayMenu(in);
                // The sizes are asserted and not just expected, because the lines below index into
                // both lists and a shorter one would be read past its end.
                ASSERT_EQ(meeting.size(), 6u);
                ASSERT_EQ(tray.size(), 11u);
                // The Meeting menu shows unusable commands as disabled, so none of its items may
                // be hidden.
                for (const auto& item : meeting) EXPECT_TRUE(item.visible);
                for (std::size_t index = 0; index < tray.size(); ++index) {
                    // The action here changes with the state and is checked further down, by
                    // comparing the whole item with the Meeting menu's.
                    if (index == 7) continue;
                    EXPECT_EQ(tray[index].action, trayActions[index]) << index;
                }

                // The title follows the phase and ignores the operation, so a paused meeting that
                // is resuming still reads "Resume capture".
                EXPECT_EQ(meeting[4].title, phase == Phase::paused ? "Resume capture" : "Pause capture");
                // Here the operation alone decides. The title is "Cancel preparation" while
                // preparing, whatever the phase.
                EXPECT_EQ(meeting[5].title,
                          operation == Op::preparing ? "Cancel preparation" : "Stop session");
                // The tray's item must equal the Meeting menu's in everything but visibility.
                // Copying it and changing that one field makes the comparison cover title, enabled
                // state and action together.
                ShellMenuItem pause = meeting[4];
                // Pausing makes sense in these two phases only; in the others the item keeps its
                // place in the list but is hidden.
                pause.visible = phase == Phase::recording || phase == Phase::paused;
                EXPECT_EQ(tray[6], pause);
                // Preparing counts as stoppable even before the phase becomes active. For idle
                // with preparing the tray takes the Meeting menu's item 5, the cancel command; for
                // idle with no operation it takes item 3, the start command.
                const bool stoppable = isActive(phase) || operation == Op::preparing;
                EXPECT_EQ(tray[7], stoppable ? meeting[5] : meeting[3]);
                // The source line is hidden and not removed, which keeps the positions after it
                // fixed.
                EXPECT_EQ(tray[1].visible, isActive(phase));
                EXPECT_EQ(tray[0].title, "Nimbra \u00B7 Status");
                EXPECT_EQ(tray[0].kind, Kind::text);
                EXPECT_EQ(tray[1].kind, Kind::text);

                // The recording phase has a fixed text and its own icon, and the status label is
                // not used, so a meeting that is being paused still shows as recording. Other
                // phases use the brand icon with the status label after the name.
                const ShellTrayLabel label = ShellMenuPolicy::trayLabel(in);
                if (phase == Phase::recording) {
                    // The extra parentheses keep the comma inside the braces from being read as a
                    // separator between macro arguments.
                    EXPECT_EQ(label, (ShellTrayLabel{ShellTrayIcon::recording, "Nimbra recording"}));
                } else {
                    EXPECT_EQ(label, (ShellTrayLabel{ShellTrayIcon::brand, "Nimbra Status"}));
                }
            }
        }
    }
}

// The item needs an updater that is not busy, and either no reservation or a failed cycle. A
// failed cycle lifts only the reservation: with reservation and failure set the item is enabled,
// but adding busy or taking the updater away disables it again. The title stays "Check for
// Updates…" even when choosing it would mean a retry.
TEST(ShellMenuPolicy, CheckForUpdatesIsEnabledOnlyWithAnIdleUpdaterOrAFailedCycle) {
    struct Row {
        const char* name;
        UpdateMenuState update;
        bool enabled;
    };
    const Row rows[] = {
        // updater, busy, reservation, cycle failed
        {"no updater", {false, false, false, false}, false},
        {"no updater, failed cycle", {false, false, true, true}, false},
        {"idle updater", {true, false, false, false}, true},
        {"busy", {true, true, false, false}, false},
        {"busy after a failed cycle", {true, true, true, true}, false},
        {"reserved", {true, false, true, false}, false},
        {"reserved, cycle failed: retry", {true, false, true, true}, true},
        {"failed cycle without a reservation", {true, false, false, true}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The capture state is the same for each row, so a difference in the tray's update item
        // can come only from the update state set on the next line.
        ShellMenuInput in = input(Phase::recording, Op::idle, false, true, true);
        in.update = row.update;
        // The application menu takes the update state alone and does not depend on the capture
        // state.
        const auto application = ShellMenuPolicy::applicationMenu(row.update);
        // Asserted because the lines below read positions 0 to 3.
        ASSERT_EQ(application.size(), 4u);
        // Comparing the whole item checks its kind, visibility and action along with the enabled
        // state.
        EXPECT_EQ(application[0], (ShellMenuItem{.kind = Kind::action,
                                                 .title = "Check for Updates\u2026",
                                                 .enabled = row.enabled,
                                                 .visible = true,
                                                 .action = Action::checkForUpdates}));
        // Position 9 of the tray must hold the same item, so the two menus can't disagree on
        // whether an update check is possible.
        EXPECT_EQ(ShellMenuPolicy::trayMenu(in)[9], application[0]);
        // The rest of the application menu never changes.
        EXPECT_EQ(shown({application[1], application[2], application[3]}),
                  (std::vector<std::string>{"Settings\u2026", "-", "Quit Nimbra"}));
        // The line texts above leave actions out, so the two remaining commands are checked for
        // theirs here. Position 2 is the separator between them.
        EXPECT_EQ(application[1].action, Action::openSettings);
        EXPECT_EQ(application[3].action, Action::quit);
    }
}

} // namespace
} // namespace nimbra::shellmenupolicytest
