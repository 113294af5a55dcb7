#include "adapters/audio/FragmentClock.hpp"

namespace nimbra {

std::uint64_t FragmentClock::framesToNanoseconds(std::uint64_t frames) const noexcept {
    if (!(sampleRate_ > 0)) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / sampleRate_ + 0.5);
}

std::uint64_t FragmentClock::stamp(std::uint64_t heardAt, std::uint64_t fragmentFrames) noexcept {
    std::uint64_t start = heardAt;
    // Never before the previous end; back to back while within the tolerance.
    if (start < nextStart_ || (contiguous_ && start <= nextStart_ + contiguityToleranceNanoseconds)) start = nextStart_;
    nextStart_ = start + framesToNanoseconds(fragmentFrames);
    contiguous_ = true;
    return start;
}

} // namespace nimbra
