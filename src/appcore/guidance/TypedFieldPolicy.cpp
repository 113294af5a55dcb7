/*
 * Works out how much of a watched region must change to count as typing, by sizing two glyphs from
 * the line height and dividing by the region's area.
 */
#include "appcore/guidance/TypedFieldPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace nimbra::guidance::TypedFieldPolicy {

double lineRows(double fieldRows) {
    if (!(fieldRows > 0)) return textLineRows;
    return std::min(fieldRows, textLineRows);
}

double typedPixels(double fieldRows) {
    const double line = lineRows(fieldRows);
    return typedGlyphs * line * (line * glyphWidthShare) * inkShare;
}

double changedShare(const ScreenRect& region, double fieldRows) {
    const double area = region.width * region.height;
    if (!(area > 0) || !std::isfinite(area)) return mostShare;
    // Rows of 4.7 or more give about 11 pixels: 0.011 of a 1000-pixel region, but capped at 0.04
    // for 160 pixels.
    return std::min(typedPixels(fieldRows) / area, mostShare);
}

} // namespace nimbra::guidance::TypedFieldPolicy
