#pragma once

#include <cstdint>

namespace nimbra {

// Stamps the fragments of one record stream with host times (CLOCK_MONOTONIC
// nanoseconds). A fragment's start is the callback's time minus the audio
// still buffered from that fragment on; contiguous fragments are laid back to
// back, so the small jitter of callback times never moves audio around, and
// no stamp ever goes back before the previous fragment's end.
//
// The clock counts samples: contiguous audio is never moved by the jitter of
// callback times or of the server's latency estimates, which on an idle
// monitor swing by tens of milliseconds and go negative. Only the base is
// read from the host clock: at the first fragment and after each break in
// the stream's timing, as the callback's time less what waited in the
// stream's buffer and the source's own latency (the device's, for a
// microphone), so sources that heard a sound together stamp it together.
//
// A late callback alone does not mean audio was lost: on a loaded machine the
// client may read long after the server captured, and the server keeps up to
// its buffer's length for it. So a fragment counts as contiguous while it is
// no later than that length (once known, see `setServerBufferFrames`). A
// suspended source, an overflow of the server's buffer or a hole it reports
// is a break: after a suspension or an overflow the next fragment is placed
// by its own time, so the pause stays on the meeting's clock; a hole of known
// length moves the clock on by that length.
//
//     std::uint64_t start = clock.stamp(now, bufferedFramesFromHere, frames, sourceLatency);
//
// Plain arithmetic only: safe on a real-time callback. Not thread-safe: one
// stream's callback thread owns it.
class FragmentClock {
public:
    explicit FragmentClock(double sampleRate) noexcept : sampleRate_(sampleRate) {}

    // `bufferedFrames` counts the frames readable now, this fragment's
    // included; `sourceLatencyNanoseconds` is how long the source held a
    // frame before the server had it (0 when unknown). Returns the
    // fragment's start.
    std::uint64_t stamp(std::uint64_t callbackHostTime, std::uint64_t bufferedFrames, std::uint64_t fragmentFrames,
                        std::uint64_t sourceLatencyNanoseconds = 0) noexcept;
    // After a break of unknown length (a suspension, an overflow), the next
    // fragment is placed by its own time.
    void markDiscontinuity() noexcept { contiguous_ = false; }
    // A hole of this many frames: the clock moves on by its length.
    void skip(std::uint64_t frames) noexcept;
    // How many frames the server holds for the stream before it drops any.
    void setServerBufferFrames(std::uint64_t frames) noexcept { serverBuffer_ = framesToNanoseconds(frames); }

    // Stamps within this distance of the previous end always count as
    // contiguous, whatever the server's buffer.
    static constexpr std::uint64_t contiguityToleranceNanoseconds = 20'000'000;

private:
    std::uint64_t framesToNanoseconds(std::uint64_t frames) const noexcept;

    double sampleRate_;
    bool contiguous_ = false;
    std::uint64_t nextStart_ = 0;
    std::uint64_t serverBuffer_ = 0;
};

} // namespace nimbra
