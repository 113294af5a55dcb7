#include "adapters/screen/ScreenCapturePolicy.hpp"

#include <algorithm>
#include <cmath>

#include "application/context/AssistantRecordPolicy.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Text.hpp"

namespace nimbra::ScreenCapturePolicy {
namespace {

constexpr double maximumSide = static_cast<double>(ScreenContextLimits::maximumPixelDimension);
constexpr double maximumArea = static_cast<double>(ScreenContextLimits::maximumPixelCount);

bool usableFrame(const ScreenRect& frame) {
    return std::isfinite(frame.x) && std::isfinite(frame.y) && std::isfinite(frame.width) &&
           std::isfinite(frame.height) && frame.width > 0 && frame.height > 0;
}

} // namespace

ScreenImageSize fittedSize(double width, double height) {
    // Only a real, finite area can be fitted.
    const double area = width * height;
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0) || !std::isfinite(area) ||
        !(area > 0))
        throw ScreenContextFailure(ScreenContextFailure::Code::invalidImage);

    // Both bounds at once; a source inside both keeps its size.
    const double scale = std::min({maximumSide / std::max(width, height), std::sqrt(maximumArea / area), 1.0});

    // Floor each side in double precision.
    const double fittedWidth = std::floor(width * scale);
    const double fittedHeight = std::floor(height * scale);

    // Rounding can never push a side over, but a degenerate source can
    // still end below 1; clamp and re-check the area.
    if (fittedWidth > maximumSide || fittedHeight > maximumSide)
        throw ScreenContextFailure(ScreenContextFailure::Code::limitExceeded);
    const double clampedWidth = std::max(fittedWidth, 1.0);
    const double clampedHeight = std::max(fittedHeight, 1.0);
    if (clampedWidth * clampedHeight > maximumArea)
        throw ScreenContextFailure(ScreenContextFailure::Code::limitExceeded);

    return ScreenImageSize{static_cast<int>(clampedWidth), static_cast<int>(clampedHeight)};
}

std::uint32_t currentDisplayID(ScreenPoint pointer, const std::vector<ScreenDisplaySelection>& displays,
                               std::uint32_t mainDisplayID) {
    // The lowest-numbered display under the pointer wins where frames overlap.
    if (std::isfinite(pointer.x) && std::isfinite(pointer.y)) {
        std::vector<ScreenDisplaySelection> ordered = displays;
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const ScreenDisplaySelection& a, const ScreenDisplaySelection& b) { return a.id < b.id; });
        for (const ScreenDisplaySelection& display : ordered)
            if (display.id != 0 && usableFrame(display.frame) && display.frame.contains(pointer)) return display.id;
    }
    // A pointer on no display: the main display.
    if (mainDisplayID != 0) return mainDisplayID;
    throw ScreenContextFailure(ScreenContextFailure::Code::sourceUnavailable);
}

std::string boundedLabel(std::string_view label) {
    std::string kept = AssistantRecordPolicy::graphemePrefix(
        label, static_cast<std::int64_t>(ScreenContextLimits::maximumLabelBytes));
    if (text::trimmedWhitespace(kept).empty()) return std::string(fallbackLabel);
    return kept;
}

} // namespace nimbra::ScreenCapturePolicy
