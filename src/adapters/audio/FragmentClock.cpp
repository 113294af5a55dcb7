#include "adapters/audio/FragmentClock.hpp"

#include <algorithm>

namespace nimbra {

std::uint64_t FragmentClock::framesToNanoseconds(std::uint64_t frames) const noexcept {
    if (!(sampleRate_ > 0)) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / sampleRate_ + 0.5);
}

void FragmentClock::skip(std::uint64_t frames) noexcept {
    if (contiguous_) nextStart_ += framesToNanoseconds(frames);
}

void FragmentClock::noteSourceLatency(std::uint64_t nanoseconds) noexcept {
    if (!started_) return;
    latencies_[nextLatency_] = nanoseconds;
    nextLatency_ = (nextLatency_ + 1) % latencySamples;
    latencyCount_ = std::min(latencyCount_ + 1, latencySamples);
}

std::uint64_t FragmentClock::sourceLatency() const noexcept {
    if (latencyCount_ == 0) return 0;
    std::array<std::uint64_t, latencySamples> sorted = latencies_;
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(latencyCount_);
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(latencyCount_ / 2);
    std::nth_element(sorted.begin(), middle, end);
    return *middle;
}

std::uint64_t FragmentClock::stamp(std::uint64_t callbackHostTime, std::uint64_t bufferedFrames,
                                   std::uint64_t fragmentFrames) noexcept {
    started_ = true;
    const std::uint64_t buffered = framesToNanoseconds(bufferedFrames) + (contiguous_ ? 0 : sourceLatency());
    std::uint64_t start = callbackHostTime > buffered ? callbackHostTime - buffered : 0;
    if (contiguous_) {
        const std::uint64_t tolerance = std::max(contiguityToleranceNanoseconds, serverBuffer_);
        const bool nearPreviousEnd = start <= nextStart_ + tolerance;
        if (nearPreviousEnd) start = nextStart_;
    } else if (start < nextStart_) {
        start = nextStart_; // after a hole: still never before the previous end
    }
    nextStart_ = start + framesToNanoseconds(fragmentFrames);
    contiguous_ = true;
    return start;
}

} // namespace nimbra
