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

std::shared_ptr<XInputGuidanceWatchers> XInputGuidanceWatchers::open() {
    std::shared_ptr<XInputGuidanceWatchers> watchers(new XInputGuidanceWatchers());
    if (!watchers->start()) return nullptr;
    return watchers;
}

bool XInputGuidanceWatchers::start() {
    connection_ = std::make_unique<XcbConnection>([this](const xcb_generic_event_t& event) {
        if ((event.response_type & 0x7f) != XCB_GE_GENERIC) return;
        const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
        if (generic.extension != opcode_) return;
        if (generic.event_type != XCB_INPUT_RAW_BUTTON_PRESS && generic.event_type != XCB_INPUT_RAW_BUTTON_RELEASE)
            return;
        const auto& raw = reinterpret_cast<const xcb_input_raw_button_press_event_t&>(event);
        queue(generic.event_type, static_cast<int>(raw.detail));
    });
    if (!connection_->isConnected()) return false;
    xcb_connection_t* c = connection_->get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
    if (!extension || !extension->present) return false;
    auto version = connection_->afterReply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version || version->major_version < 2) return false;
    opcode_ = extension->major_opcode;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root_ = screen->root;
    rootHeight_ = screen->height_in_pixels;
    return true;
}

void XInputGuidanceWatchers::select() {
    std::erase_if(mouse_, [](const auto& w) { return w.token.expired(); });
    std::erase_if(scroll_, [](const auto& w) { return w.token.expired(); });
    const bool wanted = !mouse_.empty() || !scroll_.empty();
    if (wanted == selected_) return;
    // Raw buttons only while some step or look mode needs them.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                wanted ? std::uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE)
                       : 0u};
    auto error = connection_->check(xcb_input_xi_select_events_checked(connection_->get(), root_, 1, &selection.head));
    selected_ = wanted && !error;
}

std::shared_ptr<void> XInputGuidanceWatchers::watchMouse(std::function<void(const GuidanceMouseEvent&)> handler) {
    std::weak_ptr<XInputGuidanceWatchers> weak = weak_from_this();
    auto token = std::shared_ptr<void>(new int(0), [weak](void* p) {
        delete static_cast<int*>(p);
        if (auto self = weak.lock()) self->select();
    });
    mouse_.push_back({token, std::move(handler)});
    select();
    return token;
}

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

std::optional<ScreenPoint> XInputGuidanceWatchers::pointer() {
    xcb_connection_t* c = connection_->get();
    auto reply = connection_->afterReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, root_), nullptr));
    if (!reply) return std::nullopt;
    return GuidanceDisplayGeometry::fromQt(QPointF(reply->root_x, reply->root_y), rootHeight_);
}

void XInputGuidanceWatchers::queue(int type, int button) {
    // Reading the pointer waits for a reply, and events read meanwhile are
    // delivered from inside that wait: they queue behind the one being
    // handled, so presses are counted in the order they happened.
    pending_.push_back({type, button});
    if (handling_) return;
    handling_ = true;
    while (!pending_.empty()) {
        const auto [nextType, nextButton] = pending_.front();
        pending_.pop_front();
        receive(nextType, nextButton);
    }
    handling_ = false;
}

void XInputGuidanceWatchers::receive(int type, int button) {
    const auto at = pointer();
    if (!at) return;
    if (button >= 4 && button <= 7) {
        // Wheel notches: only presses count. A touchpad's smooth scrolling
        // arrives as the same emulated buttons (no valuator is read), so each
        // notch counts once.
        if (type != XCB_INPUT_RAW_BUTTON_PRESS) return;
        const double lines = QGuiApplication::styleHints()->wheelScrollLines();
        GuidanceScrollEvent event{0, 0, false, *at};
        if (button == 4) event.dy = lines;
        if (button == 5) event.dy = -lines;
        if (button == 6) event.dx = lines;
        if (button == 7) event.dx = -lines;
        const auto watches = scroll_;
        for (const auto& w : watches)
            if (!w.token.expired()) w.handler(event);
        return;
    }
    std::optional<GuidanceMouseEvent::Type> kind;
    if (button == 1) kind = type == XCB_INPUT_RAW_BUTTON_PRESS ? GuidanceMouseEvent::Type::leftDown : GuidanceMouseEvent::Type::leftUp;
    if (button == 3 && type == XCB_INPUT_RAW_BUTTON_PRESS) kind = GuidanceMouseEvent::Type::rightDown;
    if (!kind) return;
    if (type == XCB_INPUT_RAW_BUTTON_PRESS) {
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
    GuidanceMouseEvent event{*kind, std::max(clickCount_, 1), *at};
    const auto watches = mouse_;
    for (const auto& w : watches)
        if (!w.token.expired()) w.handler(event);
}

void XInputGuidanceWatchers::processPendingEventsForTesting() {
    xcb_flush(connection_->get());
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->get())) {
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            if (generic->extension == opcode_ &&
                (generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS || generic->event_type == XCB_INPUT_RAW_BUTTON_RELEASE)) {
                const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
                queue(generic->event_type, static_cast<int>(raw->detail));
            }
        }
        std::free(event);
    }
}

} // namespace nimbra::gui
