#pragma once

#include <optional>

#include "adapters/screen/ScreenGeometry.hpp"

// The geometry of the floating diagram card: the zone under the pointer, the
// close button, the frame and scale after a resize drag, and the frame that
// shows a diagram large in an area. Card view coordinates (origin top-left,
// y down). Pure functions; any thread.
namespace nimbra::ScreenDiagramInteraction {

inline constexpr double edgeWidth = 9;
inline constexpr double cornerSize = 18;
inline constexpr double minimumScale = 0.4;
inline constexpr double maximumResizeScale = 1.8;
inline constexpr double maximumFocusScale = 1.5;

struct Zone {
    enum class Kind { resize, close, move };
    Kind kind = Kind::move;
    int x = 0; // resize: −1 left, +1 right, 0 neither
    int y = 0; // resize: −1 top, +1 bottom, 0 neither

    static Zone resize(int x, int y) noexcept { return {Kind::resize, x, y}; }
    static Zone close() noexcept { return {Kind::close, 0, 0}; }
    static Zone move() noexcept { return {Kind::move, 0, 0}; }
    bool operator==(const Zone&) const = default;
};

struct Placement {
    ScreenRect frame;
    double scale = 1;
    bool operator==(const Placement&) const = default;
};

ScreenRect closeRect(const ScreenRect& frame);
std::optional<Zone> zone(ScreenPoint point, const ScreenRect& frame);
Placement resized(const ScreenRect& frame, double scale, int x, int y, double dx, double dy);
Placement focused(ScreenSize natural, const ScreenRect& bounds);

} // namespace nimbra::ScreenDiagramInteraction
