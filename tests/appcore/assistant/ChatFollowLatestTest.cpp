// Following the newest reply, as one table of events: the first layout,
// growth while following, a user scroll that ends up high or near the end,
// geometry seen during a user scroll, programmatic scrolls, resizes and a
// new scroll token.

#include "appcore/assistant/ChatFollowLatest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::chatfollowlatesttest {
namespace {

using Reaction = ChatFollowLatest::Reaction;

// One step of a scenario: what is fed to the follower and the state expected right after it. Only
// phase and geometry events read a, b and c; the two token kinds ignore them.
struct Event {
    enum class Kind { phase, geometry, token, sameToken };
    Kind kind;
    ChatScrollPhase phase = ChatScrollPhase::idle;
    // For a phase: the visible bottom and the content height; for a
    // geometry: content height, viewport height, visible bottom.
    double a = 0, b = 0, c = 0;
    // The expectations default to a quiet follower at its newest reply: no reaction, following, no
    // user scroll.
    Reaction reaction = Reaction::none;
    bool follows = true;
    bool scrolling = false;
};

// Phase events expect no reaction at all: a change of phase may move the two flags but must not
// scroll by itself.
Event phase(ChatScrollPhase p, double bottom, double height, bool follows, bool scrolling) {
    return Event{Event::Kind::phase, p, bottom, height, 0, Reaction::none, follows, scrolling};
}
// The argument order follows ChatScrollGeometry::measure, with the height first, while phase()
// takes the bottom first. Swapping them compiles, since all are doubles.
Event geometry(double height, double viewport, double bottom, Reaction reaction, bool follows, bool scrolling = false) {
    return Event{Event::Kind::geometry, ChatScrollPhase::idle, height, viewport, bottom, reaction, follows, scrolling};
}
// A changed token is expected to leave no user scroll behind, so scrolling is fixed to false here.
Event token(Reaction reaction, bool follows) {
    return Event{Event::Kind::token, ChatScrollPhase::idle, 0, 0, 0, reaction, follows, false};
}
Event sameToken(bool follows) {
    return Event{Event::Kind::sameToken, ChatScrollPhase::idle, 0, 0, 0, Reaction::none, follows, false};
}

// Feeds the events in order to one follower, so an expectation depends on the events before it and
// a row can't be moved without tracing the rest of its case.
void run(const std::vector<Event>& events) {
    // Kept so that sameToken can pass the very id the follower was built with, while token passes
    // a fresh random one.
    const UUID initial = UUID::random();
    ChatFollowLatest follow(initial);
    int step = 0;
    for (const Event& event : events) {
        // Counts from zero and nests inside the case name, so a failure shows both the scenario
        // and the event.
        SCOPED_TRACE("event " + std::to_string(step++));
        Reaction reaction = Reaction::none;
        switch (event.kind) {
        case Event::Kind::phase: reaction = follow.phaseChanged(event.phase, event.a, event.b); break;
        case Event::Kind::geometry:
            reaction = follow.geometryChanged(ChatScrollGeometry::measure(event.a, event.b, event.c));
            break;
        case Event::Kind::token: reaction = follow.tokenChanged(UUID::random()); break;
        case Event::Kind::sameToken: reaction = follow.tokenChanged(initial); break;
        }
        // The reaction and both flags are compared after each event, so a wrong flag shows at the
        // step that caused it and not only at the end.
        EXPECT_EQ(reaction, event.reaction);
        EXPECT_EQ(follow.followsLatest(), event.follows);
        EXPECT_EQ(follow.userIsScrolling(), event.scrolling);
    }
}

TEST(ChatFollowLatestTest, EventsMoveTheTwoFlags) {
    using P = ChatScrollPhase;
    struct Case {
        const char* name;
        std::vector<Event> events;
    };
    // The first geometry of a case expects scrollToEnd even when the bottom already is at 1000 of
    // 1000. Later the distance left below decides. In the 24-point case, idle at 900 of 1000
    // leaves 100 and stops following, decelerating at 970 leaves 30 and changes nothing, and idle
    // at 976 leaves exactly 24 and follows again.
    const Case cases[] = {
        {"opens at its end and follows growth",
         {geometry(1000, 300, 300, Reaction::scrollToEnd, true), geometry(1100, 300, 1000, Reaction::scrollToEnd, true),
          // The same geometry again: no reaction.
          geometry(1100, 300, 1000, Reaction::none, true)}},
        {"the initial token is no change", {sameToken(true), geometry(500, 300, 300, Reaction::scrollToEnd, true)}},
        {"a user scroll that ends 100 points up stops following; growth then leaves it",
         {geometry(1000, 300, 1000, Reaction::scrollToEnd, true), phase(P::interacting, 1000, 1000, true, true),
          phase(P::idle, 900, 1000, false, false), geometry(1200, 300, 900, Reaction::none, false)}},
        {"a user scroll ending within 24 points follows again",
         {geometry(1000, 300, 1000, Reaction::scrollToEnd, true), phase(P::tracking, 1000, 1000, true, true),
          phase(P::idle, 900, 1000, false, false), phase(P::interacting, 900, 1000, false, true),
          phase(P::decelerating, 970, 1000, false, true), phase(P::idle, 976, 1000, true, false),
          geometry(1100, 300, 976, Reaction::scrollToEnd, true)}},
        {"geometry during a user scroll decides by nearBottom, without scrolling",
         {geometry(1000, 300, 1000, Reaction::scrollToEnd, true), phase(P::interacting, 1000, 1000, true, true),
          geometry(1000, 300, 700, Reaction::none, false, true), geometry(1000, 300, 990, Reaction::none, true, true)}},
        {"only nearBottom changing while following does not scroll",
         {geometry(1000, 300, 1000, Reaction::scrollToEnd, true), geometry(1000, 300, 500, Reaction::none, true)}},
        {"a resize while following keeps the end; while not following it does nothing",
         {geometry(1000, 300, 1000, Reaction::scrollToEnd, true), geometry(1000, 400, 1000, Reaction::scrollToEnd, true),
          phase(P::interacting, 1000, 1000, true, true), phase(P::idle, 500, 1000, false, false),
          geometry(1000, 500, 600, Reaction::none, false)}},
        {"idle without a user scroll changes nothing",
         {geometry(1000, 300, 1000, Reaction::scrollToEnd, true), phase(P::idle, 100, 1000, true, false)}},
        {"a programmatic scroll ends a user scroll and never changes following",
         {geometry(1000, 300, 1000, Reaction::scrollToEnd, true), phase(P::interacting, 500, 1000, true, true),
          phase(P::animating, 500, 1000, true, false), phase(P::idle, 500, 1000, true, false)}},
        {"a new token follows and scrolls after the user scrolled away",
         {geometry(1000, 300, 1000, Reaction::scrollToEnd, true), phase(P::interacting, 1000, 1000, true, true),
          phase(P::idle, 400, 1000, false, false), token(Reaction::scrollToEnd, true),
          geometry(1300, 300, 1000, Reaction::scrollToEnd, true)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new follower from run, so no state passes from one case to the next.
        run(c.events);
    }
}

// Pins the limit as inclusive: 1000 - 976 = 24 is near the bottom, 1000 - 975.5 = 24.5 is not. For
// short content the distance is negative, 100 - 300 = -200, and still counts as near.
TEST(ChatFollowLatestTest, NearBottomIsWithin24Points) {
    EXPECT_TRUE(ChatScrollGeometry::measure(1000, 300, 976).nearBottom);
    EXPECT_FALSE(ChatScrollGeometry::measure(1000, 300, 975.5).nearBottom);
    // Content shorter than the viewport is at its end.
    EXPECT_TRUE(ChatScrollGeometry::measure(100, 300, 300).nearBottom);
}

} // namespace
} // namespace nimbra::chatfollowlatesttest
