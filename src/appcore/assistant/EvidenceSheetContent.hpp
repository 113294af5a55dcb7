#pragma once

// What the evidence sheet of one AI-notes item shows: the request's frozen
// identity, the metadata of its screen image, the frozen transcript excerpts
// and saved notes the item cites, or the line that marks an item without
// evidence. Everything comes from the request's frozen context, so later
// edits of the meeting never change it.
//
//     EvidenceSheetContent content = EvidenceSheetPolicy::content(*record, item.evidence, format);
//     for (const EvidenceSheetExcerpt& excerpt : content.excerpts) …
//
// Dates and the byte count follow the locale and zone of `format` (the
// user's by default).
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/notes/MeetingTitleSuggestion.hpp"
#include "domain/AssistantRuntime.hpp"

namespace nimbra {

struct EvidenceSheetExcerpt {
    SegmentID segmentID;
    // "Microphone · 01:02.500–01:07.250"
    std::string sourceLine;
    // "Correction revision 4", when the excerpt was corrected.
    std::optional<std::string> correctionLine{};
    std::string text;
};

struct EvidenceSheetImage {
    std::string sourceLabel;
    std::string capturedAt;
    // "1280 × 800 · 123,456 JPEG bytes"
    std::string sizeLine;
};

struct EvidenceSheetSavedNotes {
    // "Saved note evidence · revision 3"
    std::string title;
    std::string text;
};

struct EvidenceSheetContent {
    std::string headline;
    // "Frozen meeting · 0A1B…"
    std::string frozenLine;
    std::optional<EvidenceSheetImage> image{};
    std::vector<EvidenceSheetExcerpt> excerpts{};
    std::optional<EvidenceSheetSavedNotes> savedNotes{};
    // The item cites nothing.
    bool unsupported = false;
};

namespace EvidenceSheetPolicy {

inline constexpr std::string_view title = "Source evidence";
inline constexpr std::string_view closeTitle = "Close";
inline constexpr std::string_view unavailableSymbol = "trash";
inline constexpr std::string_view unavailableTitle = "Context unavailable";
inline constexpr std::string_view unavailableDetail = "The request or its originating owner is no longer available.";
inline constexpr std::string_view untitledConversation = "Untitled conversation";
inline constexpr std::string_view untitledMeeting = "Untitled meeting";
inline constexpr std::string_view ownershipLine =
    "This evidence belongs to the original request. Later source edits and the selected owner do not change it.";
inline constexpr std::string_view imagePanelTitle = "Screen context metadata";
inline constexpr std::string_view imageReleaseLine =
    "The image is not stored in history or exports. Its bytes are released when the request ends. Retrying "
    "requires a new explicit capture and review.";
inline constexpr std::string_view unsupportedLine =
    "No source evidence was attached to this item. Treat it as unsupported.";

// The frozen segments the references cite, in frozen order, each once.
std::vector<AssistantTranscriptContext> selectedSegments(const AssistantContextSnapshot& context,
                                                         const std::vector<AssistantEvidenceReference>& references);

// The frozen saved notes, when a note reference names them with their
// frozen revision; none for a conversation or a meeting without notes.
std::optional<AssistantNoteContext> selectedNotes(const AssistantContextSnapshot& context,
                                                  const std::vector<AssistantEvidenceReference>& references);

std::string sourceLine(const AssistantTranscriptContext& segment);
std::optional<std::string> correctionLine(const AssistantTranscriptContext& segment);

// The capture time: abbreviated month, day, hour, minute and second.
std::string captureTime(Date capturedAt, const TitleDateFormat& format = {});
// Width × height · the byte count with the locale's grouping · " JPEG bytes".
std::string imageSizeLine(const ScreenContextImageMetadata& image, const TitleDateFormat& format = {});

EvidenceSheetContent content(const AssistantRequestRecord& record,
                             const std::vector<AssistantEvidenceReference>& references,
                             const TitleDateFormat& format = {});

} // namespace EvidenceSheetPolicy

} // namespace nimbra
