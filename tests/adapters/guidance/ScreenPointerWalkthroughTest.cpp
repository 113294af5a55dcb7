/*
 * Checks the state machine that leads a user through marked steps on the screen. A walkthrough
 * gets its steps through answered, and clicks, scrolling, screen changes or manualNext then finish
 * the current step; the returned action says whether to wait, advance, ask about a new screen or
 * end. The flag given to answered decides what follows the last step: true asks for a
 * continuation, false completes. The tests also cover the limits on asking again and the question
 * text made from the finished steps.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/guidance/ScreenPointerWalkthrough.hpp"

namespace nimbra::screenpointerwalkthroughtest {
namespace {

using W = ScreenPointerWalkthrough;
using Kind = ScreenPointerActionKind;
using Action = W::Action;
using Button = W::MouseButton;

// All steps share one target, which covers 100 to 150 across and 100 to 120 down, so 125,110 is
// its centre. Without a hint the step gets the default one for its kind.
W::Step step(Kind kind, std::string label = "Save", bool circle = false, std::optional<std::string> hint = {}) {
    return W::Step::make({ScreenRect{100, 100, 50, 20}, circle}, std::move(label), hint, kind);
}

// Each row starts a fresh walkthrough with a single step and no continuation, so finishing that
// step shows up as complete and an ignored event as none.
TEST(ScreenPointerWalkthroughTest, EventsByKindFinishOrNot) {
    struct Row {
        const char* name;
        W::Step current;
        std::vector<std::string> events; // applied in order; the last one's action is checked
        Action expected;
    };
    // The point 170,110 lies 20 to the right of the target's edge: too far for a rectangle, but
    // accepted for a circle. A double-click step needs a click count of 2. A drag needs its press
    // on the target first, while the release counts anywhere, here at 0,0. Mark ignores clicks,
    // scrolling and screen changes alike.
    const Row rows[] = {
        {"click inside", step(Kind::click), {"left 1 @125,110"}, Action::complete()},
        {"click 20 pt outside a rectangle", step(Kind::click), {"left 1 @170,110"}, Action::none()},
        {"click 20 pt outside a circle", step(Kind::click, "Save", true), {"left 1 @170,110"}, Action::complete()},
        {"right button on a click step", step(Kind::click), {"right 1 @125,110"}, Action::none()},
        {"double-click needs two", step(Kind::doubleClick), {"left 1 @125,110"}, Action::none()},
        {"double-click", step(Kind::doubleClick), {"left 2 @125,110"}, Action::complete()},
        {"double-click ignores right", step(Kind::doubleClick), {"right 2 @125,110"}, Action::none()},
        {"right-click ignores left", step(Kind::rightClick), {"left 1 @125,110"}, Action::none()},
        {"right-click", step(Kind::rightClick), {"right 1 @125,110"}, Action::complete()},
        {"drag press then up", step(Kind::drag), {"left 1 @125,110", "up"}, Action::complete()},
        {"drag up without press", step(Kind::drag), {"up"}, Action::none()},
        {"scroll", step(Kind::scroll), {"scrolled"}, Action::complete()},
        {"scroll ignores screen change", step(Kind::scroll), {"changed"}, Action::none()},
        {"type on change", step(Kind::type), {"changed"}, Action::complete()},
        {"key on change", step(Kind::key), {"changed"}, Action::complete()},
        {"mark ignores clicks", step(Kind::mark), {"left 1 @125,110", "changed", "scrolled"}, Action::none()},
        {"draw by the command", step(Kind::draw), {"next"}, Action::complete()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        W w("goal");
        EXPECT_EQ(w.answered({row.current}, false), Action::none());
        Action last = Action::none();
        for (const std::string& e : row.events) {
            if (e == "up") last = w.mouseUp({0, 0});
            else if (e == "scrolled") last = w.scrolled();
            else if (e == "changed") last = w.screenChanged();
            else if (e == "next") last = w.manualNext();
            else {
                // Reads events like "left 2 @125,110": the button is the first word, the count is
                // the single digit after the first space, and the coordinates stand on either side
                // of the comma. Anything not matched above ends up here, and whatever does not
                // start with "left" is taken as the right button.
                const Button b = e.starts_with("left") ? Button::left : Button::right;
                const int count = e[e.find(' ') + 1] - '0';
                const auto at = e.find('@'), comma = e.find(',');
                last = w.click({std::stod(e.substr(at + 1, comma - at - 1)), std::stod(e.substr(comma + 1))}, b, count);
            }
        }
        EXPECT_EQ(last, row.expected);
    }
}

// The signal tells the caller which kind of event can finish the step. Mark and draw have none, so
// they wait for manualNext. Of these kinds only type sets watchingForChange; wait relies on screen
// changes too, but leaves it off.
TEST(ScreenPointerWalkthroughTest, SignalsByKind) {
    struct Row {
        Kind kind;
        std::optional<W::Signal> signal;
        bool watching;
    };
    const Row rows[] = {
        {Kind::click, W::Signal::clicks, false},      {Kind::rightClick, W::Signal::clicks, false},
        {Kind::type, W::Signal::fieldChange, true},   {Kind::scroll, W::Signal::scrolling, false},
        {Kind::drag, W::Signal::drag, false},         {Kind::wait, W::Signal::screenChange, false},
        {Kind::mark, std::nullopt, false},            {Kind::draw, std::nullopt, false},
    };
    for (const Row& row : rows) {
        W w("goal");
        w.answered({step(row.kind)}, false);
        EXPECT_EQ(w.signal(), row.signal) << rawValue(row.kind);
        EXPECT_EQ(w.watchingForChange(), row.watching) << rawValue(row.kind);
    }
}

TEST(ScreenPointerWalkthroughTest, AnswersAskAgainUpToTheCap) {
    W w("turn on sharing");
    EXPECT_EQ(w.answered({step(Kind::click, "A"), step(Kind::click, "B")}, true), Action::none());
    // The action carries a zero-based index, while currentNumber counts from one, so advance(1)
    // goes with number 2.
    EXPECT_EQ(w.manualNext(), Action::advance(1));
    EXPECT_EQ(w.currentNumber(), 2);
    // Each round finishes the last step, which asks for a new screen. Until the answer arrives
    // there is no signal and a second manualNext does nothing, so one step cannot cause two
    // requests. The changing labels keep the repeat rule out of this test.
    for (int round = 1; round <= 8; ++round) {
        EXPECT_EQ(w.manualNext(), Action::continueOnNewScreen()) << round;
        EXPECT_TRUE(w.waitingForNextScreen());
        EXPECT_EQ(w.signal(), std::nullopt);
        EXPECT_EQ(w.manualNext(), Action::none());
        w.answered({step(Kind::click, "C" + std::to_string(round))}, true);
    }
    // Eight requests are allowed. The ninth attempt stops the walkthrough for good without raising
    // the count, and a later answer cannot revive it.
    EXPECT_EQ(w.manualNext(), Action::stopAtCap());
    EXPECT_TRUE(w.stopped());
    EXPECT_EQ(w.automaticRequests(), 8);
    EXPECT_EQ(w.answered({step(Kind::click)}, true), Action::none());
    EXPECT_FALSE(w.isActive());
}

// Getting the same step again suggests that no progress was made, so events stop finishing it: the
// signal is gone and a click on the target returns none. manualNext still works, which leaves the
// user a way on.
TEST(ScreenPointerWalkthroughTest, RepeatsAndScrollStreaksBlockAutomaticAdvancing) {
    W repeat("goal");
    repeat.answered({step(Kind::click, "Save")}, true);
    EXPECT_EQ(repeat.manualNext(), Action::continueOnNewScreen());
    repeat.answered({step(Kind::click, "Save")}, true);
    EXPECT_TRUE(repeat.repeatBlocked());
    EXPECT_EQ(repeat.signal(), std::nullopt);
    EXPECT_EQ(repeat.click({125, 110}, Button::left, 1), Action::none());
    EXPECT_EQ(repeat.manualNext(), Action::continueOnNewScreen());

    // Wait steps are exempt, since the same wait may rightly come twice.
    W waitRepeat("goal");
    waitRepeat.answered({step(Kind::wait, "Save")}, true);
    EXPECT_EQ(waitRepeat.screenChanged(), Action::continueOnNewScreen());
    waitRepeat.answered({step(Kind::wait, "Save")}, true);
    EXPECT_FALSE(waitRepeat.repeatBlocked());

    // Scrolling the same way several times is normal, so the block comes later: after the first
    // step two repeats pass, and the third, the fourth "down" in a row, is blocked.
    W scrolls("goal");
    scrolls.answered({step(Kind::scroll, "down")}, true);
    for (int answer = 1; answer <= 3; ++answer) {
        EXPECT_EQ(scrolls.scrolled(), Action::continueOnNewScreen()) << answer;
        scrolls.answered({step(Kind::scroll, "down")}, true);
        EXPECT_EQ(scrolls.repeatBlocked(), answer == 3) << answer;
    }
}

// An empty answer means different things by timing. As the first answer it stops the walkthrough
// with no action; after a finished step it means there is nothing left to do and gives complete.
TEST(ScreenPointerWalkthroughTest, EmptyAnswersAndStop) {
    W first("goal");
    EXPECT_EQ(first.answered({}, false), Action::none());
    EXPECT_TRUE(first.stopped());
    W later("goal");
    later.answered({step(Kind::click)}, true);
    later.manualNext();
    EXPECT_EQ(later.answered({}, false), Action::complete());
    W stopped("goal");
    stopped.answered({step(Kind::click)}, false);
    stopped.stop();
    EXPECT_FALSE(stopped.isActive());
    EXPECT_EQ(stopped.manualNext(), Action::none());
}

// The question names the step finished last, not the next one, and lists the finished hints. The
// goal is trimmed before it is quoted.
TEST(ScreenPointerWalkthroughTest, QuestionAndItsTexts) {
    W w("  turn on sharing\n");
    w.answered({step(Kind::click, "Settings", false, "Open Settings"), step(Kind::click, "Privacy", false, "Click Privacy")},
               true);
    w.manualNext();
    w.manualNext();
    const std::string question = w.continuationQuestion();
    EXPECT_EQ(question, "Walkthrough continue \u2014 step 2 \u00B7 Click Privacy \u2014 goal: \u201Cturn on sharing\u201D; "
                        "done: \u201COpen Settings\u201D, \u201CClick Privacy\u201D. What is the next step on my screen now?");
    // displayLine gets the number and hint back out of the question text, so the question's
    // wording and this parser must change together. Any other text gives an empty optional.
    EXPECT_EQ(W::displayLine(question), "\u2713 Step 2 \u00B7 Click Privacy");
    EXPECT_EQ(W::displayLine("What next?"), std::nullopt);

    // With this goal and nothing finished, each part has a fallback wording, so the sentence still
    // reads as a whole.
    EXPECT_EQ(W("Assist").continuationQuestion(),
              "Walkthrough continue \u2014 step 0 \u00B7 done \u2014 goal: the task from your last answer; done: the "
              "marked step. What is the next step on my screen now?");
    // Only the last six hints are listed: after seven steps "Hint 1" is gone and the list starts
    // with "Hint 2".
    W seven("");
    std::vector<W::Step> steps;
    for (int i = 1; i <= 7; ++i) steps.push_back(step(Kind::click, "L", false, "Hint " + std::to_string(i)));
    seven.answered(steps, false);
    for (int i = 0; i < 7; ++i) seven.manualNext();
    EXPECT_EQ(seven.continuationQuestion().find("\u201CHint 1\u201D"), std::string::npos);
    EXPECT_NE(seven.continuationQuestion().find("done: \u201CHint 2\u201D"), std::string::npos);

    W same("goal");
    same.answered({step(Kind::click, "A", false, "Same"), step(Kind::click, "B", false, "Same")}, false);
    same.manualNext();
    same.manualNext();
    // Equal hints in a row are listed once, yet both steps count as finished, so the list's length
    // cannot stand in for finishedCount.
    EXPECT_EQ(same.completed(), std::vector<std::string>{"Same"});
    EXPECT_EQ(same.finishedCount(), 2);
    EXPECT_EQ(step(Kind::type, "Name").hint, "Type in Name");

    // Case, outer spaces and closing punctuation do not matter, but the whole phrase must match:
    // "next" and "next step" pass, "next one" does not.
    for (const char* yes : {"  NEXT! ", "OK.", "Go on", "did it", "next step"}) EXPECT_TRUE(W::isContinueWord(yes)) << yes;
    for (const char* no : {"next one", "yes", ""}) EXPECT_FALSE(W::isContinueWord(no)) << no;
}

} // namespace
} // namespace nimbra::screenpointerwalkthroughtest
