#pragma once

// The one place that converts between the three spaces of on-screen
// guidance:
// - the root's (X server) pixels: displays, the pointer, input events and
//   screen reads, origin top-left, y down;
// - Qt's global space: device-independent pixels, origin top-left, y down;
//   on a scaled desktop (Xft.dpi 192, QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS)
//   each screen keeps its top-left where the root has it and shrinks by its
//   device pixel ratio;
// - the guidance controller's global space: Qt's units, origin bottom-left,
//   y up: with H the height of Qt's virtual desktop, a rectangle's y becomes
//   H − (y + height) and a point's y becomes H − y, both ways.
// The controller works in Qt's units, so its markers are where the panel
// paints them; whatever comes from or goes to the root passes through
// `rootToQt` and `qtToRoot`.
//
//     ScreenRect global = GuidanceDisplayGeometry::fromQt(screen->geometry(), desktopHeight);
//     panel->setGeometry(GuidanceDisplayGeometry::toQt(frame, desktopHeight));
//     QRectF root = GuidanceDisplayGeometry::qtToRoot(painted, GuidanceDisplayGeometry::screenScales());
//
// Also the displays port over X: RandR monitors numbered as screen captures
// number them, their usable part from Qt, and the pointer.
//
// Thread-safety: the functions are pure; `X11GuidanceDisplays` is GUI
// thread only.

#include <memory>
#include <vector>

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

// One screen as both sides see it: its Qt geometry, and its top-left on the
// root with the number of root pixels per Qt pixel.
struct ScreenScale {
    QRectF qt;
    QPointF rootOrigin;
    double ratio = 1;

    QRectF root() const { return {rootOrigin, qt.size() * ratio}; }
};
// The screens Qt knows.
std::vector<ScreenScale> screenScales();
// Through the screen that holds the point (the nearest when none does; the
// same point without screens).
QPointF rootToQt(QPointF root, const std::vector<ScreenScale>& screens);
QPointF qtToRoot(QPointF qt, const std::vector<ScreenScale>& screens);
// Through the screen that holds the rectangle's centre.
QRectF rootToQt(const QRectF& root, const std::vector<ScreenScale>& screens);
QRectF qtToRoot(const QRectF& qt, const std::vector<ScreenScale>& screens);
// A root point or rectangle in the controller's global space.
ScreenPoint fromRoot(QPointF root);
ScreenRect fromRoot(const QRectF& root);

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
