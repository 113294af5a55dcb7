/*
 * Converts points and rectangles between root pixels, Qt's units and a space whose y axis points
 * up, and lists the monitors and the pointer in that last space. Data from the root takes two
 * steps: it is scaled through one screen of the `screenScales()` list, then flipped with
 * `desktopHeight()`. The scaling must come first, since that height is in Qt's units. The X11
 * class at the end holds the X connection and feeds what it reads there through the same two
 * steps.
 */
#include "gui/platform/GuidanceDisplayGeometry.hpp"

#include <algorithm>
#include <cmath>

#include <QGuiApplication>
#include <QScreen>

#include "adapters/screen/X11Screen.hpp"

namespace nimbra::gui {

namespace GuidanceDisplayGeometry {

// The far edge is subtracted, because the bottom edge in one space is the origin edge in the
// other. With a desktop height of 1080, y 100 and height 200 give 780, and `toQt` leads back: 1080
// - (780 + 200) = 100.
ScreenRect fromQt(const QRectF& rect, double desktopHeight) {
    return {rect.x(), desktopHeight - (rect.y() + rect.height()), rect.width(), rect.height()};
}

QRectF toQt(const ScreenRect& rect, double desktopHeight) {
    return {rect.x, desktopHeight - (rect.y + rect.height), rect.width, rect.height};
}

ScreenPoint fromQt(QPointF point, double desktopHeight) { return {point.x(), desktopHeight - point.y()}; }

double desktopHeight() {
    double bottom = 0;
    for (const QScreen* screen : QGuiApplication::screens())
        bottom = std::max(bottom, double(screen->geometry().y() + screen->geometry().height()));
    return bottom;
}

std::vector<ScreenScale> screenScales() {
    std::vector<ScreenScale> scales;
    for (const QScreen* screen : QGuiApplication::screens()) {
        // Qt keeps a scaled screen's top-left at its place on the root.
        const QRectF geometry(screen->geometry());
        // The floor of 0.01 keeps the later divisions by `ratio` away from zero.
        scales.push_back({geometry, geometry.topLeft(), std::max(screen->devicePixelRatio(), 0.01)});
    }
    return scales;
}

namespace {

// Each axis adds nothing while the point lies within the rectangle's span on it. For a rectangle
// from (0, 0) to (100, 100), the point (130, 50) gives dx 30, dy 0 and so a distance of 30.
double distance(QPointF p, const QRectF& r) {
    const double dx = std::max({r.left() - p.x(), 0.0, p.x() - r.right()});
    const double dy = std::max({r.top() - p.y(), 0.0, p.y() - r.bottom()});
    return std::hypot(dx, dy);
}

// The screen whose `area` holds `p`, else the nearest; none without screens.
template <class Area>
const ScreenScale* screenAt(QPointF p, const std::vector<ScreenScale>& screens, Area area) {
    const ScreenScale* best = nullptr;
    double nearest = 0;
    for (const ScreenScale& s : screens) {
        const QRectF r = area(s);
        // Half-open: a point on the shared edge of two screens is the right or lower one's.
        if (p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom()) return &s;
        const double d = distance(p, r);
        // The strict comparison lets the earlier screen in the list win a tie.
        if (!best || d < nearest) {
            best = &s;
            nearest = d;
        }
    }
    return best;
}

// The lookup has to use rectangles of the point's own space. A screen at the origin, 1920 wide in
// Qt with ratio 2, covers 3840 root pixels: root x 3000 is on it, though outside its Qt rectangle.
const ScreenScale* rootScreen(QPointF p, const std::vector<ScreenScale>& screens) {
    return screenAt(p, screens, [](const ScreenScale& s) { return s.root(); });
}
const ScreenScale* qtScreen(QPointF p, const std::vector<ScreenScale>& screens) {
    return screenAt(p, screens, [](const ScreenScale& s) { return s.qt; });
}

// Only the offset within the screen is scaled, not its origin. With both origins at (3840, 0) and
// ratio 2, root (4040, 100) becomes (3940, 50).
QPointF toQtThrough(const ScreenScale* s, QPointF root) {
    return s ? s->qt.topLeft() + (root - s->rootOrigin) / s->ratio : root;
}
QPointF toRootThrough(const ScreenScale* s, QPointF qt) {
    return s ? s->rootOrigin + (qt - s->qt.topLeft()) * s->ratio : qt;
}

} // namespace

QPointF rootToQt(QPointF root, const std::vector<ScreenScale>& screens) {
    return toQtThrough(rootScreen(root, screens), root);
}

QPointF qtToRoot(QPointF qt, const std::vector<ScreenScale>& screens) {
    return toRootThrough(qtScreen(qt, screens), qt);
}

QRectF rootToQt(const QRectF& root, const std::vector<ScreenScale>& screens) {
    // One screen serves both the corner and the size, so a rectangle that spans two screens of
    // different ratios keeps its proportions.
    const ScreenScale* s = rootScreen(root.center(), screens);
    const double ratio = s ? s->ratio : 1;
    return {toQtThrough(s, root.topLeft()), root.size() / ratio};
}

QRectF qtToRoot(const QRectF& qt, const std::vector<ScreenScale>& screens) {
    const ScreenScale* s = qtScreen(qt.center(), screens);
    const double ratio = s ? s->ratio : 1;
    return {toRootThrough(s, qt.topLeft()), qt.size() * ratio};
}

ScreenPoint fromRoot(QPointF root) { return fromQt(rootToQt(root, screenScales()), desktopHeight()); }

ScreenRect fromRoot(const QRectF& root) { return fromQt(rootToQt(root, screenScales()), desktopHeight()); }

} // namespace GuidanceDisplayGeometry

std::shared_ptr<X11GuidanceDisplays> X11GuidanceDisplays::open() {
    auto screen = X11Screen::open();
    if (!screen) return nullptr;
    return std::make_shared<X11GuidanceDisplays>(std::make_unique<X11Screen>(std::move(*screen)));
}

X11GuidanceDisplays::X11GuidanceDisplays(std::unique_ptr<X11Screen> screen) : screen_(std::move(screen)) {}
// Defined here, where `X11Screen` is complete, as the `unique_ptr` to it requires; the header only
// declares that type.
X11GuidanceDisplays::~X11GuidanceDisplays() = default;

std::vector<GuidanceDisplay> X11GuidanceDisplays::displays() const {
    // The monitors come in root pixels; the controller works in Qt's.
    const std::vector<GuidanceDisplayGeometry::ScreenScale> scales = GuidanceDisplayGeometry::screenScales();
    const double height = GuidanceDisplayGeometry::desktopHeight();
    std::vector<GuidanceDisplay> displays;
    for (const X11Monitor& monitor : screen_->monitors()) {
        const QRectF root(monitor.frame.x, monitor.frame.y, monitor.frame.width, monitor.frame.height);
        const QRectF frame = GuidanceDisplayGeometry::rootToQt(root, scales);
        GuidanceDisplay display{monitor.number, GuidanceDisplayGeometry::fromQt(frame, height), std::nullopt};
        for (const QScreen* screen : QGuiApplication::screens()) {
            // `toRect()` rounds, so fractions left by the division by the ratio do not spoil the
            // match. A monitor that equals no Qt screen keeps an empty `visibleFrame`.
            if (screen->geometry() == frame.toRect())
                display.visibleFrame = GuidanceDisplayGeometry::fromQt(QRectF(screen->availableGeometry()), height);
        }
        displays.push_back(display);
    }
    return displays;
}

std::optional<ScreenPoint> X11GuidanceDisplays::mouseLocation() const {
    const auto pointer = screen_->pointer();
    if (!pointer) return std::nullopt;
    return GuidanceDisplayGeometry::fromRoot(QPointF(pointer->x, pointer->y));
}

} // namespace nimbra::gui
