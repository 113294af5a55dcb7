#include "gui/guidance/ScreenPointerPanelWindow.hpp"

#include <QVBoxLayout>

#include "gui/platform/GuidanceDisplayGeometry.hpp"
#include "gui/platform/X11TopStacking.hpp"

namespace nimbra::gui::guidance {

ScreenPointerPanelWindow::ScreenPointerPanelWindow(std::shared_ptr<ScreenPointerMarkersModel> markers,
                                                   std::function<bool()> compositorPresent,
                                                   std::shared_ptr<OwnDrawingRegistry> ownDrawing)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint),
      compositorPresent_(std::move(compositorPresent)), ownDrawing_(std::move(ownDrawing)) {
    setWindowTitle(QString::fromLatin1(title));
    setObjectName(QStringLiteral("screenPointerPanel"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Translucency is fixed when the native window is made: a change of the
    // compositor makes a new panel.
    translucent_ = compositorPresent_ && compositorPresent_();
    if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new ScreenPointerMarkersView(std::move(markers), [this] { return Style{!translucent_}; }, this);
    layout->addWidget(view_);
    connect(view_, &ScreenPointerMarkersView::sceneChanged, this, &ScreenPointerPanelWindow::reshape);
}

ScreenPointerPanelWindow::~ScreenPointerPanelWindow() {
    if (ownDrawing_ && testAttribute(Qt::WA_WState_Created)) ownDrawing_->forget(static_cast<std::uint32_t>(winId()));
}

void ScreenPointerPanelWindow::report(const QRegion& shown) {
    // Screen reads leave this window alone and black out what it shows
    // opaque instead, in root pixels.
    if (!ownDrawing_) return;
    const auto window = static_cast<std::uint32_t>(winId());
    ownDrawing_->exempt(window);
    std::vector<ScreenRect> rects;
    if (!shown.isEmpty()) {
        const auto scales = GuidanceDisplayGeometry::screenScales();
        const QPoint origin = geometry().topLeft();
        rects.reserve(std::size_t(shown.rectCount()));
        for (const QRect& r : shown) {
            const QRectF root = GuidanceDisplayGeometry::qtToRoot(QRectF(r.translated(origin)), scales);
            rects.push_back({root.x(), root.y(), root.width(), root.height()});
        }
    }
    ownDrawing_->showing(window, std::move(rects), SystemClock::shared().hostTime());
}

void ScreenPointerPanelWindow::show(const ScreenRect& frame) {
    const QRect target = GuidanceDisplayGeometry::toQt(frame, GuidanceDisplayGeometry::desktopHeight()).toAlignedRect();
    if (geometry() != target) setGeometry(target);
    shown_ = true;
    view_->refresh();
    reshape();
    QWidget::show();
    raise();
    // Raised again whenever another window is stacked above it.
    X11TopStacking::shared().keep(this, stackingLayer);
}

void ScreenPointerPanelWindow::hide() {
    shown_ = false;
    X11TopStacking::shared().release(this);
    QWidget::hide();
    if (testAttribute(Qt::WA_WState_Created)) report(QRegion());
}

void ScreenPointerPanelWindow::reshape() {
    if (!shown_) return;
    const QRegion painted = view_->opaqueRegion().intersected(rect());
    report(painted);
    if (translucent_) return;
    // Without a compositor only what is painted opaque may be on screen:
    // the rest of a painted rectangle would show the black it is filled with.
    if (painted.isEmpty()) {
        QWidget::hide();
        return;
    }
    if (mask() != painted) setMask(painted);
    if (!QWidget::isVisible()) {
        QWidget::show();
        raise();
    }
}

} // namespace nimbra::gui::guidance
