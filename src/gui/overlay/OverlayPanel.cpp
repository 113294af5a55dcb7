#include "gui/overlay/OverlayPanel.hpp"

#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>

#include "gui/look/OverlaySurface.hpp"
#include "gui/overlay/OverlayGeometry.hpp"
#include "gui/overlay/OverlayWindowX11.hpp"

namespace nimbra::gui {

namespace {

// The band along each edge where a press resizes the panel.
constexpr int resizeBand = 6;

} // namespace

OverlayPanel::OverlayPanel(std::unique_ptr<QWidget> content, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus) {
    setObjectName(QStringLiteral("overlayPanel"));
    setWindowTitle(QString::fromUtf8(title));
    // Shown without taking focus from the application the user works in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // An ARGB window, so that it can be translucent once a compositing
    // manager runs; without one it paints every pixel opaque.
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setMinimumSize(static_cast<int>(OverlayGeometry::minimumWidth), static_cast<int>(OverlayGeometry::minimumHeight));
    resize(static_cast<int>(OverlayGeometry::defaultWidth), static_cast<int>(OverlayGeometry::collapsedHeight));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    content_ = content.release();
    surface_ = new OverlaySurface(content_, padding, this);
    // Hover moves reach the surface too, for the edges' cursors.
    surface_->setMouseTracking(true);
    layout->addWidget(surface_);
    // Presses inside the panel reach the filter before the widget under the
    // pointer handles them (and takes focus by click).
    qApp->installEventFilter(this);
}

OverlayPanel::~OverlayPanel() { qApp->removeEventFilter(this); }

bool OverlayPanel::translucent() const { return !surface_->look().opaque; }

bool OverlayPanel::acceptsFocus() const {
    const QWindow* window = windowHandle();
    return window != nullptr && !window->flags().testFlag(Qt::WindowDoesNotAcceptFocus);
}

void OverlayPanel::takeFocus(std::uint32_t xTimestamp, QWidget* target) {
    QWindow* window = windowHandle();
    if (window == nullptr) return;
    // Through the window, not the widget: QWidget::setWindowFlags would
    // hide the shown window.
    if (!acceptsFocus()) window->setFlags(window->flags() & ~Qt::WindowDoesNotAcceptFocus);
    if (target != nullptr) target->setFocus(Qt::ActiveWindowFocusReason);
    if (!OverlayWindowX11::activate(*window, xTimestamp)) window->requestActivate();
}

void OverlayPanel::refuseFocus() {
    QWindow* window = windowHandle();
    if (window == nullptr || !acceptsFocus()) return;
    window->setFlags(window->flags() | Qt::WindowDoesNotAcceptFocus);
}

bool OverlayPanel::eventFilter(QObject* watched, QEvent* event) {
    // The surface covers the whole panel: its edge band resizes the panel
    // before a press there could start a move.
    if (watched == surface_) {
        if (event->type() == QEvent::MouseButtonPress && handleEdgePress(*static_cast<QMouseEvent*>(event))) {
            return true;
        }
        if (event->type() == QEvent::MouseMove) {
            showEdgeCursor(static_cast<QMouseEvent*>(event)->position().toPoint());
        }
    }
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // Only a widget of this panel that takes focus by click (the
        // composer) brings focus into it; buttons stay without focus.
        if (widget != this && widget->window() == this && (widget->focusPolicy() & Qt::ClickFocus) != 0 &&
            widget->isEnabled() && !isActiveWindow()) {
            const auto* press = static_cast<QMouseEvent*>(event);
            takeFocus(static_cast<std::uint32_t>(press->timestamp()), widget);
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool OverlayPanel::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::Enter:
        pointerInside_ = true;
        Q_EMIT pointerEntered();
        break;
    case QEvent::Leave:
        pointerInside_ = false;
        surface_->unsetCursor();
        Q_EMIT pointerLeft();
        break;
    case QEvent::WindowDeactivate:
        refuseFocus();
        Q_EMIT focusLeft();
        break;
    case QEvent::Hide:
        if (pointerInside_) {
            pointerInside_ = false;
            Q_EMIT pointerLeft();
        }
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void OverlayPanel::closeEvent(QCloseEvent* event) {
    // The panel lives as long as the application: a close request hides it.
    event->ignore();
    Q_EMIT closeRequested();
}

Qt::Edges OverlayPanel::edgesAt(const QPoint& position) const {
    Qt::Edges edges;
    if (position.x() < resizeBand) edges |= Qt::LeftEdge;
    if (position.x() >= width() - resizeBand) edges |= Qt::RightEdge;
    if (position.y() < resizeBand) edges |= Qt::TopEdge;
    if (position.y() >= height() - resizeBand) edges |= Qt::BottomEdge;
    return edges;
}

bool OverlayPanel::handleEdgePress(const QMouseEvent& press) {
    const Qt::Edges edges = edgesAt(press.position().toPoint());
    return press.button() == Qt::LeftButton && edges != Qt::Edges() && windowHandle() != nullptr &&
           windowHandle()->startSystemResize(edges);
}

void OverlayPanel::showEdgeCursor(const QPoint& position) {
    const Qt::Edges edges = edgesAt(position);
    if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) {
        surface_->setCursor(Qt::SizeFDiagCursor);
    } else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) {
        surface_->setCursor(Qt::SizeBDiagCursor);
    } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
        surface_->setCursor(Qt::SizeHorCursor);
    } else if (edges & (Qt::TopEdge | Qt::BottomEdge)) {
        surface_->setCursor(Qt::SizeVerCursor);
    } else {
        surface_->unsetCursor();
    }
}

} // namespace nimbra::gui
