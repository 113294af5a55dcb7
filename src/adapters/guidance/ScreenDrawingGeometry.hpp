#pragma once

#include <optional>
#include <vector>

#include "adapters/guidance/ScreenPointerMarkup.hpp"
#include "adapters/screen/ScreenGeometry.hpp"

// The polylines of the drawing shapes in an overlay view (points, origin at
// the display's top-left, y down), and how to measure and sample them. A path
// with fewer than two points draws nothing. Pure functions; any thread.
namespace nimbra::ScreenDrawingGeometry {

using Path = std::vector<ScreenPoint>;

// How far an outline drawn around text (a box, an ellipse) keeps from the
// text's box: the stroke's half width, its antialiased edge and most of its
// glow. What our stroke covers is gone from the screen's text.
inline constexpr double strokeClearance = 6;

Path path(ScreenDrawingShape shape, const ScreenRect& source, const std::optional<ScreenRect>& destination,
          const Path& points);
// The three points of an open arrow head at the end of `points`.
Path arrowHead(const Path& points, double size);
// The point at `fraction` (clamped, NaN as 0) of the path's length.
ScreenPoint point(const Path& points, double fraction);
double length(const Path& points);
// The smallest rectangle holding every point; null for an empty path.
ScreenRect bounds(const Path& points);

// A quadratic Bézier from `a` through control `c` to `b` at `t`.
ScreenPoint bezier(ScreenPoint a, ScreenPoint c, ScreenPoint b, double t);

} // namespace nimbra::ScreenDrawingGeometry
