/*
 * Label, colour and title helpers, a painted background, a busy indicator and symbol buttons for
 * the assistant views. The text helpers turn UTF-8 into a QString and keep stored markup and "&"
 * from being interpreted. The two painted widgets draw from their own members, and a new fill or
 * leading spoke asks for a repaint. The indicator's timer moves the lead by one spoke per tick;
 * the show and hide events start and stop it.
 */
#include "gui/assistant/AssistantWidgets.hpp"

#include <algorithm>

#include <QtCore/QTimer>
#include <QtGui/QPainter>

#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {

int PlainLabel::heightForWidth(int width) const {
    // A picture label's height is not the text's.
    if (!pixmap().isNull()) return QLabel::heightForWidth(width);
    // Whatever can change the text's height belongs in this key: a property left out would let a
    // stale height through.
    Measured now{width, text(), font(), wordWrap(), margin(), indent(), frameWidth(), contentsMargins()};
    // Only one answer is kept: asked for 300 pixels twice, the second call returns `height_`, but
    // 300, 280, 300 measures three times.
    if (measured_ && *measured_ == now) return height_;
    height_ = QLabel::heightForWidth(width);
    measured_ = std::move(now);
    return height_;
}

QLabel* plainLabel(const QString& text, TextStyle style, QWidget* parent, std::optional<QFont::Weight> weight) {
    auto* label = new PlainLabel(parent);
    // Set before the text, so that stored markup is never taken for rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(style, weight));
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

void setTextColour(QWidget* widget, const QColor& colour) {
    // Labels draw with WindowText, text fields with Text and buttons with ButtonText, so one call
    // serves all three.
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
    // Replaces the alpha instead of scaling it: a colour at 0.5 given 0.2 ends at 0.2.
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QString menuTitle(const QString& text) {
    QString doubled = text;
    // "Q&A" becomes "Q&&A", which Qt shows as "Q&A".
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
    // Half a pixel in, a 1-pixel outline centred on the edge fills the outermost pixels instead of
    // being half clipped.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(outline_.isValid() ? QPen(outline_, 1) : Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(area, radius_, radius_);
}

BusyIndicator::BusyIndicator(QWidget* parent, int diameter)
    : QWidget(parent), timer_(new QTimer(this)), diameter_(diameter) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("In progress"));
    timer_->setInterval(stepInterval);
    connect(timer_, &QTimer::timeout, this, [this] {
        lead_ = (lead_ + 1) % spokes;
        update();
    });
}

bool BusyIndicator::isAnimating() const { return timer_->isActive(); }

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    const qreal outer = side / 2.0 - 0.5;
    const qreal inner = outer * 0.45;
    QColor colour = palette().color(QPalette::WindowText);
    const float base = colour.alphaF();
    painter.translate(width() / 2.0, height() / 2.0);
    // Spokes clockwise from the top; each step behind the leading one fades.
    for (int spoke = 0; spoke < spokes; ++spoke) {
        // Adding `spokes` keeps the remainder from going negative: with the lead at 0, spoke 1 is
        // (0 - 1 + 8) % 8 = 7 steps behind and gets 1 - 0.8 × 7/8 = 0.3 of the base alpha.
        const int behind = (lead_ - spoke + spokes) % spokes;
        colour.setAlphaF(base * (1.0f - 0.8f * static_cast<float>(behind) / spokes));
        painter.setPen(QPen(colour, std::max<qreal>(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.rotate(360.0 * spoke / spokes);
        painter.drawLine(QPointF(0, -inner), QPointF(0, -outer + 1));
        painter.restore();
    }
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_->start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Also sent when a parent hides: the timer never runs unseen.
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
