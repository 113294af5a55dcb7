/*
 * Checks where a diagram goes on the screen and how its layout becomes timed pen strokes. The
 * placement tests pass plain rectangles to the search and compare the origin, scale and score it
 * picks with factors worked out by hand. The stroke tests build a spec and hand it either to make,
 * which looks for a place within bounds, or to laidOut, which takes the origin and scale as given,
 * and then read the strokes, route and frame. The tests share no state, and text widths come from
 * a fixed formula, so no font is needed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "adapters/guidance/ScreenDiagramLayout.hpp"
#include "adapters/guidance/ScreenDiagramPlacement.hpp"

namespace nimbra::screendiagramplacementtest {
namespace {

namespace P = ScreenDiagramPlacement;
using Layout = ScreenDiagramLayout;

// Half the font size per byte, whatever the third argument says: "n0" at size 10 is 10 wide.
// Layout sizes in these tests therefore depend only on label length and font size.
double placementMeasure(std::string_view text, double size, bool) { return static_cast<double>(text.size()) * size * 0.5; }

// Each row pins origin, scale and score together, because two spots can differ in just one of
// them. A hint that holds the whole diagram lifts the score from 1.0 to 1.12. In the text row the
// first spot would have a third of its area on text, so the free spot at y = 250, the middle of
// the 800 - 300 points of slack, wins with an undiminished 1.0.
TEST(ScreenDiagramPlacementTest, FreeSpacePlacement) {
    struct Row {
        const char* name;
        ScreenSize size;
        ScreenRect bounds;
        std::vector<ScreenRect> blockers;
        std::optional<ScreenRect> hint;
        std::vector<ScreenRect> text;
        std::optional<P::Choice> expected;
    };
    // Below 0.72, the last argument of place, the score falls with the square of the scale: 0.96 *
    // (0.6 / 0.72)^2 is about 0.667. The second pass uses 0.95 in place of 0.96, as the row at
    // scale 0.5 shows.
    const double readable = 0.96 * (0.6 / 0.72) * (0.6 / 0.72);
    const Row rows[] = {
        {"plenty of room: top-left at scale 1", {400, 300}, {0, 0, 1000, 800}, {}, {}, {}, P::Choice{{0, 0}, 1, 1.0}},
        {"too small: second pass at the bounds' fit", {400, 300}, {0, 0, 200, 150}, {}, {}, {},
         P::Choice{{0, 0}, 0.5, 0.95 * (0.5 / 0.72) * (0.5 / 0.72)}},
        {"0.6 is still used in the first pass", {1000, 500}, {0, 0, 600, 300}, {}, {}, {},
         P::Choice{{0, 0}, 0.6, readable}},
        {"wholly inside the hint", {400, 300}, {0, 0, 1000, 800}, {}, ScreenRect{0, 0, 400, 300}, {},
         P::Choice{{0, 0}, 1, 1.12}},
        {"the hint pulls the diagram to its corner", {400, 300}, {0, 0, 1000, 800}, {}, ScreenRect{600, 500, 400, 300},
         {}, P::Choice{{600, 500}, 1, 1.12}},
        {"text at the first spot moves it down", {400, 300}, {0, 0, 1000, 800}, {}, {}, {{0, 0, 400, 100}},
         P::Choice{{0, 250}, 1, 1.0}},
        {"a width of 0", {0, 300}, {0, 0, 1000, 800}, {}, {}, {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto choice = P::place(row.size, row.bounds, row.blockers, row.hint, row.text, 0.72);
        ASSERT_EQ(choice.has_value(), row.expected.has_value());
        // Both sides are empty here, since the assertion above has compared them, so there is
        // nothing to dereference.
        if (!choice) continue;
        EXPECT_EQ(choice->origin, row.expected->origin);
        EXPECT_DOUBLE_EQ(choice->scale, row.expected->scale);
        EXPECT_NEAR(choice->score, row.expected->score, 1e-9);
    }
}

TEST(ScreenDiagramPlacementTest, HintHalfInsideAndTextFloor) {
    // Only one place fits (the bounds are the diagram's size): the factors show.
    struct Row {
        std::optional<ScreenRect> hint;
        std::vector<ScreenRect> text;
        double score;
    };
    const Row rows[] = {
        {ScreenRect{0, 0, 200, 300}, {}, 1.06},
        {std::nullopt, {{0, 0, 400, 90}}, 1 - 3.4 * 0.3 < 0.05 ? 0.05 : 1 - 3.4 * 0.3}, // 30% text: the floor
        {std::nullopt, {{0, 0, 400, 60}}, 1 - 3.4 * 0.2},
    };
    for (const Row& row : rows) {
        const auto choice = P::place({400, 300}, {0, 0, 400, 300}, {}, row.hint, row.text, 0.72);
        ASSERT_TRUE(choice.has_value());
        EXPECT_NEAR(choice->score, row.score, 1e-9);
    }
}

TEST(ScreenDiagramPlacementTest, SecondPassPrefersCoveringTextOverBlockers) {
    // Half of the only spot is a blocker, or half of it is text; the bounds
    // are too small for the first pass either way.
    const ScreenRect bounds{0, 0, 200, 150};
    // The fit is 0.5, under the first pass's 0.6. The half-covering blocker divides the base of
    // about 0.458 by 6, giving 0.076. Text over the same half divides by only 3, but its factor 1
    // - 3.4 * 0.5 is negative and so becomes 0.05, which gives 0.0076.
    const auto blocked = P::place({400, 300}, bounds, {{0, 0, 100, 150}}, std::nullopt, {}, 0.72);
    const auto texted = P::place({400, 300}, bounds, {}, std::nullopt, {{0, 0, 100, 150}}, 0.72);
    ASSERT_TRUE(blocked && texted);
    const double base = 0.95 * (0.5 / 0.72) * (0.5 / 0.72);
    EXPECT_NEAR(blocked->score, base / (1 + 5), 1e-9);
    EXPECT_NEAR(texted->score, base * 0.05 / (1 + 2), 1e-9);
    // With a free half elsewhere, the spot moves off the blocker.
    const auto moved = P::place({200, 150}, {0, 0, 300, 150}, {{0, 0, 150, 150}}, std::nullopt, {}, 0.72);
    // The free right half is 150 wide and the diagram 200, so starting at x = 150 it can have a
    // scale of at most 0.75.
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->origin.x, 150);
}

// One blocker in the middle leaves four strips, each running the full height or width of the
// bounds, so they overlap in the corners. They are alternatives to choose from, not a partition
// whose areas could be summed.
TEST(ScreenDiagramPlacementTest, FreeRegionsAroundABlocker) {
    const ScreenRect bounds{0, 0, 100, 100};
    EXPECT_EQ(P::freeRegions(bounds, {}), std::vector<ScreenRect>{bounds});
    const auto regions = P::freeRegions(bounds, {{40, 40, 20, 20}});
    const ScreenRect expected[] = {{0, 0, 40, 100}, {60, 0, 40, 100}, {0, 0, 100, 40}, {0, 60, 100, 40}};
    // Looked up one by one, so the order of the regions is left open.
    for (const ScreenRect& r : expected)
        EXPECT_NE(std::find(regions.begin(), regions.end(), r), regions.end()) << r.x << "," << r.y << " " << r.width;
    // The strips share an edge with the blocker, for example at x = 40, so touching must not count
    // as intersecting.
    for (const ScreenRect& r : regions) EXPECT_FALSE(r.intersects({40, 40, 20, 20}));
    // A blocker outside the bounds is clipped away.
    EXPECT_EQ(P::freeRegions(bounds, {{200, 200, 10, 10}}), std::vector<ScreenRect>{bounds});
}

// The fit is the smaller of the two side ratios and at most 1: 100 x 50 in 50 x 50 gives min(0.5,
// 1), and 10 x 10 stays at 1 rather than growing to 5. A side of 0 gives 0 instead of a division
// by zero.
TEST(ScreenDiagramPlacementTest, FitAndFreeRegion) {
    EXPECT_EQ(P::fit({100, 0}, {0, 0, 50, 50}), 0);
    EXPECT_EQ(P::fit({100, 50}, {0, 0, 50, 50}), 0.5);
    EXPECT_EQ(P::fit({10, 10}, {0, 0, 50, 50}), 1);
    // The left strip is wider than the right: it holds a tall diagram larger.
    const auto best = P::freeRegion({0, 0, 100, 100}, {{60, 0, 10, 100}}, {50, 100});
    // The strips are 60 and 30 wide, so a 50 x 100 diagram fits at scale 1 on the left and at 0.6
    // on the right.
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, (ScreenRect{0, 0, 60, 100}));
    EXPECT_FALSE(P::freeRegion({0, 0, 100, 100}, {{0, 0, 100, 100}}, {10, 10}).has_value());
}

// Builds n0, n1 and so on, each linked to the next. The nodes go in first because an edge is
// refused while one of its ends is unknown. A count of 1 gives no edge and 0 gives an empty spec.
ScreenDiagramSpec chain(int count, ScreenDiagramSpec::Direction direction = ScreenDiagramSpec::Direction::down) {
    ScreenDiagramSpec description(std::nullopt, direction, std::nullopt);
    for (int i = 0; i < count; ++i) description.addNode("n" + std::to_string(i), "n" + std::to_string(i), ScreenDiagramSpec::NodeKind::plain, std::nullopt);
    for (int i = 0; i + 1 < count; ++i) description.addEdge("n" + std::to_string(i), "n" + std::to_string(i + 1), std::nullopt);
    return description;
}

// A spec without nodes is refused by both entry points. For make, the bounds must be more than 40
// on both axes: 40 on either one fails, 41 x 41 passes.
TEST(ScreenDiagramStrokesTest, EntryPointsRefuseWhatCannotBeDrawn) {
    const ScreenDiagramSpec empty;
    EXPECT_FALSE(Layout::make(empty, {0, 0, 800, 600}, {}, {}, {}, placementMeasure));
    EXPECT_FALSE(Layout::laidOut(empty, {0, 0}, 1, placementMeasure));
    const ScreenDiagramSpec one = chain(1);
    EXPECT_FALSE(Layout::make(one, {0, 0, 40, 600}, {}, {}, {}, placementMeasure));
    EXPECT_FALSE(Layout::make(one, {0, 0, 600, 40}, {}, {}, {}, placementMeasure));
    EXPECT_TRUE(Layout::make(one, {0, 0, 41, 41}, {}, {}, {}, placementMeasure));
}

// A scale given by the caller is held within 0.4 to 1.8, and 1.5 passes unchanged. The frame keeps
// the given origin and is the natural size times the scale actually used.
TEST(ScreenDiagramStrokesTest, ExplicitScaleIsClampedButPlacementScaleIsNot) {
    const ScreenDiagramSpec description = chain(2);
    EXPECT_EQ(Layout::laidOut(description, {5, 5}, 0.2, placementMeasure)->scale, 0.4);
    EXPECT_EQ(Layout::laidOut(description, {5, 5}, 3, placementMeasure)->scale, 1.8);
    const ScreenSize natural = Layout::naturalSize(description, placementMeasure);
    const auto laid = Layout::laidOut(description, {5, 7}, 1.5, placementMeasure);
    EXPECT_EQ(laid->frame, (ScreenRect{5, 7, natural.width * 1.5, natural.height * 1.5}));
    // Bounds half the diagram's size: the placement's 0.5 is used unchanged.
    const auto made = Layout::make(description, {0, 0, natural.width / 2, natural.height / 2}, {}, {}, {}, placementMeasure);
    ASSERT_TRUE(made);
    EXPECT_LT(made->scale, 0.72);
}

// The layout carries its own description, whose direction may differ from that of the spec passed
// in. Code that draws or compares directions has to read it from the layout.
TEST(ScreenDiagramStrokesTest, OwnDirectionWinsUnlessTheOtherPlacesClearlyBetter) {
    // Room for both directions at full size: the own direction stays.
    const auto roomy = Layout::make(chain(3), {0, 0, 2000, 2000}, {}, {}, {}, placementMeasure);
    ASSERT_TRUE(roomy);
    EXPECT_EQ(roomy->description.direction, ScreenDiagramSpec::Direction::down);
    // A wide, low area holds a long chain only sideways.
    const auto wide = Layout::make(chain(5), {0, 0, 1400, 200}, {}, {}, {}, placementMeasure);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->description.direction, ScreenDiagramSpec::Direction::right);
    EXPECT_EQ(wide->scale, 1);
}

// Nodes come first, then edges in the drawing order of their sources, with ties kept as listed.
// Edges 1 and 2 both leave a, so they precede edge 0, which leaves b.
TEST(ScreenDiagramStrokesTest, DrawingOrderAndTiming) {
    // b → c is listed first but its source is drawn after a's.
    ScreenDiagramSpec description(std::nullopt, ScreenDiagramSpec::Direction::down, std::nullopt);
    for (const char* id : {"a", "b", "c"}) description.addNode(id, id, ScreenDiagramSpec::NodeKind::plain, std::nullopt);
    description.addEdge("b", "c", std::nullopt);
    description.addEdge("a", "c", std::nullopt);
    description.addEdge("a", "b", std::nullopt);
    const auto layout = Layout::laidOut(description, {0, 0}, 1, placementMeasure);
    ASSERT_TRUE(layout);
    using K = Layout::StrokeKind;
    std::vector<K> kinds;
    for (const auto& stroke : layout->strokes) kinds.push_back(stroke.kind);
    EXPECT_EQ(kinds, (std::vector<K>{K::node(0), K::node(1), K::node(2), K::edge(1), K::edge(2), K::edge(0)}));
    // Strokes follow each other along one route, with the pen's jumps between.
    double previous = 0;
    for (const auto& stroke : layout->strokes) {
        EXPECT_GE(stroke.start, previous - 1e-12);
        EXPECT_GE(stroke.end, stroke.start);
        previous = stroke.end;
    }
    // Times are fractions of the whole drawing, so the last stroke ends at 1 whatever the
    // diagram's size.
    EXPECT_NEAR(layout->strokes.back().end, 1, 1e-12);
    // The route is made of the node outlines and edge paths alone. The pen's jumps take time but
    // add no points.
    std::size_t points = 0;
    for (const auto& node : layout->nodes) points += ScreenDiagramRenderer::outline(node.rect, 9).size();
    for (const auto& edge : layout->edges) points += edge.path.size();
    EXPECT_EQ(layout->route.size(), points);
    // Moving keeps the timing.
    const Layout moved = layout->offsetBy(10, -4);
    EXPECT_EQ(moved.strokes, layout->strokes);
    EXPECT_EQ(moved.route.front(), (ScreenPoint{layout->route.front().x + 10, layout->route.front().y - 4}));
    EXPECT_EQ(moved.frame, layout->frame.offsetBy(10, -4));
    EXPECT_EQ(moved.nodeFraction(1, 0.3), layout->nodeFraction(1, 0.3));
}

// Progress runs linearly within a stroke: 0.3 lies halfway from 0.2 to 0.4. A stroke of zero
// length has no span to divide by, so it steps from 0 to 1 at its start, that moment included.
TEST(ScreenDiagramStrokesTest, Fractions) {
    using S = Layout::Stroke;
    struct Row {
        S stroke;
        double t;
        double expected;
    };
    const Row rows[] = {
        {{Layout::StrokeKind::node(0), 0.2, 0.4}, 0.4, 1},      {{Layout::StrokeKind::node(0), 0.2, 0.4}, 0.3, 0.5},
        {{Layout::StrokeKind::node(0), 0.2, 0.4}, 0.19, 0},     {{Layout::StrokeKind::node(0), 0.5, 0.5}, 0.49, 0},
        {{Layout::StrokeKind::node(0), 0.5, 0.5}, 0.5, 1},
    };
    for (const Row& row : rows) EXPECT_NEAR(Layout::fraction(row.stroke, row.t), row.expected, 1e-12);
    Layout layout;
    layout.strokes = {{Layout::StrokeKind::node(0), 0.2, 0.4}};
    EXPECT_EQ(layout.nodeFraction(3, 0), 1); // no stroke: drawn
    EXPECT_EQ(layout.edgeFraction(0, 0), 1);
    EXPECT_NEAR(layout.nodeFraction(0, 0.3), 0.5, 1e-12);
}

// The duration follows from the counts alone, as these nodes and edges have no geometry. The rest
// point lies 8 right of the frame's right edge and 14 above its bottom: 100 + 300 + 8 = 408 and
// 100 + 200 - 14 = 286.
TEST(ScreenDiagramStrokesTest, DurationAndRestPoint) {
    Layout layout;
    layout.nodes.resize(3);
    layout.edges.resize(2);
    EXPECT_NEAR(layout.drawDuration(), 2.16, 1e-12);
    layout.nodes.resize(24);
    layout.edges.resize(40);
    EXPECT_EQ(layout.drawDuration(), 6);
    layout.frame = {100, 100, 300, 200};
    EXPECT_EQ(layout.restPoint(), (ScreenPoint{408, 286}));
}

// One start point, then four times a side's end and five arc points: 1 + 4 * 6 = 25. Index 1 ends
// the top side at 110 - 9 = 101, index 6 ends the first arc, and index 24 returns to the start,
// with rounding from the arcs.
TEST(ScreenDiagramStrokesTest, OutlineIsAClosedRoundedRectangle) {
    const auto points = ScreenDiagramRenderer::outline({10, 20, 100, 40}, 9);
    ASSERT_EQ(points.size(), 25U);
    EXPECT_EQ(points[0], (ScreenPoint{19, 20}));
    EXPECT_EQ(points[1], (ScreenPoint{101, 20}));
    EXPECT_NEAR(points[6].x, 110, 1e-9); // the end of the first arc
    EXPECT_NEAR(points[6].y, 29, 1e-9);
    EXPECT_NEAR(points[24].x, points[0].x, 1e-9);
    EXPECT_NEAR(points[24].y, points[0].y, 1e-9);
    // The radius never passes half the smaller side.
    const auto pill = ScreenDiagramRenderer::outline({0, 0, 100, 10}, 9);
    // A height of 10 cuts the radius from 9 to 5, so the top side starts at x = 5.
    EXPECT_EQ(pill[0], (ScreenPoint{5, 0}));
    EXPECT_EQ(ScreenDiagramRenderer::caption(ScreenDiagramSpec::NodeKind::external), "EXTERNAL");
    EXPECT_FALSE(ScreenDiagramRenderer::caption(ScreenDiagramSpec::NodeKind::database));
}

} // namespace
} // namespace nimbra::screendiagramplacementtest
