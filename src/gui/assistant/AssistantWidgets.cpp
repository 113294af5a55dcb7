#include "gui/assistant/AssistantWidgets.hpp"

#include <QtCore/QTimer>
#include <QtGui/QPainter>

#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {

QLabel* plainLabel(const QString& text, TextStyle style, QWidget* parent, std::optional<QFont::Weight> weight) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(style, weight));
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QString viewText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QString menuTitle(const QString& text) {
    QString doubled = text;
    doubled.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return doubled;
}

QString menuTitle(std::string_view text) {
    return menuTitle(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

RoundedFill::RoundedFill(QColor fill, int radius, QWidget* parent, QColor outline)
    : QFrame(parent), fill_(fill), outline_(outline), radius_(radius) {
    setAttribute(Qt::WA_StyledBackground, false);
}

void RoundedFill::setFill(const QColor& fill) {
    if (fill_ == fill) return;
    fill_ = fill;
    update();
}

void RoundedFill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(outline_.isValid() ? QPen(outline_, 1) : Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(area, radius_, radius_);
}

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("In progress"));
    timer_->setInterval(300);
    connect(timer_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % 3;
        update();
    });
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor colour = palette().color(QPalette::WindowText);
    for (int dot = 0; dot < 3; ++dot) {
        colour.setAlphaF(dot == phase_ ? 0.9f : 0.35f);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(3 + dot * 6, height() / 2.0), 2.2, 2.2);
    }
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_->start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_->stop();
}

void setSymbol(QToolButton* button, std::string_view symbol, const QColor& colour, int size) {
    button->setIcon(SymbolIcons::icon(symbol, colour, size));
    button->setIconSize(QSize(size, size));
}

QToolButton* symbolButton(std::string_view symbol, const QColor& colour, QWidget* parent, int size) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    setSymbol(button, symbol, colour, size);
    return button;
}

} // namespace nimbra::gui
