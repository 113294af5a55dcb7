#include "gui/look/FocusRing.hpp"

#include <algorithm>

#include <QtGui/QPainter>
#include <QtWidgets/QWidget>

#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui::FocusRing {

bool KeyboardFocus::ringShows(const QWidget& control) const { return byKeyboard_ && control.hasFocus(); }

void paint(QPainter& painter, const QRectF& bounds, double radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(NimbraTheme::accent(), width));
    painter.setBrush(Qt::NoBrush);
    const double half = width / 2;
    const double inner = std::max(0.0, radius - half);
    painter.drawRoundedRect(bounds.adjusted(half, half, -half, -half), inner, inner);
    painter.restore();
}

} // namespace nimbra::gui::FocusRing
