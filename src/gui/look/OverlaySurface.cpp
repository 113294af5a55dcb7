#include "gui/look/OverlaySurface.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QChildEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QWindow>
#include <QtWidgets/QBoxLayout>

#include "gui/look/CapturePrivacyOutline.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/platform/CompositorCheck.hpp"

namespace nimbra::gui {

namespace {

// The rounded shape of a surface of `size`, half a pixel in so that a
// 1-pixel stroke falls on whole pixels.
QPainterPath surfaceShape(const QSize& size, double radius) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    return shape;
}

QColor withOpacity(QColor colour, double opacity) {
    // A colour holds 0 ... 1; what lies outside draws as the nearest bound.
    colour.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    return colour;
}

// Drawn over the content and never hit: clicks on the edge reach whatever
// lies beneath it.
class OverlaySurfaceEdge final : public QWidget {
public:
    explicit OverlaySurfaceEdge(OverlaySurface* surface) : QWidget(surface), surface_(surface) {
        setObjectName(QStringLiteral("overlaySurfaceEdge"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

    double radius = OverlaySurface::cornerRadius;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        if (surface_->look().dottedEdge) {
            painter.setPen(CapturePrivacyOutline::dotted());
        } else {
            painter.setPen(QPen(NimbraTheme::stroke(), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        }
        painter.drawPath(surfaceShape(size(), radius));
    }

private:
    OverlaySurface* surface_;
};

} // namespace

double OverlaySurface::clampedBackgroundOpacity(double backgroundOpacity) noexcept {
    if (!std::isfinite(backgroundOpacity)) return fallbackBackgroundOpacity;
    return std::clamp(backgroundOpacity, minimumBackgroundOpacity, maximumBackgroundOpacity);
}

OverlaySurfaceLook OverlaySurface::lookFor(const Settings& settings) noexcept {
    OverlaySurfaceLook look;
    look.dottedEdge = settings.capturePrivacyEnabled;
    look.opaque = settings.reduceTransparency || !settings.compositing;
    if (!look.opaque) {
        look.materialOpacity = clampedBackgroundOpacity(settings.backgroundOpacity);
        look.tintOpacity = settings.tintOpacity;
    }
    return look;
}

OverlaySurface::OverlaySurface(QWidget* content, int contentMargin, QWidget* parent)
    : QWidget(parent), content_(content) {
    setObjectName(QStringLiteral("overlaySurface"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(contentMargin, contentMargin, contentMargin, contentMargin);
    if (content_ != nullptr) layout->addWidget(content_);
    edge_ = new OverlaySurfaceEdge(this);
    edge_->setGeometry(rect());
    edge_->raise();
}

OverlaySurface::~OverlaySurface() = default;

void OverlaySurface::changeSettings(const Settings& settings) {
    const bool wasRounded = roundedCorners();
    settings_ = settings;
    static_cast<OverlaySurfaceEdge*>(edge_)->radius = roundedCorners() ? cornerRadius : 0;
    if (wasRounded != roundedCorners()) edge_->update();
    maskEdge();
    update();
    edge_->update();
}

void OverlaySurface::maskEdge() {
    // Everything within reach of the outline: the hairline or the dotted
    // ring's dots, with their antialiased pixels.
    const double reach = std::ceil(CapturePrivacyOutline::dotWidth / 2 + 0.5) + 1;
    const double radius = static_cast<OverlaySurfaceEdge*>(edge_)->radius;
    QPainterPath inner;
    inner.addRoundedRect(QRectF(rect()).adjusted(reach, reach, -reach, -reach), std::max(0.0, radius - reach),
                         std::max(0.0, radius - reach));
    edge_->setMask(QRegion(rect()) - QRegion(inner.toFillPolygon().toPolygon()));
}

namespace {

// NaN never equals itself, yet one NaN opacity is as good as another.
bool sameSetting(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool sameSetting(bool a, bool b) { return a == b; }

} // namespace

template <class Value>
void OverlaySurface::changeSetting(Value Settings::*field, Value value) {
    if (sameSetting(settings_.*field, value)) return;
    Settings next = settings_;
    next.*field = value;
    changeSettings(next);
}

void OverlaySurface::setTintOpacity(double opacity) { changeSetting(&Settings::tintOpacity, opacity); }

void OverlaySurface::setBackgroundOpacity(double opacity) { changeSetting(&Settings::backgroundOpacity, opacity); }

void OverlaySurface::setCapturePrivacyEnabled(bool enabled) {
    changeSetting(&Settings::capturePrivacyEnabled, enabled);
}

void OverlaySurface::setReduceTransparency(bool reduce) { changeSetting(&Settings::reduceTransparency, reduce); }

void OverlaySurface::setCompositing(bool compositing) { changeSetting(&Settings::compositing, compositing); }

void OverlaySurface::followCompositor(CompositorCheck& compositor) {
    setCompositing(compositor.present());
    connect(&compositor, &CompositorCheck::presenceChanged, this, &OverlaySurface::setCompositing);
}

bool OverlaySurface::roundedCorners() const {
    // Pixels outside the shape are only see-through in an ARGB window that
    // a compositing manager blends; inside an opaque window its parent's
    // pixels lie beneath them.
    const QWidget* top = window();
    if (top->testAttribute(Qt::WA_TranslucentBackground)) return settings_.compositing;
    return top != this;
}

void OverlaySurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const OverlaySurfaceLook now = look();
    if (!roundedCorners()) {
        // Every pixel of the window is drawn: nothing behind it shows.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), withOpacity(NimbraTheme::surface(), 1));
        if (now.opaque) return;
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.fillRect(rect(), withOpacity(NimbraTheme::background(), now.tintOpacity));
        return;
    }
    // What lies beneath (the desktop through a translucent window, which Qt
    // clears before each paint, or the parent's pixels) shows around the
    // shape and through it.
    const QPainterPath shape = surfaceShape(size(), cornerRadius);
    if (now.opaque) {
        painter.fillPath(shape, withOpacity(NimbraTheme::surface(), 1));
        return;
    }
    painter.fillPath(shape, withOpacity(NimbraTheme::surface(), now.materialOpacity));
    painter.fillPath(shape, withOpacity(NimbraTheme::background(), now.tintOpacity));
}

void OverlaySurface::resizeEvent(QResizeEvent* event) {
    edge_->setGeometry(rect());
    maskEdge();
    QWidget::resizeEvent(event);
}

void OverlaySurface::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    // Whatever is added later stays beneath the edge.
    if (event->added() && edge_ != nullptr && event->child() != edge_ && event->child()->isWidgetType()) {
        edge_->raise();
    }
}

void OverlaySurface::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // The window manager moves the window where it can (and knows the
    // screens' edges); elsewhere the surface follows the pointer itself.
    QWindow* handle = window()->windowHandle();
    if (handle != nullptr && handle->startSystemMove()) return;
    dragging_ = true;
    dragOffset_ = event->globalPosition().toPoint() - window()->pos();
}

void OverlaySurface::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        window()->move(event->globalPosition().toPoint() - dragOffset_);
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void OverlaySurface::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_ && event->button() == Qt::LeftButton) {
        dragging_ = false;
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace nimbra::gui
