/*
 * Keeps the last applied name, capture status and dot colour as members and paints them by hand,
 * with a child spinner as the one real widget inside. Data enters through apply, which stores what
 * paintEvent will draw and passes the rest on to the base button and the spinner. resizeEvent pins
 * the spinner to the right edge, and paintEvent leaves that strip free while the spinner is
 * visible, so the two must agree on its place. The dot's colour comes from a free function that
 * maps the policy's enum to the theme.
 */
#include "gui/console/ConsoleAccountButton.hpp"

#include <QtGui/QPainter>

#include "gui/look/ActivitySpinner.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {

namespace {

constexpr double accountDiscFillOpacity = 0.12;

} // namespace

// The secondary case leaves the switch and shares the final return, so a value outside the
// enumerators also gets the secondary text colour.
QColor captureDotColour(CaptureDotColor colour) {
    switch (colour) {
    case CaptureDotColor::accent:
        return NimbraTheme::accent();
    case CaptureDotColor::warning:
        return NimbraTheme::warning();
    case CaptureDotColor::secondary:
        break;
    }
    return NimbraTheme::secondaryText();
}

// The dot starts in the secondary text colour, so a paint before the first apply has a valid
// colour to use.
ConsoleAccountButton::ConsoleAccountButton(QWidget* parent)
    : QAbstractButton(parent), dotColor_(NimbraTheme::secondaryText()) {
    setObjectName(QStringLiteral("accountButton"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    spinner_ = new ActivitySpinner(ActivitySpinner::mini, this);
    spinner_->setObjectName(QStringLiteral("accountSpinner"));
    // An explicitly hidden child stays hidden when its parent is shown, so the spinner waits for
    // apply to ask for it.
    spinner_->hide();
}

ConsoleAccountButton::~ConsoleAccountButton() = default;

void ConsoleAccountButton::apply(const AccountButton& button, CaptureDotColor dot, const QString& captureStatus) {
    const QString name = QString::fromStdString(button.name);
    const QColor dotColor = captureDotColour(dot);
    // These three values are painted by hand, so Qt can't know they changed; the update call
    // schedules the repaint, and an apply with equal values schedules none here.
    if (name != name_ || captureStatus != captureStatus_ || dotColor != dotColor_) {
        name_ = name;
        captureStatus_ = captureStatus;
        dotColor_ = dotColor;
        update();
    }
    setEnabled(button.enabled);
    spinner_->setVisible(button.showsProgress);
    const QString accessibleName = QString::fromStdString(button.accessibleName);
    // Setting an accessible name notifies screen readers, so an unchanged one is not set again.
    if (this->accessibleName() != accessibleName) setAccessibleName(accessibleName);
    const QString value = QString::fromStdString(button.accessibleValue);
    if (accessibleDescription() != value) setAccessibleDescription(value);
    const QString tooltip = QString::fromStdString(button.tooltip);
    if (toolTip() != tooltip) setToolTip(tooltip);
}

QSize ConsoleAccountButton::sizeHint() const {
    // Gives 42 + 12 + 120 = 174 wide and 42 + 2 * 9 = 60 high.
    return {discSize + spacing + 120, discSize + 2 * verticalInset};
}

QSize ConsoleAccountButton::minimumSizeHint() const {
    return {discSize + spacing + 40, discSize + 2 * verticalInset};
}

void ConsoleAccountButton::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    spinner_->move(width() - spinner_->width(), (height() - spinner_->height()) / 2);
}

void ConsoleAccountButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Dims what this painter draws; the spinner is a widget of its own and is not affected.
    if (!isEnabled()) painter.setOpacity(0.5);
    const QRectF disc(0, (height() - discSize) / 2.0, discSize, discSize);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ConsoleLook::withOpacity(NimbraTheme::accent(), accountDiscFillOpacity));
    painter.drawEllipse(disc);
    SymbolIcons::icon("person.fill", NimbraTheme::accent(), symbolSize)
        .paint(&painter, disc.toRect(), Qt::AlignCenter);

    const int left = discSize + spacing;
    // Text ends 6 pixels before a visible spinner, or at the widget's edge without one.
    const int right = width() - (spinner_->isVisible() ? spinner_->width() + 6 : 0);
    // Clamped at zero, since a very narrow button would otherwise give a negative width.
    const int textWidth = std::max(0, right - left);
    const QFont nameFont = ConsoleLook::font(nameSize, QFont::Medium);
    const QFont statusFont = ConsoleLook::font(statusSize);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics statusMetrics(statusFont);
    // The two lines are centred as one block, with the gap between them counted in.
    const int block = nameMetrics.height() + lineSpacing + statusMetrics.height();
    const int top = (height() - block) / 2;

    painter.setFont(nameFont);
    painter.setPen(NimbraTheme::primaryText());
    painter.drawText(QRect(left, top, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     nameMetrics.elidedText(name_, Qt::ElideMiddle, textWidth));

    const int statusTop = top + nameMetrics.height() + lineSpacing;
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColor_);
    painter.drawEllipse(QRectF(left, statusTop + (statusMetrics.height() - dotSize) / 2.0, dotSize, dotSize));
    painter.setFont(statusFont);
    painter.setPen(NimbraTheme::secondaryText());
    const int statusLeft = left + dotSize + dotSpacing;
    // The status line starts after the dot, at 42 + 12 + 7 + 6 = 67; in a button 174 wide without
    // a spinner it gets 107 pixels, the name above it 120.
    const int statusWidth = std::max(0, right - statusLeft);
    painter.drawText(QRect(statusLeft, statusTop, statusWidth, statusMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     statusMetrics.elidedText(captureStatus_, Qt::ElideRight, statusWidth));
}

} // namespace nimbra::gui
