/*
 * Paints the screen-awareness symbol in logical coordinates, and wraps that one drawing as a
 * pixmap for a given pixel ratio and as an icon holding two ratios.
 */
#include "gui/assistant/OverlayScreenIcon.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPen>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui::OverlayScreenIcon {

void paint(QPainter& painter, bool on) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = on ? NimbraTheme::accent() : NimbraTheme::secondaryText();
    // The display symbol, centred.
    const int symbol = 16;
    const QIcon display = SymbolIcons::icon("display", colour, symbol);
    // (20 - 16) / 2 = 2 and (18 - 16) / 2 = 1, so the symbol covers 16 × 16 from (2, 1).
    display.paint(&painter, QRect((width - symbol) / 2, (height - symbol) / 2, symbol, symbol));
    if (!on) {
        // The slash, in an 18 × 16 area centred in the icon.
        QPen pen(NimbraTheme::secondaryText(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        const QPointF origin((width - 18) / 2.0, (height - 16) / 2.0);
        // With the origin at (1, 1), the slash runs from (2, 2) to (18, 16).
        painter.drawLine(origin + QPointF(1, 1), origin + QPointF(17, 15));
    }
    painter.restore();
}

QPixmap pixmap(bool on, qreal devicePixelRatio) {
    QPixmap image(static_cast<int>(width * devicePixelRatio), static_cast<int>(height * devicePixelRatio));
    // Set before the painter is made, so that `paint` keeps its 20 × 18 coordinates; at ratio 2.0
    // the pixmap holds 40 × 36 pixels.
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, on);
    return image;
}

QIcon icon(bool on) {
    QIcon result;
    result.addPixmap(pixmap(on, 1.0));
    result.addPixmap(pixmap(on, 2.0));
    return result;
}

} // namespace nimbra::gui::OverlayScreenIcon
