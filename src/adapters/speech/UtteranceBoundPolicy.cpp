/*
 * Finds the quietest run of frames with a sliding window, so the cost does not grow with the
 * length of the run.
 */
#include "adapters/speech/UtteranceBoundPolicy.hpp"

#include <algorithm>

namespace nimbra::UtteranceBoundPolicy {

std::optional<std::size_t> quietestStretch(std::span<const float> levels, std::span<const std::uint8_t> quiet,
                                           std::size_t from, std::size_t to, std::size_t length, bool onlyQuiet) {
    to = std::min({to, levels.size(), quiet.size()});
    if (length == 0 || from >= to || to - from < length) return std::nullopt;
    std::optional<std::size_t> best;
    double bestSum = 0;
    double sum = 0;
    std::size_t loud = 0; // frames of the window that are not quiet
    for (std::size_t i = from; i < to; ++i) {
        sum += levels[i];
        if (!quiet[i]) ++loud;
        if (i >= from + length) {
            sum -= levels[i - length];
            if (!quiet[i - length]) --loud;
        }
        // No full window yet. With `from` 10 and `length` 3 the first one ends at frame 12 and
        // starts at 12 + 1 - 3 = 10; at frame 13, frame 10 drops out.
        if (i + 1 < from + length) continue;
        if (onlyQuiet && loud > 0) continue;
        if (!best || sum < bestSum) {
            best = i + 1 - length;
            bestSum = sum;
        }
    }
    return best;
}

} // namespace nimbra::UtteranceBoundPolicy
