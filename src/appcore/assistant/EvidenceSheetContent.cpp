/*
 * Turns a request record and the references one item cites into the display text of its evidence
 * sheet. content() drives the rest: it reads the record's frozen context, lets the two selectors
 * narrow it to the cited segments and notes, and hands the matches to the line formatters. A
 * reference that matches nothing in the context adds nothing to the sheet. Results are returned by
 * value, so the selectors copy what they pick out of the context.
 */
#include "appcore/assistant/EvidenceSheetContent.hpp"

#include <memory>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include "appcore/presentation/DisplayFormats.hpp"
#include "appcore/reply/AssistantNotesExport.hpp"

namespace nimbra::EvidenceSheetPolicy {

std::vector<AssistantTranscriptContext> selectedSegments(const AssistantContextSnapshot& context,
                                                         const std::vector<AssistantEvidenceReference>& references) {
    // Only transcript references count. The set folds repeats, and the loop over the context sets
    // the order: references C, A, C against segments A, B, C give A, C.
    std::unordered_set<UUID> cited;
    for (const AssistantEvidenceReference& reference : references) {
        if (reference.kind == AssistantEvidenceKind::transcript) cited.insert(reference.id);
    }
    std::vector<AssistantTranscriptContext> selected;
    if (cited.empty()) return selected;
    for (const AssistantTranscriptContext& segment : context.segments()) {
        if (cited.contains(segment.segmentID.rawValue)) selected.push_back(segment);
    }
    return selected;
}

std::optional<AssistantNoteContext> selectedNotes(const AssistantContextSnapshot& context,
                                                  const std::vector<AssistantEvidenceReference>& references) {
    const AssistantNoteContext* notes = context.notes();
    // Past this check, notes is not null, which the loop below relies on.
    if (!context.meeting() || !notes) return std::nullopt;
    for (const AssistantEvidenceReference& reference : references) {
        // Identifier and revision must both match: a reference to revision 2 finds nothing when
        // the frozen notes are at revision 3.
        if (reference.kind == AssistantEvidenceKind::note && reference.id == notes->noteID &&
            reference.noteRevision == notes->revision) {
            return *notes;
        }
    }
    return std::nullopt;
}

std::string sourceLine(const AssistantTranscriptContext& segment) {
    return std::string(displayName(segment.source)) + " \u00B7 " + assistantTimestamp(segment.startOffsetMicroseconds) + "\u2013" +
           assistantTimestamp(segment.endOffsetMicroseconds);
}

std::optional<std::string> correctionLine(const AssistantTranscriptContext& segment) {
    // Tests for presence, not value, so a revision of 0 would still get a line.
    if (!segment.correctionRevision) return std::nullopt;
    return "Correction revision " + std::to_string(*segment.correctionRevision);
}

std::string captureTime(Date capturedAt, const TitleDateFormat& format) {
    return formattedDate(capturedAt, "MMMdjmmss", format);
}

std::string imageSizeLine(const ScreenContextImageMetadata& image, const TitleDateFormat& format) {
    const icu::Locale locale =
        format.localeIdentifier() ? icu::Locale(format.localeIdentifier()->c_str()) : icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString grouped =
        icu::number::NumberFormatter::withLocale(locale).formatInt(image.byteCount, status).toString(status);
    std::string bytes;
    // ICU reports failure through status, not an exception. The fallback then shows plain digits,
    // 123456 in place of 123,456.
    if (U_SUCCESS(status)) {
        grouped.toUTF8String(bytes);
    } else {
        bytes = std::to_string(image.byteCount);
    }
    // Only the byte count is grouped; a width of 1280 stays 1280.
    return std::to_string(image.pixelWidth) + " \u00D7 " + std::to_string(image.pixelHeight) + " \u00B7 " + bytes +
           " JPEG bytes";
}

EvidenceSheetContent content(const AssistantRequestRecord& record,
                             const std::vector<AssistantEvidenceReference>& references,
                             const TitleDateFormat& format) {
    const AssistantContextSnapshot& context = record.context();
    EvidenceSheetContent shown;
    const bool meeting = context.meeting() != nullptr;
    // A present but empty title stays empty: only an absent one is "untitled".
    if (context.title) {
        shown.headline = *context.title;
    } else {
        shown.headline = std::string(meeting ? untitledMeeting : untitledConversation);
    }
    // Relies on the context having a meeting or a conversation: without a meeting, conversation()
    // is dereferenced.
    const UUID ownerID = meeting ? context.meeting()->sessionID.rawValue : context.conversation()->conversationID.rawValue;
    shown.frozenLine =
        std::string("Frozen ") + (meeting ? "meeting" : "conversation") + " \u00B7 " + ownerID.uppercaseString();
    // The image depends on the record alone, so it appears even when the item cites nothing.
    if (const auto& image = record.imageMetadata()) {
        shown.image = EvidenceSheetImage{image->source.label, captureTime(image->capturedAt, format),
                                         imageSizeLine(*image, format)};
    }
    for (const AssistantTranscriptContext& segment : selectedSegments(context, references)) {
        shown.excerpts.push_back(
            EvidenceSheetExcerpt{segment.segmentID, sourceLine(segment), correctionLine(segment), segment.text});
    }
    if (const std::optional<AssistantNoteContext> notes = selectedNotes(context, references)) {
        shown.savedNotes = EvidenceSheetSavedNotes{
            "Saved note evidence \u00B7 revision " + std::to_string(notes->revision), notes->text};
    }
    // Looks at the references given, not at the matches: one reference to an unknown segment
    // leaves excerpts empty and this false.
    shown.unsupported = references.empty();
    return shown;
}

} // namespace nimbra::EvidenceSheetPolicy
