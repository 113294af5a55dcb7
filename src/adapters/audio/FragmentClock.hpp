#pragma once

#include <cstdint>

namespace nimbra {

// Stamps the fragments of one record stream with host times (CLOCK_MONOTONIC
// nanoseconds). A fragment's start is the time its first frame was heard:
// the callback's time minus the stream's latency for that frame (what the
// device, the server and our own buffer still held). Contiguous fragments are
// laid back to back, so the small jitter of those estimates never moves audio
// around, and no stamp ever goes back before the previous fragment's end.
//
// A late callback is not a hole: the latency counts what waited for us. A
// stamp beyond the previous end by more than the tolerance is one: the
// stream heard nothing meanwhile (a suspended device, audio the server
// dropped), so the fragment is placed by its own time and the meeting clock
// runs on across the pause instead of closing it up.
//
//     std::uint64_t start = clock.stamp(callbackTime - latency, frames);
//
// Plain arithmetic only: safe on a real-time callback. Not thread-safe: one
// stream's callback thread owns it.
class FragmentClock {
public:
    explicit FragmentClock(double sampleRate) noexcept : sampleRate_(sampleRate) {}

    // `heardAt` is the host time of the fragment's first frame by the
    // stream's timing. Returns the fragment's start.
    std::uint64_t stamp(std::uint64_t heardAt, std::uint64_t fragmentFrames) noexcept;
    // After a reported hole, the next fragment is placed by its own time.
    void markDiscontinuity() noexcept { contiguous_ = false; }
    std::uint64_t framesToNanoseconds(std::uint64_t frames) const noexcept;

    // Stamps within this distance of the previous end count as contiguous.
    static constexpr std::uint64_t contiguityToleranceNanoseconds = 30'000'000;

private:
    double sampleRate_;
    bool contiguous_ = false;
    std::uint64_t nextStart_ = 0;
};

} // namespace nimbra
