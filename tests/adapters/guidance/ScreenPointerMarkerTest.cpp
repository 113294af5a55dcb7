/*
 * Resolved targets with normalised boxes are turned into markers in view coordinates, and the
 * tests check where each kind ends up. A target box counts y from the bottom, a view rectangle
 * from the top, so placement flips y, clips to the display and then applies the size rules of the
 * kind. Later tests take finished markers and check the space they occupy, their identity and how
 * they move. A fixed text measure replaces real fonts, which makes the diagram layout repeatable.
 */
#include <gtest/gtest.h>

#include "adapters/guidance/ScreenPointerMarker.hpp"

namespace nimbra::screenpointermarkertest {
namespace {

namespace M = ScreenPointerMarkerPlacement;
using Kind = ScreenPointerActionKind;

// A display whose global frame does not start at the origin: view
// coordinates must not depend on where it sits.
const ScreenRect display{100, 200, 1024, 512};

// Width depends on byte count and size alone: "Save" at 13 measures 4 × 13 × 0.5 = 26. Bold is
// ignored.
double markerMeasure(std::string_view text, double size, bool) { return static_cast<double>(text.size()) * size * 0.5; }

// The fixed step, label and hint let tests recognise what a marker copied from its target; shape,
// points, direction and destination stay unset until a test fills them.
ScreenPointerTarget target(Kind kind, ScreenRect box, bool approximate = false) {
    ScreenPointerTarget t;
    t.step = 2;
    t.label = "Save";
    t.box = box;
    t.approximate = approximate;
    t.hint = "Click Save";
    t.kind = kind;
    return t;
}

// (0.125, 0.8125, 0.25, 0.0625) normalised is (128, 64, 256, 32) in the view,
// centred at (256, 80). Binary fractions keep the arithmetic exact.
const ScreenRect saveBox{0.125, 0.8125, 0.25, 0.0625};
// The y of 64 comes from the flip: (1 - 0.8125 - 0.0625) × 512. The display's own origin of (100,
// 200) does not appear in it.
const ScreenRect saveView{128, 64, 256, 32};
// 4 × 32 points, centred at (514, 240).
const ScreenRect thinBox{0.5, 0.5, 4.0 / 1024, 0.0625};

TEST(ScreenPointerMarkerTest, PlacementOfPointingTargets) {
    struct Row {
        const char* name;
        ScreenPointerTarget target;
        std::optional<ScreenRect> rect; // none: no marker
        std::optional<ScreenRect> destination{};
    };
    ScreenPointerTarget drag = target(Kind::drag, saveBox);
    drag.destination = thinBox;
    ScreenPointerTarget offDestination = target(Kind::drag, saveBox);
    // This destination starts at twice the display's size, so it cannot be shown. The drag still
    // keeps its marker at the source.
    offDestination.destination = ScreenRect{2, 2, 0.1, 0.1};
    // The approximate flag would ask for a 46 × 46 box; for a scroll the small centre rectangle
    // takes precedence.
    ScreenPointerTarget scroll = target(Kind::scroll, saveBox, true);
    scroll.direction = ScreenPointerScrollDirection::down;
    // Approximate or thin boxes become 46 × 46 around their centre: (256, 80) gives (256 - 23, 80
    // - 23) = (233, 57), and the thin destination at (514, 240) gives (491, 217). In the clipped
    // row the box reaches from 896 to 1152 across and 448 to 576 down, and the display ends at
    // 1024 and 512, which leaves 128 × 64.
    const Row rows[] = {
        {"exact click keeps its box", target(Kind::click, saveBox), saveView},
        {"approximate click: 46 × 46", target(Kind::click, saveBox, true), ScreenRect{233, 57, 46, 46}},
        {"scroll, even approximate: 2 × 2 at the centre", scroll, ScreenRect{255, 79, 2, 2}},
        {"drag with a thin destination", drag, saveView, ScreenRect{491, 217, 46, 46}},
        {"destination off the display is dropped", offDestination, saveView, std::nullopt},
        {"wholly outside", target(Kind::click, {1.2, 0.2, 0.1, 0.1}), std::nullopt},
        {"partly outside is clipped", target(Kind::click, {0.875, -0.125, 0.25, 0.25}), ScreenRect{896, 448, 128, 64}},
        {"draw without a shape is placed like a click", target(Kind::draw, saveBox), saveView},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto m = M::marker(row.target, display, std::nullopt, {}, markerMeasure);
        // A row without a rectangle expects no marker at all, so presence is settled before
        // anything is dereferenced.
        ASSERT_EQ(m.has_value(), row.rect.has_value());
        if (!m) continue;
        EXPECT_EQ(m->rect, *row.rect);
        EXPECT_EQ(m->destination, row.destination);
        EXPECT_EQ(m->kind, row.target.kind);
        EXPECT_EQ(m->direction, row.target.direction);
        EXPECT_EQ(m->approximate, row.target.approximate);
        // These fields belong to drawings and marks; a pointing marker must leave them empty, and
        // a new marker starts neither hidden nor pinned.
        EXPECT_FALSE(m->shape.has_value());
        EXPECT_TRUE(m->drawPath.empty());
        EXPECT_FALSE(m->sourceRect.has_value());
        EXPECT_FALSE(m->hidden || m->pinned);
    }
}

TEST(ScreenPointerMarkerTest, KeyWaitAndMarkTargets) {
    // These kinds have no place on the screen, so the rectangle is zero although the target
    // carries a box. The hint is what remains to be shown.
    for (const Kind kind : {Kind::key, Kind::wait}) {
        ScreenPointerTarget t = target(kind, saveBox);
        t.direction = ScreenPointerScrollDirection::up; // never carried
        const auto m = M::marker(t, display, std::nullopt, {}, markerMeasure);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->rect, (ScreenRect{0, 0, 0, 0}));
        EXPECT_FALSE(m->direction.has_value());
        EXPECT_EQ(m->hint, "Click Save");
    }
    // An exact mark keeps the box of its text and uses the label as anchor text. An approximate
    // one carries neither, because its box is not the measured place of that text.
    const auto exact = M::marker(target(Kind::mark, saveBox), display, std::nullopt, {}, markerMeasure);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->sourceRect, saveView);
    EXPECT_EQ(exact->anchorTexts, std::vector<std::string>{"Save"});
    const auto rough = M::marker(target(Kind::mark, saveBox, true), display, std::nullopt, {}, markerMeasure);
    ASSERT_TRUE(rough);
    EXPECT_FALSE(rough->sourceRect.has_value());
    EXPECT_TRUE(rough->anchorTexts.empty());
}

TEST(ScreenPointerMarkerTest, Drawings) {
    ScreenPointerTarget sketch = target(Kind::draw, saveBox);
    sketch.shape = ScreenDrawingShape::sketch;
    // One point makes no line, so there is no marker.
    sketch.points = {{0.1, 0.9}};
    EXPECT_FALSE(M::marker(sketch, {0, 0, 1000, 500}, std::nullopt, {}, markerMeasure));
    sketch.points = {{0.1, 0.9}, {0.5, 0.9}};
    sketch.anchorTexts = {"here"};
    const auto line = M::marker(sketch, {0, 0, 1000, 500}, std::nullopt, {}, markerMeasure);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->drawPath.size(), 2u);
    // The points are fractions of the display with y from the bottom: (0.1, 0.9) on 1000 × 500 is
    // (100, 50). Such decimals are not exact in binary, hence the tolerance.
    EXPECT_NEAR(line->drawPath[0].x, 100, 1e-9);
    EXPECT_NEAR(line->drawPath[0].y, 50, 1e-9);
    EXPECT_NEAR(line->drawPath[1].x, 500, 1e-9);
    EXPECT_NEAR(line->drawPath[1].y, 50, 1e-9);
    // The rectangle is the path's bounds grown by 3 on each side: 100 to 500 becomes 97 to 503,
    // and the flat line gets a height of 6. The target's own box plays no part.
    EXPECT_NEAR(line->rect.minX(), 97, 1e-9);
    EXPECT_NEAR(line->rect.minY(), 47, 1e-9);
    EXPECT_NEAR(line->rect.width, 406, 1e-9);
    EXPECT_NEAR(line->rect.height, 6, 1e-9);
    EXPECT_EQ(line->shape, ScreenDrawingShape::sketch);
    EXPECT_EQ(line->anchorTexts, std::vector<std::string>{"here"});
    EXPECT_FALSE(line->approximate);

    ScreenPointerTarget arrow = target(Kind::draw, saveBox);
    arrow.shape = ScreenDrawingShape::arrow;
    arrow.destination = thinBox;
    const auto pointed = M::marker(arrow, display, std::nullopt, {}, markerMeasure);
    ASSERT_TRUE(pointed);
    // An arrow's thin end grows to 28 × 28, not to the 46 × 46 of a drag, and is stored in
    // destinationRect: (514 - 14, 240 - 14) = (500, 226). The plain destination stays empty, so
    // code that handles drags does not see it.
    EXPECT_EQ(pointed->destinationRect, (ScreenRect{500, 226, 28, 28}));
    EXPECT_EQ(pointed->sourceRect, saveView);
    EXPECT_FALSE(pointed->destination.has_value());
    EXPECT_GE(pointed->drawPath.size(), 2U);

    // A diagram shape without its diagram description has no path.
    ScreenPointerTarget bare = target(Kind::draw, saveBox);
    bare.shape = ScreenDrawingShape::diagram;
    EXPECT_FALSE(M::marker(bare, display, std::nullopt, {}, markerMeasure));
}

TEST(ScreenPointerMarkerTest, DiagramIsLaidOutInsideTheVisibleArea) {
    ScreenDiagramSpec description;
    description.addNode("a", "a", ScreenDiagramSpec::NodeKind::plain, std::nullopt);
    // The box spans the whole display and names no spot, which leaves the position to the layout.
    ScreenPointerTarget t = target(Kind::draw, {0, 0, 1, 1});
    t.shape = ScreenDrawingShape::diagram;
    t.diagram = description;
    const auto whole = M::marker(t, display, std::nullopt, {}, markerMeasure);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->rect, (ScreenRect{12, 10, 144, 78})); // the first spot of (12, 10, 1000, 492)
    EXPECT_EQ(whole->shape, ScreenDrawingShape::diagram);
    ASSERT_TRUE(whole->diagram);
    // The drawing path is the route of the laid-out diagram, so both must change together.
    EXPECT_EQ(whole->drawPath, whole->diagram->route);
    // A window in the top-left corner pushes it away.
    const ScreenRect window{0, 0, 300, 200};
    // The third argument limits the layout to a visible area starting at y = 30, and the fourth
    // lists windows to avoid. With the inset of 10 the diagram cannot start above 40.
    const auto beside = M::marker(t, display, ScreenRect{0, 30, 1024, 482}, {window}, markerMeasure);
    ASSERT_TRUE(beside);
    // The window needs a clearance of 14 points, so the area to stay out of reaches to (314, 214).
    EXPECT_FALSE(beside->rect.intersects(window.outsetBy(14, 14)));
    EXPECT_GE(beside->rect.minY(), 40);
    // No room at all: no marker.
    EXPECT_FALSE(M::marker(t, display, ScreenRect{0, 0, 60, 50}, {}, markerMeasure));
}

TEST(ScreenPointerMarkerTest, CalloutSize) {
    struct Row {
        double textWidth;
        std::optional<double> noteWidth;
        ScreenSize size;
    };
    // The width is the wider of text and note plus 60, at most 320: 120 gives 180, and 300 would
    // give 360. Text that does not fit beside those 60 points takes a second line, raising 29 to
    // 46. A note adds 16 and keeps to one line even at 400, so 300 with a note is 46 + 16 = 62.
    const Row rows[] = {
        {120, std::nullopt, {180, 29}}, {300, std::nullopt, {320, 46}}, {0, std::nullopt, {60, 29}},
        {120, 50, {180, 45}},           {120, 400, {320, 45}},          {300, 10, {320, 62}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.textWidth);
        const ScreenPointerCallout callout{1, "text", row.noteWidth ? std::optional<std::string>("note") : std::nullopt};
        // The measure also checks the fonts: the text is asked for in bold 13, the note in regular
        // 11.
        const auto measure = [&row](std::string_view text, double size, bool bold) {
            if (text == "text") {
                EXPECT_EQ(size, 13);
                EXPECT_TRUE(bold);
                return row.textWidth;
            }
            // Any other string is the note, which is measured just when the row has one; otherwise
            // the dereference below would be invalid.
            EXPECT_EQ(size, 11);
            EXPECT_FALSE(bold);
            return *row.noteWidth;
        };
        EXPECT_EQ(ScreenPointerCallout::size(callout, measure), row.size);
    }
}

TEST(ScreenPointerMarkerTest, OccupiedAreas) {
    ScreenPointerMarker scroll;
    scroll.kind = Kind::scroll;
    scroll.rect = {199, 79, 2, 2};
    // The order of the areas is part of what is tested. First comes the 2 × 2 rectangle grown by
    // 4, then a 60 × 60 square around its centre (200, 80).
    const auto s = M::occupied(scroll);
    ASSERT_EQ(s.size(), 2U);
    EXPECT_EQ(s[0], (ScreenRect{195, 75, 10, 10}));
    EXPECT_EQ(s[1], (ScreenRect{170, 50, 60, 60}));

    ScreenPointerMarker drag;
    drag.kind = Kind::drag;
    drag.rect = {100, 100, 50, 20};
    drag.destination = ScreenRect{300, 200, 40, 40};
    const auto d = M::occupied(drag);
    ASSERT_EQ(d.size(), 4U);
    EXPECT_EQ(d[0], (ScreenRect{91, 91, 68, 38}));                   // outline (5) grown by 4
    EXPECT_EQ(d[1], (ScreenRect{95 - 12 - 3, 95 - 12 - 3, 20, 20}));   // badge at the outline's corner, off the text
    // The destination is grown by 6 on each side, so 40 becomes 52.
    EXPECT_EQ(d[2], (ScreenRect{294, 194, 52, 52}));
    EXPECT_EQ(d[3], (ScreenRect{115, 100, 320 - 125 + 20, 220 - 110 + 20})); // centres (125, 110) → (320, 220), grown by 10
}

TEST(ScreenPointerMarkerTest, IdentityOutlineAndMoving) {
    ScreenPointerMarker m;
    m.step = 3;
    m.label = "OK";
    m.kind = Kind::click;
    m.rect = {12.9, -4.7, 10, 10};
    // The identity holds the step, the label and the position cut towards zero: 12.9 gives 12 and
    // -4.7 gives -4, whose sign follows the separator as a second dash. Likewise -0.5 gives a
    // plain 0, so movement within one point may keep the identity.
    EXPECT_EQ(m.id(), "3-OK-12--4");
    m.rect = {-0.5, 7, 10, 10};
    EXPECT_EQ(m.id(), "3-OK-0-7");
    // An exact click is outlined 5 points outside its rectangle, so 10 × 10 becomes 20 × 20.
    EXPECT_EQ(m.outline(), (ScreenRect{-5.5, 2, 20, 20}));
    m.approximate = true;
    // An approximate marker gets no margin, and neither do the kinds in the loop below.
    EXPECT_EQ(m.outline(), m.rect);
    m.approximate = false;
    for (const Kind kind : {Kind::draw, Kind::scroll, Kind::key, Kind::wait}) {
        m.kind = kind;
        EXPECT_EQ(m.outline(), m.rect);
    }

    ScreenPointerMarker d;
    d.kind = Kind::draw;
    d.rect = {10, 10, 20, 20};
    d.destination = ScreenRect{0, 0, 1, 1};
    d.sourceRect = ScreenRect{1, 1, 1, 1};
    d.destinationRect = ScreenRect{2, 2, 1, 1};
    d.drawPath = {{10, 10}, {30, 30}};
    d.pinned = true;
    const ScreenRect bounds{0, 0, 100, 100};
    // Each rectangle and path point must shift by the same amount, or the parts of a drawing would
    // come apart. The bounds do not clip: the destination lands at y = -3 and stays there.
    const auto moved = d.translated(5, -3, bounds);
    EXPECT_EQ(moved.rect, (ScreenRect{15, 7, 20, 20}));
    EXPECT_EQ(moved.destination, (ScreenRect{5, -3, 1, 1}));
    EXPECT_EQ(moved.sourceRect, (ScreenRect{6, -2, 1, 1}));
    EXPECT_EQ(moved.destinationRect, (ScreenRect{7, -1, 1, 1}));
    EXPECT_EQ(moved.drawPath, (std::vector<ScreenPoint>{{15, 7}, {35, 27}}));
    EXPECT_FALSE(moved.hidden);
    EXPECT_TRUE(moved.pinned);
    EXPECT_TRUE(d.translated(0, -30, bounds).hidden);   // touching the top edge only
    // The move starts from the original again, since translated returns a new marker. Here the
    // rectangle ends at y = 1, so one point is still visible.
    EXPECT_FALSE(d.translated(0, -29, bounds).hidden);
}

} // namespace
} // namespace nimbra::screenpointermarkertest
