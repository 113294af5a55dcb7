#include "gui/platform/GuidanceDisplayGeometry.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "adapters/screen/X11Screen.hpp"

namespace nimbra::gui {

namespace GuidanceDisplayGeometry {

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

} // namespace GuidanceDisplayGeometry

std::shared_ptr<X11GuidanceDisplays> X11GuidanceDisplays::open() {
    auto screen = X11Screen::open();
    if (!screen) return nullptr;
    return std::make_shared<X11GuidanceDisplays>(std::make_unique<X11Screen>(std::move(*screen)));
}

X11GuidanceDisplays::X11GuidanceDisplays(std::unique_ptr<X11Screen> screen) : screen_(std::move(screen)) {}
X11GuidanceDisplays::~X11GuidanceDisplays() = default;

std::vector<GuidanceDisplay> X11GuidanceDisplays::displays() const {
    // Root pixels, y down: the height of the root is the desktop's.
    const double height = screen_->rootFrame().height;
    std::vector<GuidanceDisplay> displays;
    for (const X11Monitor& monitor : screen_->monitors()) {
        const QRectF frame(monitor.frame.x, monitor.frame.y, monitor.frame.width, monitor.frame.height);
        GuidanceDisplay display{monitor.number, GuidanceDisplayGeometry::fromQt(frame, height), std::nullopt};
        for (const QScreen* screen : QGuiApplication::screens()) {
            if (QRectF(screen->geometry()) == frame)
                display.visibleFrame = GuidanceDisplayGeometry::fromQt(QRectF(screen->availableGeometry()), height);
        }
        displays.push_back(display);
    }
    return displays;
}

std::optional<ScreenPoint> X11GuidanceDisplays::mouseLocation() const {
    const auto pointer = screen_->pointer();
    if (!pointer) return std::nullopt;
    return GuidanceDisplayGeometry::fromQt(QPointF(pointer->x, pointer->y), screen_->rootFrame().height);
}

} // namespace nimbra::gui
