#pragma once

// The application's port to the system events that must pause a meeting
// being recorded: the computer about to sleep, and the login session being
// locked or switched away. The application model installs its handlers once
// at start-up and tells the port whenever recording starts or ends, so that a
// sleep waits (briefly) for the pause while something records.
//
//     interruptions->start({
//         .willSleep = [weak](SleepDelay delay) { if (auto m = weak.lock()) m->pauseForSleep(std::move(delay)); },
//         .sessionResignedActive = [weak] { if (auto m = weak.lock()) m->pauseForSystemInterruption(); },
//     });
//     interruptions->setRecording(phase == CapturePhase::recording);
//
// A port that cannot watch the system (no system bus, no login manager) says
// so once in the log and then delivers nothing; the model needs no special
// case for it.
//
// Thread-safety: every member is called on the main thread, and the handlers
// run there. After `stop()` returns no handler runs again.

#include <functional>
#include <string_view>
#include <utility>

namespace nimbra {

// What the console shows after the model paused a recording for one of these
// events (the sleep and the session event share it: nothing tells them apart
// for the user).
inline constexpr std::string_view systemInterruptionPauseNotice =
    "Capture paused because this computer is sleeping or the login session became inactive. "
    "Resume manually when ready.";

// Holds an imminent sleep back while it is alive. The system goes on to sleep
// once it is released (or destroyed), or when its own limit for such delays
// runs out (a few seconds). A delay that holds nothing (default-constructed,
// moved from, or handed over while nothing recorded) releases nothing.
//
// Thread-safety: main thread only, like the handler that received it.
class SleepDelay {
public:
    SleepDelay() = default;
    explicit SleepDelay(std::function<void()> release) : release_(std::move(release)) {}
    ~SleepDelay() { release(); }

    SleepDelay(SleepDelay&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    SleepDelay& operator=(SleepDelay&& other) noexcept {
        if (this != &other) {
            release();
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    SleepDelay(const SleepDelay&) = delete;
    SleepDelay& operator=(const SleepDelay&) = delete;

    // Lets the sleep go on. Only the first call does anything.
    void release() {
        if (auto release = std::exchange(release_, nullptr)) release();
    }

private:
    std::function<void()> release_;
};

struct SystemInterruptionHandlers {
    // The computer is about to sleep. While something records the sleep waits
    // for `delay`: keep it until the pause is prepared (or carried out), then
    // release it. Dropping it at once lets the sleep go on at once.
    std::function<void(SleepDelay delay)> willSleep;
    // The login session was locked, or stopped being the active session.
    std::function<void()> sessionResignedActive;
    // The system is about to shut down or reboot: quit. While this handler
    // is installed the port holds the shutdown back (up to the system's own
    // limit) until `releaseShutdownDelay()`; none: the shutdown is not held.
    std::function<void()> prepareForShutdown{};
};

class SystemInterruptions {
public:
    virtual ~SystemInterruptions() = default;

    // Starts watching and installs the handlers. Only the first call counts.
    virtual void start(SystemInterruptionHandlers handlers) = 0;
    // Whether the model is recording now. While it is, the port holds a
    // delay on sleep so that `willSleep` gets to pause first.
    virtual void setRecording(bool recording) = 0;
    // Stops watching and lets go of any delay; no handler runs afterwards.
    virtual void stop() = 0;
    // The quit has drained: a shutdown may go on. A cancelled shutdown
    // (the system changed its mind while nothing quit) takes the delay again.
    virtual void releaseShutdownDelay() {}
};

} // namespace nimbra
