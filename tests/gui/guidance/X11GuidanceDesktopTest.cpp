// The guidance windows on desktops as users run them, on a private X
// server: a scaled desktop (Qt's pixels are not the root's) and a desktop
// without a compositor, where the diagram card must still take the mouse.
//
// X11GuidanceScaled and X11GuidanceCard run at 100 % in the gui_x11_tests
// entry and again at 200 % (QT_SCALE_FACTOR=2, and Xft.dpi 192) in entries
// of their own, which set NIMBRA_EXPECT_SCALE to the scale they set up.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QThread>

#include <xcb/xcb.h>

#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "foundation/Clock.hpp"
#include "gui/guidance/ScreenDiagramCardWindow.hpp"
#include "gui/guidance/ScreenPointerPanelWindow.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/platform/CompositorCheck.hpp"
#include "gui/platform/GuidanceDisplayGeometry.hpp"
#include "gui/shell/QtMainExecutor.hpp"
#include "support/x11/X11FakeInput.hpp"

namespace nimbra::gui::x11guidancedesktoptest {
namespace {

using namespace nimbra::gui::guidance;
namespace Geometry = GuidanceDisplayGeometry;

bool pumpUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
void pumpFor(int milliseconds) { pumpUntil([] { return false; }, milliseconds); }

int xdotool(const QStringList& arguments) { return QProcess::execute(QStringLiteral("xdotool"), arguments); }

// The scale this run was set up with; the ratio Qt reports must be it.
double expectedScale() {
    const char* scale = std::getenv("NIMBRA_EXPECT_SCALE");
    return scale ? std::atof(scale) : 1.0;
}

double ratio() { return QGuiApplication::primaryScreen()->devicePixelRatio(); }

bool nearAccent(std::uint32_t rgb) {
    const QColor accent = NimbraTheme::accent();
    const int r = int(rgb >> 16) & 0xff, g = int(rgb >> 8) & 0xff, b = int(rgb) & 0xff;
    return std::abs(r - accent.red()) + std::abs(g - accent.green()) + std::abs(b - accent.blue()) < 60;
}

// Accent pixels in `rect` of the root, within a few seconds.
bool accentShows(QRect rect) {
    return pumpUntil([&] {
        auto screen = X11Screen::open();
        if (!screen) return false;
        auto shot = screen->grab({double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())});
        if (!shot) return false;
        int n = 0;
        for (int y = 0; y < shot->height; ++y)
            for (int x = 0; x < shot->width; ++x)
                if (nearAccent(shot->rgbAt(x, y))) ++n;
        return n > 20;
    });
}

class X11GuidanceScaled : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_DOUBLE_EQ(ratio(), expectedScale()) << "the desktop is not scaled as this run set it up";
        displays = X11GuidanceDisplays::open();
        ASSERT_TRUE(displays);
        ASSERT_FALSE(displays->displays().empty());
    }

    std::shared_ptr<X11GuidanceDisplays> displays;
};

// The root's 1920 × 1080 is Qt's 1920 / s × 1080 / s: the display the
// controller works on, the panel over it, a marker on a root target, the
// rectangles masked out of screen reads and the mouse all agree.
TEST_F(X11GuidanceScaled, TheMarkersLandOnTheirTargetsAndTheMaskOnWhatIsDrawn) {
    const double s = ratio();
    const GuidanceDisplay display = displays->displays().front();
    EXPECT_EQ(display.frame, (ScreenRect{0, 0, 1920 / s, 1080 / s}));
    ASSERT_TRUE(display.visibleFrame);

    ManualClock clock;
    QtMainExecutor main;
    auto drawing = std::make_shared<OwnDrawingRegistry>();
    auto model = ScreenPointerMarkersModel::make(main, clock);
    model->setDisplaySize({display.frame.width, display.frame.height});
    ScreenPointerPanelWindow panel(model, [] { return CompositorCheck().present(); }, drawing);
    // A target at (800, 440, 240, 80) of the root, in the panel's view coordinates.
    const QRect rootTarget(800, 440, 240, 80);
    ScreenPointerMarker marker;
    marker.step = 1;
    marker.label = "Save";
    marker.rect = {rootTarget.x() / s, rootTarget.y() / s, rootTarget.width() / s, rootTarget.height() / s};
    model->begin({100, 100}, true);
    model->append({marker});
    clock.advance(std::chrono::seconds(10));
    pumpFor(100);
    panel.view().refresh();
    panel.show(display.frame);
    ASSERT_TRUE(pumpUntil([&] { return panel.QWidget::isVisible(); }));
    EXPECT_EQ(panel.geometry(), QGuiApplication::primaryScreen()->geometry());

    // The outline's top edge lies 5 view pixels above the target's.
    const int edge = rootTarget.y() - int(std::round(5 * s));
    EXPECT_TRUE(accentShows(QRect(rootTarget.center().x() - 40, edge - 8, 80, 16)))
        << "the outline is not over its target";

    const auto painted = drawing->snapshot(SystemClock::shared().hostTime()).painted;
    auto masked = [&](QPoint p) {
        return std::any_of(painted.begin(), painted.end(), [&](const ScreenRect& r) {
            return r.contains(ScreenPoint{double(p.x()), double(p.y())});
        });
    };
    EXPECT_TRUE(masked(QPoint(rootTarget.center().x(), edge))) << "the outline is not masked where it shows";
    EXPECT_FALSE(masked(rootTarget.center())) << "the field inside the outline is masked";

    // The mouse at a root point is where the controller expects it.
    ASSERT_EQ(xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("600"), QStringLiteral("300")}),
              0);
    const auto mouse = displays->mouseLocation();
    ASSERT_TRUE(mouse);
    EXPECT_NEAR(mouse->x, 600 / s, 0.01);
    EXPECT_NEAR(mouse->y, display.frame.height - 300 / s, 0.01);
    panel.hide();
}

TEST(GuidanceDisplayGeometry, RootAndQtConvertThroughEachScreensRatio) {
    // A 200 % screen beside a 100 % one, as Qt lays them out.
    const std::vector<Geometry::ScreenScale> screens{{QRectF(0, 0, 1920, 1080), QPointF(0, 0), 2},
                                                     {QRectF(3840, 0, 1920, 1080), QPointF(3840, 0), 1}};
    struct Row {
        QPointF root;
        QPointF qt;
    };
    for (const Row& r : {Row{{0, 0}, {0, 0}}, Row{{1000, 500}, {500, 250}}, Row{{3839, 2159}, {1919.5, 1079.5}},
                         Row{{3840, 10}, {3840, 10}}, Row{{5000, 700}, {5000, 700}}}) {
        EXPECT_EQ(Geometry::rootToQt(r.root, screens), r.qt) << r.root.x() << "," << r.root.y();
        EXPECT_EQ(Geometry::qtToRoot(r.qt, screens), r.root) << r.qt.x() << "," << r.qt.y();
    }
    EXPECT_EQ(Geometry::qtToRoot(QRectF(100, 50, 20, 10), screens), QRectF(200, 100, 40, 20));
    EXPECT_EQ(Geometry::rootToQt(QRectF(0, 0, 3840, 2160), screens), QRectF(0, 0, 1920, 1080));
    // Off every screen: through the nearest.
    EXPECT_EQ(Geometry::rootToQt(QPointF(-10, 0), screens), QPointF(-5, 0));
    EXPECT_EQ(Geometry::rootToQt(QPointF(7, 9), {}), QPointF(7, 9));
}

// Without a compositor the card shows only its chrome, yet the mouse over
// its body hovers, drags, focuses and closes it.
TEST(X11GuidanceCard, WithoutACompositorTheCardTakesTheMouseOverItsBody) {
    if (std::getenv("NIMBRA_COMPOSITOR")) GTEST_SKIP() << "runs on a server without a compositor";
    ASSERT_FALSE(CompositorCheck().present());
    const double s = ratio();
    auto displays = X11GuidanceDisplays::open();
    ASSERT_TRUE(displays);
    const ScreenRect displayFrame = displays->displays().front().frame;
    ScreenDiagramCardWindow card([] { return false; });
    std::vector<ScreenDiagramCardAction> actions;
    card.setOnAction([&](const ScreenDiagramCardAction& a) { actions.push_back(a); });
    // The card over (600, 300, 400, 300) of the root.
    const QRect root(600, 300, 400, 300);
    card.show({root.x() / s, root.y() / s, root.width() / s, root.height() / s}, displayFrame);
    ASSERT_TRUE(pumpUntil([&] { return card.isVisible(); }));
    pumpFor(200);
    EXPECT_TRUE(card.catchesInput());
    auto at = [](int x, int y) {
        return QStringList{QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(x), QString::number(y)};
    };

    // Hover: the chrome shows.
    ASSERT_EQ(xdotool(at(800, 450)), 0);
    EXPECT_TRUE(pumpUntil([&] { return card.hovering(); })) << "hovering the body shows no chrome";

    // A drag of the body by 40 root pixels down.
    actions.clear();
    ASSERT_EQ(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}), 0);
    ASSERT_EQ(xdotool(at(800, 470)), 0);
    ASSERT_EQ(xdotool(at(800, 490)), 0);
    ASSERT_EQ(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}), 0);
    ASSERT_TRUE(pumpUntil([&] { return !actions.empty() && actions.back().kind == ScreenDiagramCardAction::Kind::finished; }));
    double dy = 0;
    for (const auto& a : actions) {
        if (a.kind == ScreenDiagramCardAction::Kind::move) dy += a.dy;
    }
    EXPECT_NEAR(dy, 40 / s, 0.01) << "the drag did not move the diagram";

    // A double click on the body focuses the diagram.
    actions.clear();
    pumpFor(600); // not a double click with the drag's press
    ASSERT_EQ(xdotool(at(820, 420)), 0);
    // Both clicks in one write, so that a loaded machine cannot stretch them
    // past the double-click interval on the server's clock.
    ASSERT_TRUE(nimbra::testing::X11FakeInput::click(1, 2));
    EXPECT_TRUE(pumpUntil([&] {
        return std::any_of(actions.begin(), actions.end(),
                           [](const auto& a) { return a.kind == ScreenDiagramCardAction::Kind::focus; });
    })) << "a double click did not focus the diagram";

    // The close button, 30 from the right and 10 from the top (view pixels).
    actions.clear();
    pumpFor(600);
    const int closeX = root.right() + 1 - int(std::round(20 * s)), closeY = root.y() + int(std::round(20 * s));
    ASSERT_EQ(xdotool(at(closeX, closeY)), 0);
    ASSERT_EQ(xdotool({QStringLiteral("click"), QStringLiteral("1")}), 0);
    EXPECT_TRUE(pumpUntil([&] { return !actions.empty() && actions.back().kind == ScreenDiagramCardAction::Kind::close; }))
        << "the close button did not close";
    card.hide();
    EXPECT_FALSE(card.catchesInput());
}

// A client that claims screen 0's compositing manager selection, as a
// compositing manager does when it starts, and gives it up when it goes.
class CompositingManager {
public:
    CompositingManager() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_) != 0) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char name[] = "_NET_WM_CM_S0";
        auto* atom = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
        if (atom == nullptr) return;
        selection_ = atom->atom;
        std::free(atom);
        xcb_set_selection_owner(connection_, window_, selection_, XCB_CURRENT_TIME);
        std::free(xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
    }
    ~CompositingManager() { leave(); }
    bool ready() const { return connection_ != nullptr && selection_ != XCB_ATOM_NONE; }
    void leave() {
        if (connection_ != nullptr) xcb_disconnect(connection_);
        connection_ = nullptr;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
};

// A compositor that starts or stops while the card shows: the card is made
// again for it, translucent beside one, shaped with its input-only window
// without, and shown where it was.
TEST(X11GuidanceCard, ACompositorThatComesOrGoesRemakesTheCard) {
    if (std::getenv("NIMBRA_COMPOSITOR")) GTEST_SKIP() << "runs on a server without a compositor";
    auto compositor = std::make_shared<CompositorCheck>();
    ASSERT_FALSE(compositor->present());
    ScreenDiagramCardHolder card(compositor, nullptr);
    auto displays = X11GuidanceDisplays::open();
    ASSERT_TRUE(displays);
    card.show({100, 100, 300, 200}, displays->displays().front().frame);
    ASSERT_TRUE(pumpUntil([&] { return card.window().isVisible(); }));
    EXPECT_FALSE(card.window().translucent());
    EXPECT_TRUE(card.window().catchesInput());
    const QRect where = card.window().geometry();

    auto manager = std::make_unique<CompositingManager>();
    ASSERT_TRUE(manager->ready());
    ASSERT_TRUE(pumpUntil([&] { return compositor->present(); }));
    pumpFor(50);
    EXPECT_TRUE(card.window().translucent()) << "the card kept the shape it was made with";
    EXPECT_FALSE(card.window().catchesInput());
    EXPECT_TRUE(card.window().isVisible());
    EXPECT_EQ(card.window().geometry(), where);

    manager->leave();
    ASSERT_TRUE(pumpUntil([&] { return !compositor->present(); }));
    pumpFor(50);
    EXPECT_FALSE(card.window().translucent()) << "the card stayed translucent, black without a compositor";
    EXPECT_TRUE(card.window().catchesInput());
    EXPECT_TRUE(card.window().isVisible());
    card.hide();
}

} // namespace
} // namespace nimbra::gui::x11guidancedesktoptest
