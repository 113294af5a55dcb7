/*
 * Accepts generated meeting notes only when the context is of the right kind and each item passes
 * the same text and citation checks. decode bounds and parses a reply, then hands the result to
 * validate, which also works alone on notes that are already decoded. validate looks at the
 * context first, then the list lengths, then the items one by one. The first broken rule ends the
 * work through refuse, and the notes are never altered.
 */
#include "application/context/GeneratedNotesValidator.hpp"

#include <unordered_set>

#include "application/context/AssistantPortTypes.hpp"
#include "foundation/Text.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::GeneratedNotesValidator {

namespace {

[[noreturn]] void refuse() { throw AssistantProviderFailure(AssistantFailureCode::invalidResponse); }

bool isBlank(std::string_view s) { return text::trimmedWhitespace(s).empty(); }

// A free-text field of a note item: something to read, within its size.
void checkText(const std::string& s, std::size_t maximumBytes) {
    // size() counts bytes, not characters: 4,097 two-byte characters take 8,194 bytes and fail a
    // limit of 8,192.
    if (isBlank(s) || s.size() > maximumBytes) refuse();
}

// Each citation must point at evidence frozen into this very request: the
// notes revision it carried, or one of its transcript segments.
void checkItem(const std::string& itemText, const std::vector<AssistantEvidenceReference>& evidence,
               const AssistantContextSnapshot& context) {
    checkText(itemText, maximumItemTextBytes);
    if (evidence.empty() || evidence.size() > maximumEvidence) refuse();
    std::unordered_set<AssistantEvidenceReference> seen;
    for (const AssistantEvidenceReference& reference : evidence) {
        // insert reports false for a reference already in the set, so citing the same evidence
        // twice refuses the item.
        if (!seen.insert(reference).second) refuse();
    }
    for (const AssistantEvidenceReference& reference : evidence) {
        switch (reference.kind) {
        case AssistantEvidenceKind::note: {
            const AssistantNoteContext* notes = context.notes();
            // The order matters: the null test and the revision test come before the dereferences
            // that need them. With notes frozen at revision 4, a citation of revision 3, or of no
            // revision, is refused.
            if (notes == nullptr || reference.id != notes->noteID || !reference.noteRevision ||
                *reference.noteRevision != notes->revision) {
                refuse();
            }
            break;
        }
        case AssistantEvidenceKind::transcript: {
            // Only note citations carry a revision; one on a transcript citation is refused even
            // if the segment id matches.
            if (reference.noteRevision) refuse();
            bool found = false;
            for (const AssistantTranscriptContext& segment : context.segments()) {
                if (segment.segmentID.rawValue == reference.id) {
                    found = true;
                    break;
                }
            }
            if (!found) refuse();
            break;
        }
        }
    }
}

// An absent field passes, but one that is present and blank is refused rather than treated as
// absent.
void checkOptionalField(const std::optional<std::string>& field) {
    if (field) checkText(*field, maximumActionFieldBytes);
}

} // namespace

GeneratedMeetingNotes decode(std::string_view reply, const AssistantContextSnapshot& context) {
    if (reply.size() > maximumReplyBytes) refuse();
    GeneratedMeetingNotes notes;
    try {
        // On a parse failure refuse() does not return, so validate never sees the
        // default-constructed notes.
        notes = GeneratedMeetingNotes::fromJSON(json::parse(reply));
    } catch (const json::JsonError&) {
        // The decoder's own complaint says nothing the user could act on.
        refuse();
    }
    validate(notes, context);
    return notes;
}

void validate(const GeneratedMeetingNotes& notes, const AssistantContextSnapshot& context) {
    if (!context.scope.isMeeting()) refuse();
    if (context.mode) refuse();
    if (context.action != AssistantAction::generateNotes) refuse();

    // Checked before the items are walked, which caps the work at 4 lists of 100 plus the summary,
    // 401 items.
    if (notes.topics.size() > maximumItems || notes.decisions.size() > maximumItems ||
        notes.actionItems.size() > maximumItems || notes.unresolvedQuestions.size() > maximumItems) {
        refuse();
    }

    // The summary is mandatory, since blank text or missing evidence fails here, whereas any of
    // the lists may be empty.
    checkItem(notes.summary.text, notes.summary.evidence, context);
    for (const GroundedNoteItem& item : notes.topics) checkItem(item.text, item.evidence, context);
    for (const GroundedNoteItem& item : notes.decisions) checkItem(item.text, item.evidence, context);
    for (const GroundedNoteItem& item : notes.unresolvedQuestions) checkItem(item.text, item.evidence, context);
    for (const GroundedActionItem& item : notes.actionItems) {
        checkItem(item.text, item.evidence, context);
        // Owner and due date are checked for blankness and size only; the due date is not parsed
        // as a date.
        checkOptionalField(item.owner);
        checkOptionalField(item.dueDate);
    }
}

} // namespace nimbra::GeneratedNotesValidator
