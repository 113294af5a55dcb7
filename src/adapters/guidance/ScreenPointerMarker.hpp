#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/guidance/ScreenDiagramLayout.hpp"
#include "adapters/guidance/ScreenPointerMarkup.hpp"
#include "adapters/guidance/ScreenPointerSession.hpp"
#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra {

// One resolved target as the pointer overlay draws it, in the overlay's view
// coordinates (points, origin at the display's top-left corner, y down).
// `step` and `label` are fixed; the overlay moves, hides and pins markers
// afterwards. Plain value compared field by field.
struct ScreenPointerMarker {
    int step = 0;
    std::string label;
    // A drawing's path frame, a diagram's frame; zero for key and wait steps.
    ScreenRect rect;
    bool approximate = false;
    std::string hint;
    ScreenPointerActionKind kind = ScreenPointerActionKind::click;
    std::optional<ScreenPointerScrollDirection> direction{};
    // A marker's drop box (drawings keep theirs in `destinationRect`).
    std::optional<ScreenRect> destination{};
    std::optional<ScreenDrawingShape> shape{};
    std::vector<ScreenPoint> drawPath{};
    std::optional<ScreenRect> sourceRect{};
    std::optional<ScreenRect> destinationRect{};
    // A drawing's: the screen's lines of text around it, which its badge
    // keeps off.
    std::vector<ScreenRect> textBoxes{};
    // Texts that find the anchor again on a later screen.
    std::vector<std::string> anchorTexts{};
    std::optional<ScreenDiagramLayout> diagram{};
    bool hidden = false;
    bool pinned = false;

    // Outlined markers are drawn this far outside their box.
    static constexpr double outlineMargin = 5;

    // "step-label-minX-minY", whole parts truncated toward zero: the same
    // step and label at the same place keep their view across redraws.
    std::string id() const;
    // The box the outline goes around: `rect` grown by 5 points, except for
    // drawings, approximate markers and scroll, key and wait steps.
    ScreenRect outline() const;
    // Moved by (dx, dy) with everything it draws; hidden exactly when the
    // moved `rect` no longer meets `bounds`.
    ScreenPointerMarker translated(double dx, double dy, const ScreenRect& bounds) const;

    bool operator==(const ScreenPointerMarker&) const = default;
};

// The text bubble beside the pointer: the step badge (none below 1), the
// instruction (at most two lines) and an optional smaller note.
struct ScreenPointerCallout {
    int number = 0;
    std::string text;
    std::optional<std::string> note{};

    static constexpr double textFontSize = 13; // semibold
    static constexpr double noteFontSize = 11; // regular
    static constexpr double sidePadding = 60;
    static constexpr double maximumWidth = 320;
    static constexpr double oneLineHeight = 29;
    static constexpr double twoLineHeight = 46;
    static constexpr double noteHeight = 16;

    // The size the bubble needs; only the text's own width decides its
    // second line.
    static ScreenSize size(const ScreenPointerCallout& callout, const ScreenTextMeasure& measure);

    bool operator==(const ScreenPointerCallout&) const = default;
};

// Turns targets of a pointer update into markers on one display. Pure
// functions; the overlay calls them on the main thread.
namespace ScreenPointerMarkerPlacement {

// Markers placed approximately, and small drop boxes, become squares this wide.
inline constexpr double approximateSide = 46;
// A drawing's small or approximate anchors become squares this wide.
inline constexpr double drawingAnchorSide = 28;
// Boxes narrower or lower than this are replaced by those squares.
inline constexpr double smallestSide = 8;
inline constexpr double scrollSide = 2;
inline constexpr double drawingMargin = 3;
// The diagram area inside the visible part of the display.
inline constexpr double diagramInsetX = 12;
inline constexpr double diagramInsetY = 10;
// What the callout keeps clear of around a marker.
inline constexpr double occupiedMargin = 4;
inline constexpr double badgeDiameter = 20;
inline constexpr double destinationMargin = 6;
inline constexpr double corridorMargin = 10;
inline constexpr double scrollCueSide = 60;

// The marker of a target on the display at `frame` (global screen points,
// origin bottom-left); `visible` is the part windows may use and `obstacles`
// the application's own windows, both in view coordinates. Nothing when the
// target cannot be shown.
std::optional<ScreenPointerMarker> marker(const ScreenPointerTarget& target, const ScreenRect& frame,
                                          const std::optional<ScreenRect>& visible,
                                          const std::vector<ScreenRect>& obstacles, const ScreenTextMeasure& measure);
// The marker of a drawing target other than a laid-out diagram.
std::optional<ScreenPointerMarker> drawing(const ScreenPointerTarget& target, ScreenDrawingShape shape,
                                           const ScreenRect& frame);
// The view rectangles the marker's drawing takes up, which the callout avoids.
std::vector<ScreenRect> occupied(const ScreenPointerMarker& marker);

} // namespace ScreenPointerMarkerPlacement

} // namespace nimbra
