/*
 * Draws a checkable title with a chevron and shows or hides a content widget it is given. The
 * checked state drives everything: `toggled` sets the content's visibility, the accessible
 * description and, through `turnTo`, the chevron's target. While the animation runs, each value
 * goes into `angle_` and asks for a repaint, so painting reads only the current angle and never
 * the checked state.
 */
#include "gui/assistant/DisclosureButton.hpp"

#include <algorithm>

#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int chevronBox = 14;
constexpr int chevronToTitle = 6;
constexpr int verticalPadding = 4;
constexpr int horizontalPadding = 4;

} // namespace

DisclosureButton::DisclosureButton(const QString& title, QWidget* content, QWidget* parent)
    : QAbstractButton(parent), title_(title), turn_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("disclosure"));
    setCheckable(true);
    setChecked(false);
    setFont(TextStyles::font(TextStyle::callout));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title_);
    setAccessibleDescription(QStringLiteral("Collapsed"));
    turn_->setDuration(turnDuration);
    turn_->setEasingCurve(QEasingCurve::OutCubic);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        angle_ = value.toReal();
        update();
    });
    // Hidden here because the button starts unchecked and `toggled` is sent only on a change.
    content->setVisible(false);
    // With `content` as the context object, the connection ends when the content is destroyed, so
    // the captured pointer is not used after that.
    connect(this, &QAbstractButton::toggled, content, [this, content](bool open) {
        content->setVisible(open);
        setAccessibleDescription(open ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
        turnTo(open);
    });
}

QSize DisclosureButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // Adds up to 28 pixels besides the title (4 + 14 + 6 + 4); `paintEvent` lays out with the same
    // constants, so change both together.
    const int width = horizontalPadding + chevronBox + chevronToTitle + metrics.horizontalAdvance(title_) +
                      horizontalPadding;
    const int height = std::max(chevronBox, metrics.height()) + 2 * verticalPadding;
    return {width, height};
}

void DisclosureButton::turnTo(bool open) {
    const qreal target = open ? 90 : 0;
    // A turn still running would go on writing its own values over `angle_`.
    turn_->stop();
    // Hidden, nobody sees the turn: it ends at once.
    if (!isVisible()) {
        angle_ = target;
        update();
        return;
    }
    // Starts from the angle now shown, so a reversal does not jump: unchecked at 60 degrees, it
    // turns from 60 to 0, still over the full duration.
    turn_->setStartValue(angle_);
    turn_->setEndValue(target);
    turn_->start();
}

void DisclosureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();

    // The chevron: an open ">" centred in its box, turned about its centre.
    const QColor chevronColour = !enabled ? palette().color(QPalette::Disabled, QPalette::WindowText)
                                 : hovered_ ? NimbraTheme::primaryText()
                                            : NimbraTheme::secondaryText();
    painter.save();
    // Puts the origin in the middle of the chevron's box, so that the rotation keeps it in place.
    // At 90 degrees the tip (2.5, 0) lands on (0, 2.5), which points down as y grows downwards.
    painter.translate(horizontalPadding + chevronBox / 2.0, height() / 2.0);
    painter.rotate(angle_);
    QPainterPath chevron;
    chevron.moveTo(-2, -4.5);
    chevron.lineTo(2.5, 0);
    chevron.lineTo(-2, 4.5);
    painter.setPen(QPen(chevronColour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(chevron);
    painter.restore();

    // The title, as plain text.
    painter.setPen(enabled ? palette().color(QPalette::WindowText)
                           : palette().color(QPalette::Disabled, QPalette::WindowText));
    painter.setFont(font());
    const QRect titleArea(horizontalPadding + chevronBox + chevronToTitle, 0,
                          width() - horizontalPadding * 2 - chevronBox - chevronToTitle, height());
    painter.drawText(titleArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title_);
}

void DisclosureButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovered_ = true;
    update();
}

void DisclosureButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovered_ = false;
    update();
}

void DisclosureButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // The size hint is measured with the font, so the parent layout has to ask for it again.
    if (event->type() == QEvent::FontChange) updateGeometry();
}

} // namespace nimbra::gui
