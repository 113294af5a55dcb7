// Arming, receiving, hiding and showing, pausing, the timeouts and clearing.

#include "GuidanceFixture.hpp"

namespace nimbra::guidancetest {
namespace screenpointeroverlaycontrollertest {

using OverlayReceive = GuidanceTest;

// Both the request and the display must match what was armed. A mismatch in either one leaves the
// overlay armed and waiting, with no marker added and the panel not shown.
TEST_F(OverlayReceive, UpdatesOfAnotherRequestOrDisplayChangeNothing) {
    struct Case {
        const char* name;
        bool otherRequest;
        std::uint32_t display;
    };
    for (const Case& c : {Case{"other request", true, 1}, Case{"other display", false, 2},
                          Case{"both", true, 2}}) {
        SCOPED_TRACE(c.name);
        arm();
        auto u = update({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, true);
        // A newly made ID stands for an answer to some other question.
        if (c.otherRequest) u.requestID = RequestID::make();
        u.displayID = c.display;
        const std::size_t showsBefore = panel->shows.size();
        receive(u);
        EXPECT_TRUE(items().empty());
        EXPECT_EQ(panel->shows.size(), showsBefore);
        EXPECT_TRUE(armed());
    }
}

// The update is complete and well formed; it is dropped only because nothing was armed first.
TEST_F(OverlayReceive, UpdatesWhileIdleAreIgnored) {
    receive(update({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, true));
    EXPECT_TRUE(items().empty());
    EXPECT_TRUE(panel->shows.empty());
}

// Updates carry the whole list so far, not just the news. The second one repeats a and b, and only
// c may be added, with the first two markers left exactly as they were.
TEST_F(OverlayReceive, RepeatedTargetsAreAppendedOnce) {
    arm();
    const auto a = target(1, "File", {10, 10, 60, 20}, Kind::click);
    const auto b = target(2, "Export", {10, 100, 60, 20}, Kind::click);
    const auto c = target(3, "PDF", {10, 200, 60, 20}, Kind::click);
    receive(update({a, b}, false, 3));
    ASSERT_EQ(items().size(), 2u);
    const auto firstTwo = items();
    receive(update({a, b, c}, false, 3));
    const auto all = items();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], firstTwo[0]);
    EXPECT_EQ(all[1], firstTwo[1]);
    EXPECT_EQ(all[2].label, "PDF");
    // The panel is shown over the whole display, not just around the markers.
    EXPECT_EQ(panel->shows.back(), displayFrame);
    // The pointer run began once: only the first marker has a segment.
    EXPECT_EQ(on([&] { return overlay->markers()->choreography().targets().size(); }), 1u);
}

// The mouse comes in global coordinates with y going up, the start in view coordinates with y
// going down: 200 on an 800 point high display becomes 800 - 200 = 600. Without a mouse on this
// display the start is at half the width and four fifths of the height, {500, 640}.
TEST_F(OverlayReceive, TheFirstMarkersStartThePointerWhereTheMouseIsOnTheDisplay) {
    struct Case {
        const char* name;
        std::optional<ScreenPoint> mouse; // global, bottom-left
        ScreenPoint start;                // view, top-left
    };
    for (const Case& c : {Case{"on the display", ScreenPoint{300, 200}, {300, 600}},
                          Case{"on the other display", ScreenPoint{1200, 200}, {500, 640}},
                          Case{"unknown", std::nullopt, {500, 640}}}) {
        SCOPED_TRACE(c.name);
        displays->mouse = c.mouse;
        arm();
        receive(update({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, false));
        EXPECT_EQ(on([&] { return overlay->markers()->choreography().start(); }), c.start);
    }
}

// One click among the targets makes the answer a walkthrough, and its marks are then left out.
// Four targets give two items, and the first step is Save although Name came first.
TEST_F(OverlayReceive, MarksMixedWithClicksKeepOnlyTheClicks) {
    answer({target(1, "Name", {100, 100, 80, 20}, Kind::mark), target(2, "Save", {100, 300, 80, 20}, Kind::click),
            target(3, "Total", {100, 500, 80, 20}, Kind::mark), target(4, "Send", {300, 300, 80, 20}, Kind::click)});
    const auto shown = items();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].label, "Save");
    EXPECT_EQ(shown[1].label, "Send");
    EXPECT_FALSE(on([&] { return overlay->markers()->lookMode(); }));
    const auto step = on([&] { return overlay->walkthrough()->currentStep(); });
    ASSERT_TRUE(step);
    EXPECT_EQ(step->label, "Save");
    // The step's box is the marker's grown by 5 points.
    EXPECT_EQ(step->target.rect, shown[0].rect.insetBy(-5, -5));
    // A walkthrough watches the mouse so that a click on the step's box can advance it.
    EXPECT_EQ(input->mouseWatches(), 1);
}

// With marks alone there is no step to click, so no walkthrough exists and the mouse is not
// watched. Scrolling is watched instead, because the marks have to follow their content.
TEST_F(OverlayReceive, OnlyMarksEnterLookMode) {
    answer({target(1, "Name", {100, 100, 80, 20}, Kind::mark), target(2, "Total", {100, 500, 80, 20}, Kind::mark)});
    EXPECT_TRUE(on([&] { return overlay->markers()->lookMode(); }));
    EXPECT_FALSE(on([&] { return overlay->walkthrough().has_value(); }));
    EXPECT_EQ(input->scrollWatches(), 1);
    EXPECT_EQ(input->mouseWatches(), 0);
}

// A final update with nothing to show ends the wait at once, before the panel was shown or a
// watcher installed.
TEST_F(OverlayReceive, AFinishedFirstAnswerWithoutMarkersClears) {
    arm();
    receive(update({}, true));
    EXPECT_FALSE(armed());
    EXPECT_TRUE(panel->shows.empty());
    EXPECT_EQ(input->scrollWatches(), 0);
}

// Display 9 is not among the known ones. Arming it leaves the overlay idle, so the answer that
// follows is dropped as if nothing had been armed.
TEST_F(OverlayReceive, ArmingAnUnknownDisplayStaysIdle) {
    arm(false, 9);
    EXPECT_FALSE(armed());
    receive(update({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, true));
    EXPECT_TRUE(items().empty());
}

// Of the three windows only the first can push the pointer aside. A window 990 points wide on a
// 1000 point display would block nearly everything, and one at x 1200 lies outside this display.
TEST_F(OverlayReceive, OwnWindowsBecomeObstaclesInViewCoordinates) {
    ownWindows = {ScreenRect{600, 500, 300, 200},   // the overlay panel: an obstacle
                  ScreenRect{0, 0, 990, 800},       // nearly the display's width: not one
                  ScreenRect{1200, 100, 200, 200}}; // on the other display: not one
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)});
    const auto obstacles = on([&] { return overlay->markers()->obstacles(); });
    ASSERT_EQ(obstacles.size(), 1u);
    // The x stays and the y is flipped at the window's top edge: 800 - (500 + 200) = 100.
    EXPECT_EQ(obstacles[0], (ScreenRect{600, 100, 300, 200}));
}

// ---- Hiding and showing with the overlay, switching off ----

using OverlayPause = GuidanceTest;

// The answer tells the caller whether there are markers worth bringing back. It is false when
// idle, when armed without markers and when waiting for the next screen.
TEST_F(OverlayPause, HideAnswersFalseWhenThereIsNothingToKeep) {
    EXPECT_FALSE(on([&] { return overlay->hideWithOverlay(); })) << "idle";
    arm();
    EXPECT_FALSE(on([&] { return overlay->hideWithOverlay(); })) << "armed without markers";
    receive(update({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, true, 2));
    // The middle of Save's box: 100 + 80 / 2 and 100 + 20 / 2.
    click({140, 110});
    // The last marked step is done and more were announced: waiting.
    EXPECT_TRUE(on([&] { return overlay->walkthroughWaitingForNextScreen(); }));
    EXPECT_FALSE(on([&] { return overlay->hideWithOverlay(); })) << "waiting for the next screen";
}

// A second hide still answers true, since the markers are kept, but it must not hide the panel
// again. One show then undoes both.
TEST_F(OverlayPause, HidingTwicePausesOnceAndShowingResumesTheWatchers) {
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)});
    ASSERT_EQ(input->mouseWatches(), 1);
    EXPECT_TRUE(on([&] { return overlay->hideWithOverlay(); }));
    // While hidden, a click must not advance the walkthrough, so the mouse watch is given up.
    EXPECT_EQ(input->mouseWatches(), 0);
    EXPECT_FALSE(panel->visible);
    const int hides = panel->hides;
    EXPECT_TRUE(on([&] { return overlay->hideWithOverlay(); }));
    EXPECT_EQ(panel->hides, hides);
    on([&] { overlay->showWithOverlay(); });
    EXPECT_TRUE(panel->visible);
    EXPECT_EQ(input->mouseWatches(), 1);
    EXPECT_EQ(visibility.back(), true);
}

// Hiding with the overlay and switching off are separate reasons to pause. Whichever goes first,
// the panel and the watchers stay away until the other has gone too.
TEST_F(OverlayPause, BothPauseReasonsMustGoBeforeResuming) {
    struct Case {
        const char* name;
        bool switchOnFirst; // switch back on before showing the overlay
    };
    for (const Case& c : {Case{"shown, then switched on", false}, Case{"switched on, then shown", true}}) {
        SCOPED_TRACE(c.name);
        answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)});
        EXPECT_TRUE(on([&] { return overlay->hideWithOverlay(); }));
        on([&] { overlay->setSwitchedOff(true); });
        if (c.switchOnFirst) {
            on([&] { overlay->setSwitchedOff(false); });
            EXPECT_FALSE(panel->visible) << "still hidden with the overlay";
            on([&] { overlay->showWithOverlay(); });
        } else {
            on([&] { overlay->showWithOverlay(); });
            EXPECT_FALSE(panel->visible) << "still switched off";
            EXPECT_EQ(input->mouseWatches(), 0);
            on([&] { overlay->setSwitchedOff(false); });
        }
        EXPECT_TRUE(panel->visible);
        EXPECT_EQ(input->mouseWatches(), 1);
        // The next case needs a fresh answer rather than the markers of this one.
        on([&] { overlay->clear(); });
    }
}

// The 50 seconds spent switched off exceed the 45 seconds after which shown steps would be
// cleared, and the markers must still be there when it is switched on again.
TEST_F(OverlayPause, SwitchingOffHidesAndKeepsTheMarkers) {
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)});
    on([&] { overlay->setSwitchedOff(true); });
    EXPECT_FALSE(panel->visible);
    EXPECT_EQ(items().size(), 1u);
    // Paused: no timeout runs.
    advance(50, 1);
    EXPECT_TRUE(armed());
    on([&] { overlay->setSwitchedOff(false); });
    EXPECT_TRUE(panel->visible);
}

// Clearing drops the markers and the armed request but not what the user chose, so automatic
// advance stays off and the overlay stays switched off.
TEST_F(OverlayPause, ClearKeepsTheUsersSettings) {
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)});
    on([&] {
        overlay->setAutoAdvance(false);
        overlay->setSwitchedOff(true);
        overlay->clear();
    });
    EXPECT_FALSE(armed());
    EXPECT_TRUE(items().empty());
    EXPECT_FALSE(on([&] { return overlay->autoAdvance(); }));
    EXPECT_TRUE(on([&] { return overlay->switchedOff(); }));
    on([&] { overlay->setSwitchedOff(false); });
    // The continuation callback is still installed.
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, 2);
    // Automatic advance is still off, so the command has to finish the step. Two steps were
    // announced and one was given, which makes the overlay ask for the next screen.
    on([&] { overlay->manualNext(); });
    advance(0.3);
    EXPECT_EQ(continuations.size(), 1u);
}

// Waiting for the next screen holds for one display. Arming a follow-up on display 2 gives up the
// wait and starts the count of finished steps again at 0.
TEST_F(OverlayPause, AContinuationOnAnotherDisplayStartsAFreshWalkthrough) {
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, 2);
    click({140, 110});
    ASSERT_TRUE(on([&] { return overlay->walkthroughWaitingForNextScreen(); }));
    arm(true, 2);
    EXPECT_FALSE(on([&] { return overlay->walkthroughWaitingForNextScreen(); }));
    EXPECT_EQ(finished(), 0);
}

// ---- Timeouts ----

using OverlayTimeout = GuidanceTest;

// Shown steps last 45 seconds, look marks 600, and the done state 1.6. Each is tested from both
// sides, a millisecond before and a millisecond after its limit.
TEST_F(OverlayTimeout, EachStateClearsAfterItsOwnTime) {
    struct Case {
        const char* name;
        std::function<void(GuidanceTest&)> enter;
        double seconds;
    };
    const std::vector<Case> cases = {
        {"steps shown", [](GuidanceTest& t) { t.answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)}); }, 45},
        {"look mode", [](GuidanceTest& t) { t.answer({target(1, "Name", {100, 100, 80, 20}, Kind::mark)}); }, 600},
        {"done",
         [](GuidanceTest& t) {
             t.answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)});
             // Finishing the only step, with no more announced, leads to the done state.
             t.on([&] { t.overlay->manualNext(); });
         },
         1.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.enter(*this);
        ASSERT_TRUE(armed());
        // The long case moves in steps of a whole second to keep the number of passes small. For
        // the 45 second case this ends at 44.999.
        advance(c.seconds - 0.001, c.seconds > 100 ? 1 : 0.05);
        EXPECT_TRUE(armed());
        // Crosses the limit: 44.999 + 0.002 = 45.001.
        advance(0.002);
        EXPECT_FALSE(armed());
        EXPECT_FALSE(panel->visible);
        EXPECT_EQ(visibility.back(), false);
    }
}

// The click at 40 seconds restarts the 45 seconds. At 84 seconds in all only 44 have passed since
// the click, so the overlay is still armed; 1.01 more reach 45.01 and clear it.
TEST_F(OverlayTimeout, AStepAdvanceRestartsTheStepTimeout) {
    answer({target(1, "File", {100, 100, 80, 20}, Kind::click), target(2, "Save", {100, 300, 80, 20}, Kind::click)});
    advance(40, 1);
    click({140, 110});
    advance(44, 1);
    EXPECT_TRUE(armed());
    advance(1.01);
    EXPECT_FALSE(armed());
}

} // namespace screenpointeroverlaycontrollertest
} // namespace nimbra::guidancetest
