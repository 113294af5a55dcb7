// The next-step command, continuations, the end of a walkthrough, look mode
// and the callout.

#include "GuidanceFixture.hpp"

namespace nimbra::guidancetest {
namespace screenpointeroverlaywalkthroughtest {

using OverlayWalkthrough = GuidanceTest;

// The answer says whether the command had anything to advance, and it is false when idle, without
// steps and when done. The index counts from 0 and the shown number from 1, so after one advance
// they are 1 and 2.
TEST_F(OverlayWalkthrough, NextStepCommandAdvancesStepsAndDeclinesWhenNothingAdvances) {
    EXPECT_FALSE(on([&] { return overlay->manualNext(); })) << "idle";
    arm();
    EXPECT_FALSE(on([&] { return overlay->manualNext(); })) << "armed without steps";
    receive(update({target(1, "File", {100, 100, 80, 20}, Kind::click),
                    target(2, "Save", {100, 300, 80, 20}, Kind::click)},
                   true));
    EXPECT_TRUE(on([&] { return overlay->manualNext(); }));
    EXPECT_EQ(current(), 1);
    EXPECT_EQ(on([&] { return overlay->markers()->number(); }), 2);
    EXPECT_TRUE(on([&] { return overlay->manualNext(); }));
    EXPECT_EQ(status(), Status::done);
    EXPECT_FALSE(on([&] { return overlay->manualNext(); })) << "done";
}

// One step is given but two are announced, so finishing it leads to a request for the next screen.
// A refusal clears the overlay at once; an accepted request without an answer clears it after 30
// seconds.
TEST_F(OverlayWalkthrough, AContinuationThatIsDeclinedOrUnansweredClears) {
    struct Case {
        const char* name;
        bool accepted;
        double clearsAfter; // after the settle
    };
    for (const Case& c : {Case{"declined", false, 0}, Case{"no answer", true, 30}}) {
        SCOPED_TRACE(c.name);
        acceptContinuation = c.accepted;
        // Both cases write to the same list, and the count of one below must mean this pass alone.
        continuations.clear();
        answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, 2);
        click({140, 110});
        EXPECT_EQ(status(), Status::looking);
        EXPECT_FALSE(callout().has_value());
        // The mouse action's settle comes first.
        advance(0.35);
        EXPECT_TRUE(continuations.empty());
        // Together with the 0.35 s before, this makes 0.45 s, by which time the pause after the
        // click is over and the request has been made.
        advance(0.1);
        ASSERT_EQ(continuations.size(), 1u);
        EXPECT_TRUE(continuations[0].starts_with("Walkthrough continue"));
        if (c.clearsAfter > 0) {
            // The request was made at most 0.1 s ago, so the overlay must still be armed after
            // 29.9 s more. A further 0.2 s takes it past the full 30.
            advance(c.clearsAfter - 0.1, 0.5);
            EXPECT_TRUE(armed());
            advance(0.2);
        }
        EXPECT_FALSE(armed());
    }
}

// Two of four announced steps are done before the follow-up arrives. The pointer goes on from
// where it stood, and the new step is number 3 instead of starting again at 1.
TEST_F(OverlayWalkthrough, TheFollowUpsMarkersEndTheWaitAndNumberOnFromTheFinishedSteps) {
    answer({target(1, "File", {100, 100, 80, 20}, Kind::click), target(2, "Export", {100, 300, 80, 20}, Kind::click)},
           4);
    click({140, 110});
    click({140, 310});
    advance(0.5);
    ASSERT_EQ(continuations.size(), 1u);
    const ScreenPoint pointer = on([&] { return overlay->markers()->currentPointer(); });
    // The argument marks this as a follow-up, which keeps the state of the running walkthrough.
    arm(true);
    EXPECT_EQ(status(), Status::looking) << "the looking bubble stays while the next screen is read";
    receive(update({target(3, "PDF", {500, 500, 80, 20}, Kind::click)}, false, 4));
    EXPECT_EQ(status(), Status::none);
    EXPECT_EQ(on([&] { return overlay->markers()->choreography().start(); }), pointer);
    // The final update repeats the same target, and the number must not rise because of it.
    receive(update({target(3, "PDF", {500, 500, 80, 20}, Kind::click)}, true, 4));
    EXPECT_EQ(callout()->number, 3);
    // The 30-second wait was cancelled by the markers: the step timeout rules.
    advance(40, 1);
    // Forty seconds is past the 30 of the wait but within the 45 of a shown step.
    EXPECT_TRUE(armed());
}

// A first answer without markers clears at once, but here a walkthrough is under way, so its end
// is shown. The done state lasts 1.6 seconds, tested at 1.599 and 1.601.
TEST_F(OverlayWalkthrough, AFollowUpAnswerWithoutMarkersShowsDoneAndClearsShortly) {
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, 2);
    click({140, 110});
    advance(0.5);
    ASSERT_EQ(continuations.size(), 1u);
    arm(true);
    receive(update({}, true, 0));
    EXPECT_EQ(status(), Status::done);
    EXPECT_TRUE(panel->visible);
    EXPECT_EQ(input->scrollWatches(), 0);
    EXPECT_FALSE(on([&] { return overlay->markers()->lookMode(); }));
    advance(1.599);
    EXPECT_TRUE(armed());
    advance(0.002);
    EXPECT_FALSE(armed());
}

// Rounds 0 to 7 each ask for the next screen, which makes eight requests. The ninth click finishes
// its step without another one, and the overlay then goes away by timeout.
TEST_F(OverlayWalkthrough, TheNinthContinuationIsNotAsked) {
    arm();
    for (int round = 0; round < 9; ++round) {
        if (round > 0) arm(true);
        // Each label is new, because a step that repeats the one just done is not moved by a
        // click. The announced total is always one more than the step number, so every round would
        // have reason to ask.
        receive(update({target(round + 1, "Next " + std::to_string(round), {100, 100, 80, 20}, Kind::click)}, true,
                       round + 2));
        click({140, 110});
        advance(0.5);
    }
    EXPECT_EQ(continuations.size(), 8u);
    EXPECT_TRUE(armed());
    EXPECT_EQ(on([&] { return overlay->markers()->allDone(); }), true);
    advance(45, 1);
    EXPECT_FALSE(armed());
}

// The note names the command as an alternative while clicks also advance, and as the only way when
// they do not. Turning automatic advance off therefore changes the note and gives up the mouse
// watch together.
TEST_F(OverlayWalkthrough, CalloutNotesFollowAutoAdvanceAndRepeats) {
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click)}, 3);
    ASSERT_TRUE(callout());
    EXPECT_EQ(callout()->number, 1);
    EXPECT_EQ(callout()->note, "Ctrl+Alt+Enter to move on");
    on([&] { overlay->setAutoAdvance(false); });
    EXPECT_EQ(callout()->note, "Press Ctrl+Alt+Enter for the next step");
    EXPECT_EQ(input->mouseWatches(), 0);
    on([&] { overlay->setAutoAdvance(true); });
    // The follow-up repeats the step just done: only the command moves it.
    on([&] { overlay->manualNext(); });
    // Enough for the request that follows the command, which comes sooner than the one after a
    // click.
    advance(0.3);
    arm(true);
    receive(update({target(2, "Save", {100, 100, 80, 20}, Kind::click)}, true, 3));
    EXPECT_EQ(callout()->number, 2);
    EXPECT_EQ(callout()->note, "Press Ctrl+Alt+Enter for the next step");
    // The follow-up has the same label and box as the finished step, so this click is not counted
    // and the number of finished steps stays 1.
    click({140, 110});
    EXPECT_EQ(finished(), 1);
}

// The follow-ups bring two, two and one step, and the number runs on over all of them to 5. With
// nine announced, finishing a batch leads to another request and not to the done state.
TEST_F(OverlayWalkthrough, StepNumbersCountAcrossFollowUps) {
    answer({target(1, "A", {100, 100, 80, 20}, Kind::click), target(2, "B", {100, 300, 80, 20}, Kind::click)}, 9);
    on([&] { overlay->manualNext(); });
    on([&] { overlay->manualNext(); });
    advance(0.3);
    arm(true);
    receive(update({target(3, "C", {300, 100, 80, 20}, Kind::click), target(4, "D", {300, 300, 80, 20}, Kind::click)},
                   true, 9));
    on([&] { overlay->manualNext(); });
    on([&] { overlay->manualNext(); });
    advance(0.3);
    arm(true);
    receive(update({target(5, "E", {500, 100, 80, 20}, Kind::click)}, true, 9));
    EXPECT_EQ(callout()->number, 5);
    EXPECT_EQ(on([&] { return overlay->markers()->number(); }), 5);
}

// ---- Look mode ----

using OverlayLook = GuidanceTest;

// A single mark has number 0 and no note, since there is nothing to count or move on to. With
// three marks the numbers run from 1 to 3, and the note is missing on the last, where the command
// declines.
TEST_F(OverlayLook, CalloutsNumberMarksOnlyWhenThereAreSeveral) {
    answer({target(1, "Name", {100, 100, 80, 20}, Kind::mark)});
    EXPECT_EQ(callout(), (ScreenPointerCallout{0, items()[0].hint, std::nullopt}));
    on([&] { overlay->clear(); });
    answer({target(1, "Name", {100, 100, 80, 20}, Kind::mark), target(2, "Total", {100, 300, 80, 20}, Kind::mark),
            target(3, "Date", {100, 500, 80, 20}, Kind::mark)});
    EXPECT_EQ(callout()->number, 1);
    EXPECT_TRUE(on([&] { return overlay->manualNext(); }));
    EXPECT_EQ(callout()->number, 2);
    EXPECT_EQ(callout()->note, "Ctrl+Alt+Enter for the next one");
    EXPECT_TRUE(on([&] { return overlay->manualNext(); }));
    EXPECT_EQ(callout()->number, 3);
    EXPECT_EQ(callout()->note, std::nullopt);
    EXPECT_FALSE(on([&] { return overlay->manualNext(); })) << "the last mark";
}

// The next mark follows 2.6 seconds after the drawing has finished. The two checks lie 0.05 s
// before and 0.05 s after that moment.
TEST_F(OverlayLook, MarksAdvanceByThemselvesAfterTheirDrawingAndAPause) {
    answer({target(1, "Name", {100, 100, 80, 20}, Kind::mark), target(2, "Total", {100, 300, 80, 20}, Kind::mark)});
    const double finish = on([&] { return overlay->markers()->choreography().finishTime(); });
    advance(finish + 2.6 - 0.05);
    EXPECT_EQ(current(), 0);
    advance(0.1);
    EXPECT_EQ(current(), 1);
}

// Nothing is drawn over time here, so the 2.6 seconds count from the answer itself: still the
// first mark at 2.55, the second by 2.65.
TEST_F(OverlayLook, WithReduceMotionTheNextMarkFollowsAfterThePauseAlone) {
    reduceMotion = true;
    answer({target(1, "Name", {100, 100, 80, 20}, Kind::mark), target(2, "Total", {100, 300, 80, 20}, Kind::mark)});
    advance(2.55);
    EXPECT_EQ(current(), 0);
    advance(0.1);
    EXPECT_EQ(current(), 1);
}

} // namespace screenpointeroverlaywalkthroughtest
} // namespace nimbra::guidancetest
