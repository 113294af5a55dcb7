/*
 * Lays an invisible X window over a rectangle of the screen and turns its pointer events into
 * calls of handlers_. A catcher comes from make, which returns null unless the connection and the
 * window both exist, so show, hide and setPassThrough use them untested. These methods and
 * setCursor end with a flush, because xcb otherwise keeps requests in its buffer. Events return
 * through handle, which reports root coordinates and works out double clicks itself, as core X
 * events carry only single presses.
 */
#include "gui/platform/X11InputCatcher.hpp"

#include <algorithm>
#include <cmath>

#include <QGuiApplication>
#include <QStyleHints>

#include <xcb/shape.h>

#include "gui/platform/XcbConnection.hpp"

namespace nimbra::gui {

namespace {

// Glyphs of the X cursor font.
constexpr std::uint16_t glyphArrow = 68, glyphHand = 60, glyphMove = 52, glyphCross = 34, glyphLeftRight = 108,
                        glyphUpDown = 116, glyphGrab = 52;

// The open and the closed hand share glyph 52, so the pointer does not change when a drag begins.
// Shapes not listed get the arrow.
std::uint16_t glyphFor(Qt::CursorShape shape) {
    switch (shape) {
    case Qt::PointingHandCursor: return glyphHand;
    case Qt::OpenHandCursor: return glyphMove;
    case Qt::ClosedHandCursor: return glyphGrab;
    case Qt::CrossCursor: return glyphCross;
    case Qt::SizeHorCursor: return glyphLeftRight;
    case Qt::SizeVerCursor: return glyphUpDown;
    default: return glyphArrow;
    }
}

} // namespace

std::unique_ptr<X11InputCatcher> X11InputCatcher::make(Handlers handlers) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    std::unique_ptr<X11InputCatcher> catcher(new X11InputCatcher(std::move(handlers)));
    // The constructor cannot report failure itself; it leaves the members unset, and this test
    // turns that into null.
    if (!catcher->connection_ || !catcher->connection_->isConnected() || catcher->window_ == 0) return nullptr;
    return catcher;
}

X11InputCatcher::X11InputCatcher(Handlers handlers) : handlers_(std::move(handlers)) {
    auto connection = std::make_unique<XcbConnection>([this](const xcb_generic_event_t& event) { handle(event); });
    if (!connection->isConnected()) return;
    xcb_connection_t* c = connection->get();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    // X reads these values in the order of their mask bits, so override-redirect has to stand
    // before the event mask.
    const std::uint32_t values[] = {
        1, // override-redirect: the window manager leaves it alone, like the card
        XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    // An input-only window draws nothing and must have depth and border width 0. It starts at 1 by
    // 1 because X rejects a size of zero; show gives it its real frame.
    if (connection->check(xcb_create_window_checked(c, 0, window, screen->root, 0, 0, 1, 1, 0,
                                                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values)))
        return;
    // The font stays open as long as the object, since cursorFor takes glyphs from it on each
    // call. The 6 is the length of the name.
    cursorFont_ = xcb_generate_id(c);
    xcb_open_font(c, cursorFont_, 6, "cursor");
    // Set only now that the window exists, so after an early return the destructor finds nothing
    // to free.
    window_ = window;
    connection_ = std::move(connection);
    setCursor(Qt::ArrowCursor);
}

X11InputCatcher::~X11InputCatcher() {
    if (!connection_ || window_ == 0) return;
    xcb_destroy_window(connection_->get(), window_);
    xcb_close_font(connection_->get(), cursorFont_);
    connection_->flush();
}

void X11InputCatcher::show(const QRect& root) {
    xcb_connection_t* c = connection_->get();
    if (root != frame_) {
        frame_ = root;
        // Values again follow the mask order. A negative position survives the cast: -10 becomes
        // 0xfffffff6, which the server reads as -10. An empty rectangle is raised to 1 by 1, as X
        // rejects a size of zero.
        const std::uint32_t geometry[] = {std::uint32_t(root.x()), std::uint32_t(root.y()),
                                          std::uint32_t(std::max(root.width(), 1)),
                                          std::uint32_t(std::max(root.height(), 1))};
        xcb_configure_window(c, window_,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             geometry);
    }
    // The window is raised only when it goes from hidden to shown; a further call just moves it
    // and leaves the stacking order alone.
    if (!shown_) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_map_window(c, window_);
        shown_ = true;
    }
    connection_->flush();
}

void X11InputCatcher::hide() {
    if (!shown_) return;
    shown_ = false;
    xcb_unmap_window(connection_->get(), window_);
    connection_->flush();
}

void X11InputCatcher::setPassThrough(bool through) {
    xcb_connection_t* c = connection_->get();
    if (through) {
        // A shape of zero rectangles leaves no area that takes input, so the pointer reaches the
        // windows below while this one stays mapped. The shape belongs to the window and lasts
        // through hide and show.
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0, 0,
                             nullptr);
    } else {
        // No input shape: the whole window again.
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, window_, 0, 0, XCB_NONE);
    }
    connection_->flush();
}

std::uint32_t X11InputCatcher::cursorFor(Qt::CursorShape shape) {
    xcb_connection_t* c = connection_->get();
    const std::uint16_t glyph = glyphFor(shape);
    const xcb_cursor_t cursor = xcb_generate_id(c);
    // In the cursor font each glyph is followed by its mask, so arrow 68 uses 69. The colours are
    // black for the glyph and white for the rest of the mask.
    xcb_create_glyph_cursor(c, cursor, cursorFont_, cursorFont_, glyph, std::uint16_t(glyph + 1), 0, 0, 0, 0xffff,
                            0xffff, 0xffff);
    return cursor;
}

void X11InputCatcher::setCursor(Qt::CursorShape shape) {
    if (!connection_) return;
    // An unchanged shape is skipped only while the window is shown. The constructor's call
    // therefore gets through whatever cursor_ holds at the start.
    if (shape == cursor_ && window_ != 0 && shown_) return;
    cursor_ = shape;
    xcb_connection_t* c = connection_->get();
    const std::uint32_t cursor = cursorFor(shape);
    xcb_change_window_attributes(c, window_, XCB_CW_CURSOR, &cursor);
    // The server keeps the cursor for as long as the window uses it, so our id can be given up at
    // once.
    xcb_free_cursor(c, cursor);
    connection_->flush();
}

void X11InputCatcher::handle(const xcb_generic_event_t& event) {
    // As with any X event, the top bit only marks one sent by another client.
    switch (event.response_type & 0x7f) {
    case XCB_ENTER_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_enter_notify_event_t&>(event);
        if (e.event == window_ && handlers_.entered) handlers_.entered(QPointF(e.root_x, e.root_y));
        return;
    }
    case XCB_LEAVE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_leave_notify_event_t&>(event);
        // A leave into the pointer grab of our own press is no leave.
        if (e.event == window_ && e.mode == XCB_NOTIFY_MODE_NORMAL && handlers_.left) handlers_.left();
        return;
    }
    case XCB_BUTTON_PRESS: {
        const auto& e = reinterpret_cast<const xcb_button_press_event_t&>(event);
        if (e.event != window_) return;
        // X reports wheel steps as presses of buttons 4 to 7. Their releases are dropped below,
        // where only button 1 passes.
        if (e.detail >= 4 && e.detail <= 7) {
            if (handlers_.scrolled) handlers_.scrolled();
            return;
        }
        if (e.detail != 1) return;
        const QPointF at(e.root_x, e.root_y);
        const auto* hints = QGuiApplication::styleHints();
        // A press that completed a double click cannot begin another. With an interval of 400 ms,
        // presses on one spot at 1000, 1300, 1500 and 1700 count as single, double, single and
        // double. The distance to the last press must also stay within Qt's limit.
        const bool twice = hasPressed_ && !lastWasDouble_ &&
                           e.time - lastPressTime_ <= std::uint32_t(hints->mouseDoubleClickInterval()) &&
                           std::hypot(at.x() - lastPress_.x(), at.y() - lastPress_.y()) <=
                               hints->mouseDoubleClickDistance();
        hasPressed_ = true;
        lastWasDouble_ = twice;
        lastPressTime_ = e.time;
        lastPress_ = at;
        if (handlers_.pressed) handlers_.pressed(at, twice);
        return;
    }
    case XCB_BUTTON_RELEASE: {
        const auto& e = reinterpret_cast<const xcb_button_release_event_t&>(event);
        // The server holds the pointer for this window from press to release, so the release
        // arrives even if the pointer has left, and its position may lie outside the frame.
        if (e.event != window_ || e.detail != 1) return;
        if (handlers_.released) handlers_.released(QPointF(e.root_x, e.root_y));
        return;
    }
    case XCB_MOTION_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
        // Moves during a held button can likewise report points outside the frame.
        if (e.event == window_ && handlers_.moved) handlers_.moved(QPointF(e.root_x, e.root_y));
        return;
    }
    default: return;
    }
}

} // namespace nimbra::gui
