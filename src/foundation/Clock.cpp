#include "foundation/Clock.hpp"

#include <time.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace nimbra {
namespace {

std::chrono::nanoseconds readClock(clockid_t id) {
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0) {
        // Only an unsupported clock id fails; every kernel Nimbra runs on has
        // all three, so this is a broken environment, not a runtime condition.
        throw std::system_error(errno, std::system_category(), "clock_gettime");
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void requireNonNegative(std::chrono::nanoseconds d) {
    if (d < std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("ManualClock: steady time cannot move backwards");
    }
}

} // namespace

// MARK: SystemClock

const SystemClock& SystemClock::shared() noexcept {
    static const SystemClock clock;
    return clock;
}

Date SystemClock::now() const {
    const auto unix = readClock(CLOCK_REALTIME);
    return Date::fromUnixSeconds(std::chrono::duration<double>(unix).count());
}

HostInstant SystemClock::hostTime() const { return HostInstant{readClock(CLOCK_MONOTONIC)}; }

ContinuousInstant SystemClock::continuousTime() const { return ContinuousInstant{readClock(CLOCK_BOOTTIME)}; }

// MARK: ManualClock

ManualClock::ManualClock(Date start, HostInstant host, ContinuousInstant continuous)
    : state_(State{start, host, continuous}) {}

Date ManualClock::now() const {
    return state_.withLock([](const State& s) { return s.wall; });
}

HostInstant ManualClock::hostTime() const {
    return state_.withLock([](const State& s) { return s.host; });
}

ContinuousInstant ManualClock::continuousTime() const {
    return state_.withLock([](const State& s) { return s.continuous; });
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    requireNonNegative(d);
    state_.withLock([d](State& s) {
        s.wall = s.wall.addingSeconds(std::chrono::duration<double>(d).count());
        s.host += d;
        s.continuous += d;
    });
}

void ManualClock::suspend(std::chrono::nanoseconds d) {
    requireNonNegative(d);
    state_.withLock([d](State& s) {
        s.wall = s.wall.addingSeconds(std::chrono::duration<double>(d).count());
        s.continuous += d;
    });
}

void ManualClock::setNow(Date date) {
    state_.withLock([date](State& s) { s.wall = date; });
}

void ManualClock::setHostTime(HostInstant t) {
    state_.withLock([t](State& s) {
        requireNonNegative(t - s.host);
        s.host = t;
    });
}

void ManualClock::setContinuousTime(ContinuousInstant t) {
    state_.withLock([t](State& s) {
        requireNonNegative(t - s.continuous);
        s.continuous = t;
    });
}

} // namespace nimbra
