/*
 * Sizes and paints the whole button itself, without the style's button drawing. sizeHint() and
 * paintEvent() share the paddings and the 6-pixel gap after the icon, so a change to one must be
 * made in the other.
 */
#include "gui/look/PrimaryButton.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

PrimaryButton::PrimaryButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(TextStyles::font(TextStyle::body, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

PrimaryButton::~PrimaryButton() = default;

// Disabled is tested first and so wins over held down.
double PrimaryButton::backgroundOpacity() const {
    if (!isEnabled()) return disabledOpacity;
    return isDown() ? pressedOpacity : 1.0;
}

QSize PrimaryButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int iconWidth = icon().isNull() ? 0 : iconSize().width() + 6;
    // A label 80 pixels wide with a 16-pixel icon asks for 80 + 22 + 32 = 134.
    return {metrics.horizontalAdvance(text()) + iconWidth + 2 * horizontalPadding,
            std::max(metrics.height(), icon().isNull() ? 0 : iconSize().height()) + 2 * verticalPadding};
}

QSize PrimaryButton::minimumSizeHint() const { return sizeHint(); }

void PrimaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = NimbraTheme::accent();
    fill.setAlphaF(static_cast<float>(backgroundOpacity()));
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(shape, fill);

    const QRect content = rect().adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    QColor ink = NimbraTheme::background();
    if (!isEnabled()) ink.setAlphaF(0.7F);
    QRect textArea = content;
    if (!icon().isNull()) {
        const QSize size = iconSize();
        const int textWidth = fontMetrics().horizontalAdvance(text());
        const int total = size.width() + 6 + textWidth;
        // Centres icon, gap and label as one group: at a width of 134 the content and the group
        // are both 102 wide, so left is 16. When the group is wider, the maximum keeps it starting
        // at the padding.
        const int left = content.x() + std::max(0, (content.width() - total) / 2);
        icon().paint(&painter, QRect(QPoint(left, content.center().y() - size.height() / 2), size));
        textArea.setLeft(left + size.width() + 6);
        // setLeft() keeps the right edge, so the width must be set after it.
        textArea.setWidth(textWidth);
    }
    painter.setPen(ink);
    painter.setFont(font());
    painter.drawText(textArea, Qt::AlignCenter | Qt::TextSingleLine, text());
}

} // namespace nimbra::gui
