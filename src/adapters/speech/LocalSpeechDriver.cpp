/*
 * Exact arithmetic for points on the recogniser's timeline. Comparison cross-multiplies and
 * addition moves both operands to one timescale, with 128-bit intermediates so that neither
 * overflows before the final range check.
 */
#include "adapters/speech/LocalSpeechDriver.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

namespace nimbra {

namespace {
// Products of 64-bit ticks and 32-bit timescales fit in 128 bits.
__extension__ typedef __int128 Wide;
} // namespace

// Cross-multiplying keeps the order only while both timescales are positive; 1/2 against 2/4
// compares 4 with 4 and gives 0.
int MediaTime::compare(const MediaTime& other) const noexcept {
    // value / timescale against other.value / other.timescale, in 128 bits.
    const Wide left = static_cast<Wide>(value) * other.timescale;
    const Wide right = static_cast<Wide>(other.value) * timescale;
    return left < right ? -1 : (left > right ? 1 : 0);
}

MediaTime MediaTime::adding(std::int64_t frames, std::int32_t frameTimescale) const noexcept {
    if (timescale <= 0 || frameTimescale <= 0) return {0, 0, false};
    // 500,000 ticks at 1,000,000 plus 1,600 frames at 16,000 meet at 2,000,000: 1,000,000 +
    // 200,000 = 1,200,000 ticks, or 0.6 s.
    const std::int64_t common = std::lcm(static_cast<std::int64_t>(timescale), static_cast<std::int64_t>(frameTimescale));
    std::int32_t target = 0;
    bool wasRounded = rounded;
    if (common <= std::numeric_limits<std::int32_t>::max()) {
        target = static_cast<std::int32_t>(common);
    } else {
        target = std::max(timescale, frameTimescale);
        wasRounded = true;
    }
    auto scaled = [target](std::int64_t ticks, std::int32_t scale, bool& inexact) -> std::optional<Wide> {
        const Wide numerator = static_cast<Wide>(ticks) * target;
        if (numerator % scale != 0) inexact = true;
        // Halves away from zero.
        const Wide q = numerator / scale;
        const Wide r = numerator % scale;
        // Reached with a remainder only when the common timescale did not fit, since a common
        // multiple divides evenly.
        if (2 * (r < 0 ? -r : r) >= scale) return q + (numerator < 0 ? -1 : 1);
        return q;
    };
    const auto a = scaled(value, timescale, wasRounded);
    const auto b = scaled(frames, frameTimescale, wasRounded);
    const Wide sum = *a + *b;
    if (sum > std::numeric_limits<std::int64_t>::max() || sum < std::numeric_limits<std::int64_t>::min())
        return {0, 0, false};
    return {static_cast<std::int64_t>(sum), target, wasRounded};
}

} // namespace nimbra
