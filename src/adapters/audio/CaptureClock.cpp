/*
 * Reads the monotonic host clock and places its times on the meeting timeline in microseconds.
 */
#include "adapters/audio/CaptureClock.hpp"

#include <cmath>
#include <limits>
#include <time.h>

namespace nimbra {

// With a host start of 100.0 s and a session start of 1,000,000, a host time of 102.5 s gives
// 3,500,000.
std::optional<std::int64_t> CaptureClock::offset(double hostSeconds) const noexcept {
    if (!std::isfinite(hostSeconds) || !std::isfinite(hostStartSeconds)) return std::nullopt;
    const double difference = std::max(0.0, hostSeconds - hostStartSeconds);
    const double microseconds = std::round(difference * 1'000'000.0); // halves away from zero
    // The bound is 2^63, the smallest positive double that no longer fits the cast to int64.
    if (!std::isfinite(microseconds) || microseconds >= 9223372036854775808.0) return std::nullopt;
    std::int64_t result = 0;
    if (__builtin_add_overflow(sessionStartMicroseconds, static_cast<std::int64_t>(microseconds), &result))
        return std::nullopt;
    return result;
}

std::uint64_t hostTimeNow() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Whole seconds and the remainder are converted apart, because a nanosecond count above 2^53 may
// not fit a double exactly.
double hostSeconds(std::uint64_t hostTimeNanoseconds) noexcept {
    return static_cast<double>(hostTimeNanoseconds / 1'000'000'000u) +
           static_cast<double>(hostTimeNanoseconds % 1'000'000'000u) / 1e9;
}

double hostSecondsNow() noexcept { return hostSeconds(hostTimeNow()); }

} // namespace nimbra
