// The pointer panel's view and the diagram card, offscreen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QBitmap>
#include <QImage>
#include <QPainter>
#include <QtTest/QTest>

#include "adapters/guidance/ScreenDiagramLayout.hpp"
#include "adapters/guidance/ScreenPointerMarker.hpp"
#include "foundation/Clock.hpp"
#include "gui/guidance/ScreenDiagramCardWindow.hpp"
#include "gui/guidance/ScreenPointerMarkersView.hpp"
#include "gui/guidance/ScreenPointerPanelWindow.hpp"
#include "gui/platform/GuidanceDisplayGeometry.hpp"
#include "gui/shell/QtMainExecutor.hpp"

namespace nimbra::gui::screenpointermarkersviewtest {
namespace {

using namespace nimbra::gui::guidance;
using Kind = ScreenPointerActionKind;

// Fixture for the tests that watch a marker model through its view. Time comes from a ManualClock,
// so an animation stands still until a test advances the clock. Model changes reach the view
// through the event loop, so a test changes the model, calls settle(), then reads the view. A test
// that counts repaints also empties the list with takeUpdatesForTesting() before the change it
// measures.
class MarkersView : public ::testing::Test {
protected:
    // main and clock stay above model: members are initialised in declaration order, and model's
    // initialiser uses both.
    QtMainExecutor main;
    ManualClock clock;
    std::shared_ptr<ScreenPointerMarkersModel> model = ScreenPointerMarkersModel::make(main, clock);
    std::unique_ptr<ScreenPointerMarkersView> view;

    // The display size is set before the view exists. The last call throws away the repaints
    // caused by creating and resizing the view, so that tests start from an empty list.
    void SetUp() override {
        model->setDisplaySize({1920, 1080});
        view = std::make_unique<ScreenPointerMarkersView>(model, [] { return Style{}; });
        view->resize(1920, 1080);
        settle();
        (void)view->takeUpdatesForTesting();
    }
    void TearDown() override {
        // The view goes while the model, clock and executor are still alive; the events left over
        // are then run before the next test.
        view.reset();
        settle();
    }
    static void settle() {
        // Several rounds, because a handler may post further events that one round need not reach.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    void advance(double seconds) {
        clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        settle();
    }
    static ScreenPointerMarker click(ScreenRect rect) {
        ScreenPointerMarker m;
        m.step = 1;
        m.label = "Save";
        m.hint = "Click Save";
        m.rect = rect;
        return m;
    }
    // A marker for a two-node diagram, Client to Server, laid out from `origin`. Its rect and
    // drawPath are copied from the layout, so the marker's geometry and the diagram's cannot
    // disagree.
    static ScreenPointerMarker diagramMarker(ScreenPoint origin) {
        ScreenDiagramSpec description;
        description.addNode("a", "Client", ScreenDiagramSpec::NodeKind::client, std::nullopt);
        description.addNode("b", "Server", ScreenDiagramSpec::NodeKind::service, std::nullopt);
        description.addEdge("a", "b", std::nullopt);
        const auto layout = ScreenDiagramLayout::laidOut(description, origin, 1, measureText);
        ScreenPointerMarker m;
        m.step = 1;
        m.label = "Flow";
        m.kind = Kind::draw;
        m.shape = ScreenDrawingShape::diagram;
        m.diagram = layout;
        m.rect = layout->frame;
        m.drawPath = layout->route;
        return m;
    }
};

// Steps a running animation by hand and bounds the size of each repainted rectangle. The limit is
// 5 % of 1920 × 1080, that is 103,680 pixels; the target itself is 120 × 30, or 3,600.
TEST_F(MarkersView, WhileOneMarkerAnimatesNoPaintCoversThePanel) {
    // The second argument is reduced motion: false here, so that there is an animation to step
    // through.
    model->begin({200, 900}, false);
    model->append({click({800, 400, 120, 30})});
    settle();
    ASSERT_TRUE(view->ticking());
    (void)view->takeUpdatesForTesting();
    const double panel = 1920.0 * 1080.0;
    int ticks = 0;
    // At most 40 steps of 0.03 s, 1.2 s of animation. The cap ends the loop even if the view never
    // stops ticking.
    while (ticks < 40 && view->ticking()) {
        // The clock moves first, then the tick: a tick at an unchanged time would have no movement
        // to repaint.
        advance(0.03);
        view->tick();
        ++ticks;
        for (const QRect& r : view->takeUpdatesForTesting()) {
            EXPECT_LT(double(r.width()) * r.height(), panel * 0.05) << r.x() << "," << r.y() << " " << r.width() << "x"
                                                                     << r.height();
        }
    }
    // Guards against an empty pass: had the animation ended at once, the loop would have checked
    // next to nothing.
    EXPECT_GT(ticks, 5);
}

TEST_F(MarkersView, TheClockStopsOnceNothingMoves) {
    model->begin({200, 900}, true);
    model->append({click({800, 400, 120, 30})});
    settle();
    EXPECT_FALSE(view->ticking()) << "reduce motion: settled frames only";
}

TEST_F(MarkersView, ADiagramGivenTheSameLayoutAgainIsNotRepainted) {
    model->setLookMode(true);
    model->begin({200, 900}, true);
    model->append({diagramMarker({300, 200})});
    settle();
    (void)view->takeUpdatesForTesting();
    // Taken before the relayout, since it serves both as the area that must stay untouched and as
    // the old place in the second half.
    const QRectF diagramBox = markerBox(model->items()[0]);
    // Another change of the model (a callout) leaves the diagram alone.
    model->setCallout(ScreenPointerCallout{0, "Look here", std::nullopt});
    // Hands the model its own items back, so the diagram's layout is the same one as before.
    model->relayout(model->items());
    settle();
    // The box is shrunk by 10 on all sides, so a repaint that merely touches the diagram's rim
    // does not count as repainting it.
    for (const QRect& r : view->takeUpdatesForTesting())
        EXPECT_FALSE(QRectF(r).intersects(diagramBox.adjusted(10, 10, -10, -10))) << r.x() << "," << r.y();
    // Moved by 100: the old and the new frame, grown by 30, are repainted.
    auto moved = model->items();
    // The last argument is the display the marker moves within. The frame starts near x = 300, so
    // a shift of 100 stays well inside 1920.
    moved[0] = moved[0].translated(100, 0, {0, 0, 1920, 1080});
    model->relayout(moved);
    settle();
    QRegion updated;
    for (const QRect& r : view->takeUpdatesForTesting()) updated += r;
    const QRect both = (diagramBox | markerBox(moved[0])).toAlignedRect();
    EXPECT_TRUE(updated.contains(both.adjusted(1, 1, -1, -1)));
}

// An arrow from a figure to its total: its badge stays off the figure it
// starts from, and the painted box holds the badge where it went.
TEST_F(MarkersView, ADrawingsBadgeLeavesTheTextItStartsFromUncovered) {
    // The figure spans x 374 to 434 and y 156 to 176. The arrow starts at (440, 168), 6 to the
    // right of it, so a badge centred on the start would reach over the text.
    const ScreenRect figure{374, 156, 60, 20};
    ScreenPointerMarker arrow;
    arrow.step = 1;
    arrow.label = "Total";
    arrow.kind = Kind::draw;
    arrow.shape = ScreenDrawingShape::arrow;
    arrow.drawPath = {{440, 168}, {500, 200}, {520, 240}, {450, 280}};
    // The path's bounds grown by 3: x runs from 440 to 520 and y from 168 to 280, which gives 437
    // to 523 and 165 to 283.
    arrow.rect = {437, 165, 86, 118};
    // Names the text the arrow leaves from, which the arrow's own path does not tell.
    arrow.sourceRect = figure;
    model->setLookMode(true);
    model->begin({300, 480}, true);
    model->append({arrow});
    model->show(0, 1);
    settle();
    // Starts fully transparent, so the alpha of a pixel tells afterwards whether the scene painted
    // there.
    QImage image(1000, 600, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Kept in a variable because the layer boxes checked at the end must belong to the same scene
    // that was painted.
    const Scene scene = buildScene(*model, model->now());
    {
        // The painter lives in its own scope, so that it has finished with the image before the
        // pixels are read.
        QPainter painter(&image);
        paintScene(painter, scene, *model, QRegion(image.rect()), Style{true});
    }
    int onFigure = 0, badge = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Pixels less than half opaque are skipped, so faint edges do not count as covering
            // the figure.
            if (qAlpha(image.pixel(x, y)) < 128) continue;
            if (toQt(figure).contains(QPointF(x + 0.5, y + 0.5))) ++onFigure;
            // The badge's disc, up and right of where the arrow starts.
            if (x >= 443 && x < 461 && y >= 147 && y < 165) ++badge;
        }
    EXPECT_EQ(onFigure, 0) << "the badge covers the figure the arrow starts from";
    // A disc 18 across covers about 254 pixels (π × 9²). More than 150 shows that a badge is there
    // without depending on its exact edge; without this check a missing badge would pass the one
    // above.
    EXPECT_GT(badge, 150);
    // front() on an empty list is undefined, so the test has to stop here if there is no layer.
    ASSERT_FALSE(scene.layers.empty());
    EXPECT_TRUE(scene.layers.front().box.contains(QRectF(443, 147, 18, 18)));
}

// Look drawings in a dense terminal, placed from the reply's target as the
// overlay places them and painted as the panel paints them (glow and all):
// an outline keeps its stroke off the text it is around (what our stroke
// covers is gone from the screen's text), and the number badge sits on none
// of the terminal's lines.
TEST_F(MarkersView, ALookDrawingPaintsNeitherOnItsTextNorItsBadgeOnAnotherLine) {
    const double W = 1920, H = 1080;
    // Turns view points, with y down from the top, into fractions of the display with y up from
    // the bottom. For the text {230, 470, 60, 13}, y becomes 1 − 483 / 1080, about 0.553, the
    // height of its lower edge.
    const auto normalised = [&](const ScreenRect& v) {
        return ScreenRect{v.x / W, 1 - (v.y + v.height) / H, v.width / W, v.height / H};
    };
    // 24 lines 17 points apart, each box as tall as its glyphs.
    const double lengths[] = {640, 320, 600, 180, 640, 500, 640, 640, 410, 640, 640, 640,
                              640, 230, 640, 640, 560, 640, 120, 640, 640, 640, 300, 640};
    std::vector<ScreenRect> lines;
    // Line k starts at y = 300 + 17k and is 13 tall, which leaves 4 between lines. The last one, k
    // = 23, runs from 691 to 704.
    for (std::size_t k = 0; k < std::size(lengths); ++k) lines.push_back({20, 300 + 17.0 * k, lengths[k], 13});
    struct Row {
        const char* name;
        ScreenDrawingShape shape;
        ScreenRect text; // view points
        bool around;     // an outline: nothing of it on the text
    };
    // The texts lie on lines of the list above: y 470 is k = 10, 419 is k = 7 and 504 is k = 12.
    // All three are 640 long, so the single words have text on both sides of them.
    const Row rows[] = {
        {"an ellipse around a word mid-line", ScreenDrawingShape::ellipse, {230, 470, 60, 13}, true},
        {"an ellipse around a whole line", ScreenDrawingShape::ellipse, {20, 419, 640, 13}, true},
        {"a box around a word", ScreenDrawingShape::box, {330, 504, 80, 13}, true},
        {"an underline under a word", ScreenDrawingShape::underline, {230, 470, 60, 13}, false},
    };
    model->setLookMode(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScreenPointerTarget target;
        target.step = 1;
        target.label = "volume";
        target.hint = "Look at volume";
        target.kind = Kind::draw;
        target.shape = row.shape;
        target.box = normalised(row.text);
        // All lines go in, the one holding the target too, so placement knows which text the badge
        // has to avoid.
        for (const ScreenRect& line : lines) target.textBoxes.push_back(normalised(line));
        const auto placed = ScreenPointerMarkerPlacement::marker(target, {0, 0, W, H}, std::nullopt, {}, measureText);
        // The result is dereferenced below, so a target that gets no marker must end the test
        // here.
        ASSERT_TRUE(placed);
        model->begin({1500, 900}, true);
        model->append({*placed});
        model->show(0, 1);
        settle();
        QImage image(int(W), int(H), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paintScene(painter, buildScene(*model, model->now()), *model, QRegion(image.rect()), Style{});
        }
        // How far a pixel lies from the stroke's line.
        const auto fromStroke = [&](double x, double y) {
            double nearest = 1e9;
            const auto& path = model->items().front().drawPath;
            for (std::size_t i = 0; i + 1 < path.size(); ++i) {
                const double ax = path[i].x, ay = path[i].y, bx = path[i + 1].x, by = path[i + 1].y;
                const double dx = bx - ax, dy = by - ay, l = dx * dx + dy * dy;
                const double t = l > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / l, 0.0, 1.0) : 0;
                nearest = std::min(nearest, std::hypot(x - ax - t * dx, y - ay - t * dy));
            }
            return nearest;
        };
        // With 4 points between lines, an outline around one line may run over its neighbours, and
        // that is allowed. So paint on a line counts against the badge when it is more than 8 from
        // the stroke, while paint on the target's own text counts at any distance.
        int onText = 0, badgeOnLines = 0;
        // The scan covers all the lines, x 20 to 660 and y 300 to 704, with a margin around them.
        for (int y = 250; y < 750; ++y)
            for (int x = 0; x < 800; ++x) {
                // A quarter opaque is enough to count here, so a strong glow over the text fails
                // too.
                if (qAlpha(image.pixel(x, y)) < 64) continue;
                const QPointF p(x + 0.5, y + 0.5);
                // An underline is exempt from this count; its badge is still checked below.
                if (row.around && toQt(row.text).contains(p)) ++onText;
                // Whatever is painted on a line away from the stroke is the badge.
                if (std::any_of(lines.begin(), lines.end(), [&](const ScreenRect& l) { return toQt(l).contains(p); }) &&
                    fromStroke(p.x(), p.y()) > 8)
                    ++badgeOnLines;
            }
        EXPECT_EQ(onText, 0) << "the stroke covers the text it is drawn around";
        EXPECT_EQ(badgeOnLines, 0) << "the badge covers a line of the terminal";
        // Clears the marker before the next row, so that row's image and path hold its own drawing
        // alone.
        model->reset(false);
        settle();
    }
}

TEST_F(MarkersView, ThePanelIsAClickThroughWindowTranslucentOnlyWithACompositor) {
    for (const bool compositor : {true, false}) {
        SCOPED_TRACE(compositor);
        // The compositor's presence is passed in as a function, so both cases run whatever the
        // desktop has.
        ScreenPointerPanelWindow panel(model, [compositor] { return compositor; });
        EXPECT_EQ(panel.windowTitle(), QStringLiteral("Nimbra screen pointer"));
        // Together these keep the panel above other windows, out of the window manager's hands,
        // without focus and transparent to the mouse. testFlag() wants all bits of a flag set,
        // which matters for Qt::Tool, a value of several bits.
        for (Qt::WindowType flag : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                                    Qt::WindowDoesNotAcceptFocus, Qt::WindowTransparentForInput,
                                    Qt::X11BypassWindowManagerHint})
            EXPECT_TRUE(panel.windowFlags().testFlag(flag)) << flag;
        EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_EQ(panel.testAttribute(Qt::WA_TranslucentBackground), compositor);
        // A frame given bottom-left becomes Qt's top-left geometry.
        const double height = GuidanceDisplayGeometry::desktopHeight();
        // With y measured from the bottom, the top edge is at (height − 300) + 300 = height, the
        // top of the desktop. Qt's y is therefore 0 for any desktop height.
        panel.show(ScreenRect{0, height - 300, 400, 300});
        EXPECT_EQ(panel.geometry(), QRect(0, 0, 400, 300));
        EXPECT_TRUE(panel.isVisible());
        panel.hide();
        EXPECT_FALSE(panel.isVisible());
    }
}

TEST_F(MarkersView, WithoutACompositorTheShapeFollowsTheGlidingPointerAndTheDrawnOutline) {
    // What the shape must be at each frame: the pixels the frame paints at
    // least half opaque within its painted rectangles, from a whole new drawing.
    auto drawnAnew = [&](const ScreenPointerPanelWindow& panel, ScreenPointerMarkersView& shown) {
        QImage image(panel.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paintScene(painter, buildScene(*model, model->now()), *model, QRegion(image.rect()), Style{true});
        }
        // The alpha mask becomes a region of pixels, cut down to what the view reports as painted.
        // It must be called at the same clock time as the tick it is compared with.
        return QRegion(QBitmap::fromImage(image.createAlphaMask())).intersected(shown.paintedRegion());
    };
    // The panel has a view of its own on the fixture's model; the test ticks that one, not the
    // fixture's.
    ScreenPointerPanelWindow panel(model, [] { return false; });
    const double height = GuidanceDisplayGeometry::desktopHeight();
    panel.show(ScreenRect{0, height - 700, 1000, 700});
    settle();
    // The mask is compared pixel by pixel with an image of the panel's size, so the view has to
    // fill the panel exactly.
    ASSERT_EQ(panel.view().size(), QSize(1000, 700));
    model->begin({100, 600}, false);
    model->append({click({600, 250, 120, 30})});
    settle();
    ASSERT_TRUE(panel.view().ticking());
    int changes = 0;
    QRegion before = panel.mask();
    // Up to 90 frames of 16 ms, 1.44 s, or fewer if the animation ends sooner.
    for (int frame = 0; frame < 90 && panel.view().ticking(); ++frame) {
        SCOPED_TRACE(frame);
        clock.advance(std::chrono::milliseconds(16));
        // No events are processed between the tick and the reading of the mask, so the tick itself
        // must bring the shape up to date.
        panel.view().tick();
        const QRegion expected = drawnAnew(panel, panel.view());
        // Two empty regions would compare as equal and prove nothing.
        ASSERT_FALSE(expected.isEmpty());
        // xored() keeps the pixels that lie in just one of the two regions, so both a missing part
        // and a leftover from an earlier frame show up.
        const QRegion wrong = panel.mask().xored(expected);
        ASSERT_TRUE(wrong.isEmpty()) << wrong.rectCount() << " rectangles differ within " << wrong.boundingRect().x()
                                     << "," << wrong.boundingRect().y() << " " << wrong.boundingRect().width() << "x"
                                     << wrong.boundingRect().height();
        if (panel.mask() != before) ++changes;
        before = panel.mask();
    }
    EXPECT_GT(changes, 20) << "the pointer glides and the outline draws itself: the shape must change";
    // Settled on the marker: its outline and the pointer are in the shape,
    // the pointer's starting place is not.
    const Scene settled = buildScene(*model, model->now());
    // An offset of (6.5, 8.5) from the pointer's position falls on its drawn body. From the start
    // at (100, 600) the same offset gives (106, 608), the point that must have left the shape
    // below.
    EXPECT_TRUE(panel.mask().contains(QPoint(int(settled.pointer.x + 6.5), int(settled.pointer.y + 8.5))));
    const ScreenRect outline = model->items().at(0).outline();
    EXPECT_TRUE(panel.mask().contains(QPoint(int(outline.midX()), int(outline.minY()))));
    EXPECT_FALSE(panel.mask().contains(QPoint(106, 608)));
    panel.hide();
}

TEST(GuidanceDisplayGeometry, ConvertsBetweenTopLeftAndBottomLeftBothWays) {
    struct Row {
        QRectF qt;
        ScreenRect global;
    };
    // Both directions use 1200 − (y + height). For the first row that is 1200 − 1080 = 120, for
    // the second 1200 − 700 = 500. A point has no height, so 200 becomes 1000.
    for (const Row& r : {Row{{0, 0, 1920, 1080}, {0, 120, 1920, 1080}}, Row{{1920, 100, 800, 600}, {1920, 500, 800, 600}}}) {
        EXPECT_EQ(GuidanceDisplayGeometry::fromQt(r.qt, 1200), r.global);
        EXPECT_EQ(GuidanceDisplayGeometry::toQt(r.global, 1200), r.qt);
    }
    EXPECT_EQ(GuidanceDisplayGeometry::fromQt(QPointF(10, 200), 1200), (ScreenPoint{10, 1000}));
}

// ---- The diagram card ----

class DiagramCard : public ::testing::Test {
protected:
    // Fixture for the card's mouse handling. The card is 300 × 200, so the points in the tests run
    // from (0, 0) to (300, 200) in its own coordinates. What the card reports is gathered in
    // `actions`, which a test clears before each new gesture.
    std::unique_ptr<ScreenDiagramCardWindow> card;
    std::vector<ScreenDiagramCardAction> actions;

    void SetUp() override {
        card = std::make_unique<ScreenDiagramCardWindow>([] { return true; });
        card->setOnAction([this](const ScreenDiagramCardAction& a) { actions.push_back(a); });
        card->show({100, 100, 300, 200}, {0, 0, 1920, 1080});
        QCoreApplication::processEvents();
    }
};

using CK = ScreenDiagramCardAction::Kind;

// What Qt delivers for a double click: press, release, double click, release.
void doubleClick(QWidget* widget, QPoint at) {
    const QPointF local(at), global = widget->mapToGlobal(QPointF(at));
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                              QEvent::MouseButtonRelease}) {
        // Qt's button state on a release no longer includes the button being released, while
        // `button` still names it.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, local, global, Qt::LeftButton, held, {});
        // sendEvent() returns after the widget has handled the event, so the actions can be read
        // straight away. The sequence also does not depend on the system's double-click interval.
        QApplication::sendEvent(widget, &event);
    }
}

TEST_F(DiagramCard, ADoubleClickOnTheBodyFinishesThenFocuses) {
    doubleClick(card.get(), QPoint(150, 100));
    // The first release sends finished and the double-click event sends focus.
    ASSERT_EQ(actions.size(), 2u) << "the second release sends nothing more";
    EXPECT_EQ(actions[0].kind, CK::finished);
    EXPECT_EQ(actions[1].kind, CK::focus);
}

TEST_F(DiagramCard, ADoubleClickOnTheCloseButtonOrACornerDoesNotFocus) {
    // The close button, then two opposite corners, each point 4 in from its edges. Other actions
    // are allowed here; focus is not.
    for (QPoint at : {QPoint(280, 20), QPoint(4, 4), QPoint(296, 196)}) {
        actions.clear();
        doubleClick(card.get(), at);
        for (const auto& a : actions) EXPECT_NE(a.kind, CK::focus) << at.x() << "," << at.y();
    }
}

TEST_F(DiagramCard, DragsBecomeMovesAndResizesInViewCoordinates) {
    struct Row {
        const char* name;
        QPoint from;
        QPoint by;
        ScreenDiagramCardAction expected;
    };
    // After the kind come the edges being dragged, −1 for left or top, 1 for right or bottom and 0
    // for neither, then the distance with y downwards. A press 3 or 4 from an edge resizes, while
    // one 12 away already moves.
    const Row rows[] = {
        {"body straight down", {150, 100}, {0, 10}, {CK::move, 0, 0, 0, 10}},
        {"top-left corner", {3, 3}, {-5, -4}, {CK::resize, -1, -1, -5, -4}},
        {"12 points from the left edge", {12, 100}, {6, 0}, {CK::move, 0, 0, 6, 0}},
        {"bottom edge", {150, 196}, {0, 7}, {CK::resize, 0, 1, 0, 7}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        actions.clear();
        QTest::mousePress(card.get(), Qt::LeftButton, {}, r.from);
        // One event carries the whole distance with the left button held, so a gesture gives
        // exactly one move or resize, then finished.
        QMouseEvent move(QEvent::MouseMove, QPointF(r.from + r.by), card->mapToGlobal(QPointF(r.from + r.by)),
                         Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(card.get(), &move);
        QTest::mouseRelease(card.get(), Qt::LeftButton, {}, r.from + r.by);
        ASSERT_EQ(actions.size(), 2u);
        EXPECT_EQ(actions[0], r.expected);
        EXPECT_EQ(actions[1].kind, CK::finished);
    }
}

TEST_F(DiagramCard, CloseNeedsPressAndReleaseOnTheButton) {
    QTest::mouseClick(card.get(), Qt::LeftButton, {}, QPoint(280, 20));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, CK::close);
    actions.clear();
    // Pressed on the button but released over the body: this must neither close the card nor drag
    // it, and still ends with finished.
    QTest::mousePress(card.get(), Qt::LeftButton, {}, QPoint(280, 20));
    QMouseEvent move(QEvent::MouseMove, QPointF(150, 100), card->mapToGlobal(QPointF(150, 100)), Qt::LeftButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(card.get(), &move);
    QTest::mouseRelease(card.get(), Qt::LeftButton, {}, QPoint(150, 100));
    ASSERT_EQ(actions.size(), 1u) << "no movement while the close button is pressed";
    EXPECT_EQ(actions[0].kind, CK::finished);
}

TEST_F(DiagramCard, TheWindowsAreNamedAndNeverTakeFocus) {
    EXPECT_EQ(card->windowTitle(), QStringLiteral("Nimbra diagram card"));
    EXPECT_TRUE(card->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    // Unlike the pointer panel, the card has to receive the mouse, or it could not be dragged or
    // closed.
    EXPECT_FALSE(card->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(card->testAttribute(Qt::WA_ShowWithoutActivating));
}

} // namespace
} // namespace nimbra::gui::screenpointermarkersviewtest
