/*
 * Checks how a diagram description becomes node boxes, edge paths, label places, group boxes and a
 * frame. The tests build a description with diagram(), lay it out with natural() and compare the
 * result with numbers worked out by hand. That is possible because text widths come from a fixed
 * measuring function instead of real fonts. Small diagrams pin one rule at a time, and a larger
 * one at the end checks properties that should hold whatever the exact positions are.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "adapters/guidance/ScreenDiagramLayout.hpp"

namespace nimbra::screendiagramlayouttest {
namespace {

using Layout = ScreenDiagramLayout;
using Kind = ScreenDiagramSpec::NodeKind;
using Direction = ScreenDiagramSpec::Direction;

// Half the font size per byte: "A" at 13 pt is 6.5 points wide.
double fixedMeasure(std::string_view text, double size, bool) { return static_cast<double>(text.size()) * size * 0.5; }

struct NodeRow {
    std::string id;
    Kind kind = Kind::plain;
    std::optional<std::string> group{};
};
struct EdgeRow {
    std::string from;
    std::string to;
    std::optional<std::string> label{};
};

// The id doubles as the label, so one-letter ids give known text widths. Nodes go in before edges,
// so an edge's ends already exist when it is added. A refused node or edge fails the test here
// instead of showing up later as a puzzling layout.
ScreenDiagramSpec diagram(const std::vector<NodeRow>& nodes, const std::vector<EdgeRow>& edges,
                          Direction direction = Direction::down, std::optional<std::string> title = {}) {
    ScreenDiagramSpec description(title, direction, std::nullopt);
    for (const NodeRow& node : nodes) EXPECT_TRUE(description.addNode(node.id, node.id, node.kind, node.group));
    for (const EdgeRow& edge : edges) EXPECT_TRUE(description.addEdge(edge.from, edge.to, edge.label));
    return description;
}

// Returns an empty layout when none could be made, after recording the failure. A fatal ASSERT
// cannot be used because it needs a function that returns void.
Layout natural(const ScreenDiagramSpec& description, const ScreenTextMeasure& measure = fixedMeasure) {
    auto layout = Layout::laidOut(description, {0, 0}, 1, measure);
    EXPECT_TRUE(layout.has_value());
    return layout ? *layout : Layout{};
}

TEST(ScreenDiagramLayoutTest, SingleNodeSitsInsideTheMargins) {
    const Layout plain = natural(diagram({{"A"}}, {}));
    ASSERT_EQ(plain.nodes.size(), 1U);
    // A short label leaves the box at its minimum of 108 by 42. The 18 point margin on each side
    // then gives a frame of 144 by 78.
    EXPECT_EQ(plain.nodes[0].rect, (ScreenRect{18, 18, 108, 42}));
    EXPECT_EQ(plain.frame, (ScreenRect{0, 0, 144, 78}));
    EXPECT_FALSE(plain.titleRect.has_value());

    const Layout titled = natural(diagram({{"A"}}, {}, Direction::down, "T"));
    EXPECT_EQ(titled.nodes[0].rect, (ScreenRect{18, 48, 108, 42}));
    // The title adds its height of 20 and a gap of 10 above the node, so the node moves from 18 to
    // 48 and the frame height is 18 + 20 + 10 + 42 + 18 = 108.
    EXPECT_EQ(titled.frame.height, 42 + 66);
    ASSERT_TRUE(titled.titleRect.has_value());
    EXPECT_EQ(*titled.titleRect, (ScreenRect{(144 - 7) / 2.0, 18, 7, 20}));
}

TEST(ScreenDiagramLayoutTest, StraightEdgeHasNoCurveSamples) {
    const Layout layout = natural(diagram({{"a"}, {"b"}}, {{"a", "b"}}));
    EXPECT_EQ(layout.nodes[0].rect, (ScreenRect{18, 18, 108, 42}));
    EXPECT_EQ(layout.nodes[1].rect, (ScreenRect{18, 18 + 42 + 54, 108, 42}));
    ASSERT_EQ(layout.edges.size(), 1U);
    // The path starts on the bottom of a at 18 + 42 = 60 and stops 2 points short of b, whose top
    // is at 114. Both boxes are centred on x 72, so two points are enough.
    EXPECT_EQ(layout.edges[0].path, (std::vector<ScreenPoint>{{72, 60}, {72, 112}}));
    EXPECT_EQ(layout.edges[0].from, 0);
    EXPECT_EQ(layout.edges[0].to, 1);
}

TEST(ScreenDiagramLayoutTest, NodeSizeRules) {
    struct Row {
        const char* name;
        std::vector<NodeRow> nodes;
        double labelWidth;
        double width;
        double height;
    };
    // Width is the widest label plus 30, rounded up and never below 108: 200 gives 230, and 100.5
    // gives 130.5 and then 131. A single user or queue node raises the height to 50 for all the
    // nodes of the diagram, not just for itself.
    const Row rows[] = {
        {"narrow label", {{"a"}, {"b"}}, 78, 108, 42},
        {"wide label", {{"a"}, {"b"}}, 200, 230, 42},
        {"rounded", {{"a"}}, 100.5, 131, 42},
        {"kinds without caption",
         {{"a", Kind::plain}, {"b", Kind::service}, {"c", Kind::database}, {"d", Kind::cache}, {"e", Kind::storage}},
         78, 108, 42},
        {"one user", {{"a", Kind::plain}, {"b", Kind::user}}, 78, 108, 50},
        {"one queue", {{"a", Kind::queue}}, 78, 108, 50},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const double labelWidth = row.labelWidth;
        // Answers only for the bold label font and gives zero for other text, so the label width
        // alone drives the box width.
        const Layout layout = natural(diagram(row.nodes, {}), [labelWidth](std::string_view, double size, bool bold) {
            return size == Layout::labelFontSize && bold ? labelWidth : 0.0;
        });
        for (const auto& node : layout.nodes) {
            EXPECT_EQ(node.rect.width, row.width);
            EXPECT_EQ(node.rect.height, row.height);
        }
    }
}

TEST(ScreenDiagramLayoutTest, LabelledEdgeWidensEveryLayerGap) {
    struct Row {
        Direction direction;
        std::optional<std::string> label;
        double gap;
    };
    const Row rows[] = {
        {Direction::down, std::nullopt, 54},
        {Direction::down, "x", 70},
        {Direction::right, std::nullopt, 66},
        {Direction::right, "x", 96},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gap);
        // The labelled edge is another one; the gap between a and b widens too.
        const Layout layout = natural(diagram({{"a"}, {"b"}, {"c"}, {"d"}}, {{"a", "b"}, {"c", "d", row.label}}, row.direction));
        const ScreenRect a = layout.nodes[0].rect, b = layout.nodes[1].rect;
        // The gap is measured along the flow, vertically for down and horizontally for right. It
        // has to be read between facing edges, because box height and width differ.
        EXPECT_EQ(row.direction == Direction::down ? b.minY() - a.maxY() : b.minX() - a.maxX(), row.gap);
    }
}

TEST(ScreenDiagramLayoutTest, CycleKeepsEachEdgeRunningFromItsOwnSource) {
    // Two opposite edges form a cycle, so one must run against the layers. Its path still has to
    // start at b and end at a, since swapping the ends would turn the arrow round.
    const Layout layout = natural(diagram({{"a"}, {"b"}}, {{"a", "b"}, {"b", "a"}}));
    const ScreenRect a = layout.nodes[0].rect, b = layout.nodes[1].rect;
    EXPECT_EQ(b.minY() - a.maxY(), 54); // the two nodes in adjacent layers
    ASSERT_EQ(layout.edges.size(), 2U);
    EXPECT_EQ(layout.edges[0].path.front().y, a.maxY());
    EXPECT_EQ(layout.edges[0].path.back().y, b.minY() - 2);
    // The back edge: from b's side, 2 points short of it, up to a's far side.
    EXPECT_EQ(layout.edges[1].path.front().y, b.minY() - 2);
    EXPECT_EQ(layout.edges[1].path.back().y, a.maxY());
    // Their ports are spread 22 points apart.
    EXPECT_EQ(std::abs(layout.edges[0].path.front().x - layout.edges[1].path.back().x), 22);
}

TEST(ScreenDiagramLayoutTest, SkippedLayerIsCrossedStraightThroughItsBand) {
    // The edge from a to c passes the layer holding b. The loop looks for one vertical segment
    // spanning b's full height, and the flag makes the test fail if no such segment exists, as the
    // distance check alone would then never run.
    const Layout layout = natural(diagram({{"a"}, {"b"}, {"c"}}, {{"a", "b"}, {"b", "c"}, {"a", "c"}}));
    const ScreenRect b = layout.nodes[1].rect;
    const auto& path = layout.edges[2].path;
    bool crossed = false;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (path[i].y == b.minY() && path[i + 1].y == b.maxY() && path[i].x == path[i + 1].x) {
            crossed = true;
            // Beside b, at least the slot gap away.
            EXPECT_TRUE(path[i].x <= b.minX() - 26 + 1e-9 || path[i].x >= b.maxX() + 26 - 1e-9) << path[i].x;
        }
    }
    EXPECT_TRUE(crossed);
}

TEST(ScreenDiagramLayoutTest, LabelWithoutRoomHasNoRectangle) {
    // Two opposite edges between the same nodes, 22 points apart: the second
    // wide label finds all five places taken by the first.
    const Layout layout = natural(
        diagram({{"a"}, {"b"}}, {{"a", "b", std::string(40, 'x')}, {"b", "a", std::string(40, 'y')}}));
    ASSERT_TRUE(layout.edges[0].labelRect.has_value());
    EXPECT_FALSE(layout.edges[1].labelRect.has_value());
    EXPECT_EQ(layout.edges[1].label, layout.description.edges[1].label); // kept, only not drawn
    EXPECT_TRUE(layout.edges[1].label.has_value());
    // A single labelled edge gets its place at the middle of the path.
    const Layout single = natural(diagram({{"a"}, {"b"}}, {{"a", "b", "go"}}));
    ASSERT_TRUE(single.edges[0].labelRect.has_value());
    // The text is 10.5 wide plus 12 of padding, so w is 22.5. A labelled gap is 70, the path runs
    // from y 60 to 128, and its middle is 94. Half the label height of 17 is taken off to get the
    // top.
    const double w = 2 * 10.5 * 0.5 + 12;
    EXPECT_EQ(*single.edges[0].labelRect, (ScreenRect{72 - w / 2, 60 + 34 - 8.5, w, 17}));
}

TEST(ScreenDiagramLayoutTest, GroupCoveringAnotherNodeIsDropped) {
    // g1 spans three layers and so covers b, which is not a member.
    const Layout layout = natural(diagram({{"a", Kind::plain, "g1"}, {"b", Kind::plain, "g2"}, {"c", Kind::plain, "g1"}},
                                          {{"a", "b"}, {"b", "c"}}));
    ASSERT_EQ(layout.groups.size(), 1U);
    EXPECT_EQ(layout.groups[0].label, "g2");
    const ScreenRect b = layout.nodes[1].rect;
    // A group box pads its members by 12 on the left, right and bottom and by 24 on top, which
    // adds 24 to the width and 36 to the height.
    EXPECT_EQ(layout.groups[0].rect, (ScreenRect{b.minX() - 12, b.minY() - 24, b.width + 24, b.height + 36}));
}

TEST(ScreenDiagramLayoutTest, WideTitleGrowsTheBoundsToTheRight) {
    const Layout layout = natural(diagram({{"a"}}, {}, Direction::down, std::string(40, 't')));
    // The title is 280 wide against a node of 108, so it sets the frame width. The left margin
    // stays fixed and the node is not centred under the title.
    const double tw = 40 * 7;
    EXPECT_EQ(layout.nodes[0].rect.minX(), 18);
    EXPECT_EQ(layout.frame.width, tw + 36);
    ASSERT_TRUE(layout.titleRect.has_value());
    EXPECT_EQ(layout.titleRect->minX(), 18);
    EXPECT_EQ(layout.titleRect->width, tw);
}

// A diagram with groups, long edges, labels and a cycle.
ScreenDiagramSpec busyDiagram(Direction direction) {
    // Two cycles run through db and api: the direct pair, and the longer way over queue and
    // worker. The edge from web to worker skips layers, and some nodes have no group, so the main
    // layout rules meet in one diagram.
    return diagram({{"web", Kind::client, "front"},
                    {"app", Kind::client, "front"},
                    {"api", Kind::service, "core"},
                    {"auth", Kind::service, "core"},
                    {"db", Kind::database},
                    {"cache", Kind::cache},
                    {"queue", Kind::queue},
                    {"worker", Kind::service},
                    {"mail", Kind::external}},
                   {{"web", "api", "calls"},
                    {"app", "api"},
                    {"api", "auth"},
                    {"api", "db", "reads"},
                    {"api", "cache"},
                    {"api", "queue"},
                    {"queue", "worker"},
                    {"worker", "db"},
                    {"worker", "mail", "sends"},
                    {"web", "worker"},
                    {"db", "api"}},
                   direction, "System");
}

TEST(ScreenDiagramLayoutTest, LayoutIsDeterministicAndBoxesNeverOverlap) {
    for (const Direction direction : {Direction::down, Direction::right}) {
        SCOPED_TRACE(rawValue(direction));
        const ScreenDiagramSpec description = busyDiagram(direction);
        const Layout first = natural(description), second = natural(description);
        // Two runs on the same description must match exactly, so the result may not depend on
        // anything like container addresses or hash order.
        EXPECT_EQ(first, second);
        // Each pair is compared once, as j starts after i.
        for (std::size_t i = 0; i < first.nodes.size(); ++i)
            for (std::size_t j = i + 1; j < first.nodes.size(); ++j)
                EXPECT_FALSE(first.nodes[i].rect.intersects(first.nodes[j].rect)) << i << " " << j;
        // Every path starts on its source's far side (or, for an edge that
        // runs against the flow, 2 points before it) and ends 2 points before
        // its target (or on its far side).
        for (const auto& edge : first.edges) {
            const ScreenRect from = first.nodes[static_cast<std::size_t>(edge.from)].rect;
            const ScreenRect to = first.nodes[static_cast<std::size_t>(edge.to)].rect;
            const bool down = direction == Direction::down;
            auto flow = [down](ScreenPoint p) { return down ? p.y : p.x; };
            const double fromFar = down ? from.maxY() : from.maxX(), fromNear = down ? from.minY() : from.minX();
            const double toFar = down ? to.maxY() : to.maxX(), toNear = down ? to.minY() : to.minX();
            // The direction is read from the path itself: a start on the source's far side means
            // the edge follows the flow. Any other start must satisfy the reversed rule below, so
            // a path that begins in a wrong place still fails.
            const bool forward = flow(edge.path.front()) == fromFar;
            if (forward) {
                EXPECT_NEAR(flow(edge.path.back()), toNear - 2, 1e-9);
            } else {
                EXPECT_NEAR(flow(edge.path.front()), fromNear - 2, 1e-9);
                EXPECT_NEAR(flow(edge.path.back()), toFar, 1e-9);
            }
            for (const auto& point : edge.path) EXPECT_TRUE(std::isfinite(point.x) && std::isfinite(point.y));
        }
        // Labels placed take none of the nodes' room.
        for (const auto& edge : first.edges) {
            // A label that found no room has no rectangle, which is a valid outcome and leaves
            // nothing to compare.
            if (!edge.labelRect) continue;
            for (const auto& node : first.nodes) EXPECT_FALSE(edge.labelRect->intersects(node.rect));
        }
        // Everything lies inside the frame, 18 points of margin on the left and top.
        for (const auto& node : first.nodes) EXPECT_TRUE(first.frame.contains(node.rect));
    }
}

} // namespace
} // namespace nimbra::screendiagramlayouttest
