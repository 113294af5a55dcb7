/*
 * Paints a fixed-size capsule button and repaints it as its state changes. The handlers for hover
 * and focus run the base class first, then request an update, and painting reads the state afresh
 * each time: opacity and scale first, then backdrop, brightening fill, label and edge. Nothing
 * drawn is cached, so a new visual state needs only a field or query that painting reads and an
 * update when it changes.
 */
#include "gui/account/LandingGlassButton.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui {

namespace {

// The opaque backdrop of a reduced-transparency button.
const QColor& glassOpaqueBackdrop() {
    static const QColor colour = QColor::fromRgbF(0.15F, 0.18F, 0.2F);
    return colour;
}

// Without a blur, the veil that stands for the translucent material.
constexpr double glassVeilOpacity = 0.55;

} // namespace

LandingGlassButton::LandingGlassButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setObjectName(QStringLiteral("landingSignIn"));
    setAccessibleName(text);
    setFixedSize(width, height);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(ConsoleLook::font(labelSize, QFont::Medium));
}

LandingGlassButton::~LandingGlassButton() = default;

void LandingGlassButton::setReduceTransparency(bool reduce) {
    if (reduceTransparency_ == reduce) return;
    reduceTransparency_ = reduce;
    update();
}

// Being held is tested before hovering, so a button pressed under the pointer gets 0.02 rather
// than 0.1.
double LandingGlassButton::fillStrength() const {
    if (isDown()) return 0.02;
    return hovering_ ? 0.1 : 0.05;
}

// The window's remembered focus widget counts only while the button is enabled.
bool LandingGlassButton::showsFocus() const {
    // `hasFocus` is false until the window is activated, but the landing
    // hands its focus to the button as it appears: the edge says so at once.
    return hasFocus() || (isEnabled() && window()->focusWidget() == this);
}

void LandingGlassButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovering_ = true;
    update();
}

void LandingGlassButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovering_ = false;
    update();
}

void LandingGlassButton::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    update();
}

void LandingGlassButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    update();
}

void LandingGlassButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(drawnOpacity());
    // Pressed: a little smaller about the centre.
    const QPointF centre = QRectF(rect()).center();
    // Scaling works about the origin, so the centre is moved there and back. At 0.98 the capsule's
    // left side goes from x = 1 to 100 - 0.98 * 99 = 2.98.
    painter.translate(centre);
    painter.scale(scale(), scale());
    painter.translate(-centre);

    // One pixel is left free on each side: 200 by 34 gives a capsule of 198 by 32 with radius 16,
    // hence fully round ends.
    const QRectF capsule = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double radius = capsule.height() / 2.0;
    QPainterPath shape;
    shape.addRoundedRect(capsule, radius, radius);
    painter.fillPath(shape, reduceTransparency_ ? glassOpaqueBackdrop()
                                                : ConsoleLook::withOpacity(NimbraTheme::surface(), glassVeilOpacity));
    painter.fillPath(shape, ConsoleLook::white(fillStrength()));

    painter.setPen(ConsoleLook::white(1));
    painter.setFont(font());
    painter.drawText(capsule, Qt::AlignCenter, text());

    // The edge, inside the capsule.
    const bool focused = showsFocus();
    const double edge = focused ? 1.5 : 0.5;
    const QColor edgeColour =
        focused ? ConsoleLook::withOpacity(NimbraTheme::accent(), 0.9) : ConsoleLook::white(hovering_ ? 0.32 : 0.22);
    painter.setPen(QPen(edgeColour, edge));
    painter.setBrush(Qt::NoBrush);
    // A pen straddles its path, so insetting by half its width keeps the stroke within the
    // capsule: a 1.5 edge moves in by 0.75.
    const QRectF inner = capsule.adjusted(edge / 2, edge / 2, -edge / 2, -edge / 2);
    painter.drawRoundedRect(inner, inner.height() / 2.0, inner.height() / 2.0);
}

} // namespace nimbra::gui
