#pragma once

#include <cstdint>

#include "adapters/audio/CaptureClock.hpp"

namespace nimbra {

// Where a capture's stop falls, shared by every stream it stops: the audio
// heard until the stop is handed on, what is heard after it is not, and the
// streams wait for the part still on their way from the sound server only
// until one common time, so a stop while the server is held still costs
// this much once, however many streams it stops, and the decoders keep the
// rest of the finalization's deadline.
//
//     const auto stop = CaptureStopPoint::startingNow();
//     computer->requestStop(stop);
//     microphone->stop(stop);
//
// Plain value type.
struct CaptureStopPoint {
    // How long the streams of one stop may wait, together, for the audio
    // heard before it (a source's latency and fragment, a busy machine).
    static constexpr std::uint64_t catchUpNanoseconds = 1'500'000'000;

    // The host time of the stop (CLOCK_MONOTONIC nanoseconds).
    std::uint64_t heardUntil = 0;
    // The host time the streams stop waiting at.
    std::uint64_t waitUntil = 0;

    static CaptureStopPoint startingNow() noexcept {
        const std::uint64_t now = hostTimeNow();
        return {now, now + catchUpNanoseconds};
    }
};

} // namespace nimbra
