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

FragmentClock::Release FragmentClock::release() noexcept {
    if (!holding_) return {};
    holding_ = false;
    nextStart_ = base_ + framesToNanoseconds(position_);
    return {base_, position_};
}

FragmentClock::Release FragmentClock::markDiscontinuity() noexcept {
    const Release released = release();
    contiguous_ = false;
    return released;
}

FragmentClock::Release FragmentClock::skip(std::uint64_t frames) noexcept {
    streamFrame_ += frames;
    // The held audio ends before the hole: it is handed on where it was heard.
    const Release released = release();
    if (contiguous_) {
        nextStart_ += framesToNanoseconds(frames);
        position_ += frames;
    }
    return released;
}

std::uint64_t FragmentClock::holdLimitFrames() const noexcept {
    return std::min(nanosecondsToFrames(settlingNanoseconds), holdCapacity_);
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

void FragmentClock::noteStreamTiming(std::uint64_t heardHostTime, std::uint64_t streamFrame) noexcept {
    // Before a base, or at frames it did not write since, a reply tells nothing.
    if (!started_ || !contiguous_ || streamFrame <= baseFrame_ || (origin_ && streamFrame <= originFrame_)) return;
    const std::int64_t origin =
        static_cast<std::int64_t>(heardHostTime) - static_cast<std::int64_t>(framesToNanoseconds(streamFrame));
    // The server drops audio only once its buffer for the stream is full, so
    // only when the client ran that far behind: short of that, an origin that
    // moved is the source's latency misjudged, never audio lost.
    const std::uint64_t tolerance = nanosecondsToFrames(contiguityToleranceNanoseconds);
    const bool lagging =
        lagging_ || (serverBuffer_ > 0 && streamFrame + tolerance >= streamFrame_ + nanosecondsToFrames(serverBuffer_));
    lagging_ = false;
    if (timed() && lagging && origin - *origin_ > lossToleranceNanoseconds) {
        const auto lost = static_cast<std::uint64_t>(origin - *origin_);
        // A reply sent while the server still dropped saw only part of the
        // loss; the rest belongs at the same place, if the clock is not past it.
        if (lossNanoseconds_ == 0) lossFrame_ = streamFrame;
        lossNanoseconds_ += lost;
    }
    origin_ = origin;
    originFrame_ = streamFrame;
}

FragmentClock::Release FragmentClock::moveOnByLoss() noexcept {
    // The held audio was heard before the loss: it is handed on where it was.
    const Release released = release();
    if (contiguous_) {
        nextStart_ += lossNanoseconds_;
        position_ += nanosecondsToFrames(lossNanoseconds_);
    }
    lossNanoseconds_ = 0;
    return released;
}

void FragmentClock::placeBase(std::uint64_t reading, std::uint64_t latency, std::uint64_t firstFrame,
                              std::uint64_t fragmentFrames, Placement& placement) noexcept {
    // The stream's timing is learnt again from this base on.
    baseFrame_ = firstFrame;
    origin_.reset();
    lagging_ = false;
    lossNanoseconds_ = 0;
    // Never before the previous end, even after a hole.
    floor_ = nextStart_;
    base_ = std::max(reading, floor_);
    baseLatency_ = latency;
    position_ = fragmentFrames;
    contiguous_ = true;
    // The stream settles from here: its audio waits until the base is sure.
    holding_ = fragmentFrames <= holdLimitFrames();
    if (holding_) {
        placement.held = true;
        return;
    }
    placement.start = base_;
    nextStart_ = base_ + framesToNanoseconds(fragmentFrames);
}

FragmentClock::Placement FragmentClock::stamp(std::uint64_t callbackHostTime, std::uint64_t bufferedFrames,
                                              std::uint64_t fragmentFrames) noexcept {
    started_ = true;
    Placement placement;
    const std::uint64_t firstFrame = streamFrame_;
    streamFrame_ += fragmentFrames;
    if (lossNanoseconds_ > 0 && streamFrame_ > lossFrame_) placement.released = moveOnByLoss();
    const std::uint64_t buffered = framesToNanoseconds(bufferedFrames);
    const auto readAt = [&](std::uint64_t latency) {
        const std::uint64_t heard = callbackHostTime + playbackLead_;
        return heard > buffered + latency ? heard - buffered - latency : 0;
    };
    if (contiguous_) {
        // Where this fragment's first frame was heard, by this callback, read
        // with the latency the base was placed with so the two compare.
        const std::uint64_t reading = readAt(baseLatency_);
        const std::uint64_t placed = base_ + framesToNanoseconds(position_);
        // Once the stream's timing is known, it tells whether the server lost
        // audio; it can have only if the client ran a whole buffer behind.
        if (timed() && callbackHostTime + playbackLead_ + contiguityToleranceNanoseconds > placed + serverBuffer_)
            lagging_ = true;
        if (!timed() && reading > placed + std::max(contiguityToleranceNanoseconds, serverBuffer_)) {
            // Later than the whole server buffer: the server must have
            // dropped audio. What is held ends before that break.
            placement.released = release();
            contiguous_ = false;
        } else {
            if (holding_ && reading + contiguityToleranceNanoseconds < placed) {
                // Nothing since the base was handed on yet, so the base can
                // move back; never past audio handed on before it.
                base_ -= std::min(base_ - floor_, placed - reading);
            }
            if (holding_) {
                if (position_ + fragmentFrames <= holdLimitFrames()) {
                    position_ += fragmentFrames;
                    placement.held = true;
                    return placement;
                }
                // Settled: the held audio goes first, this fragment after it.
                placement.released = release();
            }
            placement.start = nextStart_;
            nextStart_ += framesToNanoseconds(fragmentFrames);
            position_ += fragmentFrames;
            return placement;
        }
    }
    const std::uint64_t latency = sourceLatency();
    placeBase(readAt(latency), latency, firstFrame, fragmentFrames, placement);
    return placement;
}

} // namespace nimbra
