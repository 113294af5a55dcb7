#pragma once

// The symbol of the overlay's screen-awareness button: a display, in the
// accent colour while screen awareness is on; while it is off, in the
// secondary colour with a slash drawn across it. 20 × 18 points.
//
//     button->setIcon(OverlayScreenIcon::icon(model->overlayScreenAwarenessEnabled()));
//
// Thread-safety: GUI thread only.

#include <QtGui/QIcon>
#include <QtGui/QPixmap>

class QPainter;

namespace nimbra::gui::OverlayScreenIcon {

inline constexpr int width = 20;
inline constexpr int height = 18;

// Draws the icon into the 20 × 18 area at the painter's origin.
void paint(QPainter& painter, bool on);
QPixmap pixmap(bool on, qreal devicePixelRatio = 1.0);
QIcon icon(bool on);

} // namespace nimbra::gui::OverlayScreenIcon
