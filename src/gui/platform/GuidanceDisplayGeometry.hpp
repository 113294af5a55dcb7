#pragma once

// The one place that converts between Qt's global space (device-independent
// pixels, origin top-left of the virtual desktop, y down) and the global
// space the guidance controller works in (origin bottom-left, y up): with H
// the virtual desktop's height, a rectangle's y becomes H − (y + height) and
// a point's y becomes H − y, both ways.
//
//     ScreenRect global = GuidanceDisplayGeometry::fromQt(screen->geometry(), desktopHeight);
//     panel->setGeometry(GuidanceDisplayGeometry::toQt(frame, desktopHeight));
//
// Also the displays port over X: RandR monitors numbered as screen captures
// number them, their usable part from Qt, and the pointer.
//
// Thread-safety: the functions are pure; `X11GuidanceDisplays` is GUI
// thread only.

#include <memory>

#include <QRect>

#include "appcore/guidance/ScreenPointerOverlayPorts.hpp"

namespace nimbra {
class X11Screen;
}

namespace nimbra::gui {

namespace GuidanceDisplayGeometry {

ScreenRect fromQt(const QRectF& rect, double desktopHeight);
QRectF toQt(const ScreenRect& rect, double desktopHeight);
ScreenPoint fromQt(QPointF point, double desktopHeight);
// The height of the virtual desktop Qt knows (the bottom of its lowest screen).
double desktopHeight();

} // namespace GuidanceDisplayGeometry

class X11GuidanceDisplays final : public GuidanceDisplays {
public:
    // None without an X display.
    static std::shared_ptr<X11GuidanceDisplays> open();
    explicit X11GuidanceDisplays(std::unique_ptr<X11Screen> screen);
    ~X11GuidanceDisplays() override;

    std::vector<GuidanceDisplay> displays() const override;
    std::optional<ScreenPoint> mouseLocation() const override;

private:
    std::unique_ptr<X11Screen> screen_;
};

} // namespace nimbra::gui
