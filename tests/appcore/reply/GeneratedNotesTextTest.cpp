/*
 * Checks that generated notes become plain text, with the summary first and then one headed group
 * for each kind of item that is present.
 */
#include "appcore/reply/GeneratedNotesText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbra {
namespace {

// Builds notes with a summary and only the groups asked for. Items with and without a citation are
// mixed, and the expected texts show no trace of either, so the random UUID cannot change the
// outcome. The three action items cover owner with due date, due date alone, and neither.
GeneratedMeetingNotes notesWith(bool topics, bool decisions, bool actions, bool questions) {
    const AssistantEvidenceReference cited{AssistantEvidenceKind::transcript, UUID::random(), std::nullopt};
    GeneratedMeetingNotes notes;
    notes.summary = GroundedNoteItem{"Budget approved.", {cited}};
    if (topics) notes.topics = {GroundedNoteItem{"Budget", {cited}}, GroundedNoteItem{"# Hiring *now*", {}}};
    if (decisions) notes.decisions = {GroundedNoteItem{"Approve it", {cited}}};
    if (actions) {
        notes.actionItems = {GroundedActionItem{"Send minutes", "Ana", "Friday", {cited}},
                             GroundedActionItem{"Book room", std::nullopt, "Monday", {}},
                             GroundedActionItem{"Call", std::nullopt, std::nullopt, {}}};
    }
    if (questions) notes.unresolvedQuestions = {GroundedNoteItem{"Who signs?", {}}};
    return notes;
}

TEST(GeneratedNotesTextTest, GroupsAppearOnlyWhenTheyHoldItems) {
    struct Row {
        GeneratedMeetingNotes notes;
        std::string expected;
    };
    // A group that is left out leaves neither a heading nor an extra blank line, and "# Hiring
    // *now*" keeps its Markdown characters.
    const Row rows[] = {
        {notesWith(false, false, false, false), "Summary\nBudget approved."},
        {notesWith(true, true, true, true),
         "Summary\nBudget approved.\n\nDiscussion topics\n\u2022 Budget\n\u2022 # Hiring *now*\n\nDecisions\n"
         "\u2022 Approve it\n\nAction items\n\u2022 Send minutes\n  Owner: Ana\n  Due: Friday\n\u2022 Book room\n"
         "  Due: Monday\n\u2022 Call\n\nUnresolved questions\n\u2022 Who signs?"},
        {notesWith(false, true, false, true),
         "Summary\nBudget approved.\n\nDecisions\n\u2022 Approve it\n\nUnresolved questions\n\u2022 Who signs?"},
    };
    for (const Row& row : rows) EXPECT_EQ(generatedNotesText(row.notes), row.expected);
}

} // namespace
} // namespace nimbra
