/*
 * Turns pointer positions and drags on the diagram card into geometry. A hit test names the zone
 * under the pointer, and the x and y signs of a resize zone are what the resize calculation takes
 * to know which edges follow the drag. Frame and scale are returned together so that they stay in
 * step.
 */
#include "adapters/guidance/ScreenDiagramInteraction.hpp"

#include <algorithm>

namespace nimbra::ScreenDiagramInteraction {

ScreenRect closeRect(const ScreenRect& frame) { return {frame.maxX() - 30, frame.minY() + 10, 20, 20}; }

std::optional<Zone> zone(ScreenPoint p, const ScreenRect& f) {
    if (!f.contains(p)) return std::nullopt;
    // Tested before corners and edges because the button, widened by 3, reaches to within 7 of the
    // top and right sides and so overlaps both.
    if (closeRect(f).outsetBy(3, 3).contains(p)) return Zone::close();
    // Corners. The left side wins over the right, the top over the bottom.
    const int cx = p.x - f.minX() <= cornerSize ? -1 : (f.maxX() - p.x <= cornerSize ? 1 : 0);
    if (p.y - f.minY() <= cornerSize && cx != 0) return Zone::resize(cx, -1);
    if (p.y - f.minY() > cornerSize && f.maxY() - p.y <= cornerSize && cx != 0) return Zone::resize(cx, 1);
    // Edges.
    const int ex = p.x - f.minX() <= edgeWidth ? -1 : (f.maxX() - p.x <= edgeWidth ? 1 : 0);
    if (p.y - f.minY() <= edgeWidth) return Zone::resize(ex, -1);
    if (f.maxY() - p.y <= edgeWidth) return Zone::resize(ex, 1);
    if (ex != 0) return Zone::resize(ex, 0);
    return Zone::move();
}

Placement resized(const ScreenRect& frame, double s, int x, int y, double dx, double dy) {
    // The negated comparisons also turn away NaN, which `<= 0` would let through.
    if (!(frame.width > 0) || !(frame.height > 0) || !(s > 0)) return {frame, s};
    double sum = 0;
    int factors = 0;
    if (x != 0) {
        // Multiplying by the sign makes an outward drag grow the card: width 200 with the left
        // edge pulled by -50 gives 250 / 200 = 1.25.
        sum += (dx * x + frame.width) / frame.width;
        ++factors;
    }
    if (y != 0) {
        sum += (dy * y + frame.height) / frame.height;
        ++factors;
    }
    if (factors == 0) return {frame, s};
    const double scale = std::clamp(s * sum / factors, minimumScale, maximumResizeScale);
    // Taken from the clamped scale, so the frame stops growing or shrinking when the scale reaches
    // its limit.
    const double k = scale / s;
    const double w = frame.width * k, h = frame.height * k;
    // The edge opposite the dragged one stays where it was.
    const double minX = x < 0 ? frame.maxX() - w : (x > 0 ? frame.minX() : frame.midX() - w / 2);
    const double minY = y > 0 ? frame.minY() : (y < 0 ? frame.maxY() - h : frame.midY() - h / 2);
    return {{minX, minY, w, h}, scale};
}

Placement focused(ScreenSize n, const ScreenRect& b) {
    const ScreenRect area = b.insetBy(0.08 * b.width, 0.08 * b.height);
    // The tighter side decides: 400 × 200 in an area of 840 × 840 would fit at 2.1, is held to 1.5
    // and becomes 600 × 300.
    const double s = std::clamp(std::min(area.height / n.height, area.width / n.width), minimumScale, maximumFocusScale);
    const double w = n.width * s, h = n.height * s;
    return {{b.midX() - w / 2, b.midY() - h / 2, w, h}, s};
}

} // namespace nimbra::ScreenDiagramInteraction
