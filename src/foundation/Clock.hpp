#pragma once

#include <chrono>
#include <compare>

#include "foundation/Date.hpp"
#include "foundation/Locked.hpp"

namespace nimbra {

// A reading of one of the two steady clocks, kept apart by type so that a
// host-time instant can never be compared with a continuous-time one.
//
//     HostInstant start = clock.hostTime();
//     ...
//     std::chrono::nanoseconds elapsed = clock.hostTime() - start;
//
// The origin is arbitrary (boot, for the system clock); only differences and
// order mean anything. Plain value type: no shared state.
template <class Tag>
struct ClockInstant {
    std::chrono::nanoseconds sinceOrigin{0};

    // Seconds since the clock's origin, for records that store host time as a
    // floating-point number.
    constexpr double seconds() const { return std::chrono::duration<double>(sinceOrigin).count(); }

    constexpr ClockInstant operator+(std::chrono::nanoseconds d) const { return ClockInstant{sinceOrigin + d}; }
    constexpr ClockInstant operator-(std::chrono::nanoseconds d) const { return ClockInstant{sinceOrigin - d}; }
    constexpr std::chrono::nanoseconds operator-(ClockInstant other) const { return sinceOrigin - other.sinceOrigin; }
    constexpr ClockInstant& operator+=(std::chrono::nanoseconds d) {
        sinceOrigin += d;
        return *this;
    }

    bool operator==(const ClockInstant&) const = default;
    auto operator<=>(const ClockInstant&) const = default;
};

struct HostTimeTag {};
struct ContinuousTimeTag {};

// Host time (CLOCK_MONOTONIC): never jumps, but stands still while the machine
// is suspended. Use it for durations measured while the app is running:
// latencies, audio timing, time-outs of one request.
using HostInstant = ClockInstant<HostTimeTag>;

// Continuous time (CLOCK_BOOTTIME): never jumps and keeps counting through
// suspend. Use it for deadlines that must expire after a sleep too: leases,
// token lifetimes, back-off windows, "ended N minutes ago".
using ContinuousInstant = ClockInstant<ContinuousTimeTag>;

// The three times the app reads, behind one interface so that tests can drive
// them by hand. Wall time (`now`) is for what is stored and shown; it may jump
// when the user or NTP changes the system time, so never measure a duration or
// a deadline with it.
//
//     void Lease::renew(const Clock& clock) { expiresAt_ = clock.continuousTime() + 30s; }
//
// Thread-safety: implementations are safe to call from any thread.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock date (CLOCK_REALTIME).
    virtual Date now() const = 0;
    // Monotonic host time (CLOCK_MONOTONIC); pauses during suspend.
    virtual HostInstant hostTime() const = 0;
    // Continuous time (CLOCK_BOOTTIME); counts through suspend.
    virtual ContinuousInstant continuousTime() const = 0;
};

// The operating system's clocks.
//
// Thread-safety: stateless; every member may be called from any thread.
class SystemClock final : public Clock {
public:
    // The one process-wide instance, for composition roots.
    static const SystemClock& shared() noexcept;

    Date now() const override;
    HostInstant hostTime() const override;
    ContinuousInstant continuousTime() const override;
};

// A clock that moves only when told to, for tests.
//
//     ManualClock clock(Date{1000});
//     clock.advance(5s);             // all three times move by 5 s
//     clock.suspend(10min);          // wall and continuous move, host time stands still
//
// Host and continuous time never go backwards: `advance` and `suspend` refuse
// a negative duration and the setters refuse an earlier instant, with
// std::invalid_argument. The wall date may be set anywhere, as a user can.
//
// Thread-safety: every member may be called from any thread; readings and
// changes are atomic with respect to each other (one mutex).
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{}, HostInstant host = {}, ContinuousInstant continuous = {});

    Date now() const override;
    HostInstant hostTime() const override;
    ContinuousInstant continuousTime() const override;

    // Time passing while the machine is awake: all three times move by `d`.
    void advance(std::chrono::nanoseconds d);
    // Time passing while the machine is suspended: wall and continuous time
    // move by `d`, host time does not.
    void suspend(std::chrono::nanoseconds d);

    // Sets the wall date alone (a user or NTP changing the system time).
    void setNow(Date date);
    void setHostTime(HostInstant t);
    void setContinuousTime(ContinuousInstant t);

private:
    struct State {
        Date wall;
        HostInstant host;
        ContinuousInstant continuous;
    };
    Locked<State> state_;
};

} // namespace nimbra
