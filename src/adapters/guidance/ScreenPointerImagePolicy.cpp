/*
 * Computes the sizes and regions that encode() and crop() work with, and puts the final numbers
 * into words for the AI. encode() may go below the fitted size, so the captions need the
 * dimensions of the finished image.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "adapters/guidance/ScreenPointerImage.hpp"

// The arithmetic and captions of the pointing screenshot (no pixels here).
namespace nimbra::ScreenPointerImage {

std::string Options::name() const {
    if (grid && crop) return "grid+crop";
    if (grid) return "grid";
    if (crop) return "crop";
    return "plain";
}

std::optional<PixelSize> fittedSize(int width, int height) {
    if (width < 1 || height < 1) return std::nullopt;
    const double w = width, h = height;
    // The tightest limit wins. For 2560 by 1440 the long edge allows 0.6125 and the pixel count
    // about 0.5585, which gives 1429 by 804. Rounding down keeps the result within both limits;
    // doubles keep w * h from overflowing.
    const double scale = std::min({maximumLongEdge / std::max(w, h), std::sqrt(maximumPixels / (w * h)), 1.0});
    return PixelSize{std::max(1, static_cast<int>(std::floor(w * scale))),
                     std::max(1, static_cast<int>(std::floor(h * scale)))};
}

std::string label(int width, int height, bool grid) {
    std::string text = "Current screenshot for screen pointing (the same screen as the current OCR evidence): JPEG, " +
                       std::to_string(width) + "x" + std::to_string(height) +
                       " pixels; x from the left edge, y from the top edge.";
    if (grid)
        text += " Faint grid lines are drawn every " + std::to_string(gridSpacing) +
                " pixels and numbered with their x or y value.";
    return text;
}

ScreenRect cropRegion(ScreenPoint center, ScreenSize fullSize) {
    const double W = fullSize.width, H = fullSize.height;
    const double w = std::round(0.4 * W), h = std::round(0.4 * H);
    // Near an edge the region moves but keeps its size. For 1500 by 1000 it is 600 by 400: a
    // centre at 0.5 starts at x = 450, one at 0.95 at 900 instead of 1125.
    const double x = std::round(std::min(std::max(center.x * W - w / 2, 0.0), W - w));
    const double y = std::round(std::min(std::max(center.y * H - h / 2, 0.0), H - h));
    return ScreenRect{x, y, w, h};
}

std::string cropLabel(const ScreenRect& region, int width) {
    auto whole = [](double v) { return std::to_string(static_cast<long long>(std::llround(v))); };
    // A crop 1200 wide showing a region of 600 gives 2.0. A region without width gives 0 instead
    // of a division by zero.
    const double zoom = region.width > 0 ? std::round(width / region.width * 10) / 10 : 0;
    char zoomText[32];
    std::snprintf(zoomText, sizeof zoomText, "%.1f", zoom);
    return "Zoomed crop for screen pointing: shows the screenshot region x " + whole(region.minX()) + "\u2013" +
           whole(region.maxX()) + ", y " + whole(region.minY()) + "\u2013" + whole(region.maxY()) +
           " (screenshot pixels) at " + zoomText + "\u00d7 detail. Give every position in screenshot pixels, not crop pixels.";
}

} // namespace nimbra::ScreenPointerImage
