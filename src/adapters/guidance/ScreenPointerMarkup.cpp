/*
 * Converts the enums of the pointer markup to and from their words, and works out which action an
 * instruction asks for. Small constant tables hold the words, and plain linear searches serve both
 * directions. ScreenPointerTag::make ties the parts together: when a tag names no kind, kind()
 * derives one from the first word of the hint. Nothing here changes after start-up, so calls need
 * no particular order.
 */
#include "adapters/guidance/ScreenPointerMarkup.hpp"

#include <algorithm>

#include "adapters/guidance/GuidanceText.hpp"

namespace nimbra {

namespace {

// Searched in both directions, so each value and each name may appear just once. A kind without an
// entry would get an empty name from rawValue.
constexpr std::array<std::pair<ScreenPointerActionKind, std::string_view>, 10> kindNames{{
    {ScreenPointerActionKind::click, "click"},
    {ScreenPointerActionKind::doubleClick, "doubleClick"},
    {ScreenPointerActionKind::rightClick, "rightClick"},
    {ScreenPointerActionKind::type, "type"},
    {ScreenPointerActionKind::scroll, "scroll"},
    {ScreenPointerActionKind::drag, "drag"},
    {ScreenPointerActionKind::key, "key"},
    {ScreenPointerActionKind::wait, "wait"},
    {ScreenPointerActionKind::mark, "mark"},
    {ScreenPointerActionKind::draw, "draw"},
}};

constexpr std::array<std::pair<ScreenPointerScrollDirection, std::string_view>, 4> directionNames{{
    {ScreenPointerScrollDirection::up, "up"},
    {ScreenPointerScrollDirection::down, "down"},
    {ScreenPointerScrollDirection::left, "left"},
    {ScreenPointerScrollDirection::right, "right"},
}};

// Indexed by the enum's value, so the order must match ScreenDrawingShape exactly: `connect` is
// value 2 and finds its name at index 2.
constexpr std::array<std::string_view, 10> shapeNames{"arrow", "curve",   "connect", "underline", "strike",
                                                      "box",   "ellipse", "bracket", "sketch",    "diagram"};

// A value absent from the table gives an empty view. The views point at string literals, so
// callers may keep them.
template <class Table, class Value>
std::string_view nameIn(const Table& table, Value value) noexcept {
    for (const auto& [v, name] : table)
        if (v == value) return name;
    return {};
}

// The comparison is exact, including case: "doubleClick" is found, "doubleclick" is not.
template <class Value, class Table>
std::optional<Value> valueIn(const Table& table, std::string_view raw) noexcept {
    for (const auto& [v, name] : table)
        if (name == raw) return v;
    return std::nullopt;
}

constexpr auto drawKind = ScreenPointerActionKind::draw;

// These are the words written in tags, and some differ from the raw names above, such as "dclick"
// for "doubleClick". An entry for a drawing says only `draw`, so the shape must be taken from the
// word itself; "node" and "edge" are not shape names.
const std::array<ScreenPointerActionKinds::Keyword, 22> keywordTable{{
    {"point", std::nullopt},
    {"click", ScreenPointerActionKind::click},
    {"dclick", ScreenPointerActionKind::doubleClick},
    {"rclick", ScreenPointerActionKind::rightClick},
    {"type", ScreenPointerActionKind::type},
    {"scroll", ScreenPointerActionKind::scroll},
    {"drag", ScreenPointerActionKind::drag},
    {"key", ScreenPointerActionKind::key},
    {"wait", ScreenPointerActionKind::wait},
    {"mark", ScreenPointerActionKind::mark},
    {"arrow", drawKind},
    {"curve", drawKind},
    {"connect", drawKind},
    {"underline", drawKind},
    {"strike", drawKind},
    {"box", drawKind},
    {"ellipse", drawKind},
    {"bracket", drawKind},
    {"sketch", drawKind},
    {"diagram", drawKind},
    {"node", drawKind},
    {"edge", drawKind},
}};

} // namespace

std::string_view rawValue(ScreenPointerActionKind kind) noexcept { return nameIn(kindNames, kind); }

std::optional<ScreenPointerActionKind> screenPointerActionKindFromRaw(std::string_view raw) noexcept {
    return valueIn<ScreenPointerActionKind>(kindNames, raw);
}

std::string_view rawValue(ScreenPointerScrollDirection direction) noexcept {
    return nameIn(directionNames, direction);
}

std::optional<ScreenPointerScrollDirection> screenPointerScrollDirectionFromRaw(std::string_view raw) noexcept {
    return valueIn<ScreenPointerScrollDirection>(directionNames, raw);
}

// There is no range check, so the value must be one of the declared shapes.
std::string_view rawValue(ScreenDrawingShape shape) noexcept { return shapeNames[static_cast<std::size_t>(shape)]; }

std::optional<ScreenDrawingShape> screenDrawingShapeFromRaw(std::string_view raw) noexcept {
    for (std::size_t i = 0; i < shapeNames.size(); ++i)
        if (shapeNames[i] == raw) return static_cast<ScreenDrawingShape>(i);
    return std::nullopt;
}

namespace ScreenDrawingShapes {

bool usesTwoAnchors(ScreenDrawingShape shape) noexcept {
    switch (shape) {
    case ScreenDrawingShape::arrow:
    case ScreenDrawingShape::curve:
    case ScreenDrawingShape::connect:
    case ScreenDrawingShape::bracket: return true;
    // A newly added shape counts as having one anchor until it is listed above.
    default: return false;
    }
}

bool hasArrowHead(ScreenDrawingShape shape) noexcept {
    // `connect` and `bracket` also join two anchors but end without a head.
    return shape == ScreenDrawingShape::arrow || shape == ScreenDrawingShape::curve;
}

} // namespace ScreenDrawingShapes

namespace ScreenPointerActionKinds {

bool outlinesTarget(ScreenPointerActionKind kind) noexcept {
    return kind != ScreenPointerActionKind::scroll && kind != ScreenPointerActionKind::key &&
           kind != ScreenPointerActionKind::wait;
}

bool isLookAt(ScreenPointerActionKind kind) noexcept {
    return kind == ScreenPointerActionKind::mark || kind == ScreenPointerActionKind::draw;
}

std::string defaultHint(ScreenPointerActionKind kind, std::string_view label) {
    const std::string l(label);
    // With no default case, a compiler can warn when a new kind is missing here. The return after
    // the switch serves only values outside the enum.
    switch (kind) {
    case ScreenPointerActionKind::click: return "Click " + l;
    case ScreenPointerActionKind::doubleClick: return "Double-click " + l;
    case ScreenPointerActionKind::rightClick: return "Right-click " + l;
    case ScreenPointerActionKind::type: return "Type in " + l;
    case ScreenPointerActionKind::scroll: return "Scroll " + l;
    case ScreenPointerActionKind::drag: return "Drag " + l;
    case ScreenPointerActionKind::key: return "Press " + l;
    case ScreenPointerActionKind::wait: return "Wait for " + l;
    case ScreenPointerActionKind::mark:
    case ScreenPointerActionKind::draw: return l;
    }
    return l;
}

std::optional<std::string> cleanHint(const std::optional<std::string>& hint) {
    if (!hint) return std::nullopt;
    std::string_view text = guidancetext::trimmedWhitespace(*hint);
    if (text.empty()) return std::nullopt;
    // Quotes come off after the outer whitespace, since before that they may not be the outermost
    // characters.
    text = guidancetext::trimmedCharacters(text, U"\"'\u201C\u201D");
    std::string words = guidancetext::collapsedWhitespace(text);
    // A second check is needed because a hint made only of quotes passes the first one and is
    // empty by now.
    if (words.empty()) return std::nullopt;
    return guidancetext::shortened(words, maximumHintCharacters);
}

// Only the first word decides, and only a space ends it. Drag, key, wait, mark and draw are never
// derived from a hint: "Drag the file" gives `click`.
ScreenPointerActionKind kind(const std::optional<std::string>& hint) {
    if (!hint) return ScreenPointerActionKind::click;
    const std::string_view h = *hint;
    const auto begin = h.find_first_not_of(' ');
    if (begin == std::string_view::npos) return ScreenPointerActionKind::click;
    const auto end = h.find(' ', begin);
    // When no space follows, `end` is npos and substr runs to the end of the hint.
    const std::string first = guidancetext::lowercased(h.substr(begin, end == std::string_view::npos ? end : end - begin));
    // The whole word has to match, so "Enter your name" is typing, but "Press Enter" starts with
    // "press" and falls through to `click`.
    static constexpr std::array<std::string_view, 11> typing{"type",  "enter", "paste",  "delete", "replace", "change",
                                                            "edit",  "write", "remove", "rename", "fill"};
    if (std::find(typing.begin(), typing.end(), first) != typing.end()) return ScreenPointerActionKind::type;
    // The hyphen is required: "Double click" has the first word "double" and gives `click`.
    if (first == "double-click") return ScreenPointerActionKind::doubleClick;
    if (first == "right-click") return ScreenPointerActionKind::rightClick;
    if (first == "scroll") return ScreenPointerActionKind::scroll;
    return ScreenPointerActionKind::click;
}

const std::array<Keyword, 22>& keywords() noexcept { return keywordTable; }

// The pointer refers to the constant table, so it stays valid and must not be freed. The caller
// lowercases the word first.
const Keyword* keyword(std::string_view lowercaseWord) noexcept {
    for (const Keyword& k : keywordTable)
        if (k.word == lowercaseWord) return &k;
    return nullptr;
}

bool isDiagramKeyword(std::string_view lowercaseWord) noexcept {
    return lowercaseWord == "diagram" || lowercaseWord == "node" || lowercaseWord == "edge";
}

} // namespace ScreenPointerActionKinds

ScreenPointerTag ScreenPointerTag::make(std::string text, int step, std::optional<ScreenPoint> location,
                                        std::optional<std::string> hint, std::optional<ScreenPointerActionKind> kind,
                                        std::optional<ScreenPointerScrollDirection> direction,
                                        std::optional<std::string> destinationText,
                                        std::optional<ScreenPoint> destinationLocation,
                                        std::optional<ScreenDrawingShape> shape, std::vector<ScreenPoint> points) {
    // The hint has to be read before the next statement moves it away. A kind given explicitly
    // wins over the hint.
    const ScreenPointerActionKind resolved = kind ? *kind : ScreenPointerActionKinds::kind(hint);
    // The values are assigned by position, so their order must follow the field order of
    // ScreenPointerTag. Nothing is validated here; keeping `text` non-empty is up to the caller.
    return ScreenPointerTag{std::move(text), step,       location, std::move(hint), resolved, direction,
                            std::move(destinationText), destinationLocation, shape, std::move(points)};
}

} // namespace nimbra
