/*
 * Paints the check box indicator and the down arrow, drops the focus frame, and passes other
 * primitives on to the base style. Qt calls drawPrimitive, which picks the case and draws with the
 * static helpers. Outline, chevron and unticked fill follow the option's palette, while the ticked
 * fill and its ink come from the theme.
 */
#include "gui/look/NimbraStyle.hpp"

#include <algorithm>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QStyleOption>

#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui {

namespace {

constexpr double boxRadius = 2.5;
constexpr double outlineStrength = 0.5;
constexpr double disabledOpacity = 0.4;

} // namespace

NimbraStyle::NimbraStyle(QStyle* base) : QProxyStyle(base) {}

QColor NimbraStyle::boxOutline(const QPalette& palette) {
    QColor outline = palette.color(QPalette::Active, QPalette::WindowText);
    // Scales the colour's own alpha instead of replacing it: text at 0.88 gives an outline at
    // 0.44.
    outline.setAlphaF(static_cast<float>(outline.alphaF() * outlineStrength));
    return outline;
}

// The theme's accent has an HSL lightness of about 0.575, the mean of its largest and smallest
// channels (0.88 and 0.27), so the background colour is chosen.
QColor NimbraStyle::checkInk() {
    // The accent is light: a dark mark reads on it.
    return NimbraTheme::accent().lightnessF() > 0.5 ? NimbraTheme::background() : QColor(Qt::white);
}

void NimbraStyle::drawChevron(const QStyleOption* option, QPainter* painter) {
    // An open "v" of round-capped strokes, centred in the option's rectangle
    // and at most 10 pixels wide, in the control's text colour.
    const QRectF area(option->rect);
    // A 20 by 8 area gives a side of 8; one only 4 high still gives 6, so the chevron's box then
    // extends past the area.
    const double side = std::clamp(std::min(area.width(), area.height()), 6.0, 10.0);
    const QRectF box(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
    const QPalette::ColorGroup group = (option->state & State_Enabled) ? QPalette::Active : QPalette::Disabled;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(option->palette.color(group, QPalette::ButtonText), 1.5, Qt::SolidLine, Qt::RoundCap,
                         Qt::RoundJoin));
    painter->setBrush(Qt::NoBrush);
    QPainterPath chevron;
    // With a side of 10 the stroke runs from (1, 3.2) down to (5, 7.2) and up to (9, 3.2),
    // measured from the box's corner.
    chevron.moveTo(box.left() + side * 0.1, box.top() + side * 0.32);
    chevron.lineTo(box.center().x(), box.top() + side * 0.72);
    chevron.lineTo(box.right() - side * 0.1, box.top() + side * 0.32);
    painter->drawPath(chevron);
    painter->restore();
}

void NimbraStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                const QWidget* widget) const {
    // Focus is the application's ring (`FocusRing`), drawn around the
    // control for keyboard focus only; the style adds none of its own.
    if (element == PE_FrameFocusRect) return;
    if (element == PE_IndicatorArrowDown && option != nullptr) {
        drawChevron(option, painter);
        return;
    }
    // A null option also ends here, even for the down arrow, since the drawing below reads its
    // state, rectangle and palette.
    if (element != PE_IndicatorCheckBox || option == nullptr) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    // Fades fill, outline and mark together, which is why boxOutline can read the active colours
    // for a disabled box.
    if (!(option->state & State_Enabled)) painter->setOpacity(disabledOpacity);
    // The 1.5-wide outline reaches 0.75 beyond this box, so the inset keeps it inside the option's
    // rectangle.
    const QRectF box = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    QPainterPath shape;
    shape.addRoundedRect(box, boxRadius, boxRadius);
    const bool ticked = option->state & State_On;
    const bool partly = option->state & State_NoChange;
    if (ticked || partly) {
        painter->fillPath(shape, NimbraTheme::accent());
    } else {
        painter->fillPath(shape, option->palette.color(QPalette::Base));
        painter->setPen(QPen(boxOutline(option->palette), 1.5));
        painter->drawPath(shape);
    }
    // Grows with the box: a 16-pixel indicator leaves a width of 13 and a pen of about 1.86; below
    // 11.2 the minimum of 1.6 holds.
    QPen ink(checkInk(), qMax(1.6, box.width() / 7.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(ink);
    painter->setBrush(Qt::NoBrush);
    // Ticked wins should both state flags be set.
    if (ticked) {
        QPainterPath mark;
        mark.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
        mark.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.72);
        mark.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.30);
        painter->drawPath(mark);
    } else if (partly) {
        const double y = box.center().y();
        painter->drawLine(QPointF(box.left() + box.width() * 0.25, y), QPointF(box.right() - box.width() * 0.25, y));
    }
    painter->restore();
}

} // namespace nimbra::gui
