/*
 * Reports mouse buttons, scrolling and changes of a chosen window from anywhere on the screen,
 * over an X connection of its own. A watch lasts as long as the token its caller holds, and
 * select() keeps the server sending just the raw events that the live mouse and scroll watches
 * need. handle() decodes each event; buttons and scroll steps go through queue() to receive(),
 * which asks the server for the pointer position, counts clicks and calls the handlers. Window
 * events take a separate path to windowChanged(), which fires a watch once and drops it.
 */
#include "gui/platform/XInputGuidanceWatchers.hpp"

#include <cmath>

#include <QGuiApplication>
#include <QStyleHints>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include "gui/platform/GuidanceDisplayGeometry.hpp"
#include "gui/platform/XcbConnection.hpp"

namespace nimbra::gui {

XInputGuidanceWatchers::XInputGuidanceWatchers() = default;
XInputGuidanceWatchers::~XInputGuidanceWatchers() = default;

// The object must be owned by a shared_ptr before a watch is added, because the tokens reach it
// through weak_from_this(). Null when the display, the XInput extension or its version 2 is not
// there.
std::shared_ptr<XInputGuidanceWatchers> XInputGuidanceWatchers::open() {
    std::shared_ptr<XInputGuidanceWatchers> watchers(new XInputGuidanceWatchers());
    if (!watchers->start()) return nullptr;
    return watchers;
}

namespace {

// The fraction counts in units of 1/2^32 and is added to the signed whole part: -2 with a fraction
// of 2147483648 is -1.5.
double fromFixed(const xcb_input_fp3232_t& v) { return double(v.integral) + double(v.frac) / 4294967296.0; }

} // namespace

bool XInputGuidanceWatchers::start() {
    connection_ = std::make_unique<XcbConnection>([this](const xcb_generic_event_t& event) { handle(event); });
    if (!connection_->isConnected()) return false;
    xcb_connection_t* c = connection_->get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
    if (!extension || !extension->present) return false;
    // XInput 2 wants the client to announce its version before other requests. The server answers
    // with the version it will speak, and any 2.x or later is accepted.
    auto version = connection_->afterReply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version || version->major_version < 2) return false;
    // Events of all extensions arrive under one generic type; this opcode is how handle() picks
    // out those of XInput.
    opcode_ = extension->major_opcode;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root_ = screen->root;
    return true;
}

void XInputGuidanceWatchers::handle(const xcb_generic_event_t& event) {
    // The top bit marks an event sent by another client with SendEvent; it is masked off, so such
    // events are treated like the server's own.
    switch (event.response_type & 0x7f) {
    case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        // The two are equal when the event comes from the selection on the window itself, which is
        // what watchWindowAt() asks for, and differ when a parent reports its child.
        if (configure.event == configure.window)
            windowChanged(configure.window, std::array<int, 4>{configure.x, configure.y, configure.width, configure.height});
        return;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto& unmap = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        // No geometry stands for a window that is gone from the screen, so the watch fires without
        // a comparison.
        if (unmap.event == unmap.window) windowChanged(unmap.window, std::nullopt);
        return;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto& destroy = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (destroy.event == destroy.window) windowChanged(destroy.window, std::nullopt);
        return;
    }
    default:
        break;
    }
    if ((event.response_type & 0x7f) != XCB_GE_GENERIC) return;
    const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    if (generic.extension != opcode_) return;
    switch (generic.event_type) {
    case XCB_INPUT_RAW_BUTTON_PRESS:
    case XCB_INPUT_RAW_BUTTON_RELEASE: {
        // Press and release share one layout, so the press type reads both.
        const auto& raw = reinterpret_cast<const xcb_input_raw_button_press_event_t&>(event);
        const bool emulated = (raw.flags & XCB_INPUT_POINTER_EVENT_FLAGS_POINTER_EMULATED) != 0;
        queue({generic.event_type, static_cast<int>(raw.detail), emulated, std::nullopt, raw.time});
        return;
    }
    case XCB_INPUT_RAW_MOTION: {
        auto* raw = const_cast<xcb_input_raw_motion_event_t*>(reinterpret_cast<const xcb_input_raw_motion_event_t*>(&event));
        // Raw events are selected on the master devices, and the source is the physical device
        // behind one. Its own axes are preferred; the master's serve when the source has none on
        // record.
        const int device = decoder_.knows(raw->sourceid) ? raw->sourceid : raw->deviceid;
        if (!decoder_.knows(device)) return;
        const std::uint32_t* mask = xcb_input_raw_button_press_valuator_mask(raw);
        const int words = xcb_input_raw_button_press_valuator_mask_length(raw);
        const xcb_input_fp3232_t* values = xcb_input_raw_button_press_axisvalues(raw);
        const int count = xcb_input_raw_button_press_axisvalues_length(raw);
        std::vector<std::pair<int, double>> set;
        int next = 0;
        // The mask tells which valuators are present, and the values are packed without gaps. With
        // bits 0 and 3 set, the first value belongs to valuator 0 and the second to valuator 3, so
        // `next` advances only on a set bit.
        for (int bit = 0; bit < words * 32 && next < count; ++bit)
            if (mask[bit / 32] & (1u << (bit % 32))) set.emplace_back(bit, fromFixed(values[next++]));
        const bool emulated = (raw->flags & XCB_INPUT_POINTER_EVENT_FLAGS_POINTER_EMULATED) != 0;
        // Type and button 0 mark an entry that carries only a scroll step. Motion from which the
        // decoder makes no step is dropped here, before it costs a pointer query.
        if (auto delta = decoder_.motion(device, set, emulated)) queue({0, 0, false, delta, raw->time});
        return;
    }
    case XCB_INPUT_DEVICE_CHANGED:
    case XCB_INPUT_HIERARCHY:
        // Axes may have come, gone or changed their increments; values seen
        // before no longer tell a change.
        if (selectedMotion_) readScrollAxes();
        return;
    default:
        return;
    }
}

// Rebuilds the decoder's devices from the server's current list. Clearing comes first, so after a
// failed query no device is known and raw motion is ignored until the next successful read.
// Masters and physical devices are both asked for, because handle() may look up either id.
void XInputGuidanceWatchers::readScrollAxes() {
    decoder_.clear();
    xcb_connection_t* c = connection_->get();
    auto reply = connection_->afterReply(
        xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!reply) return;
    for (auto info = xcb_input_xi_query_device_infos_iterator(reply.get()); info.rem;
         xcb_input_xi_device_info_next(&info)) {
        // A scroll axis and the mode of its valuator come as separate classes of a device, so both
        // are collected before they are joined by valuator number.
        std::vector<ScrollAxis> axes;
        std::vector<std::pair<int, bool>> modes; // valuator, absolute
        for (auto k = xcb_input_xi_device_info_classes_iterator(info.data); k.rem; xcb_input_device_class_next(&k)) {
            if (k.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_SCROLL) {
                const auto* scroll = reinterpret_cast<const xcb_input_scroll_class_t*>(k.data);
                axes.push_back({scroll->number,
                                scroll->scroll_type == XCB_INPUT_SCROLL_TYPE_HORIZONTAL ? ScrollAxis::horizontal
                                                                                       : ScrollAxis::vertical,
                                fromFixed(scroll->increment), false});
            } else if (k.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) {
                const auto* valuator = reinterpret_cast<const xcb_input_valuator_class_t*>(k.data);
                modes.emplace_back(valuator->number, valuator->mode == XCB_INPUT_VALUATOR_MODE_ABSOLUTE);
            }
        }
        // An axis with no valuator class of the same number stays relative.
        for (ScrollAxis& axis : axes)
            for (const auto& [number, absolute] : modes)
                if (number == axis.valuator) axis.absolute = absolute;
        // A device without scroll axes stays unknown to the decoder, which lets handle() skip its
        // motion early.
        if (!axes.empty()) decoder_.setDevice(info.data->deviceid, std::move(axes));
    }
}

// Brings the server's event selection in line with the live watches. It runs whenever a mouse or
// scroll watch is added or its token goes, and sends a request only if the need has changed. A
// failed request leaves both flags false, so the next call with a live watch tries again.
void XInputGuidanceWatchers::select() {
    std::erase_if(mouse_, [](const auto& w) { return w.token.expired(); });
    std::erase_if(scroll_, [](const auto& w) { return w.token.expired(); });
    const bool wanted = !mouse_.empty() || !scroll_.empty();
    const bool motion = !scroll_.empty();
    if (wanted == selected_ && motion == selectedMotion_) return;
    // Raw buttons only while some step or look mode needs them; raw motion
    // (for scroll valuators) and device changes only while scrolling is watched.
    std::uint32_t buttons = 0;
    // Buttons are needed for scroll watches too, since wheel notches arrive as buttons 4 to 7.
    if (wanted) buttons = XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    if (motion) buttons |= XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    struct Selection {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    };
    // Each head says that one 32-bit mask word follows it, and the request reads both pairs as one
    // run of memory. Hierarchy changes can be selected only for all devices, hence the second
    // entry. A mask of 0 ends an earlier selection.
    const Selection selection[2] = {
        {{XCB_INPUT_DEVICE_ALL_MASTER, 1}, buttons},
        {{XCB_INPUT_DEVICE_ALL, 1},
         motion ? std::uint32_t(XCB_INPUT_XI_EVENT_MASK_DEVICE_CHANGED | XCB_INPUT_XI_EVENT_MASK_HIERARCHY) : 0u},
    };
    auto error = connection_->check(xcb_input_xi_select_events_checked(connection_->get(), root_, 2, &selection[0].head));
    selected_ = wanted && !error;
    const bool wasMotion = selectedMotion_;
    selectedMotion_ = motion && !error;
    // Device changes were not followed while motion was off, so the axes are read again each time
    // it comes on.
    if (selectedMotion_ && !wasMotion) readScrollAxes();
}

// Adds a handler that lives as long as the returned token. The list does not keep the token alive,
// so the caller must hold it; a discarded result ends the watch at once.
std::shared_ptr<void> XInputGuidanceWatchers::watchMouse(std::function<void(const GuidanceMouseEvent&)> handler) {
    std::weak_ptr<XInputGuidanceWatchers> weak = weak_from_this();
    auto token = std::shared_ptr<void>(new int(0), [weak](void* p) {
        delete static_cast<int*>(p);
        // By the time the deleter runs the token counts as expired, so select() drops its entry
        // and may switch events off. The weak pointer lets a token outlive the watchers.
        if (auto self = weak.lock()) self->select();
    });
    // The entry goes in before select(), which would otherwise see no need for events; the local
    // token keeps it from being pruned there.
    mouse_.push_back({token, std::move(handler)});
    select();
    return token;
}

// Works like watchMouse(), but select() also turns on raw motion and reads the scroll axes.
std::shared_ptr<void> XInputGuidanceWatchers::watchScroll(std::function<void(const GuidanceScrollEvent&)> handler) {
    std::weak_ptr<XInputGuidanceWatchers> weak = weak_from_this();
    auto token = std::shared_ptr<void>(new int(0), [weak](void* p) {
        delete static_cast<int*>(p);
        if (auto self = weak.lock()) self->select();
    });
    scroll_.push_back({token, std::move(handler)});
    select();
    return token;
}

// Watches the topmost window of another client at `point` and calls the handler once, when that
// window moves, resizes, is unmapped or is destroyed. Null when no such window is there or a
// request fails.
std::shared_ptr<void> XInputGuidanceWatchers::watchWindowAt(ScreenPoint point, std::function<void()> handler) {
    std::erase_if(windows_, [](const auto& w) { return w.token.expired(); });
    xcb_connection_t* c = connection_->get();
    // The point on the root.
    const QRectF qt = GuidanceDisplayGeometry::toQt(ScreenRect{point.x, point.y, 0, 0},
                                                    GuidanceDisplayGeometry::desktopHeight());
    const QPointF root = GuidanceDisplayGeometry::qtToRoot(qt.topLeft(), GuidanceDisplayGeometry::screenScales());
    // Windows of Qt's own connection are ours.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> ours; // base, mask
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        if (xcb_connection_t* qtConnection = x11->connection()) {
            const xcb_setup_t* setup = xcb_get_setup(qtConnection);
            ours = std::pair{setup->resource_id_base, setup->resource_id_mask};
        }
    }
    auto tree = connection_->afterReply(xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr));
    if (!tree) return nullptr;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // One round trip for all: every request first, then the replies.
    std::vector<xcb_get_window_attributes_cookie_t> attributes(static_cast<std::size_t>(count));
    std::vector<xcb_get_geometry_cookie_t> geometries(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        attributes[std::size_t(i)] = xcb_get_window_attributes(c, children[i]);
        geometries[std::size_t(i)] = xcb_get_geometry(c, children[i]);
    }
    std::optional<WindowWatch> found;
    // Bottom to top: the last that holds the point is shown topmost.
    for (int i = 0; i < count; ++i) {
        auto a = connection_->afterReply(xcb_get_window_attributes_reply(c, attributes[std::size_t(i)], nullptr));
        auto g = connection_->afterReply(xcb_get_geometry_reply(c, geometries[std::size_t(i)], nullptr));
        // A reply is missing when a window has gone since the tree was read. Override-redirect
        // windows, such as menus and tooltips, and input-only ones are passed over, so the window
        // beneath them is found.
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->override_redirect ||
            a->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        // The bits outside the mask name the client that made a window. With base 0x4600000 and
        // mask 0x1fffff, window 0x4600007 gives 0x4600000 and is ours.
        if (ours && (children[i] & ~ours->second) == ours->first) continue;
        // X counts the border outside width and height, while x and y are its outer corner: x 100,
        // width 400 and border 2 reach to 504.
        const QRectF frame(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
        if (!frame.contains(root)) continue;
        // The size is kept without the border because configure events report it so, and
        // windowChanged() compares the two directly.
        found = WindowWatch{{}, children[i], g->x, g->y, g->width, g->height, {}};
    }
    if (!found) return nullptr;
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (connection_->check(xcb_change_window_attributes_checked(c, found->window, XCB_CW_EVENT_MASK, &mask)))
        return nullptr;
    // This token has no deleter: a released watch stays in the list, without being called, until
    // the next window watch or window change prunes it.
    auto token = std::make_shared<int>(0);
    found->token = token;
    found->handler = std::move(handler);
    windows_.push_back(std::move(*found));
    return token;
}

// Ends the watches on `window` that the change concerns and calls their handlers. The handlers are
// moved out and run only after the erase is done, because one may call watchWindowAt() and change
// the list.
void XInputGuidanceWatchers::windowChanged(std::uint32_t window, std::optional<std::array<int, 4>> geometry) {
    std::vector<std::function<void()>> due;
    std::erase_if(windows_, [&](WindowWatch& w) {
        if (w.token.expired()) return true;
        if (w.window != window) return false;
        // Restacking alone leaves the window where it was.
        if (geometry && (*geometry)[0] == w.x && (*geometry)[1] == w.y && (*geometry)[2] == w.width &&
            (*geometry)[3] == w.height)
            return false;
        due.push_back(std::move(w.handler));
        return true;
    });
    for (auto& handler : due)
        if (handler) handler();
}

std::optional<ScreenPoint> XInputGuidanceWatchers::pointer() {
    xcb_connection_t* c = connection_->get();
    auto reply = connection_->afterReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, root_), nullptr));
    if (!reply) return std::nullopt;
    return GuidanceDisplayGeometry::fromRoot(QPointF(reply->root_x, reply->root_y));
}

void XInputGuidanceWatchers::queue(Pending event) {
    // Reading the pointer waits for a reply, and events read meanwhile are
    // delivered from inside that wait: they queue behind the one being
    // handled, so presses are counted in the order they happened.
    pending_.push_back(std::move(event));
    if (handling_) return;
    handling_ = true;
    while (!pending_.empty()) {
        // The event leaves the queue before it is handled, since receive() can append more through
        // a nested call; the loop then takes those in turn.
        const Pending next = std::move(pending_.front());
        pending_.pop_front();
        receive(next);
    }
    handling_ = false;
}

// Turns one queued entry into a scroll or mouse event and calls the watches for it. Wheel buttons
// become scroll steps first, so notches and valuator motion share the path below.
void XInputGuidanceWatchers::receive(const Pending& pending) {
    const int type = pending.type;
    const int button = pending.button;
    std::optional<GuidanceScrollDelta> scroll = pending.scroll;
    if (button >= 4 && button <= 7) {
        // Wheel notches: only presses count, and none the server made up
        // from scroll valuators (counted as the valuators moved).
        if (type != XCB_INPUT_RAW_BUTTON_PRESS) return;
        scroll = GuidanceScrollDecoder::button(button, pending.emulated,
                                               QGuiApplication::styleHints()->wheelScrollLines());
        if (!scroll) return;
    }
    // Checked before the pointer is asked for, so an unwatched scroll step costs no round trip.
    if (scroll && scroll_.empty()) return;
    // Raw events carry no screen position, so this is where the pointer is now, not where it was
    // when the event was made. Without an answer the event is dropped.
    const auto at = pointer();
    if (!at) return;
    if (scroll) {
        const GuidanceScrollEvent event{scroll->dx, scroll->dy, scroll->precise, *at};
        const auto watches = scroll_;
        for (const auto& w : watches)
            if (!w.token.expired()) w.handler(event);
        return;
    }
    std::optional<GuidanceMouseEvent::Type> kind;
    // The left button reports press and release, the right one only its press; other buttons end
    // here and leave the click count alone.
    if (button == 1) kind = type == XCB_INPUT_RAW_BUTTON_PRESS ? GuidanceMouseEvent::Type::leftDown : GuidanceMouseEvent::Type::leftUp;
    if (button == 3 && type == XCB_INPUT_RAW_BUTTON_PRESS) kind = GuidanceMouseEvent::Type::rightDown;
    if (!kind) return;
    if (type == XCB_INPUT_RAW_BUTTON_PRESS) {
        // The count grows when the same button is pressed again soon enough and near enough to the
        // press before it, not to the first of the run. With an interval of 400 ms, presses at 0,
        // 300 and 600 ms count 1, 2 and 3. A right press in between starts again at 1.
        const auto now = std::chrono::steady_clock::now();
        const auto* hints = QGuiApplication::styleHints();
        const bool again = button == lastButton_ &&
                           now - lastPress_ <= std::chrono::milliseconds(hints->mouseDoubleClickInterval()) &&
                           std::hypot(at->x - lastPoint_.x, at->y - lastPoint_.y) <= hints->mouseDoubleClickDistance();
        clickCount_ = again ? clickCount_ + 1 : 1;
        lastButton_ = button;
        lastPress_ = now;
        lastPoint_ = *at;
    }
    // A release carries the count of the last press, so a double click reports 1, 1, 2, 2. The
    // lower bound of 1 covers a release whose press was never seen.
    GuidanceMouseEvent event{*kind, std::max(clickCount_, 1), *at, pending.time};
    // A handler may add a watch or release a token, and either changes mouse_, so the loop runs
    // over a copy. The check then skips a watch that an earlier handler has just ended.
    const auto watches = mouse_;
    for (const auto& w : watches)
        if (!w.token.expired()) w.handler(event);
}

#if defined(NIMBRA_TESTING_SEAMS)
// Sends what is buffered and handles the events that have already arrived, without waiting for
// more. Each polled event is the caller's to free; queue() has stored its values by then, so
// nothing refers to it afterwards.
void XInputGuidanceWatchers::processPendingEventsForTesting() {
    xcb_flush(connection_->get());
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->get())) {
        handle(*event);
        std::free(event);
    }
}
#endif

} // namespace nimbra::gui
