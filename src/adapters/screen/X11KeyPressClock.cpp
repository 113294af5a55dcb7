/*
 * Listens for raw key presses on its own X connection and keeps when the latest one happened, by
 * the steady clock and by the X server's clock. The constructor sets everything up and hands the
 * connection to a thread, which from then on is the one to use and close it. The thread passes
 * results to the query methods through atomics alone, so they never block on X. An eventfd wakes
 * the thread when the object is destroyed.
 */
#include "adapters/screen/X11KeyPressClock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace nimbra {
namespace {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

X11KeyPressClock::X11KeyPressClock(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    // XInput 2 (asking for 2.2, whose raw events arrive even during grabs), then raw key presses of every master device.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
    xcb_input_xi_query_version_reply_t* version =
        extension && extension->present
            ? xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)
            : nullptr;
    const bool hasXI2 = version && version->major_version >= 2;
    std::free(version);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The request reads its mask words straight after the header, so the two must stay adjacent;
    // the 1 in the header counts one 32-bit word.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
    xcb_generic_error_t* error =
        hasXI2 ? xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &selection.head)) : nullptr;
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (!hasXI2 || error || stopFd_ < 0) {
        std::free(error);
        xcb_disconnect(c);
        return;
    }
    const std::uint8_t opcode = extension->major_opcode;
    watching_ = true;
    thread_ = std::thread([this, c, opcode] {
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        while (true) {
            // Drain the queue before sleeping: xcb may already have read events into memory, and
            // poll would not report those.
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
                    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
                    if (generic->extension == opcode && generic->event_type == XCB_INPUT_RAW_KEY_PRESS) {
                        const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
                        // Bit 32 marks a press as present, so a server time of 0 is stored as
                        // 0x100000000 and stays distinct from none.
                        lastPressServerTime_.store((std::uint64_t{1} << 32) | raw->time);
                        lastPress_.store(steadyNanoseconds());
                    }
                }
                std::free(event);
            }
            if (xcb_connection_has_error(c)) break;
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
        }
        watching_ = false;
        xcb_disconnect(c);
    });
}

X11KeyPressClock::~X11KeyPressClock() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    // Closed only after the join, as the thread polls it; this also covers a setup that failed
    // after creating it.
    if (stopFd_ >= 0) close(stopFd_);
}

double X11KeyPressClock::secondsSinceLastKeyPress() const {
    const std::int64_t last = lastPress_.load();
    // Must precede the subtraction, which would overflow with min().
    if (last == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<double>::infinity();
    const double seconds = static_cast<double>(steadyNanoseconds() - last) / 1e9;
    return seconds > 0 ? seconds : 0;
}

std::optional<std::uint32_t> X11KeyPressClock::lastKeyPressServerTime() const {
    const std::uint64_t last = lastPressServerTime_.load();
    if (last == 0) return std::nullopt;
    return static_cast<std::uint32_t>(last & 0xffffffffu);
}

} // namespace nimbra
