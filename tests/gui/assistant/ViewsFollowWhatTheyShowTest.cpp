// Each view follows the signals of what it reads and no wider one, over the
// real signed-in model: the console behind Settings or Modes does not wake
// for the meeting clock; the AI settings page and the Modes page do not wake
// for every change inside the assistant workspace (each overlay keystroke,
// each streamed reply); the tray follows what it reads, not the whole model.
// That no view subscribes to a signal by hand at all is checked over the
// sources (scripts/check-view-reads).

#include <memory>
#include <string>

#include "gui/assistant/GeneratedNotesTestFixture.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/console/ConsoleView.hpp"
#include "gui/modes/ModesView.hpp"
#include "gui/settings/SettingsAIPage.hpp"
#include "gui/shell/ShellTray.hpp"

namespace nimbra::gui::viewsfollowtest {
namespace {

using generatednotestest::GeneratedNotesTest;

// Supplies the signed-in model through the base fixture. The tests make a view inside onMain, let
// main run until idle so that its queued work has landed, and then ask the view's FollowedReads
// which signals it follows or how many passes it has made.
class ViewsFollowWhatTheyShowTest : public GeneratedNotesTest {
protected:
    // Hands out the workspace's widest signal, by reference and fetched afresh at each call. The
    // page tests use it for their negative checks: a page that follows it would wake for any
    // announcement of the workspace.
    ObjectWillChange& workspaceWhole() { return model->assistantWorkspace()->objectWillChange(); }
};

TEST_F(ViewsFollowWhatTheyShowTest, TheConsoleBehindSettingsOrModesSleepsThroughTheMeetingClock) {
    ConsolePanes panes;
    std::unique_ptr<ConsoleView> view;
    ConsoleViewOptions options;
    // A fixed locale and time zone keep the console's dates independent of the machine that runs
    // the test.
    options.dates = ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC"));
    onMain([&] {
        view = std::make_unique<ConsoleView>(model->areas(), panes, options);
        view->resize(1100, 740);
        view->show();
    });
    main.runUntilIdle();
    for (const ConsoleDestination& page : {ConsoleDestination::settings(), ConsoleDestination::modes()}) {
        // The page is changed through the model while the view is already up, and the idle run
        // that follows lets the view refresh, so the reads asked for below belong to this page and
        // not to the one before it.
        onMain([&] { model->setDestination(page); });
        main.runUntilIdle();
        onMain([&] {
            const FollowedReads& reads = view->readsForTesting();
            // This positive check gives the two negative ones their worth: a view that followed
            // nothing at all would pass them as well.
            EXPECT_TRUE(reads.follows(model->navigationWillChange())) << "the page shown is the navigation's";
            EXPECT_FALSE(reads.follows(model->meetingsWillChange())) << "the clock wakes a page that shows no meeting";
            EXPECT_FALSE(reads.follows(model->objectWillChange()));
        });
    }
    // The view is destroyed through onMain, where it was made, since widgets belong to the GUI
    // thread; it must not be left to the unique_ptr at the end of the test body.
    onMain([&] { view.reset(); });
}

TEST_F(ViewsFollowWhatTheyShowTest, TheConsoleBehindSettingsOrModesDoesNotRefreshOnClockTicks) {
    const auto coordinator = coordinator_;
    await([&] { return coordinator->start(microphone(), "Stand-up"); });
    // The meeting must really be recording before any tick is counted, because the waits below
    // depend on its elapsed time moving on.
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
    ConsolePanes panes;
    std::unique_ptr<ConsoleView> view;
    ConsoleViewOptions options;
    options.dates = ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC"));
    onMain([&] {
        view = std::make_unique<ConsoleView>(model->areas(), panes, options);
        view->resize(1100, 740);
        view->show();
    });
    for (const ConsoleDestination& page : {ConsoleDestination::settings(), ConsoleDestination::modes()}) {
        onMain([&] { model->setDestination(page); });
        main.runUntilIdle();
        // The count is a running total and changing the page adds to it, so the baseline is taken
        // only once the new page has settled.
        const std::uint64_t passes = onMain([&] { return view->readsForTesting().passesForTesting(); });
        const double elapsed = onMain([&] { return model->elapsedSeconds(); });
        // Three ticks of the meeting clock, each moving the elapsed time on.
        for (int tick = 1; tick <= 3; ++tick) {
            clock_.advance(std::chrono::seconds(1));
            // Waiting for the model to show the new time proves that the tick arrived; without it
            // an unchanged count would mean nothing. With 5.0 seconds at the start, tick 2 waits
            // for at least 6.999: the thousandth allows for rounding in the floating-point sum.
            ASSERT_TRUE(runUntil([&] { return model->elapsedSeconds() >= elapsed + tick - 0.001; }))
                << "the clock did not tick";
            // A refresh caused by the tick may still be queued at this point. Running until idle
            // lets it be counted, so that a late pass cannot slip by the comparison below.
            main.runUntilIdle();
        }
        EXPECT_EQ(onMain([&] { return view->readsForTesting().passesForTesting(); }), passes)
            << "the console refreshed on a clock tick behind a page that shows no meeting";
    }
    onMain([&] { view.reset(); });
    await([&] { return coordinator->stop(); });
}

TEST_F(ViewsFollowWhatTheyShowTest, TheSettingsAndModesPagesSleepThroughKeystrokesAndStreamedReplies) {
    std::unique_ptr<SettingsAIPage> ai;
    std::unique_ptr<ModesView> modes;
    onMain([&] {
        const AppAreas areas = model->areas();
        ai = std::make_unique<SettingsAIPage>(areas.assistant, areas.preferences, areas.account, areas.navigation);
        ai->show();
        modes = std::make_unique<ModesView>(areas.assistant, main);
        modes->show();
    });
    main.runUntilIdle();
    onMain([&] {
        const FollowedReads& page = ai->readsForTesting();
        // Shows that the page's reads are recorded at all, so the negative checks after it cannot
        // pass merely on an empty set.
        EXPECT_TRUE(page.follows(model->preferencesWillChange())) << "the notes switches";
        EXPECT_FALSE(page.follows(workspaceWhole())) << "every keystroke and streamed reply wakes the AI page";
        EXPECT_FALSE(page.follows(model->assistantWillChange()));
        EXPECT_FALSE(page.follows(model->meetingsWillChange()));

        // ASSERT_NE returns from this lambda only, so on failure the rest of the checks are
        // skipped but both views are still destroyed on the main thread below.
        ASSERT_NE(modes->page(), nullptr);
        // The reads asked for are those of the page inside ModesView, not of ModesView itself.
        const FollowedReads& library = modes->page()->readsForTesting();
        EXPECT_TRUE(library.follows(model->modeLibrary()->objectWillChange())) << "the modes shown";
        EXPECT_FALSE(library.follows(workspaceWhole())) << "every keystroke and streamed reply wakes the Modes page";
        EXPECT_FALSE(library.follows(model->assistantWillChange()));
    });

    onMain([&] {
        ai.reset();
        modes.reset();
    });
}

TEST_F(ViewsFollowWhatTheyShowTest, TheTrayFollowsTheAreasItReadsNotTheWholeModel) {
    std::unique_ptr<ShellTray> tray;
    onMain([&] { tray = std::make_unique<ShellTray>(model, ShellActions{}); });
    main.runUntilIdle();
    onMain([&] {
        const FollowedReads& reads = tray->readsForTesting();
        EXPECT_FALSE(reads.follows(model->objectWillChange()));
        EXPECT_TRUE(reads.follows(model->captureWillChange())) << "the tray shows the capture state";
        EXPECT_FALSE(reads.follows(model->preferencesWillChange()));
        EXPECT_FALSE(reads.follows(model->assistantWillChange()));
        // The tray goes last within the same lambda because `reads` refers into it and must not be
        // used once it is gone.
        tray.reset();
    });
}

} // namespace
} // namespace nimbra::gui::viewsfollowtest
