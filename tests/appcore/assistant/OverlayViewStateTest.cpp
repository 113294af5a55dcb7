// The overlay view's own state: submissions accepted or refused while
// collapsed or expanded, the expand button, the reactions to a new showing,
// the conversation library and a new target, keyboard Assist events by
// owner and epochs, and the focus run with its turn, its checks and its
// cancellation.

#include "appcore/assistant/OverlayViewState.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "domain/AssistantFixtures.hpp"

namespace nimbra::overlayviewstatetest {
namespace {

using namespace assistanttest;

const AssistantOwner chat = AssistantOwner::conversation(conversationID);
const AssistantOwner meeting = AssistantOwner::meeting(meetingID);

// Records every port call; the test runs queued turns by hand.
struct World {
    // Holds each value passed to the panel in call order, so a test can tell "not called" (empty)
    // from "called with false".
    std::vector<bool> expanded;
    std::vector<bool> focus;
    std::vector<AssistantAction> dispatched;
    int prepares = 0;
    // The answer dispatch gives. The action is recorded before this is returned, so a refused
    // submission still shows up in `dispatched`.
    bool accept = true;
    // Work handed to nextTurn waits here until runTurns. That gap lets a test change the world
    // between a focus request and the moment it is carried out.
    std::deque<std::function<void()>> turns;
    // What the state sees when it asks whether it may focus. The random epochs stand for the
    // current showing and target; replacing one makes a waiting run out of date.
    OverlayFocusCheck check{true, UUID::random(), UUID::random()};

    // The lambdas capture `this`, so a World must stay in place and outlive both the state built
    // on it and the turns that state queued. The tests declare the World first, which makes it the
    // last to be destroyed.
    OverlayViewState::Ports ports() {
        return {
            .setExpanded = [this](bool value) { expanded.push_back(value); },
            .setFocus = [this](bool value) { focus.push_back(value); },
            .dispatch = [this](AssistantAction action) { return dispatched.push_back(action), accept; },
            .prepareConversation = [this] { ++prepares; },
            .nextTurn = [this](std::function<void()> turn) { turns.push_back(std::move(turn)); },
            .focusCheck = [this] { return check; },
        };
    }
    // Each turn is moved out and removed before it runs, so a turn may queue another without
    // disturbing the one in progress. The loop also runs turns added that way.
    void runTurns() {
        while (!turns.empty()) {
            auto turn = std::move(turns.front());
            turns.pop_front();
            turn();
        }
    }
    // Copies both epochs from `check`, so an observation and a later focus check agree until a
    // test changes one of them. There is no focus request or keyboard event unless the test adds
    // one.
    OverlayObservation observation(std::optional<AssistantOwner> target = chat) const {
        return OverlayObservation{.visibilityEpoch = check.visibilityEpoch,
                                  .targetEpoch = check.targetEpoch,
                                  .target = target,
                                  .overlayVisible = true,
                                  .canMutateConversations = true,
                                  .focusRequest = std::nullopt,
                                  .keyboardAskEvent = std::nullopt};
    }
};

TEST(OverlayViewStateTest, SubmissionsExpandOnceAndAlwaysAskToScroll) {
    // Two separate effects are checked: `panelCalls` is filled only when an accepted submission
    // moves from collapsed to expanded, while the scroll token changes on each accepted one. A
    // refusal must leave both alone and not collapse an expanded chat.
    struct Row {
        const char* name;
        bool accept;
        bool expandedBefore;
        bool expandedAfter;
        std::vector<bool> panelCalls;
        bool newToken;
    };
    const Row rows[] = {
        {"accepted while collapsed", true, false, true, {true}, true},
        {"accepted while expanded", true, true, true, {}, true},
        {"refused while collapsed", false, false, false, {}, false},
        {"refused while expanded", false, true, true, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        OverlayViewState state(world.ports());
        // Expanding through the button also calls the panel, so the record is cleared on the next
        // line; otherwise that call would be counted as the submission's.
        if (row.expandedBefore) state.toggleExpanded();
        world.expanded.clear();
        // Taken just before submitting, because the token only has meaning compared with an
        // earlier one.
        const UUID token = state.scrollToLatest();
        world.accept = row.accept;
        EXPECT_EQ(state.submit(AssistantAction::ask), row.accept);
        // Holds for refused rows as well: the state has to ask the port before it can know that
        // the submission is refused.
        EXPECT_EQ(world.dispatched, std::vector<AssistantAction>{AssistantAction::ask});
        EXPECT_EQ(state.showResponse(), row.expandedAfter);
        EXPECT_EQ(world.expanded, row.panelCalls);
        EXPECT_EQ(state.scrollToLatest() != token, row.newToken);
    }
}

TEST(OverlayViewStateTest, ExpandButtonAndMissingPanel) {
    World world;
    OverlayViewState state(world.ports());
    state.toggleExpanded();
    state.toggleExpanded();
    EXPECT_EQ(world.expanded, (std::vector<bool>{true, false}));
    // Without a panel controller the state still changes.
    OverlayViewState::Ports ports = world.ports();
    // Calling an empty std::function throws std::bad_function_call, so the state has to check this
    // port before using it. The chat must still expand.
    ports.setExpanded = nullptr;
    OverlayViewState bare(std::move(ports));
    EXPECT_TRUE(bare.submit(AssistantAction::ask));
    EXPECT_TRUE(bare.showResponse());
}

TEST(OverlayViewStateTest, ReactionsToTheModel) {
    World world;
    OverlayViewState state(world.ports());
    // One observation is edited step by step and passed in again. The state reacts to what differs
    // from the last one it saw, so each step below should change only what it tests. The running
    // count of `prepares` goes 1, 1, 2, 2, 3, 4.
    OverlayObservation now = world.observation();
    // The first showing prepares a chat.
    state.observe(now);
    EXPECT_EQ(world.prepares, 1);
    state.observe(now);
    EXPECT_EQ(world.prepares, 1) << "nothing changed";
    // A new showing.
    now.visibilityEpoch = UUID::random();
    state.observe(now);
    EXPECT_EQ(world.prepares, 2);
    // The library becomes usable again (not when it stops being usable).
    now.canMutateConversations = false;
    state.observe(now);
    EXPECT_EQ(world.prepares, 2);
    now.canMutateConversations = true;
    state.observe(now);
    EXPECT_EQ(world.prepares, 3);
    // Another target collapses the chat, shrinks the panel and focuses the field.
    state.toggleExpanded();
    world.expanded.clear();
    now.targetEpoch = UUID::random();
    now.target = meeting;
    state.observe(now);
    EXPECT_FALSE(state.showResponse());
    EXPECT_EQ(world.expanded, std::vector<bool>{false});
    EXPECT_EQ(world.prepares, 4);
    // No queued turn has been run, so a new target focuses the field directly. A focus request is
    // different: it first clears the focus and sets it a turn later.
    EXPECT_EQ(world.focus, std::vector<bool>{true});
    // While hidden, or without a target, no focus.
    now.overlayVisible = false;
    // Both changes below bring a new target epoch, the first while hidden and the second without a
    // target. The panel is told to shrink each time even though the chat is already collapsed,
    // which gives three false entries in the end, while the focus record keeps its single entry.
    now.targetEpoch = UUID::random();
    state.observe(now);
    now.overlayVisible = true;
    now.target = std::nullopt;
    now.targetEpoch = UUID::random();
    state.observe(now);
    EXPECT_EQ(world.focus, std::vector<bool>{true});
    EXPECT_EQ(world.expanded, (std::vector<bool>{false, false, false}));
}

TEST(OverlayViewStateTest, KeyboardAssistEventsMoveTheOverlayOnlyForTheCurrentPress) {
    const UUID targetEpoch = UUID::random();
    const UUID visibilityEpoch = UUID::random();
    // A press's first event carries no request identity. The same event with an identity is the
    // press's second one and must not move the overlay again.
    const OverlayKeyboardAskEvent first{.id = UUID::random(),
                                        .intentID = ApplicationCommandID{UUID::random()},
                                        .identity = std::nullopt,
                                        .owner = chat,
                                        .targetEpoch = targetEpoch,
                                        .visibilityEpoch = visibilityEpoch};
    // Each refused row breaks one condition: identity, owner, target, target epoch or showing. The
    // current epochs passed to the call stay fixed, so changing the event's own copy makes it out
    // of date.
    struct Row {
        const char* name;
        std::function<void(OverlayKeyboardAskEvent&)> change;
        std::optional<AssistantOwner> target;
        bool accepted;
    };
    const Row rows[] = {
        {"the press's first event", [](auto&) {}, chat, true},
        {"the second event, with the request", [](auto& e) { e.identity = AssistantRequestIdentity{chat, requestID}; },
         chat, false},
        {"another owner", [](auto& e) { e.owner = meeting; }, chat, false},
        {"no target", [](auto&) {}, std::nullopt, false},
        {"an earlier target epoch", [](auto& e) { e.targetEpoch = UUID::random(); }, chat, false},
        {"an earlier showing", [](auto& e) { e.visibilityEpoch = UUID::random(); }, chat, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        OverlayViewState state(world.ports());
        OverlayKeyboardAskEvent event = first;
        row.change(event);
        const UUID token = state.scrollToLatest();
        EXPECT_EQ(state.keyboardAskEvent(event, row.target, targetEpoch, visibilityEpoch), row.accepted);
        EXPECT_EQ(state.showResponse(), row.accepted);
        EXPECT_EQ(state.scrollToLatest() != token, row.accepted);
        EXPECT_EQ(world.expanded, row.accepted ? std::vector<bool>{true} : std::vector<bool>{});
        // Accepted again while expanded: a new token, no panel call.
        if (row.accepted) {
            // The identical event is accepted twice when passed in directly, so this method
            // doesn't filter repeats. Ignoring an unchanged event is left to observe, checked
            // below.
            EXPECT_TRUE(state.keyboardAskEvent(event, row.target, targetEpoch, visibilityEpoch));
            EXPECT_EQ(world.expanded, std::vector<bool>{true});
        }
    }
    // Delivered through observe: only a changed event reacts.
    World world;
    OverlayViewState state(world.ports());
    OverlayObservation now = world.observation();
    // The observation must carry the event's epochs; with the random ones from World the event
    // would be refused as out of date and the last check would fail.
    now.targetEpoch = targetEpoch;
    now.visibilityEpoch = visibilityEpoch;
    now.keyboardAskEvent = first;
    state.observe(now);
    EXPECT_FALSE(state.showResponse()) << "the value at the first showing is not a change";
    // A new id is enough to make the event count as changed. Owner and epochs are kept, so it is
    // accepted and the chat expands.
    now.keyboardAskEvent->id = UUID::random();
    state.observe(now);
    EXPECT_TRUE(state.showResponse());
}

TEST(OverlayViewStateTest, FocusRuns) {
    struct Row {
        const char* name;
        bool canFocusAtStart;
        // Runs after the request was observed but before its queued turn, which is when a run can
        // go out of date.
        std::function<void(World&, OverlayViewState&, OverlayObservation&)> meanwhile;
        std::vector<bool> focus;
    };
    const Row rows[] = {
        {"clears, waits a turn, focuses", true, [](World&, OverlayViewState&, OverlayObservation&) {},
         {false, true}},
        {"blocked at the start: nothing", false, [](World&, OverlayViewState&, OverlayObservation&) {}, {}},
        {"blocked during the turn: dropped", true,
         [](World& w, OverlayViewState&, OverlayObservation&) { w.check.canFocus = false; }, {false}},
        {"hidden during the turn: dropped", true,
         [](World& w, OverlayViewState&, OverlayObservation&) { w.check.visibilityEpoch = UUID::random(); }, {false}},
        {"another target during the turn: dropped", true,
         [](World& w, OverlayViewState&, OverlayObservation&) { w.check.targetEpoch = UUID::random(); }, {false}},
        {"a newer request cancels the first; only the newest focuses", true,
         [](World&, OverlayViewState& s, OverlayObservation& now) {
             // Trace: the first request records false and queues a turn, the second records false
             // and queues another. When the turns run, the first is dropped and the second records
             // true, giving false, false, true.
             now.focusRequest = UUID::random();
             s.observe(now);
         },
         {false, false, true}},
        {"a request cleared to none cancels the run", true,
         [](World&, OverlayViewState& s, OverlayObservation& now) {
             // Going from a request to none cancels the waiting run without starting a new one, so
             // no second false is recorded.
             now.focusRequest = std::nullopt;
             s.observe(now);
         },
         {false}},
        {"the view goes away", true,
         [](World&, OverlayViewState& s, OverlayObservation&) { s.cancelFocusRun(); }, {false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        OverlayViewState state(world.ports());
        OverlayObservation now = world.observation();
        state.observe(now);
        // Set after the first observation and before the request, so it decides whether the run
        // starts at all. A blocked start must not even clear the focus: its expected record is
        // empty.
        world.check.canFocus = row.canFocusAtStart;
        now.focusRequest = UUID::random();
        state.observe(now);
        row.meanwhile(world, state, now);
        world.runTurns();
        EXPECT_EQ(world.focus, row.focus);
        // However a run ends, whether finished, dropped, cancelled or never started, nothing may
        // stay pending.
        EXPECT_FALSE(state.focusRunPending());
    }
}

TEST(OverlayViewStateTest, AQueuedTurnOutlivingTheStateDoesNothing) {
    World world;
    {
        // The inner scope destroys the state while its turn still waits in the World. The request
        // is already in the first observation and still starts a run, unlike a keyboard event,
        // which is ignored there.
        OverlayViewState state(world.ports());
        OverlayObservation now = world.observation();
        now.focusRequest = UUID::random();
        state.observe(now);
        // Without this the test could pass for the wrong reason: with nothing queued, running the
        // turns would prove nothing about a destroyed state.
        ASSERT_EQ(world.turns.size(), 1u);
    }
    // The turn must notice that its state is gone and neither touch it nor call the focus port.
    // Only the false recorded when the request arrived remains.
    world.runTurns();
    EXPECT_EQ(world.focus, std::vector<bool>{false});
}

} // namespace
} // namespace nimbra::overlayviewstatetest
