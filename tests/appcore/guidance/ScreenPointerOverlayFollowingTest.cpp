// Look marks following scrolled content, re-anchoring and the diagram card.

#include "GuidanceFixture.hpp"

#include "adapters/guidance/ScreenDiagramInteraction.hpp"

namespace nimbra::guidancetest {
namespace screenpointeroverlayfollowingtest {

using CardKind = ScreenDiagramCardAction::Kind;

// Adds to the common fixture what is needed to imitate moving content: recognised text lines,
// scroll events, and actions from the diagram card. The tests change these inputs and then look at
// where the marks, the diagram and the card end up.
class OverlayFollowing : public GuidanceTest {
protected:
    // A text line at a view rectangle of the 1000 × 800 display.
    static ScreenTextLine line(std::string text, ScreenRect view) {
        // Text lines are given as fractions of the display, measured from the bottom left, so y is
        // taken from the lower edge of the box. For example {100, 300, 80, 20} becomes {0.1, (800
        // - 320) / 800 = 0.6, 0.08, 0.025}.
        return {std::move(text), {view.x / 1000, (800 - view.maxY()) / 800, view.width / 1000, view.height / 800}};
    }
    // The position is global and by default the middle of the display, so a scroll counts for the
    // shown marks unless a test says otherwise.
    void scroll(double dx, double dy, bool precise, ScreenPoint at = {500, 400}) {
        input->send(GuidanceScrollEvent{dx, dy, precise, at});
        main.runUntilIdle();
    }
    // The rectangle is in fractions of the display, like the text lines. Two joined nodes make the
    // smallest diagram that also has an edge.
    static ScreenPointerTarget diagramTarget(int step) {
        ScreenDiagramSpec description;
        description.addNode("a", "Client", ScreenDiagramSpec::NodeKind::plain, std::nullopt);
        description.addNode("b", "Server", ScreenDiagramSpec::NodeKind::plain, std::nullopt);
        description.addEdge("a", "b", std::nullopt);
        ScreenPointerTarget t = ScreenPointerTarget::make(step, "Flow", {0.1, 0.1, 0.5, 0.5}, false, std::nullopt,
                                                          Kind::draw);
        t.shape = ScreenDrawingShape::diagram;
        t.diagram = description;
        return t;
    }
    // Hands out a copy, so a result stays as it was when later actions change the item. The index
    // is not checked and must belong to an existing item.
    std::optional<ScreenDiagramLayout> diagram(int index) {
        return on([&] { return overlay->markers()->items()[std::size_t(index)].diagram; });
    }
    void act(ScreenDiagramCardAction action) {
        // Calling an empty function would throw. The assertion ends only this helper, and the test
        // goes on after the failure.
        ASSERT_TRUE(card->onAction);
        on([&] { card->onAction(action); });
    }
};

// Precise deltas are taken as points, while line deltas count ten points each, so 3 lines move a
// mark by 30. A scroll on another display or without a delta moves nothing and must not cause a
// re-read.
TEST_F(OverlayFollowing, ScrollingMovesUnpinnedMarksByScaledDeltas) {
    struct Case {
        const char* name;
        double dy;
        bool precise;
        ScreenPoint at; // global
        double moved;
    };
    for (const Case& c : {Case{"precise", 30, true, {500, 400}, 30}, Case{"lines", 3, false, {500, 400}, 30},
                          Case{"on another display", 3, false, {1200, 300}, 0}, Case{"no delta", 0, true, {500, 400}, 0}}) {
        SCOPED_TRACE(c.name);
        answer({target(1, "Total", {100, 300, 80, 20}, Kind::mark)});
        const double before = items()[0].rect.y;
        // The sampler is shared by the cases, so only the increase in its count says anything
        // about this one.
        const int reads = sampling->reads;
        scroll(0, c.dy, c.precise, c.at);
        EXPECT_DOUBLE_EQ(items()[0].rect.y, before + c.moved);
        // Just past the 0.6 s wait, so a scheduled re-read has happened by now.
        advance(0.7);
        EXPECT_EQ(sampling->reads, reads + (c.moved != 0 ? 1 : 0)) << "one re-read 0.6 s after scrolling";
        on([&] { overlay->clear(); });
    }
}

// Scrolling by -400 takes the mark from y 300 to -100, above the display, where it is hidden but
// not removed. The re-read then finds its text at {400, 600} and brings it back there.
TEST_F(OverlayFollowing, AMarkScrolledOffIsHiddenAndReturnsWhereItsTextIsFound) {
    answer({target(1, "Total", {100, 300, 80, 20}, Kind::mark)});
    scroll(0, -400, true);
    EXPECT_TRUE(items()[0].hidden);
    sampling->lines = std::vector<ScreenTextLine>{line("Total", {400, 600, 80, 20})};
    advance(0.7);
    const auto mark = items()[0];
    EXPECT_FALSE(mark.hidden);
    EXPECT_NEAR(mark.rect.x, 400, 0.5);
    EXPECT_NEAR(mark.rect.y, 600, 0.5);
}

// The scroll has already scheduled a re-read when the new question replaces the old one. Had its
// result been used, the new mark would have moved from y 300 to 600.
TEST_F(OverlayFollowing, ARereadForAnEarlierRequestIsDropped) {
    answer({target(1, "Total", {100, 300, 80, 20}, Kind::mark)});
    sampling->lines = std::vector<ScreenTextLine>{line("Total", {400, 600, 80, 20})};
    scroll(0, 10, true);
    // A new question arrives before the re-read.
    request = RequestID::make();
    answer({target(1, "Total", {100, 300, 80, 20}, Kind::mark)});
    advance(0.7);
    EXPECT_NEAR(items()[0].rect.y, 300, 0.5);
}

// Scrolling is not watched while hidden, so the content may have moved unnoticed. Showing
// therefore reads the text straight away, without the 0.6 s wait that follows a scroll.
TEST_F(OverlayFollowing, ShowingTheOverlayAgainRereadsAtOnce) {
    answer({target(1, "Total", {100, 300, 80, 20}, Kind::mark)});
    EXPECT_TRUE(on([&] { return overlay->hideWithOverlay(); }));
    EXPECT_EQ(input->scrollWatches(), 0);
    sampling->lines = std::vector<ScreenTextLine>{line("Total", {400, 200, 80, 20})};
    on([&] { overlay->showWithOverlay(); });
    EXPECT_EQ(sampling->reads, 1);
    EXPECT_NEAR(items()[0].rect.y, 200, 0.5);
    EXPECT_EQ(input->scrollWatches(), 1);
}

// There is one card even with two diagrams. It stays with index 0 when the third mark, itself a
// diagram, becomes current, because the first visible one has precedence.
TEST_F(OverlayFollowing, TheCardBelongsToTheFirstVisibleDiagramUpToTheCurrentMark) {
    answer({diagramTarget(1), target(2, "Total", {100, 600, 80, 20}, Kind::mark), diagramTarget(3)});
    EXPECT_EQ(on([&] { return overlay->diagramIndex(); }), 0);
    ASSERT_TRUE(card->shownFrame);
    EXPECT_EQ(*card->shownFrame, diagram(0)->frame);
    on([&] { overlay->manualNext(); });
    on([&] { overlay->manualNext(); });
    EXPECT_EQ(on([&] { return overlay->diagramIndex(); }), 0);
    // Every diagram scrolled off: the card goes.
    scroll(0, -2000, true);
    EXPECT_EQ(on([&] { return overlay->diagramIndex(); }), std::nullopt);
    EXPECT_FALSE(card->shownFrame);
}

// Focus works as a switch: the first action stores the placement and enlarges, the second puts the
// stored frame and scale back. The diagram stays pinned even after it has returned.
TEST_F(OverlayFollowing, FocusTwiceRestoresExactly) {
    answer({diagramTarget(1)});
    const auto original = diagram(0);
    act({CardKind::focus});
    const auto focused = diagram(0);
    EXPECT_NE(focused->frame, original->frame);
    act({CardKind::focus});
    EXPECT_EQ(diagram(0)->frame, original->frame);
    EXPECT_EQ(diagram(0)->scale, original->scale);
    EXPECT_TRUE(items()[0].pinned);
}

// The resize discards the placement stored by the focus, so the next focus stores the resized one
// and enlarges again.
TEST_F(OverlayFollowing, AResizeEndsTheFocusAndAMoveIsDroppedByTheRestore) {
    answer({diagramTarget(1)});
    const auto original = diagram(0);
    act({CardKind::focus});
    act({CardKind::resize, 1, 1, -40, -30});
    const auto resized = diagram(0);
    act({CardKind::focus});
    EXPECT_NE(diagram(0)->frame, original->frame) << "focused again, not restored";
    act({CardKind::focus});
    EXPECT_EQ(diagram(0)->frame, resized->frame);

    // No focus is active at this point. The next one therefore stores the moved frame, and the
    // restore comes back to it.
    act({CardKind::move, 0, 0, 25, 15});
    const auto moved = diagram(0);
    act({CardKind::focus});
    act({CardKind::focus});
    EXPECT_EQ(diagram(0)->frame, moved->frame);
}

// Focus, resize, focus: the second focus enlarges again to exactly the first
// focus's placement (the fit of the natural size into the visible area, below
// the 30 px the desktop reserves at the top), and a last focus restores the
// resized placement, not the one from before the first focus. The card follows
// every step.
TEST_F(OverlayFollowing, FocusResizeFocusEnlargesIntoTheVisibleAreaAgainAndRestoresTheResize) {
    answer({diagramTarget(1)});
    const auto original = diagram(0);
    ASSERT_TRUE(original);
    // The 800 points of height less the 30 reserved at the top leave 770.
    const ScreenRect visible{0, 30, 1000, 770}; // view space of display 1
    // The fit starts from the natural size, not from the current frame, so the same placement is
    // expected however the diagram was resized before.
    const auto enlarged = ScreenDiagramInteraction::focused(
        ScreenDiagramLayout::naturalSize(original->description, measureText), visible);
    // If enlarging changed nothing, the checks below could not tell a focus from a restore.
    ASSERT_NE(enlarged.frame, original->frame);
    // Compares the frame and the scale together, since a restore has to bring back both.
    auto placement = [&] {
        const auto d = diagram(0);
        return ScreenDiagramInteraction::Placement{d->frame, d->scale};
    };
    auto expectCardOver = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(card->shownFrame);
        EXPECT_EQ(*card->shownFrame, diagram(0)->frame);
    };

    act({CardKind::focus});
    EXPECT_EQ(placement(), enlarged);
    EXPECT_GE(diagram(0)->frame.y, visible.y) << "kept out of the reserved strip";
    expectCardOver("first focus");

    act({CardKind::resize, 1, 1, -40, -30});
    // The resize acts on the enlarged placement, the one on screen when the action arrives.
    const auto resized = ScreenDiagramInteraction::resized(enlarged.frame, enlarged.scale, 1, 1, -40, -30);
    ASSERT_NE(resized, enlarged);
    EXPECT_EQ(placement(), resized);
    expectCardOver("resize");

    act({CardKind::focus});
    EXPECT_EQ(placement(), enlarged) << "the resize ended the focus: enlarged again";
    expectCardOver("second focus");

    act({CardKind::focus});
    EXPECT_EQ(placement(), resized) << "restored to the resize, not to the placement before the first focus";
    EXPECT_NE(placement().frame, original->frame);
    expectCardOver("restore");
    EXPECT_TRUE(items()[0].pinned);
}

// Once moved by hand the diagram no longer belongs to the content beneath it, so a scroll of 50
// leaves its frame alone.
TEST_F(OverlayFollowing, AMovedDiagramIsPinnedAndIgnoresScrolling) {
    answer({diagramTarget(1)});
    act({CardKind::move, 0, 0, 25, 15});
    const auto moved = diagram(0);
    EXPECT_TRUE(items()[0].pinned);
    scroll(0, 50, true);
    EXPECT_EQ(diagram(0)->frame, moved->frame);
}

// Look mode ends after 600 seconds. The finished action at 500 starts that time again, so the
// overlay is still armed after 1000 seconds in all, and only close ends it.
TEST_F(OverlayFollowing, CloseClearsEverythingAndFinishedRestartsTheLookTimeout) {
    answer({diagramTarget(1)});
    advance(500, 1);
    act({CardKind::finished});
    advance(500, 1);
    EXPECT_TRUE(armed());
    act({CardKind::close});
    EXPECT_FALSE(armed());
    EXPECT_FALSE(panel->visible);
    EXPECT_FALSE(card->shownFrame);
}

// The card has to be taken away and brought back along with the panel, and no second answer is
// needed for that.
TEST_F(OverlayFollowing, TheCardHidesWithTheOverlay) {
    answer({diagramTarget(1)});
    ASSERT_TRUE(card->shownFrame);
    EXPECT_TRUE(on([&] { return overlay->hideWithOverlay(); }));
    EXPECT_FALSE(card->shownFrame);
    on([&] { overlay->showWithOverlay(); });
    EXPECT_TRUE(card->shownFrame);
}

// The callout belongs to the current mark: present on the text mark, gone once the last one, a
// diagram, becomes current.
TEST_F(OverlayFollowing, ALastMarkWithADiagramHasNoCallout) {
    answer({target(1, "Total", {100, 600, 80, 20}, Kind::mark), diagramTarget(2)});
    EXPECT_TRUE(callout());
    on([&] { overlay->manualNext(); });
    EXPECT_FALSE(callout());
}

} // namespace screenpointeroverlayfollowingtest
} // namespace nimbra::guidancetest
