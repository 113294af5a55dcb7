#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/guidance/ScreenDiagramSpec.hpp"
#include "adapters/guidance/ScreenPointerMarkup.hpp"

namespace nimbra {

// Reads a streamed AI reply, takes the pointer tags out of it and collects
// them. Each `consume` returns the visible part of the new piece; text that
// may still become a tag ("[", "[[cli", "[[click:Sa") is held back until the
// next piece or `finish` decides it. A tag leaves behind the words it stands
// for in its sentence (the text it names, or its location form's label),
// never its markup, hint or coordinates: the answer the user keeps still
// says what to look at once the marker is gone. Diagram tags leave nothing. At most one unterminated tag is ever
// held back, the look-ahead is 202 characters and the remembered line 512, so
// the work of a call is bounded by the piece plus that held-back text.
//
//     ScreenPointerTagFilter filter;
//     std::string shown = filter.consume("Press [[click:Sa");   // "Press "
//     shown += filter.consume("ve]] now.") + filter.finish();   // "Press Save now."
//
// Plain value without locks: one task at a time.
class ScreenPointerTagFilter {
public:
    static constexpr std::string_view opener = "[[point:";
    static constexpr std::string_view locationOpener = "[[point@";
    static constexpr std::string_view closer = "]]";
    static constexpr std::size_t maximumTagCharacters = 200;
    static constexpr std::size_t maximumTags = 24;
    static constexpr std::size_t maximumLineCharacters = 512;

    struct Stripped {
        std::string visible;
        std::vector<ScreenPointerTag> tags;
    };

    ScreenPointerTagFilter() = default;

    std::string consume(std::string_view piece);
    std::string finish();
    // A fresh filter (diagrams off) over a whole text.
    static Stripped strip(std::string_view text);

    const std::vector<ScreenPointerTag>& tags() const noexcept { return tags_; }
    const std::optional<ScreenDiagramSpec>& diagram() const noexcept { return diagram_; }
    int highestStep() const noexcept { return highestStep_; }
    bool acceptsDiagrams() const noexcept { return acceptsDiagrams_; }
    void setAcceptsDiagrams(bool accepts) noexcept { acceptsDiagrams_ = accepts; }

#if defined(NIMBRA_TESTING_SEAMS)
    // The held-back text (for bounds checks in tests and fuzzing).
    std::string_view heldBackForTesting() const noexcept { return pending_; }
#endif

    // The step number of a line that starts like a numbered list item
    // ("2. …", "**12) …"); nothing otherwise.
    static std::optional<int> leadingStepNumber(std::string_view line);
    // "x,y" in screenshot pixels, each 0…10000.
    static std::optional<ScreenPoint> point(std::string_view text);

    bool operator==(const ScreenPointerTagFilter&) const = default;

private:
    // Records the tag and returns the words it leaves in the text.
    std::string record(std::string_view body, std::string_view keyword, bool located, std::string_view visibleSoFar);
    void recordTag(std::string_view target, std::string_view keyword, const ScreenPointerActionKinds::Keyword& entry,
                   bool located, const std::optional<std::string>& hint, std::string_view visibleSoFar);
    void recordDiagramPart(std::string_view target, std::string_view keyword, bool located,
                           const std::optional<std::string>& hint);
    void advanceLine(std::string_view visible);
    void appendToLine(std::string_view more);

    std::string pending_;
    // The start of the unfinished visible line: its first 512 characters,
    // which is all a step number can be read from. Keeping the start, not
    // the end, gives a long line the same number however the reply was cut.
    std::string currentLine_;
    bool currentLineFull_ = false;
    int fallbackStep_ = 0;
    std::vector<ScreenPointerTag> tags_;
    std::optional<ScreenDiagramSpec> diagram_;
    bool acceptsDiagrams_ = false;
    int highestStep_ = 0;
};

} // namespace nimbra
