// The overlay's background and edge: which colours it paints for each
// opacity, transparency and compositing setting (read from the settings'
// answer and from painted pixels), its two edges, and that its edge lets
// clicks through while its background moves the window.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QPushButton>

#include "LookPixels.hpp"
#include "appcore/areas/AppAreas.hpp"
#include "gui/assistant/OverlayView.hpp"
#include "gui/look/CapturePrivacyOutline.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/OverlaySurface.hpp"
#include "gui/overlay/OverlayPanel.hpp"

namespace nimbra::gui::overlaysurfacetest {

using namespace lookpixels;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct LookCase {
    const char* name;
    OverlaySurface::Settings settings;
    OverlaySurfaceLook expected;
};

TEST(OverlaySurface, SettingsGiveTheLookTheyAskFor) {
    // Settings: tint, background opacity, capture privacy, reduce transparency, compositing.
    // Look: opaque, material opacity, tint opacity, dotted edge.
    const LookCase cases[] = {
        {"in range", {0.08, 0.65, false, false, true}, {false, 0.65, 0.08, false}},
        {"zero rises to the minimum", {0, 0, false, false, true}, {false, 0.2, 0, false}},
        {"below the minimum", {0, 0.1999, false, false, true}, {false, 0.2, 0, false}},
        {"at the minimum", {0, 0.2, false, false, true}, {false, 0.2, 0, false}},
        {"five falls to one", {0, 5, false, false, true}, {false, 1, 0, false}},
        {"negative", {0, -3, false, false, true}, {false, 0.2, 0, false}},
        {"not a number", {0, nan, false, false, true}, {false, 0.65, 0, false}},
        {"infinite", {0, inf, false, false, true}, {false, 0.65, 0, false}},
        {"minus infinite", {0, -inf, false, false, true}, {false, 0.65, 0, false}},
        // The tint is the caller's own: never clamped like the background.
        {"tint below the minimum", {0.08, 0, false, false, true}, {false, 0.2, 0.08, false}},
        {"tint above one", {1.5, 0.5, false, false, true}, {false, 0.5, 1.5, false}},
        {"privacy", {0.08, 0.65, true, false, true}, {false, 0.65, 0.08, true}},
        // Opaque: the plain surface, whatever the opacities.
        {"reduce transparency", {0.08, 0.3, false, true, true}, {true, 1, 0, false}},
        {"no compositing manager", {0.08, 0.3, false, false, false}, {true, 1, 0, false}},
        {"no compositing manager, privacy", {0.08, 0.3, true, false, false}, {true, 1, 0, true}},
    };
    for (const LookCase& c : cases) {
        SCOPED_TRACE(c.name);
        const OverlaySurfaceLook look = OverlaySurface::lookFor(c.settings);
        EXPECT_EQ(look.opaque, c.expected.opaque);
        EXPECT_DOUBLE_EQ(look.materialOpacity, c.expected.materialOpacity);
        EXPECT_DOUBLE_EQ(look.tintOpacity, c.expected.tintOpacity);
        EXPECT_EQ(look.dottedEdge, c.expected.dottedEdge);
    }
}

// The material at its opacity over the ground, then the tint over that.
QColor blended(const QColor& ground, double materialOpacity, double tintOpacity) {
    return over(over(ground, NimbraTheme::surface(), materialOpacity), NimbraTheme::background(), tintOpacity);
}

// An opaque light ground with a surface filling it.
struct Host : GroundWindow {
    Host() : GroundWindow(new OverlaySurface(nullptr, 12), 0, QSize(300, 160)) {
        surface = static_cast<OverlaySurface*>(window.findChild<OverlaySurface*>());
    }
    QColor middle() { return image().pixelColor(150, 80); }

    OverlaySurface* surface = nullptr;
};

TEST(OverlaySurface, PaintsTheClampedOpacityOverWhatLiesBehind) {
    struct Case {
        double backgroundOpacity;
        double tint;
        double expectedMaterial;
    };
    const Case cases[] = {{0, 0, 0.2}, {5, 0, 1.0}, {nan, 0, 0.65}, {0.5, 0.08, 0.5}, {0, 0.08, 0.2}};
    Host host;
    host.surface->setCompositing(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backgroundOpacity);
        host.surface->setBackgroundOpacity(c.backgroundOpacity);
        host.surface->setTintOpacity(c.tint);
        const QColor expected = blended(host.ground, c.expectedMaterial, c.tint);
        const QColor painted = host.middle();
        EXPECT_TRUE(near(painted, expected, 3)) << hex(painted) << " expected " << hex(expected);
    }
    // Rounded: the host shows in the corner, outside the shape.
    EXPECT_TRUE(near(host.image().pixelColor(1, 1), host.ground, 3));
}

TEST(OverlaySurface, ReducedTransparencyOrNoCompositorPaintsThePlainSurface) {
    Host host;
    host.surface->setBackgroundOpacity(0.3);
    host.surface->setTintOpacity(0.5);
    host.surface->setCompositing(true);
    ASSERT_FALSE(near(host.middle(), NimbraTheme::surface(), 10)) << "translucent to begin with";

    host.surface->setReduceTransparency(true);
    EXPECT_TRUE(near(host.middle(), NimbraTheme::surface(), 1)) << hex(host.middle());
    host.surface->setReduceTransparency(false);
    host.surface->setCompositing(false);
    EXPECT_TRUE(near(host.middle(), NimbraTheme::surface(), 1)) << hex(host.middle());
}

// The edge covers only a ring along the outline, so it lies over no
// content inside (content beneath a sibling cannot scroll by moving its
// pixels), whichever edge it draws.
TEST(OverlaySurface, TheEdgeCoversOnlyARingAlongTheOutline) {
    Host host;
    for (const bool dotted : {false, true}) {
        SCOPED_TRACE(dotted);
        host.surface->setCapturePrivacyEnabled(dotted);
        const QRegion ring = host.surface->edge()->mask();
        const QSize size = host.surface->size();
        EXPECT_TRUE(ring.contains(QPoint(size.width() / 2, 0)));
        EXPECT_TRUE(ring.contains(QPoint(0, size.height() / 2)));
        EXPECT_TRUE(ring.contains(QPoint(size.width() - 1, size.height() - 1)));
        EXPECT_TRUE(ring.contains(QPoint(4, 4))) << "the rounded corner";
        EXPECT_FALSE(ring.contains(QPoint(12, size.height() / 2))) << "no further in than the content margin";
        EXPECT_FALSE(ring.contains(QPoint(12, 12)));
        EXPECT_FALSE(ring.contains(QPoint(size.width() / 2, size.height() / 2)));
    }
}

TEST(OverlaySurface, TheOverlayPanelWithoutACompositorFillsEveryPixel) {
    // The panel is an ARGB window: without a compositing manager its
    // transparent corners would come out black, so the surface fills them.
    OverlayPanel panel(std::make_unique<QWidget>());
    panel.setAttribute(Qt::WA_DontShowOnScreen);
    panel.resize(600, 160);
    panel.show();
    QApplication::processEvents();
    const auto corner = [&panel] { return panel.grab().toImage().convertToFormat(QImage::Format_ARGB32).pixelColor(1, 1); };
    EXPECT_FALSE(panel.translucent());
    EXPECT_EQ(corner().alpha(), 255);
    EXPECT_TRUE(near(corner(), NimbraTheme::surface(), 1)) << hex(corner());

    panel.surface().setCompositing(true);
    EXPECT_TRUE(panel.translucent());
    EXPECT_EQ(corner().alpha(), 0) << "rounded corners see through once a manager composites";
}

// Along the straight part of the top edge: columns whose pixels are close
// to the accent (privacy dots) and the longest run of such columns.
struct EdgeRow {
    std::vector<int> accentColumns;
};

EdgeRow topEdge(const QImage& image) {
    EdgeRow row;
    for (int x = 30; x < image.width() - 30; ++x) {
        for (int y = 0; y <= 2; ++y) {
            const QColor pixel = image.pixelColor(x, y);
            // Teal: green and blue well above red, unlike any grey.
            if (pixel.green() - pixel.red() > 50 && pixel.blue() - pixel.red() > 50) {
                row.accentColumns.push_back(x);
                break;
            }
        }
    }
    return row;
}

// See-through at the default opacity, the panel's rows stay opaque: what
// lies behind the panel never reads through its composer or its controls;
// only the empty ground around them lets it through.
TEST(OverlaySurface, TheOverlaysRowsAreOpaqueOverASeeThroughGround) {
    OverlayPanel panel(std::make_unique<OverlayView>(AppAreas{}));
    panel.setAttribute(Qt::WA_DontShowOnScreen);
    panel.resize(720, 320);
    panel.show();
    panel.surface().setCompositing(true);
    panel.surface().setBackgroundOpacity(OverlaySurface::fallbackBackgroundOpacity);
    QApplication::processEvents();
    ASSERT_TRUE(panel.translucent());
    const QImage image = panel.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const auto alphaIn = [&](const char* name, QPoint inside) {
        auto* row = panel.findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_NE(row, nullptr) << name;
        if (row == nullptr) return -1;
        const QPoint at = row->mapTo(&panel, inside.x() < 0 ? QPoint(row->width() / 2, inside.y()) : inside);
        return image.pixelColor(at).alpha();
    };
    // The composer's left margin and the control row's middle (between its
    // left and right groups of buttons), away from their rounded corners.
    const int composer = alphaIn("composerPanel", QPoint(6, 24));
    const int controls = alphaIn("controlRow", QPoint(-1, 16));
    EXPECT_EQ(composer, 255);
    EXPECT_EQ(controls, 255);
    // Below the rows, nothing but the ground.
    const int ground = image.pixelColor(360, 300).alpha();
    EXPECT_LT(ground, 255) << "the empty ground is see-through";
    EXPECT_NEAR(ground, 255 * OverlaySurface::fallbackBackgroundOpacity, 3);
}

TEST(OverlaySurface, CapturePrivacySwapsTheHairlineForAccentDots) {
    Host host;
    host.surface->setCompositing(true);
    host.surface->setBackgroundOpacity(1);
    // Without privacy: no accent on the edge.
    EXPECT_TRUE(topEdge(host.image()).accentColumns.empty());

    host.surface->setCapturePrivacyEnabled(true);
    const std::vector<int> columns = topEdge(host.image()).accentColumns;
    ASSERT_GE(columns.size(), 20u) << "dots along the top edge";
    // Dots, not a line: gaps between groups of lit columns, 6 pixels apart.
    std::vector<int> starts;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i == 0 || columns[i] != columns[i - 1] + 1) starts.push_back(columns[i]);
    }
    ASSERT_GE(starts.size(), 10u);
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_NEAR(starts[i] - starts[i - 1], 6, 1) << i;

    host.surface->setCapturePrivacyEnabled(false);
    EXPECT_TRUE(topEdge(host.image()).accentColumns.empty());
}

// Counts the presses that reach it, wherever they land.
class PressRecorder final : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        event->accept();
    }
};

TEST(OverlaySurface, ClicksOnTheEdgeReachTheControlBeneath) {
    auto* button = new PressRecorder();
    QWidget window;
    window.setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    // No margin: the button lies under the edge on every side.
    auto* surface = new OverlaySurface(button, 0, &window);
    surface->setCapturePrivacyEnabled(true);
    layout->addWidget(surface);
    window.resize(240, 80);
    window.show();
    QApplication::processEvents();
    ASSERT_EQ(surface->edge()->geometry(), surface->rect());
    ASSERT_TRUE(surface->edge()->isVisible());

    for (const QPoint point : {QPoint(0, 40), QPoint(1, 40), QPoint(120, 1), QPoint(120, 40), QPoint(2, 2)}) {
        EXPECT_EQ(window.childAt(point), button);
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier, point);
    }
    EXPECT_EQ(button->presses, 5);

    // A child added later stays beneath the edge.
    auto* later = new QWidget(surface);
    later->show();
    EXPECT_EQ(surface->children().last(), surface->edge());
}

TEST(OverlaySurface, DraggingTheBackgroundMovesTheWindow) {
    auto* content = new QWidget();
    auto* button = new QPushButton(QStringLiteral("Stay"), content);
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(button);
    OverlaySurface surface(content, 12);
    surface.setAttribute(Qt::WA_DontShowOnScreen);
    surface.resize(240, 120);
    surface.move(100, 100);
    surface.show();
    QApplication::processEvents();
    const QPoint start = surface.pos();

    // A press on the background (the margin, no control there) and a drag.
    QWindow* window = surface.windowHandle();
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    QTest::mouseMove(window, QPoint(34, 24));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, QPoint(34, 24));
    QApplication::processEvents();
    EXPECT_EQ(surface.pos(), start + QPoint(30, 20));

    // A drag that starts on a control leaves the window where it is.
    const QPoint moved = surface.pos();
    const QPoint onButton = button->mapTo(&surface, button->rect().center());
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, onButton);
    QTest::mouseMove(window, onButton + QPoint(30, 20));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, onButton + QPoint(30, 20));
    QApplication::processEvents();
    EXPECT_EQ(surface.pos(), moved);
}

} // namespace nimbra::gui::overlaysurfacetest
