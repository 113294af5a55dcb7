#pragma once

// An X connection of our own, read on the GUI thread: `xcb_connect`, a
// `QSocketNotifier` on its descriptor, and every event handed to one handler.
// Qt's own connection is left alone, so per-client settings made here (XKB
// flags, grabs) never change what Qt's windows receive.
//
//     XcbConnection x([](const xcb_generic_event_t& event) { … });
//     if (!x.isConnected()) return;
//     auto error = x.check(xcb_grab_key_checked(x.get(), …));
//     auto reply = x.afterReply(xcb_get_keyboard_mapping_reply(x.get(), cookie, nullptr));
//
// Every wait for a reply or a checked request must go through `check` or
// `afterReply`: xcb reads the events that arrive meanwhile into its queue,
// where the socket notifier never sees them (docs/TRAPS.md). Both deliver
// those queued events before they return.
//
// Thread-safety: GUI thread only; the handler runs there, possibly from
// inside `check` and `afterReply`.

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <xcb/xcb.h>

class QSocketNotifier;

namespace nimbra::gui {

struct XcbFree {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

class XcbConnection {
public:
    using EventHandler = std::function<void(const xcb_generic_event_t&)>;

    // Connects to $DISPLAY; `isConnected()` tells whether that worked.
    explicit XcbConnection(EventHandler handler = {});
    ~XcbConnection();

    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    bool isConnected() const noexcept { return connection_ != nullptr; }
    xcb_connection_t* get() const noexcept { return connection_; }
    std::vector<xcb_screen_t*> screens() const;

    // Waits for a checked request; the error, or null when it succeeded.
    XcbReply<xcb_generic_error_t> check(xcb_void_cookie_t cookie);
    // Takes a reply just waited for and delivers the events read meanwhile.
    template <class T>
    XcbReply<T> afterReply(T* reply) {
        deliverQueuedEvents();
        return XcbReply<T>(reply);
    }

    void flush();

private:
    void readEvents();
    void deliverQueuedEvents();
    void deliver(xcb_generic_event_t* event);

    xcb_connection_t* connection_ = nullptr;
    EventHandler handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace nimbra::gui
