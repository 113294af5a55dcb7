#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <utility>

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

// The two steady times an alarm (and so a timer) can be set on.
enum class TimeBase { host, continuous };

// The three times the app reads, behind one interface so that tests can drive
// them by hand. Wall time (`now`) is for what is stored and shown; it may jump
// when the user or NTP changes the system time, so never measure a duration or
// a deadline with it.
//
//     void Lease::renew(const Clock& clock) { expiresAt_ = clock.continuousTime() + 30s; }
//
// A clock also rings alarms on its steady times; the async kit's timers
// (`sleepFor`, `sleepUntil` in foundation/async/Timer.hpp) are built on them,
// so code that waits through a Clock is driven by hand in tests. An alarm's
// handler runs on the clock's own thread (the system clock's alarm thread, or
// the thread that advances a manual clock) with no lock held; it must be
// short and must not throw: hand the work to an executor.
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

    // Calls `handler` once, when the `base` time reaches `sinceOrigin` (at
    // once, from the clock's thread, if it already has). Returns an ID for
    // `cancelAlarm`; never 0.
    virtual std::uint64_t scheduleAlarm(TimeBase base, std::chrono::nanoseconds sinceOrigin,
                                        std::function<void()> handler) const = 0;
    // Forgets a pending alarm. Never waits: a handler already on its way may
    // still run (or be running) after this returns.
    virtual void cancelAlarm(std::uint64_t id) const = 0;

    std::uint64_t scheduleAlarm(HostInstant at, std::function<void()> handler) const {
        return scheduleAlarm(TimeBase::host, at.sinceOrigin, std::move(handler));
    }
    std::uint64_t scheduleAlarm(ContinuousInstant at, std::function<void()> handler) const {
        return scheduleAlarm(TimeBase::continuous, at.sinceOrigin, std::move(handler));
    }
};

// The operating system's clocks. Alarms ring on one process-wide alarm thread
// (timerfds on CLOCK_MONOTONIC and CLOCK_BOOTTIME), started by the first
// alarm; a continuous-time alarm due during a suspend rings on resume.
//
// Thread-safety: every member may be called from any thread.
class SystemClock final : public Clock {
public:
    // The one process-wide instance, for composition roots.
    static const SystemClock& shared() noexcept;

    Date now() const override;
    HostInstant hostTime() const override;
    ContinuousInstant continuousTime() const override;

    using Clock::scheduleAlarm;
    std::uint64_t scheduleAlarm(TimeBase base, std::chrono::nanoseconds sinceOrigin,
                                std::function<void()> handler) const override;
    void cancelAlarm(std::uint64_t id) const override;

    // Drops every pending alarm unrung, destroying its handler on the calling
    // thread, and waits until a handler already ringing has returned (unless
    // the caller is that handler). For the end of a program: once its thread
    // pools are stopped and before they are destroyed, a sleep parked on one
    // must not ring into it. Alarms set afterwards ring as usual.
    static void dropPendingAlarms();
};

// A clock that moves only when told to, for tests.
//
//     ManualClock clock(Date{1000});
//     clock.advance(5s);             // all three times move by 5 s
//     clock.suspend(10min);          // wall and continuous move, host time stands still
//
// Alarms ring inside `advance`, `suspend` and the steady setters, on the
// calling thread, in the order they fall due (by how far into the step each
// falls; alarms due at one instant in the order they were set). The timers
// built on them then resume their waiters by a post, so a test advances the
// clock and runs its executor. Destroying the clock drops pending alarms
// unrung.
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

    using Clock::scheduleAlarm;
    std::uint64_t scheduleAlarm(TimeBase base, std::chrono::nanoseconds sinceOrigin,
                                std::function<void()> handler) const override;
    void cancelAlarm(std::uint64_t id) const override;

#if defined(NIMBRA_TESTING_SEAMS)
    // Alarms not yet rung nor cancelled, for tests.
    std::size_t pendingAlarmCountForTesting() const;
#endif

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
    struct Alarm {
        TimeBase base;
        std::chrono::nanoseconds at;
        std::function<void()> handler;
    };
    struct State {
        Date wall;
        HostInstant host;
        ContinuousInstant continuous;
        std::uint64_t nextAlarmID = 1;
        std::map<std::uint64_t, Alarm> alarms; // by ID, which is also setting order
    };
    // Takes the alarms due after a change from `before`, in ringing order.
    static std::vector<std::function<void()>> takeDue(State& s, HostInstant hostBefore, ContinuousInstant continuousBefore);
    void ring(std::vector<std::function<void()>> due) const;

    mutable Locked<State> state_;
};

} // namespace nimbra
