#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/screen/ScreenGeometry.hpp"
#include "adapters/screen/ScreenTextLine.hpp"

namespace nimbra {

// A half-open run of characters (extended grapheme clusters) of a text.
struct ScreenCharacterRange {
    int lower = 0;
    int upper = 0;
    bool operator==(const ScreenCharacterRange&) const = default;
};

// A text found on the screen: the line, the run of its raw characters, the
// score (0.72 or more) and the run's box, normalised like the line's.
struct ScreenPointerMatch {
    int lineIndex = 0;
    ScreenCharacterRange characterRange;
    double score = 0;
    ScreenRect box;
    bool operator==(const ScreenPointerMatch&) const = default;
};

// Measures the exact box of a run of one recognised line; nothing when it
// cannot. Must be safe to call from any thread.
using ScreenSubrangeBox = std::function<std::optional<ScreenRect>(int lineIndex, ScreenCharacterRange range)>;

// A text normalised for matching: one 32-bit value per normalised character
// (a scalar, or the interned id of a longer cluster) so that comparing
// characters compares integers; `map[k]` is the raw character that gave
// `text[k]`; `rawBoundaries` are the byte offsets of the raw characters.
struct ScreenNormalizedText {
    std::vector<std::uint32_t> text;
    std::vector<int> map;
    std::vector<std::size_t> rawBoundaries;
    std::size_t rawCharacterCount() const noexcept { return rawBoundaries.empty() ? 0 : rawBoundaries.size() - 1; }
};

// Finds a wanted text among recognised screen lines: exact, contained and
// fuzzy occurrences after folding case and accents, refusing weak or
// ambiguous hits. Pure functions; callable from any thread.
namespace ScreenPointerMatcher {

inline constexpr double minimumScore = 0.72;
inline constexpr std::size_t maximumTargetCharacters = 80;

std::optional<ScreenPointerMatch> match(std::string_view query, const std::vector<ScreenTextLine>& lines,
                                        const ScreenSubrangeBox& subrangeBox = {});
// The same over lines normalised once beforehand (`normalizedLines[i]` is
// `normalized(lines[i].text)`).
std::optional<ScreenPointerMatch> match(std::string_view query, const std::vector<ScreenTextLine>& lines,
                                        const std::vector<ScreenNormalizedText>& normalizedLines,
                                        const ScreenSubrangeBox& subrangeBox = {});

bool plausible(const ScreenRect& box, const ScreenRect& line);

ScreenNormalizedText normalized(std::string_view text);
// Whether `needle` occurs as a run of `haystack`; with `bounded`, only a run
// whose neighbours inside `haystack` are not alphanumeric counts.
bool contains(const std::vector<std::uint32_t>& haystack, const std::vector<std::uint32_t>& needle, bool bounded);
// Edit distance with unit costs, two rows.
int distance(const std::uint32_t* a, std::size_t n, const std::uint32_t* b, std::size_t m);
struct BestRange {
    ScreenCharacterRange range; // in normalised characters
    double score = 0;
};
std::optional<BestRange> bestRange(const std::vector<std::uint32_t>& query, const std::vector<std::uint32_t>& line);
// Letter or number (the first scalar of a character).
bool isAlphanumeric(std::uint32_t character) noexcept;

} // namespace ScreenPointerMatcher

// Conversions between the spaces pointing uses: boxes normalised to the
// screenshot (origin bottom-left), global screen rectangles (origin
// bottom-left) and a display's overlay view (origin top-left, y down).
namespace ScreenPointerGeometry {

// A pixel location (x from the left, y from the top) as a 0.002-wide box.
std::optional<ScreenRect> normalizedPoint(ScreenPoint pixel, std::optional<ScreenSize> imageSize);
ScreenRect screenRect(const ScreenRect& normalized, const ScreenRect& displayFrame);
ScreenRect viewRect(const ScreenRect& screen, const ScreenRect& displayFrame);

} // namespace ScreenPointerGeometry

} // namespace nimbra
