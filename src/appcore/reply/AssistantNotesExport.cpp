/*
 * Writes a completed notes request as one document, top to bottom: title and provenance, the
 * latest edit if there is one, the generated notes, the evidence per item, then the frozen
 * transcript, saved note and coverage gaps. Everything goes through a local line builder, which
 * alone knows whether headings get Markdown marks, so both forms have the same lines in the same
 * order. The content is read from the record and its context snapshot, with fallback texts where
 * the context has no meeting.
 */
#include "appcore/reply/AssistantNotesExport.hpp"

#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <vector>

#include "appcore/reply/GeneratedNotesText.hpp"
#include "application/notes/MeetingExporter.hpp"

namespace nimbra {

namespace {

// Joins the references with "; " in their given order, keeping duplicates. An empty list gives an
// empty string, so the item's label then stands alone on its line.
std::string evidenceLine(const std::vector<AssistantEvidenceReference>& references) {
    std::string line;
    for (const AssistantEvidenceReference& reference : references) {
        if (!line.empty()) line += "; ";
        if (reference.kind == AssistantEvidenceKind::transcript) {
            line += "Transcript " + reference.id.uppercaseString();
        } else {
            // Any kind other than transcript is written as a saved note; a missing revision reads
            // "unknown".
            line += "Saved note " + reference.id.uppercaseString() + " \u00B7 revision " +
                    (reference.noteRevision ? std::to_string(*reference.noteRevision) : std::string("unknown"));
        }
    }
    return line;
}

std::string_view sourceLabel(AudioSourceKind source) {
    return source == AudioSourceKind::microphone ? "Microphone" : "Computer audio";
}

// Lines joined with LF; the document adds one LF at its end.
class Document {
public:
    explicit Document(bool markdown) : markdown_(markdown) {}

    // The line feed goes before each line except the first, so no break is left over at the end
    // for finished() to deal with. A text with line breaks of its own is added whole.
    void line(std::string_view text) {
        if (!first_) text_ += '\n';
        // A flag rather than a test for empty text: an empty first line must still be followed by
        // a break.
        first_ = false;
        text_.append(text);
    }
    void empty() { line({}); }
    void title(std::string_view text) { line(markdown_ ? "# " + std::string(text) : std::string(text)); }
    void heading(std::string_view text) { line(markdown_ ? "## " + std::string(text) : std::string(text)); }
    // Callable only on an rvalue, because it moves the text out and leaves the builder spent.
    std::string finished() && { return std::move(text_) + '\n'; }

private:
    bool markdown_;
    bool first_ = true;
    std::string text_;
};

} // namespace

// Each field is cut, not rounded: 75'250'999 gives 75'250'999 / 60'000'000 = 1 minute, 75 % 60 =
// 15 seconds and 75'250 % 1'000 = 250 milliseconds, so "01:15.250".
std::string assistantTimestamp(std::int64_t microseconds) {
    const std::int64_t v = microseconds < 0 ? 0 : microseconds;
    // The largest 64-bit offset has 12 minute digits, which makes 19 characters and the
    // terminator, so the buffer cannot truncate.
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%02" PRId64 ":%02" PRId64 ".%03" PRId64, v / 60'000'000,
                  (v / 1'000'000) % 60, (v / 1'000) % 1'000);
    return buffer;
}

std::string assistantNotesExport(const AssistantRequestRecord& record, bool markdown) {
    // Only completed notes are exported.
    if (!record.generatedNotes || record.state != AssistantRequestState::completed) return {};
    const GeneratedMeetingNotes& notes = *record.generatedNotes;
    const AssistantContextSnapshot& context = record.context();
    // Null when the context has no meeting, so each later use tests it first.
    const AssistantMeetingContext* meeting = context.meeting();

    Document doc(markdown);
    // What the document is and what it was made from.
    doc.title(context.title ? *context.title : std::string("Meeting"));
    doc.empty();
    doc.line("Generated draft \u00B7 " + MeetingExporter::dateText(context.createdAt));
    doc.line("Model: " + record.configuration().modelIdentifier);
    doc.line("Frozen transcript revision: " +
             (meeting ? std::to_string(meeting->transcriptRevision) : std::string("unavailable")));
    doc.line(meeting && meeting->noteRevision ? "Frozen saved note revision: " + std::to_string(*meeting->noteRevision)
                                              : std::string("Frozen saved note revision: Saved notes excluded"));
    doc.line("Request: " + context.requestID.description());
    doc.empty();
    doc.line("Generated claims need review against the frozen evidence below.");
    doc.empty();

    // The user's latest edit first, then the generation itself.
    if (!record.notesEdits.empty()) {
        // Edits are read as oldest first: the back one is exported, earlier ones are not. The
        // second heading marks where the edit ends and the generated text starts; without edits
        // neither heading is written.
        const AssistantNotesEdit& latest = record.notesEdits.back();
        doc.heading("Your edited notes \u00B7 revision " + std::to_string(latest.revision));
        doc.line(latest.text);
        doc.empty();
        doc.heading("Preserved original generation");
    }
    doc.line(generatedNotesText(notes));

    // The evidence of every item, by position.
    doc.empty();
    doc.heading("Original item evidence");
    doc.line("Summary: " + evidenceLine(notes.summary.evidence));
    // Numbers restart at 1 in each group and follow the list order, so "Decision 2" is the second
    // entry of notes.decisions. An empty group writes nothing.
    const auto group = [&doc](std::string_view word, const auto& items) {
        std::size_t n = 0;
        for (const auto& item : items) doc.line(std::string(word) + " " + std::to_string(++n) + ": " + evidenceLine(item.evidence));
    };
    group("Topic", notes.topics);
    group("Decision", notes.decisions);
    group("Unresolved question", notes.unresolvedQuestions);
    group("Action", notes.actionItems);

    // The frozen transcript.
    doc.empty();
    doc.heading("Frozen transcript excerpts");
    for (const AssistantTranscriptContext& segment : context.segments()) {
        doc.empty();
        doc.line(std::string(sourceLabel(segment.source)) + " \u00B7 " + assistantTimestamp(segment.startOffsetMicroseconds) +
                 "\u2013" + assistantTimestamp(segment.endOffsetMicroseconds) + " \u00B7 " + segment.segmentID.description());
        // Written only for a segment that carries a correction revision, between its source line
        // and its text.
        if (segment.correctionRevision) doc.line("Correction revision: " + std::to_string(*segment.correctionRevision));
        doc.line(segment.text);
    }

    // The frozen saved note.
    if (meeting && meeting->notes) {
        doc.empty();
        doc.heading("Frozen saved note \u00B7 revision " + std::to_string(meeting->notes->revision));
        doc.line(meeting->notes->noteID.uppercaseString());
        doc.line(meeting->notes->text);
    }

    // Coverage gaps.
    if (!context.gaps().empty()) {
        doc.empty();
        doc.heading("Frozen coverage gaps");
        for (const AssistantCoverageGapContext& gap : context.gaps()) {
            // A gap without an end offset was still running when the context was frozen and reads
            // "open", for example "01:15.250–open".
            doc.line(assistantTimestamp(gap.startOffsetMicroseconds) + "\u2013" +
                     (gap.endOffsetMicroseconds ? assistantTimestamp(*gap.endOffsetMicroseconds) : std::string("open")) +
                     " \u00B7 " + std::string(rawValue(gap.reason)));
        }
    }

    // What the notes were made from.
    doc.empty();
    doc.line("Selected " + std::to_string(context.segments().size()) + " of " +
             std::to_string(meeting ? meeting->omissions.totalSegmentCount : 0) +
             " finalized excerpts. Bounded context can omit meeting evidence.");
    // The explicit move is required, since finished() does not accept a named object.
    return std::move(doc).finished();
}

} // namespace nimbra
