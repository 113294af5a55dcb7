/*
 * Builds the text by appending to one string: the summary first, then the groups in a fixed order.
 * Action items have their own loop because they carry extra lines, while the other groups share
 * appendGroup.
 */
#include "appcore/reply/GeneratedNotesText.hpp"

#include <string_view>
#include <vector>

namespace nimbra {

namespace {

constexpr std::string_view bullet = "\u2022 ";

// The blank line comes before the heading, so a skipped group leaves no gap.
void appendGroup(std::string& text, std::string_view heading, const std::vector<GroundedNoteItem>& items) {
    if (items.empty()) return;
    text.append("\n\n").append(heading);
    for (const GroundedNoteItem& item : items) text.append("\n").append(bullet).append(item.text);
}

} // namespace

std::string generatedNotesText(const GeneratedMeetingNotes& notes) {
    std::string text = "Summary\n";
    text.append(notes.summary.text);
    appendGroup(text, "Discussion topics", notes.topics);
    appendGroup(text, "Decisions", notes.decisions);
    if (!notes.actionItems.empty()) {
        text.append("\n\nAction items");
        for (const GroundedActionItem& item : notes.actionItems) {
            text.append("\n").append(bullet).append(item.text);
            // Presence decides, not content: an owner that is set but empty still gets its label.
            if (item.owner) text.append("\n  Owner: ").append(*item.owner);
            if (item.dueDate) text.append("\n  Due: ").append(*item.dueDate);
        }
    }
    appendGroup(text, "Unresolved questions", notes.unresolvedQuestions);
    return text;
}

} // namespace nimbra
