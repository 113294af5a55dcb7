#pragma once

// The X11 side of screen capture, shared by the capture service and the
// change sampler: one connection, the RandR monitors, the pointer, the
// top-level windows with their properties, and grabs of the root window.
// Everything read from the server is untrusted: property values are read
// with bounded lengths and checked for type and format, lists are bounded,
// and an X error answers nothing instead of a value.
//
//     X11Screen screen = X11Screen::open();          // nothing without a display
//     auto monitors = screen.monitors();
//     const ScreenBitmap* shot = screen.grab(monitors.front().frame);  // until the next grab
//
// Thread-safety: one X11Screen is used by one thread at a time (its owner's
// executor, and the capture thread for grabs while its owner waits); the
// change sampler's key watcher opens its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/screen/ScreenBitmap.hpp"
#include "adapters/screen/ScreenGeometry.hpp"

struct xcb_connection_t;

namespace nimbra {

// A RandR monitor. Its number is the id of its first output; a monitor
// without outputs (a virtual split of one output) is numbered by its name
// atom. Both are server-assigned and never 0.
struct X11Monitor {
    std::uint32_t number = 0;
    ScreenRect frame; // root coordinates, pixels
    bool primary = false;
};

// A top-level client window.
struct X11Window {
    std::uint32_t id = 0;
    ScreenRect frame; // the client area in root coordinates
    bool viewable = false;
    std::optional<std::string> title;       // _NET_WM_NAME, else WM_NAME
    std::optional<std::int32_t> processID;  // _NET_WM_PID
    std::optional<std::string> windowClass; // the class half of WM_CLASS
};

class X11Screen {
public:
    // Opens the display of $DISPLAY (or `display`); nothing when there is
    // none or it refuses us.
    static std::optional<X11Screen> open(const char* display = nullptr);

    X11Screen(X11Screen&&) noexcept;
    X11Screen& operator=(X11Screen&&) noexcept;
    ~X11Screen();

    bool isBroken() const;
    xcb_connection_t* connection() const noexcept;
    std::uint32_t root() const noexcept;
    ScreenRect rootFrame() const noexcept;

    // The active monitors; the whole root as one monitor (number 1) when the
    // server has no RandR 1.5. At most 64.
    std::vector<X11Monitor> monitors() const;
    std::optional<ScreenPoint> pointer() const;

    // Client windows from _NET_CLIENT_LIST_STACKING, else the root's children;
    // at most 4,096.
    std::vector<X11Window> windows() const;
    std::optional<X11Window> window(std::uint32_t id) const;
    // The windows that show above the stacking list's without being in it:
    // notifications, menus, drop-downs and tooltips (override-redirect
    // children of the root, mapped and drawable), bottom to top. Empty
    // when `windows()` lists the root's children itself (no window
    // manager): they are among them then. At most 4,096.
    std::vector<X11Window> unmanagedWindows() const;

    // The root's viewable children (frames included) that are or contain a
    // window of `processID` or of class `windowClass`, as root rectangles;
    // windows listed in `exempt` (or whose frame holds one) are left out.
    // Only what shows of them: the parts under another program's window
    // stacked above them (its bounding shape where it has one, whatever its
    // depth) are not ours on the screen. A few round trips in all, however
    // many windows there are.
    std::vector<ScreenRect> ownTopLevelFrames(std::int32_t processID, const std::string& windowClass,
                                              const std::vector<std::uint32_t>& exempt = {}) const;

    // The part of `rect` that lies on the root, widened to whole pixels;
    // empty (zero width or height) when none does. A window partly off the
    // screen has only this part to show.
    ScreenRect visiblePart(const ScreenRect& rect) const noexcept;

    // The pixels of `visiblePart(rect)`, exactly its size, through MIT-SHM
    // when the server offers it, else GetImage. Null on an X error or an
    // empty part. One shared-memory segment is kept for the connection's
    // life and replaced only when a grab needs a larger one: making and
    // attaching a fresh segment per grab cost ten times the grab itself.
    // The bitmap is the screen's own too, reused by every grab (a fresh
    // 8 MB buffer a grab cost nearly twice a grab into a kept one): it holds
    // until the next grab or the screen's end, and its user may paint on it.
    ScreenBitmap* grab(const ScreenRect& rect) const;

private:
    struct Impl;
    explicit X11Screen(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Paints each of `frames` (root coordinates) black in `bitmap`, which shows
// the root rectangle `origin`. X11 has no capture filter, so our own windows
// are covered after the grab rather than hidden around it.
void blackOut(ScreenBitmap& bitmap, const ScreenRect& origin, const std::vector<ScreenRect>& frames);

} // namespace nimbra
