// The guidance drawing pieces, rendered offscreen.

#include <cstdlib>

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "adapters/guidance/ScreenDiagramLayout.hpp"
#include "gui/guidance/GuidancePainting.hpp"

namespace nimbra::gui::guidancepaintingtest {
namespace {

using namespace nimbra::gui::guidance;

// Starts fully transparent, so any alpha read back from the image was put there by the painting
// under test.
QImage canvas(int width = 600, int height = 400) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The same 200-pixel segment is travelled both ways. Its midpoint is (200, 300) and y grows
// downwards, so the right of travel is down when going right and up when going left. A shift of 30
// to that side plus 20 up gives 300 + 30 - 20 = 310 one way and 300 - 30 - 20 = 250 the other.
TEST(GuidancePainting, DragPathBendsToTheRightOfTravelAndUp) {
    struct Row {
        ScreenPoint from, to, control;
    };
    for (const Row& r : {Row{{100, 300}, {300, 300}, {200, 310}}, Row{{300, 300}, {100, 300}, {200, 250}}}) {
        EXPECT_EQ(dragControl(r.from, r.to), r.control);
    }
}

// The legs measure 10 and 30, so a fraction of 0.5 walks 20 of 40: the whole first leg, then 10
// down the second, to (10, 10). A fraction of 0 still gives two points, both at the start, and one
// above 1 stops at the last point.
TEST(GuidancePainting, PartialWalksThePolylineByLength) {
    const std::vector<ScreenPoint> legs{{0, 0}, {10, 0}, {10, 30}};
    struct Row {
        double fraction;
        std::vector<ScreenPoint> expected;
    };
    const Row rows[] = {{0, {{0, 0}, {0, 0}}},
                        {0.5, {{0, 0}, {10, 0}, {10, 10}}},
                        {1, legs},
                        {2, legs}};
    for (const Row& r : rows) EXPECT_EQ(partial(legs, r.fraction), r.expected) << r.fraction;
}

TEST(GuidancePainting, StatusBubbleTexts) {
    using Status = ScreenPointerMarkersModel::Status;
    EXPECT_EQ(statusText(Status::looking), QStringLiteral("Looking at your screen\u2026"));
    EXPECT_EQ(statusText(Status::done), QStringLiteral("Done"));
    // With no status set the text is the same as for done, not an empty string.
    EXPECT_EQ(statusText(Status::none), QStringLiteral("Done"));
}

TEST(GuidancePainting, CalloutLinesBreakAtWordsAndEndInAnEllipsis) {
    struct Row {
        const char* name;
        ScreenPointerCallout callout;
        std::size_t lines;
        bool noteCut;
    };
    const std::string longText = "Open the sharing settings of this document and choose who may edit it from the list";
    const Row rows[] = {
        {"short", {1, "Click Save", std::nullopt}, 1, false},
        {"two lines", {2, longText, std::string("Ctrl+Alt+Enter to move on")}, 2, false},
        {"long note", {0, "Type your name", std::string(200, 'n')}, 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const CalloutText text = calloutText(r.callout, ScreenPointerCallout::maximumWidth);
        ASSERT_EQ(text.lines.size(), r.lines);
        EXPECT_EQ(text.note.has_value(), r.callout.note.has_value());
        // The only two-line row is the one whose text is too long for two lines, so its last line
        // must show the cut.
        if (r.lines == 2) {
            EXPECT_TRUE(text.lines[1].endsWith(QChar(0x2026)));
        }
        // The note is 200 letters without a space, so there is no word boundary to break at and it
        // has to be cut inside the word.
        if (r.noteCut) {
            EXPECT_TRUE(text.note->endsWith(QChar(0x2026)));
        }
    }
}

// The result is optional: 1.1 s falls inside the 1.2 s of travel and has a position, 1.3 s falls
// in the pause and has none, and 1.8 s begins the next round back at the start point.
TEST(GuidancePainting, GhostTravelsForOnePointTwoSecondsOfEachOnePointEight) {
    const ScreenPoint from{100, 100}, to{400, 100};
    EXPECT_EQ(ghostPosition(from, to, 0), from);
    EXPECT_TRUE(ghostPosition(from, to, 1.1));
    EXPECT_FALSE(ghostPosition(from, to, 1.3));
    EXPECT_EQ(ghostPosition(from, to, 1.8), from);
}

// A diagram of two nodes joined by a labelled edge, at (100, 60).
ScreenDiagramLayout diagram() {
    ScreenDiagramSpec description;
    description.addNode("a", "Client", ScreenDiagramSpec::NodeKind::plain, std::nullopt);
    description.addNode("b", "A server with a very long name indeed", ScreenDiagramSpec::NodeKind::service,
                        std::nullopt);
    description.addEdge("a", "b", std::string("calls"));
    auto layout = ScreenDiagramLayout::laidOut(description, {100, 60}, 1, measureText);
    // A fatal assertion returns from its function without a value, so a helper that returns a
    // layout can only use the non-fatal kind.
    EXPECT_TRUE(layout);
    return *layout;
}

// Rounds to the nearest pixel; the point must lie inside the image.
int alphaAt(const QImage& image, QPointF p) { return qAlpha(image.pixel(p.toPoint())); }

TEST(GuidancePainting, TheDiagramCardFadesInDuringTheFirstFourPercent) {
    const ScreenDiagramLayout layout = diagram();
    // A point of the card clear of nodes and edges: just inside its top-left corner.
    const QPointF probe(layout.frame.x + 20, layout.frame.y + 4);
    auto alphaAtProgress = [&](double progress) {
        QImage image = canvas();
        QPainter painter(&image);
        paintDiagram(painter, layout, progress, {});
        painter.end();
        return alphaAt(image, probe);
    };
    // The card's own full alpha is the yardstick, since it need not be 255; the checks below
    // compare ratios to it. Held as a double so that the divisions are not integer ones. Half of
    // the 0.04 fade, 0.02, should give about 0.5.
    const double full = alphaAtProgress(0.5);
    ASSERT_GT(full, 180);
    EXPECT_EQ(alphaAtProgress(0), 0);
    EXPECT_NEAR(alphaAtProgress(0.02) / full, 0.5, 0.1);
    EXPECT_NEAR(alphaAtProgress(0.04) / full, 1, 0.02);
}

TEST(GuidancePainting, ANodeIsOutlinedWhileDrawnAndFilledWhenComplete) {
    const ScreenDiagramLayout layout = diagram();
    ASSERT_FALSE(layout.strokes.empty());
    const auto& stroke = layout.strokes.front();
    ASSERT_EQ(stroke.kind.kind, ScreenDiagramLayout::StrokeKind::Kind::node);
    // A stroke's index points into the list of its own kind, here the nodes, which is why the kind
    // is asserted first.
    const auto& node = layout.nodes[std::size_t(stroke.kind.index)];
    // Just inside the node's left edge, below its label: the fill, not the outline.
    const QPointF inside(node.rect.x + 5, node.rect.maxY() - 5);
    auto render = [&](double progress) {
        QImage image = canvas();
        QPainter painter(&image);
        paintDiagram(painter, layout, progress, {});
        // Ended before the image is returned, so no painter is still active on it when it leaves.
        painter.end();
        return image;
    };
    const QImage half = render((stroke.start + stroke.end) / 2);
    // A hair past the stroke's end, so that the node counts as complete.
    const QImage whole = render(stroke.end + 0.001);
    // Half drawn: the top edge from the left is stroked in the accent, the fill is not there yet.
    const QColor topLeft = half.pixelColor(QPoint(int(node.rect.x + 12), int(node.rect.y)));
    EXPECT_GT(topLeft.greenF(), 0.5) << "the outline's drawn part";
    EXPECT_NE(half.pixel(inside.toPoint()), whole.pixel(inside.toPoint())) << "the body fills in at the end";
}

TEST(GuidancePainting, AnEdgeGetsItsArrowHeadAndLabelOnlyWhenComplete) {
    const ScreenDiagramLayout layout = diagram();
    ASSERT_EQ(layout.edges.size(), 1u);
    const auto& edge = layout.edges.front();
    ASSERT_TRUE(edge.labelRect);
    // Strokes share one progress scale from 0 to 1; the layout has a single edge, so the loop
    // finds the moment at which that edge is finished.
    double edgeEnd = 1;
    for (const auto& s : layout.strokes)
        if (s.kind.kind == ScreenDiagramLayout::StrokeKind::Kind::edge) edgeEnd = s.end;
    auto labelInk = [&](double progress) {
        QImage image = canvas();
        QPainter painter(&image);
        paintDiagram(painter, layout, progress, {});
        painter.end();
        int lit = 0;
        const QRect box = QRectF(edge.labelRect->x, edge.labelRect->y, edge.labelRect->width, edge.labelRect->height)
                              .toAlignedRect();
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) lit += qGray(image.pixel(x, y)) > 180;
        return lit;
    };
    EXPECT_EQ(labelInk(edgeEnd - 0.01), 0);
    EXPECT_GT(labelInk(1), 0);
}

TEST(GuidancePainting, AnOutlineBeingDrawnShowsItsFinishedLineUpToThePenAndNothingBeyond) {
    // At a fractional place and under a translated painter, so that the
    // part of the finished picture must land exactly where the finished
    // outline does.
    const ScreenRect rect{100.3, 80.6, 120, 40};
    const QPoint shift(7, 5);
    auto render = [&](double progress) {
        QImage image = canvas(400, 300);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(shift);
        paintOutline(painter, rect, false, progress, false, {});
        return image;
    };
    const QImage finished = render(1);
    const QImage half = render(0.5);
    // Takes coordinates in the rectangle's own frame and adds the painter's shift, so the probes
    // below can use the rectangle's edges directly.
    auto alphaAt = [&](const QImage& image, double x, double y) {
        return qAlpha(image.pixel(QPoint(int(x), int(y)) + shift));
    };
    // The pen starts at the top left and goes clockwise: by half way it has
    // drawn the top and the right side, not the left side.
    EXPECT_GT(alphaAt(half, rect.midX(), rect.minY()), 160);
    EXPECT_GT(alphaAt(half, rect.maxX(), rect.midY()), 160);
    EXPECT_GT(alphaAt(finished, rect.minX(), rect.midY()), 160);
    // Leaving corners aside, the perimeter is 2 * (120 + 40) = 320 and half of it is 160, exactly
    // the top (120) plus the right side (40). The left side is drawn last.
    EXPECT_LT(alphaAt(half, rect.minX(), rect.midY()), 40);
    // Every pixel of the finished line is either drawn as finished or not yet.
    int drawn = 0, pending = 0, elsewhere = 0;
    for (int y = 0; y < finished.height(); ++y)
        for (int x = 0; x < finished.width(); ++x) {
            const QRgb done = finished.pixel(x, y);
            const QRgb now = half.pixel(x, y);
            // Alpha above 160 marks the solid line. Where the finished picture has none, the
            // half-drawn one must have none either.
            if (qAlpha(done) <= 160) {
                elsewhere += qAlpha(now) > 160;
                continue;
            }
            // The interior's faint fill is half as strong half way.
            const bool same = std::abs(qAlpha(done) - qAlpha(now)) <= 16 && std::abs(qRed(done) - qRed(now)) <= 16 &&
                              std::abs(qGreen(done) - qGreen(now)) <= 16 && std::abs(qBlue(done) - qBlue(now)) <= 16;
            // Pixels that are neither finished nor nearly empty, such as those around the pen's
            // tip, count for neither side.
            if (same) ++drawn;
            else if (qAlpha(now) < 40) ++pending;
        }
    const int line = drawn + pending;
    // Makes sure the share below is taken over a real line: a perimeter of 320 gives more than 400
    // solid pixels only if the line is wider than one pixel.
    EXPECT_GT(line, 400);
    EXPECT_NEAR(double(drawn) / line, 0.5, 0.15) << drawn << " drawn, " << pending << " pending";
    EXPECT_EQ(elsewhere, 0) << "line pixels away from the finished line";
}

TEST(GuidancePainting, WithoutACompositorNothingTranslucentIsDrawn) {
    QImage image = canvas();
    QPainter painter(&image);
    paintOutline(painter, {100, 100, 120, 40}, false, 1, false, Style{true});
    paintCallout(painter, QRectF(300, 100, 200, 46), {2, "Click Save", std::string("Ctrl+Alt+Enter to move on")},
                 Style{true});
    painter.end();
    int translucent = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int a = qAlpha(image.pixel(x, y));
            // Antialiased edges aside, every painted pixel is opaque.
            translucent += a > 0 && a < 40;
        }
    // Leaves room for antialiased edges but not for a faint fill: the outline's interior is about
    // 120 * 40 = 4800 pixels, so a tint of alpha below 40 across it would exceed the limit many
    // times over. The pixel probed next, (160, 120), is the centre of that interior.
    EXPECT_LT(translucent, 400);
    // The interior of the outline stays empty.
    EXPECT_EQ(qAlpha(image.pixel(160, 120)), 0);
}

} // namespace
} // namespace nimbra::gui::guidancepaintingtest
