/*
 * Shows one content widget at its natural size and slides it sideways by moving it, with a
 * horizontal scroll bar holding the position. Setting or refreshing the content and resizing the
 * area all end in `place`, which sets the bar's range, shows or hides it and puts the content at
 * minus the bar's value. Between those calls the bar alone moves the content, through its value
 * signal, so wheel and key input only has to drive the bar.
 */
#include "gui/reply/SidewaysScrollArea.hpp"

#include <algorithm>
#include <cstdlib>

#include <QtGui/QKeyEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QScrollBar>

namespace nimbra::gui {

namespace {

constexpr int keyStep = 20;

} // namespace

SidewaysScrollArea::SidewaysScrollArea(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFocusPolicy(Qt::NoFocus);
}

void SidewaysScrollArea::setContent(QWidget* content) {
    if (content_ == content) return;
    // The area owns its content, so the old one is deleted here; the QPointer turns null by itself
    // if the content is destroyed elsewhere.
    delete content_.data();
    content_ = content;
    if (content == nullptr) return;
    content->setParent(this);
    content->setAutoFillBackground(false);
    content->show();
    // A newly parented child lies on top of its siblings, so an existing bar is lifted above it
    // again.
    if (bar_ != nullptr) bar_->raise();
    refresh();
}

QScrollBar* SidewaysScrollArea::horizontalScrollBar() const {
    if (bar_ == nullptr) {
        auto* self = const_cast<SidewaysScrollArea*>(this);
        bar_ = new QScrollBar(Qt::Horizontal, self);
        bar_->setSingleStep(keyStep);
        bar_->hide();
        connect(bar_, &QScrollBar::valueChanged, self, [self](int value) {
            if (self->content_) self->content_->move(-value, 0);
        });
    }
    return bar_;
}

QSize SidewaysScrollArea::contentSize() const {
    return content_ == nullptr ? QSize(0, 0) : content_->minimumSizeHint().expandedTo(QSize(0, 0));
}

int SidewaysScrollArea::barHeight() const { return horizontalScrollBar()->sizeHint().height(); }

void SidewaysScrollArea::refresh() {
    place();
    updateGeometry();
}

void SidewaysScrollArea::place() {
    if (content_ == nullptr) return;
    const QSize natural = contentSize();
    const bool overflows = natural.width() > width();
    QScrollBar* bar = overflows ? horizontalScrollBar() : bar_;
    int offset = 0;
    if (bar != nullptr) {
        const int barSize = overflows ? barHeight() : 0;
        // Content 500 wide in an area 300 wide gives a range of 0 to 200. Widening the area to 400
        // cuts the range to 100 and pulls a value of 180 down to it, so the value is read only
        // after this call.
        bar->setRange(0, std::max(0, natural.width() - width()));
        bar->setPageStep(std::max(1, width()));
        bar->setGeometry(0, height() - barSize, width(), barSize);
        bar->setVisible(overflows);
        offset = bar->value();
    }
    setFocusPolicy(overflows ? Qt::TabFocus : Qt::NoFocus);
    // Content that fits is stretched to the area's full width.
    content_->setGeometry(-offset, 0, std::max(natural.width(), width()), natural.height());
}

QSize SidewaysScrollArea::sizeHint() const {
    const QSize natural = contentSize();
    return QSize(natural.width(), heightForWidth(width()));
}

QSize SidewaysScrollArea::minimumSizeHint() const { return QSize(0, contentSize().height()); }

bool SidewaysScrollArea::hasHeightForWidth() const { return true; }

int SidewaysScrollArea::heightForWidth(int width) const {
    const QSize natural = contentSize();
    // The bar's height counts only where the content is wider than the width asked about, which
    // need not be the current one.
    return natural.height() + (natural.width() > width ? barHeight() : 0);
}

void SidewaysScrollArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void SidewaysScrollArea::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    // Only a sideways turn is ours; an upright one scrolls the view around.
    if (bar_ != nullptr && bar_->isVisible() && std::abs(delta.x()) > std::abs(delta.y())) {
        QCoreApplication::sendEvent(bar_, event);
        return;
    }
    event->ignore();
}

void SidewaysScrollArea::keyPressEvent(QKeyEvent* event) {
    if (bar_ == nullptr || !bar_->isVisible()) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Left: bar_->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case Qt::Key_Right: bar_->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case Qt::Key_Home: bar_->triggerAction(QAbstractSlider::SliderToMinimum); break;
    case Qt::Key_End: bar_->triggerAction(QAbstractSlider::SliderToMaximum); break;
    default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

} // namespace nimbra::gui
