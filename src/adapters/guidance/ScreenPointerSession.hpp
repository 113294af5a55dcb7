#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapters/guidance/ScreenDiagramSpec.hpp"
#include "adapters/guidance/ScreenPointerMarkup.hpp"
#include "adapters/guidance/ScreenPointerMatcher.hpp"
#include "adapters/guidance/ScreenPointerTagFilter.hpp"
#include "adapters/screen/ScreenTextLine.hpp"
#include "domain/Identity.hpp"

namespace nimbra {

// One resolved pointer tag: a box normalised to the screenshot (origin
// bottom-left) with what the overlay needs to mark it.
struct ScreenPointerTarget {
    int step = 0;
    std::string label;
    ScreenRect box;
    bool approximate = false;
    std::string hint; // never empty
    ScreenPointerActionKind kind = ScreenPointerActionKind::click;
    std::optional<ScreenPointerScrollDirection> direction{};
    std::optional<ScreenRect> destination{};
    std::optional<ScreenDrawingShape> shape{};
    std::vector<ScreenPoint> points{};
    std::vector<std::string> anchorTexts{};
    std::optional<ScreenDiagramSpec> diagram{};
    // A drawing's: the boxes of the screen's lines of text around it
    // (normalised, as `box`), which its number badge keeps off.
    std::vector<ScreenRect> textBoxes{};

    // Without a kind, the kind comes from the hint; the hint kept is the
    // cleaned hint, else the cleaned default instruction for the label.
    static ScreenPointerTarget make(int step, std::string label, ScreenRect box, bool approximate,
                                    const std::optional<std::string>& hint, std::optional<ScreenPointerActionKind> kind,
                                    std::optional<ScreenPointerScrollDirection> direction = {},
                                    std::optional<ScreenRect> destination = {},
                                    std::optional<ScreenDrawingShape> shape = {}, std::vector<ScreenPoint> points = {},
                                    std::vector<std::string> anchorTexts = {},
                                    std::optional<ScreenDiagramSpec> diagram = {});

    // Every kind but key and wait has a box.
    bool anchored() const noexcept {
        return kind != ScreenPointerActionKind::key && kind != ScreenPointerActionKind::wait;
    }

    bool operator==(const ScreenPointerTarget&) const = default;
};

// The state of one pointing reply, as published to the overlay: cumulative,
// the last one `finished`.
struct ScreenPointerUpdate {
    RequestID requestID;
    std::uint32_t displayID = 0;
    std::vector<ScreenPointerTarget> targets;
    int unresolvedTags = 0;
    bool finished = false;
    int highestStep = 0;
    std::vector<std::string> unresolvedReasons;

    // The reply announced steps that have no marker.
    bool hasStepsAfterMarkers() const noexcept;

    bool operator==(const ScreenPointerUpdate&) const = default;
};

// Turns the tags of one streamed reply into targets on the screenshot sent
// with it. The lines are normalised once at creation; every tag is resolved
// exactly once against them.
//
//     ScreenPointerSession session(requestID, displayID, lines, locator, imageSize);
//     std::string shown = session.filter.consume(delta);
//     if (session.resolveNewTags()) channel.publish(session.update(false));
//
// Plain value without locks, owned by the reply's streaming task; only
// `subrangeBox` must be safe on any thread.
struct ScreenPointerSession {
    static constexpr std::size_t labelCharacters = 40;
    static constexpr std::size_t maximumDiagramTextBoxes = 600;
    // A drawing's badge looks this far around the drawing (normalised) for
    // lines of text to keep off.
    static constexpr double drawingTextReach = 0.12;

    RequestID requestID;
    std::uint32_t displayID = 0;
    std::vector<ScreenTextLine> lines;
    ScreenSubrangeBox subrangeBox;
    std::optional<ScreenSize> imageSize;
    ScreenPointerTagFilter filter;
    std::vector<ScreenPointerTarget> targets;
    int unresolved = 0;
    std::vector<std::string> unresolvedReasons;
    std::size_t resolvedTags = 0;
    bool diagramResolved = false;

    ScreenPointerSession(RequestID requestID, std::uint32_t displayID, std::vector<ScreenTextLine> lines,
                         ScreenSubrangeBox subrangeBox, std::optional<ScreenSize> imageSize);

    // Resolves the tags collected since the last call; true when there were any.
    bool resolveNewTags();
    // Adds the diagram target once, after the reply's last tags; true when added.
    bool resolveDiagram();
    // The session's state as an update.
    ScreenPointerUpdate update(bool finished) const;

private:
    struct Placed {
        ScreenRect box;
        bool approximate = false;
    };
    std::optional<ScreenPointerTarget> resolve(const ScreenPointerTag& tag) const;
    std::optional<ScreenPointerTarget> resolveDrawing(const ScreenPointerTag& tag, const std::string& label,
                                                      const std::string& hint) const;
    std::optional<Placed> anchor(const std::optional<std::string>& text, std::optional<ScreenPoint> location) const;
    std::optional<Placed> place(const std::optional<std::string>& text, std::optional<ScreenPoint> location) const;
    std::optional<ScreenRect> matched(const std::string& text) const;
    std::string failure(const ScreenPointerTag& tag) const;

    std::vector<ScreenNormalizedText> normalizedLines_;
};

} // namespace nimbra
