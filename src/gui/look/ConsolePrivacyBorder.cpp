/*
 * Keeps a dotted, rounded outline over one window by means of a child widget stretched across it.
 * Attaching and enabling both end in update(), which creates, repaints or deletes that child from
 * the current state, so the two calls may come in either order. An event filter on the window then
 * resizes the child and keeps it above its siblings. The window and child pointers are guarded, so
 * a destroyed window reads as none.
 */
#include "gui/look/ConsolePrivacyBorder.hpp"

#include <algorithm>

#include <QtCore/QChildEvent>
#include <QtCore/QEvent>
#include <QtGui/QPainter>

#include "gui/look/CapturePrivacyOutline.hpp"

namespace nimbra::gui {

ConsolePrivacyBorderView::ConsolePrivacyBorderView(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("consolePrivacyBorder"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

QRectF ConsolePrivacyBorderView::ringRect(const QSizeF& size) {
    return QRectF(QPointF(0, 0), size).adjusted(inset, inset, -inset, -inset);
}

double ConsolePrivacyBorderView::cornerRadius(const QSizeF& size) {
    const QRectF ring = ringRect(size);
    // A 30 by 100 window gives a 22 by 92 ring and radius 11; a negative ring size gives 0.
    return std::max(0.0, std::min(std::min(ring.width(), ring.height()) / 2, maximumCornerRadius));
}

void ConsolePrivacyBorderView::paintEvent(QPaintEvent*) {
    const QRectF ring = ringRect(size());
    if (ring.width() <= 0 || ring.height() <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(CapturePrivacyOutline::dotted());
    painter.setBrush(Qt::NoBrush);
    const double radius = cornerRadius(size());
    painter.drawRoundedRect(ring, radius, radius);
}

ConsolePrivacyBorder::ConsolePrivacyBorder(QObject* parent) : QObject(parent) {}

// The ring's parent is the window, not this object, so it would stay behind unless deleted here.
ConsolePrivacyBorder::~ConsolePrivacyBorder() { removeView(); }

void ConsolePrivacyBorder::attach(QWidget* window) {
    if (window == window_) {
        update();
        return;
    }
    if (window_ != nullptr) window_->removeEventFilter(this);
    removeView();
    window_ = window;
    if (window_ != nullptr) window_->installEventFilter(this);
    update();
}

void ConsolePrivacyBorder::setEnabled(bool enabled) {
    enabled_ = enabled;
    update();
}

void ConsolePrivacyBorder::update() {
    if (!enabled_ || window_ == nullptr) {
        removeView();
        return;
    }
    if (view_ != nullptr && view_->parentWidget() == window_) {
        view_->update();
        return;
    }
    removeView();
    view_ = new ConsolePrivacyBorderView(window_);
    view_->setGeometry(window_->rect());
    view_->raise();
    // A child added to a window already on screen stays hidden until shown explicitly.
    view_->show();
}

void ConsolePrivacyBorder::removeView() {
    // Deleted at once: the ring must not linger in the window's children.
    delete view_.data();
    view_ = nullptr;
}

bool ConsolePrivacyBorder::eventFilter(QObject* watched, QEvent* event) {
    // The ring's own ChildAdded arrives during its construction, while view_ is still null, and is
    // passed over here.
    if (watched == window_ && view_ != nullptr) {
        switch (event->type()) {
        case QEvent::Resize:
            view_->setGeometry(window_->rect());
            break;
        case QEvent::ChildAdded:
        case QEvent::ChildPolished:
            // A child added later would cover the ring.
            if (static_cast<QChildEvent*>(event)->child() != view_) view_->raise();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace nimbra::gui
