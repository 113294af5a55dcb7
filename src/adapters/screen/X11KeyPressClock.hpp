#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace nimbra {

// Seconds since the last key press anywhere on the X display, from XInput 2
// raw key events on the root window (they reach us whichever window has the
// focus, and carry no key codes we would keep). A thread with its own X
// connection waits for them.
//
//     X11KeyPressClock keys;                    // starts watching
//     double idle = keys.secondsSinceLastKeyPress();
//
// Infinity before the first key press, and when there is no display or no
// XInput 2 (`isWatching()` is then false).
//
// Thread-safety: `secondsSinceLastKeyPress`, `lastKeyPressServerTime` and
// `isWatching` may be called
// from any thread. Destruction stops and joins the thread.
class X11KeyPressClock {
public:
    explicit X11KeyPressClock(const std::string& display = {});
    ~X11KeyPressClock();

    X11KeyPressClock(const X11KeyPressClock&) = delete;
    X11KeyPressClock& operator=(const X11KeyPressClock&) = delete;

    double secondsSinceLastKeyPress() const;
    // The X server's time of the last key press (milliseconds, wrapping),
    // the clock of its other input events; none before the first.
    std::optional<std::uint32_t> lastKeyPressServerTime() const;
    bool isWatching() const noexcept { return watching_.load(); }

private:
    struct Watcher;
    std::atomic<bool> watching_ = false;
    // Nanoseconds of the steady clock at the last press; min() before any.
    std::atomic<std::int64_t> lastPress_ = std::numeric_limits<std::int64_t>::min();
    // The server time of that press with bit 32 set; 0 before any.
    std::atomic<std::uint64_t> lastPressServerTime_ = 0;
    int stopFd_ = -1;
    std::thread thread_;
};

} // namespace nimbra
