/*
 * Checks the documents made from an assistant's generated notes, in Markdown and in plain text.
 * Builder functions start from shared fixtures and shape a record that has every section or almost
 * none, and the resulting text is compared byte for byte with golden files. Other tests cover the
 * requests that give no document, a creation date that is not finite, the bare notes text and the
 * limits of the timestamp format.
 */
#include "appcore/reply/AssistantNotesExport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "appcore/reply/GeneratedNotesText.hpp"
#include "domain/AssistantFixtures.hpp"

namespace nimbra {
namespace {

using namespace assistanttest;

// The expected documents live beside this file; NIMBRA_UPDATE_GOLDEN=1
// writes them from the current output instead of comparing.
void expectGolden(const std::string& text, const std::string& name) {
    const std::string path = std::string(NIMBRA_REPLY_GOLDEN_DIR) + "/" + name;
    // Only the variable's presence counts, so even an empty value or "0" switches to writing.
    // Nothing is compared in that mode.
    if (std::getenv("NIMBRA_UPDATE_GOLDEN") != nullptr) {
        // Binary mode here and in the read below keeps line feeds as they are on platforms that
        // would otherwise translate them.
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next document.
    ASSERT_TRUE(in.good()) << "missing " << path;
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str()) << name;
}

// Sets the two things an export depends on, the completed state and the generated notes. Tests
// take one of them away again to get an empty result.
AssistantRequestRecord recordWith(AssistantContextSnapshot context) {
    AssistantRequestRecord record(std::move(context), modelConfiguration(), std::nullopt, std::nullopt);
    record.state = AssistantRequestState::completed;
    record.generatedNotes = generatedNotes();
    return record;
}

// Every section: two edits (only the later one is exported), a title with
// Markdown characters, a corrected segment, a frozen note, an open gap and a
// gap that starts before the meeting.
AssistantRequestRecord fullRecord() {
    AssistantContextSnapshot context = meetingSnapshot(2, false);
    context.title = "# Budget *review* | Q3";
    // This is a copy, so the changes below reach the record only because it is put back as the
    // scope further down.
    auto meeting = *context.meeting();
    meeting.notes->text = "Saved *notes*\n| kept |";
    AssistantCoverageGapContext open = gapEntry(false);
    open.reason = CoverageGapReason::finalizationTimeout;
    AssistantCoverageGapContext early = gapEntry(true);
    // Starts 5 microseconds before the meeting, which a timestamp shows as 00:00.000. The end
    // reads 62:03.004.
    early.startOffsetMicroseconds = -5;
    early.endOffsetMicroseconds = 3'723'004'000;
    meeting.gaps = {early, open};
    context.scope = AssistantContextScope{meeting};
    AssistantRequestRecord record = recordWith(context);
    record.notesEdits = {AssistantNotesEdit{idNumber(0xB00), 1, "Old edit", Date{700000190.5}},
                         AssistantNotesEdit{idNumber(0xB01), 4, "# New edit\n* kept as written", Date{700000191.5}}};
    return record;
}

// No title, no saved-note revision, no frozen note, no gaps, a summary with
// no evidence and a note reference without a revision.
AssistantRequestRecord sparseRecord() {
    AssistantContextSnapshot context = meetingSnapshot(2, false);
    context.title = std::nullopt;
    // The same copy, change and put back as in fullRecord, here used to empty the optional parts.
    auto meeting = *context.meeting();
    meeting.noteRevision = std::nullopt;
    meeting.notes = std::nullopt;
    meeting.gaps = {};
    context.scope = AssistantContextScope{meeting};
    AssistantRequestRecord record = recordWith(context);
    record.generatedNotes->summary.evidence = {};
    record.generatedNotes->topics[0].evidence = {
        AssistantEvidenceReference{AssistantEvidenceKind::note, idNumber(0x500), std::nullopt},
        AssistantEvidenceReference{AssistantEvidenceKind::transcript, idNumber(0x102), std::nullopt}};
    return record;
}

TEST(AssistantNotesExportTest, DocumentsMatchTheirGoldenFiles) {
    const struct {
        const char* name;
        AssistantRequestRecord record;
    } rows[] = {
        {"full", fullRecord()},
        {"sparse", sparseRecord()},
        {"conversation", recordWith(conversationSnapshot())},
    };
    // Three records in two formats give six documents, named for example export-full.md and
    // export-full.txt.
    for (const auto& row : rows) {
        for (const bool markdown : {true, false}) {
            const std::string name = std::string("export-") + row.name + (markdown ? ".md" : ".txt");
            SCOPED_TRACE(name);
            const std::string text = assistantNotesExport(row.record, markdown);
            // These checks hold in update mode too, when the golden comparison is skipped: the
            // text ends with the fixed closing sentence and exactly one line feed, and contains no
            // carriage return.
            EXPECT_TRUE(text.ends_with(" Bounded context can omit meeting evidence.\n"));
            EXPECT_FALSE(text.ends_with("\n\n"));
            EXPECT_EQ(text.find('\r'), std::string::npos);
            expectGolden(text, name);
        }
    }
}

TEST(AssistantNotesExportTest, OnlyCompletedNotesRequestsExport) {
    for (const AssistantRequestState state : {AssistantRequestState::streaming, AssistantRequestState::failed,
                                              AssistantRequestState::cancelled, AssistantRequestState::interrupted}) {
        // The record still carries its notes, so the state alone must make the result empty.
        AssistantRequestRecord record = fullRecord();
        record.state = state;
        EXPECT_EQ(assistantNotesExport(record, true), "");
        EXPECT_EQ(assistantNotesExport(record, false), "");
    }
    // The opposite case: the state is completed, but there are no notes to write.
    AssistantRequestRecord withoutNotes = fullRecord();
    withoutNotes.generatedNotes = std::nullopt;
    EXPECT_EQ(assistantNotesExport(withoutNotes, true), "");
}

TEST(AssistantNotesExportTest, ADamagedCreationDateReadsUnknown) {
    AssistantContextSnapshot context = conversationSnapshot();
    context.createdAt = Date{std::numeric_limits<double>::infinity()};
    const std::string text = assistantNotesExport(recordWith(context), false);
    // Searching with a line feed on both sides makes sure that the whole line matches, not just a
    // part of it.
    EXPECT_NE(text.find("\nGenerated draft \u00B7 unknown\n"), std::string::npos) << text;
}

TEST(AssistantNotesExportTest, NotesTextMatchesItsGoldenFiles) {
    GeneratedMeetingNotes onlySummary;
    onlySummary.summary.text = "Just this.";
    const std::string summaryOnly = generatedNotesText(onlySummary);
    // Sections without content leave no heading behind, and the text has no line feed at its end.
    EXPECT_EQ(summaryOnly, "Summary\nJust this.");
    expectGolden(generatedNotesText(generatedNotes()), "notes-text.txt");
}

// Minutes are never carried into hours: 3,723,004,000 microseconds are 3723.004 seconds, or 62
// minutes and 3.004 seconds. Fractions of a millisecond are cut, so 999 microseconds read as zero.
// Negative offsets read as zero as well, including the smallest 64-bit value, whose sign cannot be
// flipped without overflow.
TEST(AssistantNotesExportTest, TimestampsNeverOverflow) {
    const struct {
        std::int64_t microseconds;
        const char* text;
    } rows[] = {
        {0, "00:00.000"},
        {-1, "00:00.000"},
        {std::numeric_limits<std::int64_t>::min(), "00:00.000"},
        {999, "00:00.000"},
        {1'000, "00:00.001"},
        {59'999'999, "00:59.999"},
        {3'723'004'000, "62:03.004"},
        {6'000'000'000, "100:00.000"},
        {std::numeric_limits<std::int64_t>::max(), "153722867280:54.775"},
    };
    for (const auto& row : rows) EXPECT_EQ(assistantTimestamp(row.microseconds), row.text) << row.microseconds;
}

} // namespace
} // namespace nimbra
