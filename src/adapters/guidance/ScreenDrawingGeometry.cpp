#include "adapters/guidance/ScreenDrawingGeometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace nimbra::ScreenDrawingGeometry {

namespace {

// Where the ray from the rectangle's centre toward `q` leaves the rectangle
// grown by `gap`, never beyond `q`.
ScreenPoint edgePoint(const ScreenRect& rect, ScreenPoint q, double gap) {
    const ScreenPoint c = rect.center();
    const double vx = q.x - c.x, vy = q.y - c.y;
    if (vx == 0 && vy == 0) return c;
    double s = std::numeric_limits<double>::infinity();
    if (vx != 0) s = std::min(s, (gap + rect.width / 2) / std::abs(vx));
    if (vy != 0) s = std::min(s, (gap + rect.height / 2) / std::abs(vy));
    s = std::min(s, 1.0);
    return {c.x + s * vx, c.y + s * vy};
}

} // namespace

ScreenPoint bezier(ScreenPoint a, ScreenPoint c, ScreenPoint b, double t) {
    const double u = 1 - t;
    return {a.x * u * u + 2 * c.x * t * u + b.x * t * t, a.y * u * u + 2 * c.y * t * u + b.y * t * t};
}

Path path(ScreenDrawingShape shape, const ScreenRect& S, const std::optional<ScreenRect>& D, const Path& points) {
    switch (shape) {
    case ScreenDrawingShape::arrow:
    case ScreenDrawingShape::curve:
    case ScreenDrawingShape::connect: {
        const ScreenRect T = D ? *D : S;
        const ScreenPoint start = edgePoint(S, T.center(), 4);
        const ScreenPoint end = edgePoint(T, S.center(), 6);
        if (shape == ScreenDrawingShape::arrow) return {start, end};
        const double dx = end.x - start.x, dy = end.y - start.y;
        const ScreenPoint c{(start.x + end.x) / 2 - 0.22 * dy, (start.y + end.y) / 2 + 0.22 * dx};
        Path out;
        for (int i = 0; i <= 20; ++i) out.push_back(bezier(start, c, end, i / 20.0));
        return out;
    }
    case ScreenDrawingShape::underline: return {{S.minX(), S.maxY() + 3}, {S.maxX(), S.maxY() + 3}};
    case ScreenDrawingShape::strike: return {{S.minX() - 2, S.midY()}, {S.maxX() + 2, S.midY()}};
    case ScreenDrawingShape::box: {
        const ScreenRect R = S.outsetBy(6, 5);
        return {{R.minX(), R.minY()}, {R.maxX(), R.minY()}, {R.maxX(), R.maxY()}, {R.minX(), R.maxY()}, {R.minX(), R.minY()}};
    }
    case ScreenDrawingShape::ellipse: {
        // Through the corners of the text's box grown by the stroke's
        // clearance, never across the text: an ellipse a fixed margin
        // around a wide line cuts its first and last letters, and the
        // screen's text loses what our stroke covers. As round as can be
        // (the smallest ellipse through the corners), but no more than 24
        // beyond the grown box at the sides, so that a long line's
        // neighbours are spared and it grows taller instead.
        // It is drawn as chords between 37 points: the points lie outside
        // the ellipse by the chords' sag, so that the chords meet it.
        const double X = S.width / 2 + strokeClearance, Y = S.height / 2 + strokeClearance;
        const double chord = 1 / std::cos(std::numbers::pi / 36);
        const double a = std::min(std::numbers::sqrt2 * X, (X + 24) / chord);
        const double b = Y / std::sqrt(1 - (X / a) * (X / a));
        const double rx = a * chord, ry = b * chord;
        Path out;
        for (int i = 0; i <= 36; ++i) {
            const double a = i * 2 * std::numbers::pi / 36 - std::numbers::pi / 2;
            out.push_back({S.midX() + rx * std::cos(a), S.midY() + ry * std::sin(a)});
        }
        return out;
    }
    case ScreenDrawingShape::bracket: {
        const ScreenRect U = D ? S.united(*D) : S;
        const double x = U.minX() - 12, top = U.minY() - 2, bottom = U.maxY() + 2, mid = (top + bottom) / 2;
        const double k = std::min((bottom - top) / 6, 6.0);
        return {{x + 6, top}, {x, top + k}, {x, mid - k}, {x - 6, mid}, {x, mid + k}, {x, bottom - k}, {x + 6, bottom}};
    }
    case ScreenDrawingShape::sketch: return points;
    case ScreenDrawingShape::diagram: return {};
    }
    return {};
}

Path arrowHead(const Path& points, double size) {
    if (points.size() < 2) return {};
    const ScreenPoint tip = points.back(), p = points[points.size() - 2];
    const double a = std::atan2(tip.y - p.y, tip.x - p.x);
    return {{tip.x - size * std::cos(a + 0.45), tip.y - size * std::sin(a + 0.45)},
            tip,
            {tip.x - size * std::cos(a - 0.45), tip.y - size * std::sin(a - 0.45)}};
}

double length(const Path& points) {
    double total = 0;
    for (std::size_t i = 1; i < points.size(); ++i)
        total += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
    return total;
}

ScreenPoint point(const Path& points, double fraction) {
    if (points.empty()) return {0, 0};
    const double L = length(points);
    if (!(L > 0)) return points.front();
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    double d = f * L;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const double h = std::hypot(points[i + 1].x - points[i].x, points[i + 1].y - points[i].y);
        if (d > h || h == 0) {
            d -= h;
            continue;
        }
        return {points[i].x + (points[i + 1].x - points[i].x) * d / h, points[i].y + (points[i + 1].y - points[i].y) * d / h};
    }
    return points.back();
}

ScreenRect bounds(const Path& points) {
    ScreenRect out = ScreenRect::null();
    for (const ScreenPoint& p : points) out = out.united(ScreenRect{p.x, p.y, 0, 0});
    return out;
}

} // namespace nimbra::ScreenDrawingGeometry
