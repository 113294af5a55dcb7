#pragma once

#include <cstdint>
#include <optional>

namespace nimbra {

// Maps a host-clock time (CLOCK_MONOTONIC, in seconds) to an offset on the
// meeting timeline. One clock is built per capture run, when the run is built,
// and shared by value with its audio driver, hand-off and speech pipelines.
//
//     CaptureClock clock{hostSecondsNow(), identity.startOffsetMicroseconds};
//     std::optional<std::int64_t> start = clock.offset(packetHostSeconds);
struct CaptureClock {
    // The host time at which the run was built.
    double hostStartSeconds = 0;
    // The run's start on the meeting timeline.
    std::int64_t sessionStartMicroseconds = 0;

    // The meeting offset of a host time, or none when it cannot be formed
    // (not finite, or overflowing). Audio stamped before the run started is
    // placed at its start.
    std::optional<std::int64_t> offset(double hostSeconds) const noexcept;

    bool operator==(const CaptureClock&) const = default;
};

// The host clock's current time in seconds.
double hostSecondsNow() noexcept;
// A host time stamp (CLOCK_MONOTONIC nanoseconds) in seconds.
double hostSeconds(std::uint64_t hostTimeNanoseconds) noexcept;
// The host clock's current time as a host time stamp.
std::uint64_t hostTimeNow() noexcept;

} // namespace nimbra
