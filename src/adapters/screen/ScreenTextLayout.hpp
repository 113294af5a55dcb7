#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra {

// Where a captured screen image shows which window, so that its text is read
// window by window: each window's lines stay together and in reading order,
// each region gets its own text polarity, and a dark window on a light
// wallpaper or two windows side by side are not read as one page.
//
//     ScreenTextLayout layout = ScreenTextLayoutPolicy::layout(windows, ours, drawing, grabbed, 1920, 1080, pointer);
//     auto r = TesseractScreenOCR::recognizeNow(bitmap, TestingScreenOCRMode::accurate, token, nullptr, &layout);
//
// Plain values; the policy is pure and callable from any thread.

// One region of the image: a window's visible part or the desktop's.
struct ScreenTextRegion {
    std::uint32_t windowID = 0;      // the X window; 0 for the desktop
    std::vector<ScreenRect> visible; // disjoint rectangles in image pixels (top-left origin)

    bool operator==(const ScreenTextRegion&) const = default;
};

struct ScreenTextLayout {
    // Windows from the top of the stack down, then the desktop: the order
    // in which their text is listed.
    std::vector<ScreenTextRegion> regions;
    // The region read first (the window under the pointer, else the top
    // one), so that its text is ready before the rest of the screen's.
    std::optional<std::size_t> first;
    // Our drawing over the windows (image pixels): read as the ground of
    // whichever region it lies in, never cut out of one. The guidance panel
    // reports its strokes as thousands of thin rectangles; cutting them out
    // left the line inside a mark in slivers too small to read.
    std::vector<ScreenRect> paintedOut;

    bool operator==(const ScreenTextLayout&) const = default;
};

// A top-level window as the capture saw it.
struct ScreenTextWindow {
    std::uint32_t id = 0;
    ScreenRect frame; // root coordinates, pixels
};

namespace ScreenTextLayoutPolicy {

// Rectangles narrower or lower than this (image pixels) hold no readable
// line and are left out.
inline constexpr double smallestSide = 8;
// A region cut into more visible rectangles than this keeps the largest.
inline constexpr std::size_t maximumPieces = 32;

// The parts of `rect` that `cut` leaves, at most four disjoint rectangles.
std::vector<ScreenRect> subtract(const ScreenRect& rect, const ScreenRect& cut);

// The layout of an image of `imageWidth` × `imageHeight` pixels showing the
// root rectangle `grabbed`: `bottomToTop` are the windows in stacking
// order, none of ours (windows outside the window manager's list, such as
// notifications and menus, go last: they lie above it); `ours` are the
// frames of our own windows covered whole, which lie above everything and
// are read as nobody's; `drawing` is what our exempt windows (the guidance
// panel) show over the others, painted out of every region it touches.
// Each window's region is its frame minus the frames above it, clipped to
// `grabbed`; the desktop is what no window covers. `pointer` (root
// coordinates) picks the region read first.
ScreenTextLayout layout(const std::vector<ScreenTextWindow>& bottomToTop, const std::vector<ScreenRect>& ours,
                        const std::vector<ScreenRect>& drawing, const ScreenRect& grabbed, int imageWidth,
                        int imageHeight, std::optional<ScreenPoint> pointer);

} // namespace ScreenTextLayoutPolicy
} // namespace nimbra
