#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/guidance/ScreenDiagramSpec.hpp"
#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra {

// Measures a single line of text: (text, font size in points, bold) → width
// in points. The layout calls it once per node label, edge label and title;
// it must be callable from the thread that lays the diagram out.
using ScreenTextMeasure = std::function<double(std::string_view text, double size, bool bold)>;

// A diagram description laid out as boxes and arrows, placed on the screen
// at an origin and a scale, with the order and timing in which one pen draws
// it. Layers flow downwards or to the right; nodes in a layer are ordered to
// cross few edges; every node gets the same rounded box; edges are smooth
// polylines from their `from` node to 2 points before their `to` node.
//
//     auto layout = ScreenDiagramLayout::make(description, bounds, obstacles, hint, text, measure);
//     if (layout) draw(layout->strokes, layout->edgeFraction(0, progress));
//
// Plain value compared member by member; the static functions are pure and
// may run on any thread on which `measure` may. Coordinates: points, origin
// top-left, y down.
struct ScreenDiagramLayout {
    struct PlacedNode {
        std::string label;
        ScreenDiagramSpec::NodeKind kind = ScreenDiagramSpec::NodeKind::plain;
        ScreenRect rect;
        bool operator==(const PlacedNode&) const = default;
    };
    struct PlacedEdge {
        std::vector<ScreenPoint> path;
        std::optional<std::string> label{};
        // Absent without a label or when no free place was found for it.
        std::optional<ScreenRect> labelRect{};
        int from = 0;
        int to = 0;
        bool operator==(const PlacedEdge&) const = default;
    };
    struct PlacedGroup {
        std::string label;
        ScreenRect rect;
        bool operator==(const PlacedGroup&) const = default;
    };
    struct StrokeKind {
        enum class Kind { node, edge };
        Kind kind = Kind::node;
        int index = 0;
        static StrokeKind node(int index) noexcept { return {Kind::node, index}; }
        static StrokeKind edge(int index) noexcept { return {Kind::edge, index}; }
        bool operator==(const StrokeKind&) const = default;
    };
    // The part of the whole drawing progress (0…1) during which one node or
    // edge is drawn; the pen's travel between strokes leaves gaps.
    struct Stroke {
        StrokeKind kind;
        double start = 0;
        double end = 0;
        bool operator==(const Stroke&) const = default;
    };

    static constexpr double cornerRadius = 9;
    static constexpr double labelFontSize = 13;
    static constexpr double captionFontSize = 8.5;
    static constexpr double edgeLabelFontSize = 10.5;
    static constexpr double titleFontSize = 14;
    static constexpr double padding = 18;
    static constexpr double maximumDrawSeconds = 6;
    static constexpr double minimumReadableScale = 0.72;
    static constexpr double minimumScale = 0.4;
    static constexpr double maximumScale = 1.8;
    // `make` refuses bounds this wide or high, or less.
    static constexpr double minimumBoundsSide = 40;
    // A diagram in its own direction is preferred by this factor.
    static constexpr double ownDirectionBonus = 1.15;
    // Obstacles keep this much room around them.
    static constexpr double obstacleMargin = 14;

    ScreenRect frame;
    double scale = 1;
    std::optional<std::string> title{};
    std::optional<ScreenRect> titleRect{};
    std::vector<PlacedNode> nodes{};
    std::vector<PlacedEdge> edges{};
    std::vector<PlacedGroup> groups{};
    // Every stroke's points in drawing order, as one polyline.
    std::vector<ScreenPoint> route{};
    // Nodes first, then edges.
    std::vector<Stroke> strokes{};
    // As laid out, with the direction used.
    ScreenDiagramSpec description{};

    // Seconds the whole drawing takes, at most `maximumDrawSeconds`.
    double drawDuration() const noexcept;
    // Where the pointer rests after drawing: beside the lower-right corner.
    ScreenPoint restPoint() const noexcept;

    // A new diagram inside `bounds`, away from `obstacles`, near `hint`, over
    // as little of `text` as it can, in whichever direction places better
    // (its own when equal). Nothing without nodes, for bounds 40 points or
    // less in a side, or without any place.
    static std::optional<ScreenDiagramLayout> make(const ScreenDiagramSpec& description, const ScreenRect& bounds,
                                                   const std::vector<ScreenRect>& obstacles,
                                                   const std::optional<ScreenRect>& hint,
                                                   const std::vector<ScreenRect>& text, const ScreenTextMeasure& measure);
    // The diagram in its own direction at `origin`, the scale clamped to
    // 0.4…1.8. Nothing without nodes.
    static std::optional<ScreenDiagramLayout> laidOut(const ScreenDiagramSpec& description, ScreenPoint origin, double scale,
                                                      const ScreenTextMeasure& measure);
    // The unscaled size of a diagram with nodes.
    static ScreenSize naturalSize(const ScreenDiagramSpec& description, const ScreenTextMeasure& measure);

    // The same layout moved; strokes and their timing are unchanged.
    ScreenDiagramLayout offsetBy(double dx, double dy) const;

    // How much of one stroke is drawn at progress `t` (0…1).
    static double fraction(const Stroke& stroke, double t) noexcept;
    // The drawn part of a node's outline or an edge's path; 1 without a stroke.
    double nodeFraction(int index, double t) const noexcept;
    double edgeFraction(int index, double t) const noexcept;

    bool operator==(const ScreenDiagramLayout&) const = default;
};

// The two pure pieces of the diagram renderer the layout needs.
namespace ScreenDiagramRenderer {
// A rounded rectangle as 25 points, clockwise on screen from the top edge;
// the last point is the first again.
std::vector<ScreenPoint> outline(const ScreenRect& rect, double radius);
// The small capitals caption a node kind shows ("CLIENT"); none for kinds
// without one.
std::optional<std::string> caption(ScreenDiagramSpec::NodeKind kind);
} // namespace ScreenDiagramRenderer

} // namespace nimbra
