#pragma once

#include <cmath>

namespace nimbra {

// A point and a rectangle in one of the screen's coordinate spaces: global
// screen pixels for display frames and the pointer, fractions of an image for
// recognised text boxes. Plain values.
struct ScreenPoint {
    double x = 0;
    double y = 0;

    bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const noexcept { return x; }
    double minY() const noexcept { return y; }
    double maxX() const noexcept { return x + width; }
    double maxY() const noexcept { return y + height; }

    // Containment as window systems define it: the minimum edges belong to the
    // rectangle, the maximum edges do not. An empty rectangle contains nothing.
    bool contains(ScreenPoint p) const noexcept {
        return width > 0 && height > 0 && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }

    bool operator==(const ScreenRect&) const = default;
};

} // namespace nimbra
