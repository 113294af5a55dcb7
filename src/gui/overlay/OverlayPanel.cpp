#include "gui/overlay/OverlayPanel.hpp"

#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>

#include "gui/look/NimbraTheme.hpp"
#include "gui/overlay/OverlayGeometry.hpp"
#include "gui/overlay/OverlayWindowX11.hpp"

namespace nimbra::gui {

namespace {

// The band along each edge where a press resizes the panel.
constexpr int resizeBand = 6;
constexpr int panelPadding = 12;
constexpr double panelCornerRadius = 12;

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
    layout->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    if (content) {
        content_ = content.release();
        content_->setParent(this);
        layout->addWidget(content_);
    }
    // Presses inside the panel reach the filter before the widget under the
    // pointer handles them (and takes focus by click).
    qApp->installEventFilter(this);
}

OverlayPanel::~OverlayPanel() { qApp->removeEventFilter(this); }

void OverlayPanel::setTranslucent(bool translucent, double opacity) {
    if (translucent == translucent_ && opacity == opacity_) return;
    translucent_ = translucent;
    opacity_ = opacity;
    update();
}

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
        unsetCursor();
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

void OverlayPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = NimbraTheme::surface();
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (translucent_) {
        // Round corners only where the pixels around them can be see-through.
        fill.setAlphaF(static_cast<float>(fill.alphaF() * opacity_));
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        QPainterPath path;
        path.addRoundedRect(area, panelCornerRadius, panelCornerRadius);
        painter.fillPath(path, fill);
        painter.setPen(QPen(NimbraTheme::stroke(), 1));
        painter.drawPath(path);
        return;
    }
    fill.setAlpha(255);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), fill);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setPen(QPen(NimbraTheme::stroke(), 1));
    painter.drawRect(area);
}

Qt::Edges OverlayPanel::edgesAt(const QPoint& position) const {
    Qt::Edges edges;
    if (position.x() < resizeBand) edges |= Qt::LeftEdge;
    if (position.x() >= width() - resizeBand) edges |= Qt::RightEdge;
    if (position.y() < resizeBand) edges |= Qt::TopEdge;
    if (position.y() >= height() - resizeBand) edges |= Qt::BottomEdge;
    return edges;
}

void OverlayPanel::mousePressEvent(QMouseEvent* event) {
    const Qt::Edges edges = edgesAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && edges != Qt::Edges() && windowHandle() != nullptr &&
        windowHandle()->startSystemResize(edges)) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void OverlayPanel::mouseMoveEvent(QMouseEvent* event) {
    const Qt::Edges edges = edgesAt(event->position().toPoint());
    if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) {
        setCursor(Qt::SizeFDiagCursor);
    } else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) {
        setCursor(Qt::SizeBDiagCursor);
    } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
        setCursor(Qt::SizeHorCursor);
    } else if (edges & (Qt::TopEdge | Qt::BottomEdge)) {
        setCursor(Qt::SizeVerCursor);
    } else {
        unsetCursor();
    }
    QWidget::mouseMoveEvent(event);
}

} // namespace nimbra::gui
