#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace nimbra {

// A point and a rectangle in one of the screen's coordinate spaces: global
// screen pixels for display frames and the pointer, fractions of an image for
// recognised text boxes. Plain values.
struct ScreenPoint {
    double x = 0;
    double y = 0;

    bool operator==(const ScreenPoint&) const = default;
};

struct ScreenSize {
    double width = 0;
    double height = 0;

    bool operator==(const ScreenSize&) const = default;
};

// Rules every caller relies on:
// - the null rectangle (`null()`) stands for "no rectangle" (an empty
//   intersection); unions ignore it, while a zero-size rectangle still counts;
// - two rectangles intersect only when their overlap has positive width and
//   height: rectangles that merely touch do not;
// - a point is contained half-open (minimum edges in, maximum edges out), a
//   rectangle inclusively (it may share the edges).
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static ScreenRect null() noexcept {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {inf, inf, 0, 0};
    }
    bool isNull() const noexcept { return std::isinf(x) || std::isinf(y); }
    // True for the null rectangle and for one without positive width and height.
    bool isEmpty() const noexcept { return isNull() || !(width > 0) || !(height > 0); }
    bool isFinite() const noexcept {
        return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
    }

    double minX() const noexcept { return x; }
    double minY() const noexcept { return y; }
    double maxX() const noexcept { return x + width; }
    double maxY() const noexcept { return y + height; }
    double midX() const noexcept { return x + width / 2; }
    double midY() const noexcept { return y + height / 2; }
    ScreenPoint center() const noexcept { return {midX(), midY()}; }

    // The same rectangle with a non-negative width and height.
    ScreenRect standardized() const noexcept {
        if (isNull()) return *this;
        ScreenRect r = *this;
        if (r.width < 0) r = {r.x + r.width, r.y, -r.width, r.height};
        if (r.height < 0) r = {r.x, r.y + r.height, r.width, -r.height};
        return r;
    }

    // Containment as window systems define it: the minimum edges belong to the
    // rectangle, the maximum edges do not. An empty rectangle contains nothing.
    bool contains(ScreenPoint p) const noexcept {
        return width > 0 && height > 0 && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    // `other` lies wholly inside (edges may coincide). Nothing contains the
    // null rectangle, and the null rectangle contains nothing.
    bool contains(const ScreenRect& other) const noexcept {
        if (isNull() || other.isNull()) return false;
        const ScreenRect a = standardized(), b = other.standardized();
        return b.minX() >= a.minX() && b.maxX() <= a.maxX() && b.minY() >= a.minY() && b.maxY() <= a.maxY();
    }

    // The overlap of two rectangles; null unless it has positive width and height.
    ScreenRect intersection(const ScreenRect& other) const noexcept {
        if (isNull() || other.isNull()) return null();
        const ScreenRect a = standardized(), b = other.standardized();
        const double x0 = std::max(a.minX(), b.minX()), x1 = std::min(a.maxX(), b.maxX());
        const double y0 = std::max(a.minY(), b.minY()), y1 = std::min(a.maxY(), b.maxY());
        if (!(x1 > x0) || !(y1 > y0)) return null();
        return {x0, y0, x1 - x0, y1 - y0};
    }
    bool intersects(const ScreenRect& other) const noexcept { return !intersection(other).isNull(); }

    // The smallest rectangle holding both; a null side is ignored, a zero-size
    // one is not.
    ScreenRect united(const ScreenRect& other) const noexcept {
        if (isNull()) return other.standardized();
        if (other.isNull()) return standardized();
        const ScreenRect a = standardized(), b = other.standardized();
        const double x0 = std::min(a.minX(), b.minX()), x1 = std::max(a.maxX(), b.maxX());
        const double y0 = std::min(a.minY(), b.minY()), y1 = std::max(a.maxY(), b.maxY());
        return {x0, y0, x1 - x0, y1 - y0};
    }

    // Grown (negative: shrunk) by `dx` on the left and right and `dy` at the
    // top and bottom; null when that leaves a negative size.
    ScreenRect insetBy(double dx, double dy) const noexcept {
        if (isNull()) return *this;
        const ScreenRect a = standardized();
        const ScreenRect r{a.x + dx, a.y + dy, a.width - 2 * dx, a.height - 2 * dy};
        if (r.width < 0 || r.height < 0) return null();
        return r;
    }
    ScreenRect outsetBy(double dx, double dy) const noexcept { return insetBy(-dx, -dy); }
    ScreenRect offsetBy(double dx, double dy) const noexcept {
        if (isNull()) return *this;
        return {x + dx, y + dy, width, height};
    }

    bool operator==(const ScreenRect&) const = default;
};

} // namespace nimbra
