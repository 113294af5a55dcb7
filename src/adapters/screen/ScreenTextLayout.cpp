#include "adapters/screen/ScreenTextLayout.hpp"

#include <algorithm>
#include <cmath>

namespace nimbra::ScreenTextLayoutPolicy {
namespace {

std::vector<ScreenRect> subtractAll(std::vector<ScreenRect> pieces, const std::vector<ScreenRect>& cuts) {
    for (const ScreenRect& cut : cuts) {
        std::vector<ScreenRect> left;
        for (const ScreenRect& piece : pieces)
            for (const ScreenRect& part : subtract(piece, cut)) left.push_back(part);
        pieces = std::move(left);
    }
    return pieces;
}

// A root rectangle in whole image pixels; what lies outside the image is cut.
ScreenRect toImage(const ScreenRect& r, const ScreenRect& grabbed, double sx, double sy, int width, int height) {
    const double x0 = std::clamp(std::round((r.minX() - grabbed.minX()) * sx), 0.0, static_cast<double>(width));
    const double y0 = std::clamp(std::round((r.minY() - grabbed.minY()) * sy), 0.0, static_cast<double>(height));
    const double x1 = std::clamp(std::round((r.maxX() - grabbed.minX()) * sx), 0.0, static_cast<double>(width));
    const double y1 = std::clamp(std::round((r.maxY() - grabbed.minY()) * sy), 0.0, static_cast<double>(height));
    return ScreenRect{x0, y0, x1 - x0, y1 - y0};
}

// The same, rounded outwards: every image pixel the rectangle touches.
ScreenRect toImageOutward(const ScreenRect& r, const ScreenRect& grabbed, double sx, double sy, int width,
                          int height) {
    const double x0 = std::clamp(std::floor((r.minX() - grabbed.minX()) * sx), 0.0, static_cast<double>(width));
    const double y0 = std::clamp(std::floor((r.minY() - grabbed.minY()) * sy), 0.0, static_cast<double>(height));
    const double x1 = std::clamp(std::ceil((r.maxX() - grabbed.minX()) * sx), 0.0, static_cast<double>(width));
    const double y1 = std::clamp(std::ceil((r.maxY() - grabbed.minY()) * sy), 0.0, static_cast<double>(height));
    return ScreenRect{x0, y0, x1 - x0, y1 - y0};
}

// The pieces big enough to hold a line, the largest when there are too many.
std::vector<ScreenRect> readable(std::vector<ScreenRect> pieces) {
    std::erase_if(pieces, [](const ScreenRect& r) { return r.width < smallestSide || r.height < smallestSide; });
    if (pieces.size() > maximumPieces) {
        std::stable_sort(pieces.begin(), pieces.end(), [](const ScreenRect& a, const ScreenRect& b) {
            return a.width * a.height > b.width * b.height;
        });
        pieces.resize(maximumPieces);
    }
    // Top first, then left first: the order the pieces are read in.
    std::stable_sort(pieces.begin(), pieces.end(), [](const ScreenRect& a, const ScreenRect& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return pieces;
}

} // namespace

std::vector<ScreenRect> subtract(const ScreenRect& rect, const ScreenRect& cut) {
    if (rect.isEmpty()) return {};
    const ScreenRect overlap = rect.intersection(cut);
    if (overlap.isNull()) return {rect};
    std::vector<ScreenRect> parts;
    const auto keep = [&](double x, double y, double w, double h) {
        if (w > 0 && h > 0) parts.push_back(ScreenRect{x, y, w, h});
    };
    // The bands above and below the overlap span the whole width; those
    // beside it only its height.
    keep(rect.minX(), rect.minY(), rect.width, overlap.minY() - rect.minY());
    keep(rect.minX(), overlap.maxY(), rect.width, rect.maxY() - overlap.maxY());
    keep(rect.minX(), overlap.minY(), overlap.minX() - rect.minX(), overlap.height);
    keep(overlap.maxX(), overlap.minY(), rect.maxX() - overlap.maxX(), overlap.height);
    return parts;
}

ScreenTextLayout layout(const std::vector<ScreenTextWindow>& bottomToTop, const std::vector<ScreenRect>& ours,
                        const std::vector<ScreenRect>& drawing, const ScreenRect& grabbed, int imageWidth,
                        int imageHeight, std::optional<ScreenPoint> pointer) {
    ScreenTextLayout out;
    if (grabbed.isEmpty() || imageWidth < 1 || imageHeight < 1) return out;
    const double sx = imageWidth / grabbed.width, sy = imageHeight / grabbed.height;
    const ScreenRect image{0, 0, static_cast<double>(imageWidth), static_cast<double>(imageHeight)};

    // Everything above the window at hand, in image pixels: our own windows
    // first (they lie above every window), then each window read so far.
    std::vector<ScreenRect> above;
    for (const ScreenRect& r : ours)
        if (!r.isEmpty()) above.push_back(toImage(r, grabbed, sx, sy, imageWidth, imageHeight));
    for (auto window = bottomToTop.rbegin(); window != bottomToTop.rend(); ++window) {
        if (window->frame.isEmpty() || !window->frame.isFinite()) continue;
        const ScreenRect frame = toImage(window->frame, grabbed, sx, sy, imageWidth, imageHeight);
        if (frame.isEmpty()) continue;
        std::vector<ScreenRect> visible = readable(subtractAll({frame}, above));
        above.push_back(frame);
        if (visible.empty()) continue;
        out.regions.push_back(ScreenTextRegion{window->id, std::move(visible)});
    }
    std::vector<ScreenRect> desktop = readable(subtractAll({image}, above));
    if (!desktop.empty()) out.regions.push_back(ScreenTextRegion{0, std::move(desktop)});

    // The window under the pointer is read first; else the top one (the
    // desktop only when no window shows).
    if (pointer && std::isfinite(pointer->x) && std::isfinite(pointer->y)) {
        const ScreenPoint at{(pointer->x - grabbed.minX()) * sx, (pointer->y - grabbed.minY()) * sy};
        for (std::size_t i = 0; i < out.regions.size() && !out.first && out.regions[i].windowID != 0; ++i)
            for (const ScreenRect& piece : out.regions[i].visible)
                if (piece.contains(at)) {
                    out.first = i;
                    break;
                }
    }
    if (!out.first && !out.regions.empty()) out.first = 0;

    for (const ScreenRect& r : drawing) {
        if (r.isEmpty() || !r.isFinite()) continue;
        const ScreenRect piece = toImageOutward(r, grabbed, sx, sy, imageWidth, imageHeight);
        if (!piece.isEmpty()) out.paintedOut.push_back(piece);
    }
    return out;
}

} // namespace nimbra::ScreenTextLayoutPolicy
