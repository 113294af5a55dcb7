#pragma once

#include <optional>
#include <vector>

#include "adapters/screen/ScreenGeometry.hpp"

// Where on the screen a diagram goes and how small it may be drawn: free
// space first (away from the blockers), over as little on-screen text as
// possible, inside the suggested area when there is one, at the largest
// scale; when no free space holds it readably, the spot that covers least.
// Overlay view coordinates (points, origin top-left, y down). Pure functions;
// any thread.
namespace nimbra::ScreenDiagramPlacement {

struct Choice {
    ScreenPoint origin;
    double scale = 1; // at most 1
    double score = 0;
    bool operator==(const Choice&) const = default;
};

// Ties go to the earlier candidate; a later one wins by more than this.
inline constexpr double scoreMargin = 0.000001;
inline constexpr double fitMargin = 0.001;
// The first pass's best is used down to this share of the readable scale.
inline constexpr double firstPassScaleShare = 0.75;
// Free regions whose fit is this or less are not tried.
inline constexpr double smallestFit = 0.05;
// The second pass tries `bounds` and this many of the largest free regions.
inline constexpr std::size_t secondPassRegions = 12;
inline constexpr double textWeight = 0.85 * 4;
inline constexpr double textFactorFloor = 0.05;
inline constexpr double hintBonus = 0.12;
inline constexpr double blockerPenalty = 10;
inline constexpr double textPenalty = 4;
// Free regions are tested shrunk by this, so touching blockers do not count.
inline constexpr double freeInset = 0.5;

std::optional<Choice> place(ScreenSize size, const ScreenRect& bounds, const std::vector<ScreenRect>& blockers,
                            const std::optional<ScreenRect>& hint, const std::vector<ScreenRect>& text,
                            double minimumScale);
// The maximal free rectangles of `bounds`; may overlap; `[bounds]` without
// blockers.
std::vector<ScreenRect> freeRegions(const ScreenRect& bounds, const std::vector<ScreenRect>& blockers);
// min(region width / width, region height / height, 1); 0 for a size that is
// not positive.
double fit(ScreenSize size, const ScreenRect& region);
// The free rectangle that holds `content` at the largest scale (the larger
// one among near-equal fits).
std::optional<ScreenRect> freeRegion(const ScreenRect& bounds, const std::vector<ScreenRect>& blockers,
                                     ScreenSize content);

} // namespace nimbra::ScreenDiagramPlacement
