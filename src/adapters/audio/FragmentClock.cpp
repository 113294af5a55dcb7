#include "adapters/audio/FragmentClock.hpp"

#include <algorithm>

namespace nimbra {

std::uint64_t FragmentClock::framesToNanoseconds(std::uint64_t frames) const noexcept {
    if (!(sampleRate_ > 0)) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / sampleRate_ + 0.5);
}

std::uint64_t FragmentClock::nanosecondsToFrames(std::uint64_t nanoseconds) const noexcept {
    if (!(sampleRate_ > 0)) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(nanoseconds) * sampleRate_ / 1e9 + 0.5);
}

void FragmentClock::skip(std::uint64_t frames) noexcept {
    if (!contiguous_) return;
    nextStart_ += framesToNanoseconds(frames);
    position_ += frames;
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

FragmentClock::Placement FragmentClock::placeBase(std::uint64_t reading, std::uint64_t latency,
                                                  std::uint64_t fragmentFrames) noexcept {
    // Never before the previous end, even after a hole.
    const std::uint64_t start = std::max(reading, nextStart_);
    base_ = start;
    baseLatency_ = latency;
    position_ = fragmentFrames;
    owedFrames_ = 0;
    nextStart_ = start + framesToNanoseconds(fragmentFrames);
    contiguous_ = true;
    return {start, 0};
}

FragmentClock::Placement FragmentClock::stamp(std::uint64_t callbackHostTime, std::uint64_t bufferedFrames,
                                              std::uint64_t fragmentFrames) noexcept {
    started_ = true;
    const std::uint64_t buffered = framesToNanoseconds(bufferedFrames);
    const auto readAt = [&](std::uint64_t latency) {
        const std::uint64_t heard = callbackHostTime + playbackLead_;
        return heard > buffered + latency ? heard - buffered - latency : 0;
    };
    if (!contiguous_) {
        const std::uint64_t latency = sourceLatency();
        return placeBase(readAt(latency), latency, fragmentFrames);
    }
    // Where this fragment's first frame was heard, by this callback, read
    // with the latency the base was placed with so the two compare.
    const std::uint64_t reading = readAt(baseLatency_);
    const std::uint64_t placed = base_ + framesToNanoseconds(position_);
    // Later than the whole server buffer: the server must have dropped audio.
    if (reading > placed + std::max(contiguityToleranceNanoseconds, serverBuffer_)) {
        const std::uint64_t latency = sourceLatency();
        return placeBase(readAt(latency), latency, fragmentFrames);
    }
    const bool settling = position_ < nanosecondsToFrames(settlingNanoseconds);
    if (settling && reading + contiguityToleranceNanoseconds < placed) {
        const std::uint64_t moved = placed - reading;
        base_ -= std::min(base_, moved);
        owedFrames_ += nanosecondsToFrames(moved);
    }
    const std::uint64_t leftOut = std::min(owedFrames_, fragmentFrames);
    owedFrames_ -= leftOut;
    const Placement placement{nextStart_, leftOut};
    nextStart_ += framesToNanoseconds(fragmentFrames - leftOut);
    position_ += fragmentFrames;
    return placement;
}

} // namespace nimbra
