/*
 * Catches the mouse over a diagram and turns presses, moves and releases into actions for one
 * callback. Events come either from Qt or, without a compositor, from an input-only window laid
 * above the card; both end in the same entered, pressed, moved and released methods, which share
 * the zone under the press and the last global position. The window chooses translucent or shaped
 * drawing once, in its constructor. The holder therefore destroys and rebuilds it when the
 * compositor's presence changes, and hands the new window the stored callback and, if one was
 * showing, its frames.
 */
#include "gui/guidance/ScreenDiagramCardWindow.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include "gui/look/NimbraTheme.hpp"
#include "gui/platform/GuidanceDisplayGeometry.hpp"
#include "gui/platform/CompositorCheck.hpp"
#include "gui/platform/X11InputCatcher.hpp"
#include "gui/platform/X11TopStacking.hpp"

namespace nimbra::gui::guidance {

namespace {

using CardZone = ScreenDiagramInteraction::Zone;
using CardKind = ScreenDiagramCardAction::Kind;

QColor withAlpha(QColor colour, double a) {
    colour.setAlphaF(a);
    return colour;
}

// Qt's own X connection, when Qt runs on X11.
xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

} // namespace

// The compositor is asked here because the translucent attribute has to be set before the native
// window exists. An empty function counts as no compositor. Since the window manager is bypassed,
// the card's place above other windows is kept through X11TopStacking.
ScreenDiagramCardWindow::ScreenDiagramCardWindow(std::function<bool()> compositorPresent,
                                                 std::shared_ptr<OwnDrawingRegistry> ownDrawing)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::X11BypassWindowManagerHint),
      compositorPresent_(std::move(compositorPresent)), ownDrawing_(std::move(ownDrawing)) {
    setWindowTitle(QString::fromLatin1(title));
    setObjectName(QStringLiteral("screenDiagramCard"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setMouseTracking(true);
    translucent_ = compositorPresent_ && compositorPresent_();
    if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
}

// The catcher's window is released only while the application still exists. winId() would create a
// native window if there were none, so the created attribute is tested before it is asked for.
ScreenDiagramCardWindow::~ScreenDiagramCardWindow() {
    if (catcher_ && QCoreApplication::instance()) X11TopStacking::shared().release(catcher_->window());
    if (ownDrawing_ && testAttribute(Qt::WA_WState_Created)) ownDrawing_->forget(static_cast<std::uint32_t>(winId()));
}

void ScreenDiagramCardWindow::setOnAction(std::function<void(const ScreenDiagramCardAction&)> onAction) {
    onAction_ = std::move(onAction);
}

// The frame is measured down from the display's top, the global space upwards, so the y axis is
// flipped. On a display 1080 high at the origin, a frame with its top at 100 and a height of 200
// gets y = 1080 - 300 = 780, its lower edge. May be called again for a shown card to move it.
void ScreenDiagramCardWindow::show(const ScreenRect& frame, const ScreenRect& displayFrame) {
    // View coordinates of the display to the global space, then to Qt's.
    const ScreenRect global{displayFrame.minX() + frame.minX(), displayFrame.maxY() - frame.maxY(), frame.width,
                            frame.height};
    const QRect target =
        GuidanceDisplayGeometry::toQt(global, GuidanceDisplayGeometry::desktopHeight()).toAlignedRect();
    if (geometry() != target) {
        setGeometry(target);
        update();
    }
    reshape();
    // Screen reads leave the card's own window alone.
    if (ownDrawing_) ownDrawing_->exempt(static_cast<std::uint32_t>(winId()));
    // The base class is named because this class's own show and hide take the place of QWidget's;
    // an unqualified hide() would call itself.
    if (!QWidget::isVisible()) {
        QWidget::show();
        // Above the pointer panel.
        raise();
    }
    X11TopStacking::shared().keep(this, stackingLayer);
    showCatcher();
}

bool ScreenDiagramCardWindow::catchesInput() const { return catcher_ && catcher_->isShown(); }

// Makes the input-only window on first use and lays it over the card's current geometry on each
// show. If it can't be made, the card goes on with Qt's own mouse events, and the next show tries
// again.
void ScreenDiagramCardWindow::showCatcher() {
    if (translucent_) return;
    if (!catcher_) {
        // The catcher reports X root coordinates. They are turned into Qt's global ones first, and
        // subtracting the card's corner then gives the local point, so the handlers get the same
        // kind of values as from Qt's events.
        auto local = [this](QPointF root) {
            return GuidanceDisplayGeometry::rootToQt(root, GuidanceDisplayGeometry::screenScales());
        };
        X11InputCatcher::Handlers handlers;
        handlers.entered = [this, local](QPointF root) { entered(local(root) - geometry().topLeft()); };
        handlers.left = [this] { left(); };
        handlers.pressed = [this, local](QPointF root, bool twice) {
            const QPointF global = local(root);
            if (twice) pressedTwice(global - geometry().topLeft(), global);
            else pressed(global - geometry().topLeft(), global);
        };
        handlers.moved = [this, local](QPointF root) {
            const QPointF global = local(root);
            moved(global - geometry().topLeft(), global);
        };
        handlers.released = [this, local](QPointF root) { released(local(root) - geometry().topLeft()); };
        handlers.scrolled = [this] { scrolled(); };
        catcher_ = X11InputCatcher::make(std::move(handlers));
        if (!catcher_) return;
    }
    // The way back: the catcher is placed in root coordinates, so Qt's geometry is converted with
    // the screen scales.
    const QRectF root = GuidanceDisplayGeometry::qtToRoot(QRectF(geometry()), GuidanceDisplayGeometry::screenScales());
    catcher_->show(root.toAlignedRect());
    // Above the card, which shows its chrome below it.
    X11TopStacking::shared().keep(catcher_->window(), stackingLayer + 1);
}

// Both windows leave the stacking order before they are hidden, the reverse of the order in show.
void ScreenDiagramCardWindow::hide() {
    X11TopStacking::shared().release(this);
    if (catcher_) {
        X11TopStacking::shared().release(catcher_->window());
        catcher_->hide();
    }
    QWidget::hide();
}

void ScreenDiagramCardWindow::send(const ScreenDiagramCardAction& action) {
    if (onAction_) onAction_(action);
}

std::optional<CardZone> ScreenDiagramCardWindow::zoneAt(QPointF point) const {
    return ScreenDiagramInteraction::zone({point.x(), point.y()}, {0, 0, double(width()), double(height())});
}

// These rectangles must enclose what paintEvent draws, since without a compositor anything outside
// is cut off. The dots reach from 9 left to 8 right of the middle and from y 6 to 14, inside the
// 20 by 10 box; the corner mark lies 16 to 6 from the edges, inside the 14 by 14 box. The close
// button gets one pixel more on each side.
QRegion ScreenDiagramCardWindow::chromeRegion() const {
    // The whole card catches the mouse; without a compositor the visible
    // shape is the chrome alone while hovering.
    const ScreenRect bounds{0, 0, double(width()), double(height())};
    const ScreenRect close = ScreenDiagramInteraction::closeRect(bounds);
    QRegion region(QRect(int(close.x) - 1, int(close.y) - 1, int(close.width) + 2, int(close.height) + 2),
                   QRegion::Ellipse);
    region += QRect(int(bounds.midX()) - 10, 5, 20, 10);
    region += QRect(int(bounds.maxX()) - 18, int(bounds.maxY()) - 18, 14, 14);
    return region;
}

// Has to run whenever the size or the hover state changes, as the shape depends on both.
void ScreenDiagramCardWindow::reshape() {
    if (translucent_) return;
    // No compositor: nothing may be drawn translucent, so the card is shaped
    // to its chrome (or to a hair while not hovering); input keeps the whole card.
    const QRegion shape = hovering_ ? chromeRegion() : QRegion(QRect(0, 0, 1, 1));
    // An unchanged mask is not set again, which spares the window a needless shape change.
    if (mask() != shape) setMask(shape);
    if (auto* connection = qtConnection(); connection && testAttribute(Qt::WA_WState_Created)) {
        const xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(width()), static_cast<std::uint16_t>(height())};
        // Comes after setMask so that the input shape is the whole card and not the visible
        // chrome. While a scroll is being let through the shape must stay empty, so it is left
        // alone.
        if (!passingThrough_)
            xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                                 static_cast<xcb_window_t>(winId()), 0, 0, 1, &whole);
        // xcb only queues requests; without the flush the new shape could wait until something
        // else is sent.
        xcb_flush(connection);
    }
}

// The flag is stored first, as reshape reads it to leave an empty input shape in place. The
// catcher, if there is one, must open as well, because it lies above the card. Without an X11
// connection or a native window the Qt attribute does the job.
void ScreenDiagramCardWindow::setInputPassThrough(bool through) {
    passingThrough_ = through;
    if (catcher_) catcher_->setPassThrough(through);
    auto* connection = qtConnection();
    if (!connection || !testAttribute(Qt::WA_WState_Created)) {
        setAttribute(Qt::WA_TransparentForMouseEvents, through);
        return;
    }
    // An empty input shape lets the scroll reach the window below; toggling
    // Qt's input-transparency flag would restore an older input region.
    const xcb_window_t window = static_cast<xcb_window_t>(winId());
    if (through) {
        // Setting zero rectangles makes the input shape empty; the other branch sets one rectangle
        // as large as the card.
        xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                             0, nullptr);
    } else {
        const xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(width()), static_cast<std::uint16_t>(height())};
        xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                             1, &whole);
    }
    xcb_flush(connection);
}

void ScreenDiagramCardWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Nearly clear, but every point catches the mouse.
    if (translucent_) painter.fillRect(rect(), QColor(0, 0, 0, 1));
    // Without hover there is no chrome, only the near-clear fill of a translucent card.
    if (!hovering_) return;
    const QColor accent = NimbraTheme::accent();
    const ScreenRect bounds{0, 0, double(width()), double(height())};
    const ScreenRect c = ScreenDiagramInteraction::closeRect(bounds);
    const QRectF close(c.x, c.y, c.width, c.height);
    painter.setPen(Qt::NoPen);
    // The colours here and below lose their alpha when the card isn't translucent, as nothing
    // would blend them.
    painter.setBrush(QColor::fromRgbF(0.045f, 0.05f, 0.052f, translucent_ ? 0.95f : 1.0f));
    painter.drawEllipse(close);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(translucent_ ? withAlpha(accent, 0.8) : accent, 1));
    // Half a pixel inwards keeps the one-wide ring within the disc.
    painter.drawEllipse(close.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    const QPointF m = close.center();
    painter.drawLine(m + QPointF(-4, -4), m + QPointF(4, 4));
    painter.drawLine(m + QPointF(4, -4), m + QPointF(-4, 4));
    painter.setPen(Qt::NoPen);
    painter.setBrush(translucent_ ? withAlpha(accent, 0.7) : accent);
    // Three columns seven apart and two rows five apart make the six grip dots.
    for (double x : {bounds.midX() - 9, bounds.midX() - 2, bounds.midX() + 5})
        for (double y : {6.0, 11.0}) painter.drawEllipse(QRectF(x, y, 3, 3));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(translucent_ ? withAlpha(accent, 0.7) : accent, 2, Qt::SolidLine, Qt::RoundCap));
    const QPointF mark[] = {{bounds.maxX() - 6, bounds.maxY() - 16}, {bounds.maxX() - 6, bounds.maxY() - 6},
                            {bounds.maxX() - 16, bounds.maxY() - 6}};
    painter.drawPolyline(mark, 3);
}

// With the input-only window above it, the card's own crossings only say
// that the pointer went into that window.
void ScreenDiagramCardWindow::enterEvent(QEnterEvent* event) {
    if (!catchesInput()) entered(event->position());
}

void ScreenDiagramCardWindow::leaveEvent(QEvent*) {
    if (!catchesInput()) left();
}

void ScreenDiagramCardWindow::mousePressEvent(QMouseEvent* event) {
    pressed(event->position(), event->globalPosition());
}

void ScreenDiagramCardWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    pressedTwice(event->position(), event->globalPosition());
}

void ScreenDiagramCardWindow::mouseMoveEvent(QMouseEvent* event) { moved(event->position(), event->globalPosition()); }

void ScreenDiagramCardWindow::mouseReleaseEvent(QMouseEvent* event) { released(event->position()); }

// The wheel step that arrives here is used up; it only opens the card, so the steps after it reach
// the window below.
void ScreenDiagramCardWindow::wheelEvent(QWheelEvent* event) {
    event->accept();
    scrolled();
}

// The cursor is set on each entry, but the chrome is reshaped and repainted only when hovering
// begins.
void ScreenDiagramCardWindow::entered(QPointF local) {
    if (!hovering_) {
        hovering_ = true;
        reshape();
        update();
    }
    updateCursor(local);
}

void ScreenDiagramCardWindow::left() {
    // A drag that leaves the card keeps the chrome.
    if (pressed_ || !hovering_) return;
    hovering_ = false;
    reshape();
    update();
}

// Outside any zone the plain arrow is shown. For a resize zone, x and y tell which edges are held:
// both non-zero is a corner and gets the cross, one alone gets the arrows along its axis.
void ScreenDiagramCardWindow::updateCursor(QPointF point) {
    const auto zone = zoneAt(point);
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (zone) {
        switch (zone->kind) {
        case CardZone::Kind::close: shape = Qt::PointingHandCursor; break;
        case CardZone::Kind::move: shape = Qt::OpenHandCursor; break;
        case CardZone::Kind::resize:
            shape = zone->x != 0 && zone->y != 0 ? Qt::CrossCursor : zone->x != 0 ? Qt::SizeHorCursor : Qt::SizeVerCursor;
            break;
        }
    }
    setCursor(shape);
    // The catcher is the window under the pointer when it is shown, so it needs the same shape.
    if (catcher_) catcher_->setCursor(shape);
}

// The zone found here rules the whole gesture until the release, even when the pointer crosses
// other zones. A press outside every zone leaves pressed_ empty, and later moves then only update
// the cursor.
void ScreenDiagramCardWindow::pressed(QPointF local, QPointF global) {
    pressed_ = zoneAt(local);
    last_ = global;
    if (pressed_ && pressed_->kind == CardZone::Kind::move) {
        setCursor(Qt::ClosedHandCursor);
        if (catcher_) catcher_->setCursor(Qt::ClosedHandCursor);
    }
}

// On the body this asks for focus and forgets the press, so the release that follows sends no
// finished action and moves in between don't drag. On other zones it is an ordinary press, so
// quick clicks on the close button still count.
void ScreenDiagramCardWindow::pressedTwice(QPointF local, QPointF global) {
    const auto zone = zoneAt(local);
    last_ = global;
    if (zone && zone->kind == CardZone::Kind::move) {
        pressed_.reset();
        send({CardKind::focus});
        return;
    }
    pressed_ = zone;
}

// Sends the step since the last event, not the distance from the press. Going from (500, 300) to
// (512, 295) sends (12, -5). Global positions are used because the card itself moves during a
// drag, which would shift local ones.
void ScreenDiagramCardWindow::moved(QPointF local, QPointF global) {
    if (!pressed_) {
        updateCursor(local);
        return;
    }
    const QPointF delta = global - last_;
    last_ = global;
    if (delta.isNull()) return;
    // Qt's global coordinates already grow downwards, like the overlay's.
    switch (pressed_->kind) {
    // Sliding off the close button moves nothing; whether it counts is settled on release.
    case CardZone::Kind::close: return;
    case CardZone::Kind::move: send({CardKind::move, 0, 0, delta.x(), delta.y()}); return;
    case CardZone::Kind::resize: send({CardKind::resize, pressed_->x, pressed_->y, delta.x(), delta.y()}); return;
    }
}

// Closing needs both press and release on the button. A press there that is released elsewhere
// ends like a drag, with finished.
void ScreenDiagramCardWindow::released(QPointF local) {
    const auto zone = zoneAt(local);
    if (pressed_ && pressed_->kind == CardZone::Kind::close && zone && zone->kind == CardZone::Kind::close) {
        // The press is cleared before sending, and nothing in the card is touched afterwards.
        pressed_.reset();
        send({CardKind::close});
        return;
    }
    // The card is still used after this call, so the handler must not destroy it while handling
    // finished.
    if (pressed_) send({CardKind::finished});
    updateCursor(local);
    pressed_.reset();
}

void ScreenDiagramCardWindow::scrolled() {
    setInputPassThrough(true);
    // With this as its context, the timer doesn't fire once the card is gone.
    QTimer::singleShot(passThroughMilliseconds, this, [window = QPointer<ScreenDiagramCardWindow>(this)] {
        if (window) window->setInputPassThrough(false);
    });
}

// The window is made before the signal is connected, so window_ is set from here on. A null
// compositor is allowed: the card is then shaped, and is never made again.
ScreenDiagramCardHolder::ScreenDiagramCardHolder(std::shared_ptr<CompositorCheck> compositor,
                                                 std::shared_ptr<OwnDrawingRegistry> ownDrawing)
    : compositor_(std::move(compositor)), ownDrawing_(std::move(ownDrawing)) {
    make();
    if (compositor_)
        connection_ = QObject::connect(compositor_.get(), &CompositorCheck::presenceChanged, [this](bool) { remake(); });
}

// The connection has no receiver object and its lambda holds this, so it must be cut by hand
// before the holder goes.
ScreenDiagramCardHolder::~ScreenDiagramCardHolder() { QObject::disconnect(connection_); }

void ScreenDiagramCardHolder::show(const ScreenRect& frame, const ScreenRect& displayFrame) {
    // Kept so that remake can show the new window in the same place.
    shown_ = {frame, displayFrame};
    window_->show(frame, displayFrame);
}

void ScreenDiagramCardHolder::hide() {
    shown_.reset();
    window_->hide();
}

void ScreenDiagramCardHolder::setOnAction(std::function<void(const ScreenDiagramCardAction&)> onAction) {
    onAction_ = std::move(onAction);
    window_->setOnAction(onAction_);
}

void ScreenDiagramCardHolder::make() {
    // The lambda holds its own shared pointer, so it needs nothing from the holder.
    auto compositor = compositor_;
    window_ = std::make_unique<ScreenDiagramCardWindow>([compositor] { return compositor && compositor->present(); },
                                                        ownDrawing_);
    window_->setOnAction(onAction_);
}

// The old window goes first, and with it any hover or unfinished drag. A hidden card is made anew
// but not shown.
void ScreenDiagramCardHolder::remake() {
    window_.reset();
    make();
    if (shown_) window_->show(shown_->first, shown_->second);
}

} // namespace nimbra::gui::guidance
