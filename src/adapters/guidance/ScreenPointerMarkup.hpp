#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/screen/ScreenGeometry.hpp"

// The vocabulary of pointer markup: the tags an AI reply writes inline to
// point at the user's screen ("[[click:Save]]", "[[arrow@10,20>300,40:here]]"),
// what each step asks of the user, and the drawing shapes. Plain values and
// pure functions, callable from any thread.
namespace nimbra {

enum class ScreenPointerActionKind { click, doubleClick, rightClick, type, scroll, drag, key, wait, mark, draw };

std::string_view rawValue(ScreenPointerActionKind kind) noexcept;
std::optional<ScreenPointerActionKind> screenPointerActionKindFromRaw(std::string_view raw) noexcept;

enum class ScreenPointerScrollDirection { up, down, left, right };

std::string_view rawValue(ScreenPointerScrollDirection direction) noexcept;
std::optional<ScreenPointerScrollDirection> screenPointerScrollDirectionFromRaw(std::string_view raw) noexcept;

enum class ScreenDrawingShape { arrow, curve, connect, underline, strike, box, ellipse, bracket, sketch, diagram };

std::string_view rawValue(ScreenDrawingShape shape) noexcept;
std::optional<ScreenDrawingShape> screenDrawingShapeFromRaw(std::string_view raw) noexcept;

namespace ScreenDrawingShapes {
inline constexpr std::array<ScreenDrawingShape, 10> allCases{
    ScreenDrawingShape::arrow,  ScreenDrawingShape::curve,   ScreenDrawingShape::connect, ScreenDrawingShape::underline,
    ScreenDrawingShape::strike, ScreenDrawingShape::box,     ScreenDrawingShape::ellipse, ScreenDrawingShape::bracket,
    ScreenDrawingShape::sketch, ScreenDrawingShape::diagram};
inline constexpr int maximumSketchPoints = 24;
// The shape runs from one target to another (two texts or two points).
bool usesTwoAnchors(ScreenDrawingShape shape) noexcept;
// The drawn path ends in an arrow head.
bool hasArrowHead(ScreenDrawingShape shape) noexcept;
} // namespace ScreenDrawingShapes

namespace ScreenPointerActionKinds {
inline constexpr std::size_t maximumHintCharacters = 60;

// The step has one on-screen target to outline (all but scroll, key and wait).
bool outlinesTarget(ScreenPointerActionKind kind) noexcept;
// The step only shows something (a mark or a drawing) and asks for no action.
bool isLookAt(ScreenPointerActionKind kind) noexcept;
// The instruction used when a tag carries no hint ("Click Save").
std::string defaultHint(ScreenPointerActionKind kind, std::string_view label);
// An instruction trimmed, unquoted, single-spaced and cut to 60 characters;
// nothing when no word is left.
std::optional<std::string> cleanHint(const std::optional<std::string>& hint);
// The kind an instruction asks for, from its first word ("Type …" is `type`).
ScreenPointerActionKind kind(const std::optional<std::string>& hint);

// One keyword of the markup: the kind it gives (none for "point", whose kind
// comes from its hint) and, for drawings, the shape.
struct Keyword {
    std::string_view word;
    std::optional<ScreenPointerActionKind> kind;
};
// The 22 keywords, in table order.
const std::array<Keyword, 22>& keywords() noexcept;
// The keyword's entry; nothing for a word that is not a keyword (lower case).
const Keyword* keyword(std::string_view lowercaseWord) noexcept;
// "diagram", "node", "edge".
bool isDiagramKeyword(std::string_view lowercaseWord) noexcept;
} // namespace ScreenPointerActionKinds

// One accepted pointer tag. `text` is never empty: the target text, the label
// of a location-form tag, a scroll's direction or what to wait for. Points are
// screenshot pixels, x from the left edge and y from the top edge.
struct ScreenPointerTag {
    std::string text;
    int step = 0;
    std::optional<ScreenPoint> location{};
    std::optional<std::string> hint{};
    ScreenPointerActionKind kind = ScreenPointerActionKind::click;
    std::optional<ScreenPointerScrollDirection> direction{};
    std::optional<std::string> destinationText{};
    std::optional<ScreenPoint> destinationLocation{};
    std::optional<ScreenDrawingShape> shape{};
    std::vector<ScreenPoint> points{};

    // Without a kind, the kind comes from the hint.
    static ScreenPointerTag make(std::string text, int step, std::optional<ScreenPoint> location,
                                 std::optional<std::string> hint, std::optional<ScreenPointerActionKind> kind,
                                 std::optional<ScreenPointerScrollDirection> direction = {},
                                 std::optional<std::string> destinationText = {},
                                 std::optional<ScreenPoint> destinationLocation = {},
                                 std::optional<ScreenDrawingShape> shape = {}, std::vector<ScreenPoint> points = {});

    bool operator==(const ScreenPointerTag&) const = default;
};

} // namespace nimbra
