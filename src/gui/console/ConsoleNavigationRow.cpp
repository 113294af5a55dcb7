/*
 * Paints a sidebar row from two pieces of state: the base button's checked flag and a hover flag
 * kept by the enter and leave events. Both feed backgroundOpacity, which paintEvent asks for the
 * fill before it draws the symbol and the title on top. The title lives in the base button's text,
 * and the size hint and the painting measure it with the same widget font.
 */
#include "gui/console/ConsoleNavigationRow.hpp"

#include <QtGui/QFocusEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "gui/look/ConsoleLook.hpp"
#include "gui/look/FocusRing.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {

ConsoleNavigationRow::ConsoleNavigationRow(const QString& title, std::string_view symbol, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
    setText(title);
    setObjectName(QStringLiteral("sidebarRow:") + title);
    setAccessibleName(title);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFont(ConsoleLook::font(titleSize));
    setFocusPolicy(Qt::TabFocus);
    setProperty(FocusRing::radiusProperty, cornerRadius);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

ConsoleNavigationRow::~ConsoleNavigationRow() = default;

// setChecked emits toggled but not clicked, so marking a row doesn't run handlers connected to
// clicked.
void ConsoleNavigationRow::setSelected(bool selected) {
    if (isChecked() != selected) setChecked(selected);
}

double ConsoleNavigationRow::backgroundOpacity() const {
    if (isChecked()) return selectedOpacity;
    if (hovering_) return hoverOpacity;
    return 0;
}

QSize ConsoleNavigationRow::sizeHint() const {
    const int textWidth = fontMetrics().horizontalAdvance(text());
    // The fixed part is 2 * 16 + 25 + 15 = 72 pixels; the title's width comes on top.
    return {2 * horizontalInset + symbolWidth + spacing + textWidth, minimumHeight};
}

// The base class asks this for mouse presses, so the cut-off corners don't react: the point (0, 0)
// lies about 12.7 from the corner's centre at (9, 9), beyond the radius of 9.
bool ConsoleNavigationRow::hitButton(const QPoint& position) const {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    return shape.contains(position);
}

void ConsoleNavigationRow::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovering_ = true;
    update();
}

void ConsoleNavigationRow::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovering_ = false;
    update();
}

void ConsoleNavigationRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (const double opacity = backgroundOpacity(); opacity > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ConsoleLook::white(opacity));
        painter.drawRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    }
    const QIcon icon = SymbolIcons::icon(symbol_, NimbraTheme::primaryText(), symbolSize);
    // A box of fixed width makes titles start at 16 + 25 + 15 = 56 in each row, however wide the
    // symbol is.
    const QRect symbolBox(horizontalInset, 0, symbolWidth, height());
    icon.paint(&painter, symbolBox, Qt::AlignCenter);
    painter.setPen(NimbraTheme::primaryText());
    painter.setFont(font());
    const int textLeft = horizontalInset + symbolWidth + spacing;
    // The same inset is kept on the right: a row 200 wide leaves 200 - 56 - 16 = 128 pixels, and a
    // longer title is cut at its end.
    const QRect textBox(textLeft, 0, width() - textLeft - horizontalInset, height());
    painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text(), Qt::ElideRight, textBox.width()));
}

} // namespace nimbra::gui
