/*
 * Captures one unconfirmed notes write as plain values and cuts its text down to a bounded
 * preview.
 */
#include "appcore/meeting/MeetingNotesIssueResolutionIntent.hpp"

#include "foundation/Text.hpp"

namespace nimbra {

MeetingNotesIssueResolutionIntent MeetingNotesIssueResolutionIntent::of(
    const std::shared_ptr<MeetingNotesWriteIssue>& issue) {
    // The issue must not be null: it is dereferenced here at once.
    return MeetingNotesIssueResolutionIntent{issue, issue->sessionID(), issue->id(), issue->text(), issue->revision()};
}

std::string MeetingNotesIssueResolutionIntent::preview() const {
    const std::string_view prefix = text::prefixGraphemeClustersWithinBytes(text, previewBytes);
    std::string shown(prefix);
    // A text of exactly 1,024 bytes gets no ellipsis; otherwise the mark comes on top of the byte
    // limit.
    if (prefix.size() < text.size()) {
        shown += "\u2026";
    }
    return shown;
}

} // namespace nimbra
