#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nimbra::UtteranceBoundPolicy {

// Where a long utterance may end. Frames are the recogniser's 10 ms frames of
// one utterance, each with its RMS level and whether it was quiet against the
// source's noise floor.
//
// The quietest stretch of `length` frames inside [from, to): the one with the
// lowest summed level, the earliest on a tie. With `onlyQuiet` only stretches
// whose frames are all quiet count (a real pause); without it, the quietest
// dip counts wherever it is. None when no stretch fits. Returns the
// stretch's first frame.
std::optional<std::size_t> quietestStretch(std::span<const float> levels, std::span<const std::uint8_t> quiet,
                                           std::size_t from, std::size_t to, std::size_t length, bool onlyQuiet);

} // namespace nimbra::UtteranceBoundPolicy
