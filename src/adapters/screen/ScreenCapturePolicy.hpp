#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra {

// A pixel size produced by the capture rules; both sides at least 1.
struct ScreenImageSize {
    int width = 0;
    int height = 0;

    bool operator==(const ScreenImageSize&) const = default;
};

// One display the pointer may be on: its number (0 = unknown) and its frame
// in global screen coordinates.
struct ScreenDisplaySelection {
    std::uint32_t id = 0;
    ScreenRect frame;

    bool operator==(const ScreenDisplaySelection&) const = default;
};

// The pure rules of screen capture: the size a capture is fitted to, the
// display under the pointer and the bounding of source labels. Stateless;
// callable from any thread.
namespace ScreenCapturePolicy {

inline constexpr std::string_view fallbackLabel = "Selected screen source";

// The size a source of `width` × `height` pixels is captured at: scaled down
// (never up) so that neither side passes 1920 pixels and the area stays
// within 2,073,600. Throws ScreenContextFailure: invalidImage for a side or
// area that is not finite and positive, limitExceeded when the result would
// still break a bound.
ScreenImageSize fittedSize(double width, double height);

// The number of the lowest-numbered usable display whose frame contains the
// pointer, else `mainDisplayID`; throws ScreenContextFailure(sourceUnavailable)
// when that is 0 too.
std::uint32_t currentDisplayID(ScreenPoint pointer, const std::vector<ScreenDisplaySelection>& displays,
                               std::uint32_t mainDisplayID);

// The longest prefix of whole characters within 512 UTF-8 bytes, untrimmed;
// the fallback label when that prefix is blank.
std::string boundedLabel(std::string_view label);

} // namespace ScreenCapturePolicy
} // namespace nimbra
