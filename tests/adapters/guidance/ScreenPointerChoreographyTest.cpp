#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/guidance/ScreenDrawingGeometry.hpp"
#include "adapters/guidance/ScreenPointerChoreography.hpp"

namespace nimbra::screenpointerchoreographytest {
namespace {

using C = ScreenPointerChoreography;
using Shape = ScreenDrawingShape;
namespace D = ScreenDrawingGeometry;

void expectPoint(ScreenPoint actual, ScreenPoint expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
}

TEST(ScreenPointerChoreographyTest, EmptyTimeline) {
    const C timeline({5, 6});
    EXPECT_EQ(timeline.frame(1), (C::Frame{{5, 6}, {}, true}));
    EXPECT_FALSE(timeline.frame(-1).finished);
    EXPECT_EQ(timeline.endTime(), 0);
    EXPECT_EQ(timeline.finishTime(), 0);
    EXPECT_EQ(timeline.settledFrame(), (C::Frame{{5, 6}, {}, true}));
    EXPECT_EQ(timeline.drawEnd(0), std::nullopt);
}

TEST(ScreenPointerChoreographyTest, SegmentTimesQueueAndTravel) {
    struct Row {
        const char* name;
        C::Target target;
        double travel, draw;
    };
    // Every trace of a plain rectangle starts at (minX + r, minY).
    const Row rows[] = {
        {"400 pt away", {{393, 0, 100, 50}}, 0.38, 0.4},
        {"under 1 pt away", {{-6.5, 0, 100, 50}}, 0, 0.4},
        {"long path", {{0, 0, 10, 10}, false, {{0, 0}, {1400, 0}}}, 0, 1.4},
        {"short path", {{0, 0, 10, 10}, false, {{0, 0}, {100, 0}}}, 0, 0.5},
        {"given duration", {{0, 0, 10, 10}, false, {{0, 0}, {100, 0}}, 2.5}, 0, 2.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        C timeline({0, 0});
        timeline.append(row.target, 0);
        const double end = row.travel + row.draw + C::holdDuration;
        EXPECT_NEAR(timeline.endTime(), end, 1e-9);
        EXPECT_NEAR(timeline.finishTime(), end + 0.45, 1e-9);
        EXPECT_NEAR(*timeline.drawEnd(0), row.travel + row.draw, 1e-9);
    }
    C queued({0, 0});
    queued.append({{393, 0, 100, 50}}, 0);
    queued.append({{0, 300, 100, 50}}, 0.5); // before the first one's end
    EXPECT_NEAR(*queued.drawEnd(1) - C::drawDuration - C::travelTime(std::hypot(400 - 7, 300)), 0.98, 1e-9);
    C later({0, 0});
    later.append({{393, 0, 100, 50}}, 0);
    later.append({{0, 300, 100, 50}}, 3);
    // Waiting at the end of the first trace until the second glide starts.
    expectPoint(later.frame(2.9).pointer, C::pathPoint({{393, 0, 100, 50}}, 1));
    const C::Frame during = later.frame(3 + C::travelTime(std::hypot(393, 300)) + 0.2);
    ASSERT_EQ(during.progress.size(), 2u);
    EXPECT_EQ(during.progress[0], 1.0);
    EXPECT_GT(during.progress[1], 0.0);
    EXPECT_LT(during.progress[1], 1.0);
    EXPECT_EQ(later.settledFrame().pointer, (ScreenPoint{497, 27}));
    expectPoint(later.frame(100).pointer, ScreenPoint{497, 27}); // rests beside the first target
    EXPECT_TRUE(later.frame(100).finished);
}

TEST(ScreenPointerChoreographyTest, TracesAndClicks) {
    const C::Target thin{{0, 0, 10, 40}};
    expectPoint(C::pathPoint(thin, 0), ScreenPoint{5, 0}); // r = 5
    expectPoint(C::pathPoint(thin, 1), ScreenPoint{5, 0});
    expectPoint(C::pathPoint(thin, 5.0 / 100), ScreenPoint{10, 0}); // a d equal to the first leg stays on it
    const C::Target ring{{0, 0, 100, 100}, true};
    expectPoint(C::pathPoint(ring, 0), ScreenPoint{50 - 50 * std::sqrt(0.5), 50 - 50 * std::sqrt(0.5)});
    EXPECT_TRUE(C::clickCompletes({120, 50}, ring));
    EXPECT_FALSE(C::clickCompletes({120, 50}, C::Target{{0, 0, 100, 100}}));
    EXPECT_TRUE(C::clickCompletes({113, 50}, C::Target{{0, 0, 100, 100}}));
    EXPECT_EQ(C::ease(std::nan("")), 0);
    EXPECT_EQ(C::ease(0.25), 0.125);
    EXPECT_EQ(C::ease(0.75), 0.875);
    EXPECT_TRUE(C::glide({0, 0}, {0.5, 0}, 0.01).done);
    EXPECT_FALSE(C::glide({0, 0}, {400, 0}, 0.2).done);
}

TEST(ScreenPointerChoreographyTest, LabelsCalloutGhostAndBadge) {
    const ScreenRect bounds{0, 0, 1000, 800};
    const auto labels = C::labelRects({{100, 0, 50, 20}, {100, 200, 50, 20}}, {{80, 20}}, bounds);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], (ScreenRect{100, 26, 80, 20}));     // at the top edge: below
    EXPECT_EQ(labels[1], (ScreenRect{100, 200 - 22 - 6, 120, 22})); // default size, above
    // Near the right edge: the callout goes to the pointer's left.
    EXPECT_EQ(C::calloutRect({950, 100}, {100, 30}, {}, bounds), (ScreenRect{840, 106, 100, 30}));
    // Everything overlaps: the first candidate inside the bounds.
    EXPECT_EQ(C::calloutRect({100, 100}, {100, 30}, {bounds}, bounds), (ScreenRect{119, 104, 100, 30}));
    EXPECT_EQ(C::dropGhost({0, 0, 10, 40}, {100, 100, 20, 20}), (ScreenRect{98, 90, 24, 40}));
    EXPECT_EQ(C::badgeRect({100, 100, 50, 50}, 20), (ScreenRect{88, 88, 20, 20}));
}

// A callout or a badge never covers the very thing its step is about when a
// placement the choreography allows leaves it uncovered; otherwise the
// order of the placements holds.
TEST(ScreenPointerChoreographyTest, ACalloutAndABadgeLeaveTheirOwnTargetUncovered) {
    const ScreenRect bounds{0, 0, 1000, 800};
    // The pointer rests at the target's top-left; the target is 200 × 60.
    const ScreenRect target{100, 100, 200, 60};
    const ScreenPoint pointer{105, 108};
    // The overlay window covers the space above and to the left.
    const ScreenRect overlay{0, 0, 1000, 90};
    struct Row {
        const char* name;
        std::vector<ScreenRect> avoiding;
        std::vector<ScreenRect> target;
        ScreenRect expected;
    };
    const Row rows[] = {
        {"nothing to avoid: the first placement", {}, {}, {124, 112, 100, 30}},
        {"the target avoided: above it", {target}, {target}, {101, 68, 100, 30}},
        // Before: the first placement inside the bounds, over the target.
        {"everything overlaps something: the first that leaves the target uncovered",
         {target, overlay, ScreenRect{0, 160, 1000, 640}},
         {target},
         {101, 68, 100, 30}},
        {"nothing leaves the target uncovered: the first placement inside the bounds",
         {ScreenRect{0, 0, 1000, 800}},
         {ScreenRect{0, 0, 1000, 800}},
         {124, 112, 100, 30}},
        {"no target named: the order of the placements", {target, overlay}, {}, {101, 164, 100, 30}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(C::calloutRect(pointer, {100, 30}, r.avoiding, bounds, r.target), r.expected) << r.name;
    }

    struct BadgeRow {
        const char* name;
        ScreenRect outline;
        ScreenRect text;
        ScreenRect expected;
    };
    const BadgeRow badges[] = {
        // The text 5 inside its outline: the corner of the badge's square reaches 3 into it.
        {"an outline 5 around its text", {95, 95, 110, 30}, {100, 100, 100, 20}, {80, 80, 20, 20}},
        // An approximate mark's outline is its text: moved 8 up and left.
        {"an outline on its text", {100, 100, 100, 20}, {100, 100, 100, 20}, {80, 80, 20, 20}},
        {"text well inside", {80, 80, 200, 80}, {100, 100, 100, 20}, {68, 68, 20, 20}},
        {"no text", {100, 100, 100, 20}, {100, 100, 0, 0}, {88, 88, 20, 20}},
    };
    for (const BadgeRow& b : badges) {
        const ScreenRect badge = C::badgeRect(b.outline, 20, b.text);
        EXPECT_EQ(badge, b.expected) << b.name;
        EXPECT_FALSE(badge.intersects(b.text)) << b.name;
    }

    // A drawing's badge: 18 wide, centred 12 up and left of its first point
    // unless that covers the text the drawing starts from.
    struct DrawingBadgeRow {
        const char* name;
        ScreenPoint first;
        ScreenRect text;
        ScreenRect expected;
    };
    const DrawingBadgeRow drawings[] = {
        {"no text: up and left", {440, 168}, {}, {419, 147, 18, 18}},
        {"an underline's start left of its text: up and left", {100, 143}, {100, 100, 100, 20}, {79, 122, 18, 18}},
        // Up and left it would cover the figure's last digits.
        {"an arrow from a figure's right end: up and right", {440, 168}, {374, 156, 60, 20}, {443, 147, 18, 18}},
        {"an arrow down from a text's bottom: down and left", {150, 124}, {100, 100, 100, 20}, {129, 127, 18, 18}},
        {"every corner on the text: off its top-left corner", {200, 200}, {0, 0, 400, 400}, {-18, -18, 18, 18}},
    };
    for (const DrawingBadgeRow& d : drawings) {
        const ScreenRect badge = C::drawingBadgeRect(d.first, 18, d.text);
        EXPECT_EQ(badge, d.expected) << d.name;
        EXPECT_FALSE(badge.intersects(d.text)) << d.name;
    }
}

TEST(ScreenPointerChoreographyTest, ADrawingsBadgeInADenseTerminalSitsOnNoWord) {
    // A terminal at 100 %: 24 lines 17 points apart, each box as tall as
    // its glyphs (13), of the lengths a shell session has.
    const double lengths[] = {640, 320, 600, 180, 640, 500, 640, 640, 410, 640, 640, 640,
                              640, 230, 640, 640, 560, 640, 120, 640, 640, 640, 300, 640};
    std::vector<ScreenRect> lines;
    for (std::size_t k = 0; k < std::size(lengths); ++k) lines.push_back({10, 10 + 17.0 * k, lengths[k], 13});
    struct Row {
        const char* name;
        D::Path path; // the drawing, whose first point the badge goes by
        ScreenRect text;
        bool roomNearby = true; // else: outside the lines, level with the drawing's start
    };
    const ScreenRect backup{200, 180, 60, 13};   // a word inside line 10, full lines above and below
    const ScreenRect first{10, 146, 50, 13};     // the first word of line 8
    const ScreenRect lastWord{590, 112, 50, 13}; // the last word of line 6, at the lines' right end
    const Row rows[] = {
        {"an underline under a word in the middle of a full block", D::path(Shape::underline, backup, {}, {}), backup},
        {"a box around a line's first word", D::path(Shape::box, first, {}, {}), first},
        {"an ellipse around a line's last word", D::path(Shape::ellipse, lastWord, {}, {}), lastWord},
        {"an arrow from a word to one two lines down", D::path(Shape::arrow, backup, ScreenRect{400, 214, 40, 13}, {}),
         backup, false},
    };
    for (const Row& r : rows) {
        const ScreenRect badge = C::drawingBadgeRect(r.path.front(), 18, r.text, lines);
        EXPECT_FALSE(badge.intersects(r.text)) << r.name;
        for (std::size_t k = 0; k < lines.size(); ++k)
            EXPECT_FALSE(badge.intersects(lines[k])) << r.name << ": on line " << k;
        // Still beside the drawing it numbers, or level with its start.
        if (r.roomNearby) {
            EXPECT_LE(std::hypot(badge.midX() - r.path.front().x, badge.midY() - r.path.front().y), 110) << r.name;
        } else {
            EXPECT_NEAR(badge.midY(), r.path.front().y - 12, 1) << r.name;
        }
    }
}

TEST(ScreenDrawingGeometryTest, ShapesAsPolylines) {
    const ScreenRect S{0, 0, 20, 20}, T{100, 0, 20, 20};
    EXPECT_EQ(D::path(Shape::arrow, S, std::nullopt, {}), (D::Path{{10, 10}, {10, 10}}));
    const auto arrow = D::path(Shape::arrow, S, T, {});
    expectPoint(arrow[0], {24, 10});
    expectPoint(arrow[1], {94, 10});
    const auto inside = D::path(Shape::arrow, S, ScreenRect{12, 12, 2, 2}, {});
    expectPoint(inside[0], {13, 13});
    const auto curve = D::path(Shape::curve, S, T, {});
    ASSERT_EQ(curve.size(), 21u);
    expectPoint(curve.front(), arrow[0]);
    expectPoint(curve.back(), arrow[1]);
    EXPECT_EQ(D::path(Shape::connect, S, T, {}).size(), 21u);
    const auto ellipse = D::path(Shape::ellipse, S, std::nullopt, {});
    ASSERT_EQ(ellipse.size(), 37u);
    expectPoint(ellipse.front(), ellipse.back());
    // The top of the smallest ellipse through the corners of S grown by 6,
    // its points outside by the chords' sag.
    expectPoint(ellipse.front(), {10, 10 - 16 * std::numbers::sqrt2 / std::cos(std::numbers::pi / 36)});
    EXPECT_EQ(D::path(Shape::underline, S, std::nullopt, {}), (D::Path{{0, 23}, {20, 23}}));
    EXPECT_EQ(D::path(Shape::strike, S, std::nullopt, {}), (D::Path{{-2, 10}, {22, 10}}));
    EXPECT_EQ(D::path(Shape::box, S, std::nullopt, {}).front(), (ScreenPoint{-6, -5}));
    const auto bracket30 = D::path(Shape::bracket, ScreenRect{50, 2, 10, 26}, std::nullopt, {});
    EXPECT_EQ(bracket30[1], (ScreenPoint{38, 5})); // k = 5
    const auto bracket120 = D::path(Shape::bracket, ScreenRect{50, 2, 10, 116}, std::nullopt, {});
    EXPECT_EQ(bracket120[1], (ScreenPoint{38, 6})); // k = 6
    EXPECT_EQ(D::path(Shape::sketch, S, std::nullopt, {{1, 2}}), (D::Path{{1, 2}}));
    EXPECT_TRUE(D::path(Shape::diagram, S, std::nullopt, {}).empty());
}

TEST(ScreenDrawingGeometryTest, AnOutlineAroundTextKeepsItsStrokeOffTheText) {
    // Whatever the stroke covers is gone from the screen's text: a box or an
    // ellipse around a word or a line stays clear of its box by more than
    // the stroke's half width, its edge and its glow, all the way round.
    const ScreenRect texts[] = {
        {300, 200, 60, 14},   // a word
        {40, 120, 420, 17},   // a terminal's line
        {100, 100, 900, 34},  // a long line at 200 %
        {500, 300, 24, 24},   // an icon's label
        {200, 200, 120, 90},  // a paragraph
    };
    const auto distance = [](ScreenPoint p, const ScreenRect& r) {
        const double dx = std::max({r.minX() - p.x, 0.0, p.x - r.maxX()});
        const double dy = std::max({r.minY() - p.y, 0.0, p.y - r.maxY()});
        return std::hypot(dx, dy);
    };
    for (const Shape shape : {Shape::box, Shape::ellipse})
        for (const ScreenRect& text : texts) {
            const D::Path path = D::path(shape, text, std::nullopt, {});
            double nearest = 1e9;
            for (int i = 0; i <= 2000; ++i) nearest = std::min(nearest, distance(D::point(path, i / 2000.0), text));
            EXPECT_GE(nearest, 5) << (shape == Shape::box ? "box" : "ellipse") << " around " << text.width << " x "
                                  << text.height;
            // An ellipse spares a long line's neighbours at its ends.
            if (shape == Shape::ellipse) {
                EXPECT_LE(D::bounds(path).width, text.width + 2 * 31) << text.width;
            }
        }
}

TEST(ScreenDrawingGeometryTest, MeasuringAndSampling) {
    const D::Path corner{{0, 0}, {10, 0}, {10, 10}};
    EXPECT_EQ(D::point(corner, 0.5), (ScreenPoint{10, 0}));
    EXPECT_EQ(D::point(corner, 2), (ScreenPoint{10, 10}));
    EXPECT_EQ(D::point(corner, std::nan("")), (ScreenPoint{0, 0}));
    EXPECT_EQ(D::point(D::Path{{3, 3}, {3, 3}}, 0.5), (ScreenPoint{3, 3}));
    EXPECT_EQ(D::point({}, 0.5), (ScreenPoint{0, 0}));
    EXPECT_EQ(D::length(corner), 20);
    EXPECT_TRUE(D::arrowHead({{1, 1}}, 10).empty());
    const auto head = D::arrowHead(corner, 10);
    ASSERT_EQ(head.size(), 3u);
    EXPECT_EQ(head[1], (ScreenPoint{10, 10}));
    EXPECT_NEAR(head[0].y, 10 - 10 * std::sin(std::numbers::pi / 2 + 0.45), 1e-9);
    EXPECT_TRUE(D::bounds({}).isNull());
    EXPECT_EQ(D::bounds({{4, 5}}), (ScreenRect{4, 5, 0, 0}));
    EXPECT_EQ(D::bounds(corner), (ScreenRect{0, 0, 10, 10}));
}

} // namespace
} // namespace nimbra::screenpointerchoreographytest
