/*
 * Draws a ring of fading ticks and turns it with a timer that runs only between the show and hide
 * events. Each timeout advances `step_` and requests a repaint; painting derives the tick
 * opacities from `step_` and `color_`, so no other animation state is kept.
 */
#include "gui/look/ActivitySpinner.hpp"

#include <algorithm>

#include <QtCore/QTimer>
#include <QtGui/QPainter>

#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui {

namespace {

constexpr int spinnerTickCount = 12;
constexpr int spinnerStepMilliseconds = 80;

} // namespace

ActivitySpinner::ActivitySpinner(int size, QWidget* parent)
    : QWidget(parent), color_(NimbraTheme::secondaryText()), timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("activitySpinner"));
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_->setInterval(spinnerStepMilliseconds);
    connect(timer_, &QTimer::timeout, this, [this] {
        // Wrapping keeps `step_` in 0 to 11; a full turn takes 12 * 80 = 960 ms.
        step_ = (step_ + 1) % spinnerTickCount;
        update();
    });
}

ActivitySpinner::~ActivitySpinner() = default;

void ActivitySpinner::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

bool ActivitySpinner::isSpinning() const {
    return timer_->isActive();
}

void ActivitySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_->start();
}

void ActivitySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_->stop();
}

void ActivitySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    const double outer = side / 2.0;
    const double inner = outer * 0.45;
    // The 1.5 floor applies below 13.5 pixels: a side of 12 would give 1.33.
    const double tickWidth = std::max(1.5, side / 9.0);
    painter.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < spinnerTickCount; ++i) {
        // The newest tick is the brightest; the others fade behind it.
        const int age = (step_ - i + spinnerTickCount) % spinnerTickCount;
        QColor tick = color_;
        // Age 0 keeps the colour's own alpha; age 11 keeps 1 - 0.75 * 11 / 12, about 0.31 of it.
        tick.setAlphaF(static_cast<float>(color_.alphaF() * (1.0 - 0.75 * age / spinnerTickCount)));
        painter.setPen(QPen(tick, tickWidth, Qt::SolidLine, Qt::RoundCap));
        // The round cap adds half a tick width, so the line stops that much short of the edge.
        painter.drawLine(QPointF(0, -inner), QPointF(0, -outer + tickWidth / 2));
        painter.rotate(360.0 / spinnerTickCount);
    }
}

} // namespace nimbra::gui
