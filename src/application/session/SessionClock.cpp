/*
 * Reads wall-clock and monotonic time through one shared Clock, using the process-wide system
 * clock when none is given.
 */
#include "application/session/SessionClock.hpp"

#include <chrono>

namespace nimbra {

namespace {
// SystemClock::shared() lives for the process; the deleter keeps it.
std::shared_ptr<const Clock> systemClock() {
    return std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
}
} // namespace

SessionClock::SessionClock() : clock_(systemClock()) {}

SessionClock::SessionClock(std::shared_ptr<const Clock> clock) : clock_(clock ? std::move(clock) : systemClock()) {}

Date SessionClock::now() const { return clock_->now(); }

std::uint64_t SessionClock::monotonicMicroseconds() const {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock_->hostTime().sinceOrigin).count();
    // Clamped before the cast, because -5 converted to an unsigned 64-bit value would become an
    // enormous time.
    return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

} // namespace nimbra
