// The evidence sheet's content: which frozen excerpts and saved notes an
// item's references select, the identity lines, the excerpt lines and the
// screen image's lines in a given locale and zone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appcore/assistant/EvidenceSheetContent.hpp"
#include "domain/AssistantFixtures.hpp"

namespace nimbra::evidencesheettest {
namespace {

using namespace assistanttest;
using Reference = AssistantEvidenceReference;

// A meeting context frozen with excerpts A, B, C (0x101…0x103) and saved notes
// 0x500 at revision 3.
AssistantContextSnapshot frozenMeeting() {
    AssistantContextSnapshot context = meetingSnapshot(2, false);
    // std::get throws if the snapshot's scope is not a meeting. The reference matters: the
    // excerpts below are written into the snapshot that is returned, not into a copy.
    auto& meeting = std::get<AssistantMeetingContext>(context.scope.value);
    // This order is the frozen order that selections must keep. Only entry 1 is built with the
    // extra flag, and it is the one the tests below expect to show a correction.
    meeting.segments = {transcriptEntry(1, true), transcriptEntry(2), transcriptEntry(3)};
    context.action = AssistantAction::generateNotes;
    return context;
}

// The number is added to 0x100, so segment(2) names 0x102, and segment(9) names 0x109, which
// frozenMeeting() does not hold.
Reference segment(unsigned n) { return Reference{AssistantEvidenceKind::transcript, idNumber(0x100 + n), std::nullopt}; }
// The revision is passed through untouched, so a row can cite the same notes with a matching, a
// different or no revision.
Reference note(unsigned id, std::optional<std::uint64_t> revision) {
    return Reference{AssistantEvidenceKind::note, idNumber(id), revision};
}

std::vector<unsigned> segmentNumbers(const std::vector<AssistantTranscriptContext>& segments) {
    std::vector<unsigned> numbers;
    // Reads the excerpt's number back from the last character of its text: "Segment 1" ends in
    // '1', giving 1. This works only for text that is not empty and ends in a single digit, so a
    // fixture numbered 10 would read as 0.
    for (const auto& s : segments) numbers.push_back(static_cast<unsigned>(s.text.back() - '0'));
    return numbers;
}

TEST(EvidenceSheetSelection, ExcerptsInFrozenOrderOnceAndNotesOnlyAtTheirFrozenRevision) {
    const AssistantContextSnapshot context = frozenMeeting();
    struct Row {
        const char* name;
        std::vector<Reference> references;
        std::vector<unsigned> segments;
        bool notes;
    };
    // Both selections are judged from the same reference list, so each row also shows that one
    // kind does not disturb the other. In the row with a later match, revision 2 fails first and
    // revision 3 then matches, so a search that stopped at the first note reference would fail
    // here.
    const std::vector<Row> rows = {
        {"nothing cited", {}, {}, false},
        {"B then A shows A then B", {segment(2), segment(1)}, {1, 2}, false},
        {"B twice shows B once", {segment(2), segment(2)}, {2}, false},
        {"an unknown segment is dropped", {segment(9), segment(3)}, {3}, false},
        {"notes at their revision", {note(0x500, 3)}, {}, true},
        {"notes without a revision", {note(0x500, std::nullopt)}, {}, false},
        {"notes at another revision", {note(0x500, 4)}, {}, false},
        {"other notes", {note(0x501, 3)}, {}, false},
        {"a later match still counts", {note(0x500, 2), segment(3), note(0x500, 3)}, {3}, true},
        // A note reference's id never selects an excerpt.
        {"a note reference naming a segment", {note(0x101, 3)}, {}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(segmentNumbers(EvidenceSheetPolicy::selectedSegments(context, row.references)), row.segments)
            << row.name;
        // Only presence is compared here; the title and text of the selected notes are checked in
        // SectionsFollowTheReferences.
        EXPECT_EQ(EvidenceSheetPolicy::selectedNotes(context, row.references).has_value(), row.notes) << row.name;
    }
    // A conversation has neither.
    const AssistantContextSnapshot chat = conversationSnapshot();
    // Both references do resolve in frozenMeeting(), so the empty results come from the
    // conversation scope and not from unknown ids.
    EXPECT_TRUE(EvidenceSheetPolicy::selectedSegments(chat, {segment(1)}).empty());
    EXPECT_FALSE(EvidenceSheetPolicy::selectedNotes(chat, {note(0x500, 3)}));
}

TEST(EvidenceSheetLines, ExcerptLinesWithSourceTimesAndCorrection) {
    AssistantTranscriptContext microphone = transcriptEntry(2);
    // Offsets are in microseconds: 62,500,000 is 62.5 seconds, shown as 01:02.500.
    microphone.startOffsetMicroseconds = 62'500'000;
    microphone.endOffsetMicroseconds = 67'250'000;
    AssistantTranscriptContext early = transcriptEntry(1, true);
    // A start before zero is shown as 00:00.000, without a minus sign. The end is 3,723.004
    // seconds, which is 62 minutes and 3.004 seconds: minutes run past 59 instead of turning into
    // hours.
    early.startOffsetMicroseconds = -2'000'000;
    early.endOffsetMicroseconds = 3'723'004'000;
    struct Row {
        const char* name;
        // Held by reference, so the two excerpts must be declared before the table and outlive it.
        const AssistantTranscriptContext& segment;
        std::string source;
        std::optional<std::string> correction;
    };
    const std::vector<Row> rows = {
        {"microphone", microphone, "Microphone \u00B7 01:02.500\u201301:07.250", std::nullopt},
        {"computer audio from a negative offset, corrected", early, "Computer audio \u00B7 00:00.000\u201362:03.004",
         std::string("Correction revision 2")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(EvidenceSheetPolicy::sourceLine(row.segment), row.source) << row.name;
        EXPECT_EQ(EvidenceSheetPolicy::correctionLine(row.segment), row.correction) << row.name;
    }
}

TEST(EvidenceSheetLines, IdentityLinesByScopeAndTitle) {
    struct Row {
        const char* name;
        AssistantContextSnapshot context;
        std::optional<std::string> title;
        std::string headline;
        std::string frozen;
    };
    const std::string meetingLine = "Frozen meeting \u00B7 " + meetingID.rawValue.uppercaseString();
    const std::string chatLine = "Frozen conversation \u00B7 " + conversationID.rawValue.uppercaseString();
    // Only a missing title falls back to the "Untitled" wording, which depends on the scope; an
    // empty string counts as a title. Markup in a title comes through as plain characters, neither
    // removed nor escaped.
    const std::vector<Row> rows = {
        {"titled meeting", frozenMeeting(), std::string("Board <b>review</b>"), "Board <b>review</b>", meetingLine},
        {"untitled meeting", frozenMeeting(), std::nullopt, "Untitled meeting", meetingLine},
        {"empty title stays empty", frozenMeeting(), std::string(), "", meetingLine},
        {"untitled conversation", conversationSnapshot(), std::nullopt, "Untitled conversation", chatLine},
    };
    for (const Row& row : rows) {
        // The rows are const, so the title is set on a copy, and before the record is built from
        // it.
        AssistantContextSnapshot context = row.context;
        context.title = row.title;
        const AssistantRequestRecord record(context, modelConfiguration(), std::nullopt, std::nullopt);
        const EvidenceSheetContent content = EvidenceSheetPolicy::content(record, {segment(1)});
        EXPECT_EQ(content.headline, row.headline) << row.name;
        EXPECT_EQ(content.frozenLine, row.frozen) << row.name;
        // The record was built without image metadata, so the sheet must have no image part.
        EXPECT_FALSE(content.image) << row.name;
    }
}

TEST(EvidenceSheetLines, SectionsFollowTheReferences) {
    // One record serves all three calls, so the differences between the results come from the
    // references alone.
    const AssistantRequestRecord record(frozenMeeting(), modelConfiguration(), std::nullopt, std::nullopt);
    // Without references: only the unsupported line beside the identity.
    const EvidenceSheetContent none = EvidenceSheetPolicy::content(record, {});
    // The flag follows the reference list being empty, not the sections being empty: the next case
    // has no sections either, yet leaves it false.
    EXPECT_TRUE(none.unsupported);
    EXPECT_TRUE(none.excerpts.empty());
    EXPECT_FALSE(none.savedNotes);
    // References that resolve to nothing: no unsupported line either.
    const EvidenceSheetContent unresolved = EvidenceSheetPolicy::content(record, {segment(9), note(0x500, 1)});
    EXPECT_FALSE(unresolved.unsupported);
    EXPECT_TRUE(unresolved.excerpts.empty());
    EXPECT_FALSE(unresolved.savedNotes);

    // Cited as note, 2, 1, but the excerpts must come back as 1, 2.
    const EvidenceSheetContent cited = EvidenceSheetPolicy::content(record, {note(0x500, 3), segment(2), segment(1)});
    // Asserted, not just expected, because the lines below index both excerpts.
    ASSERT_EQ(cited.excerpts.size(), 2u);
    EXPECT_EQ(cited.excerpts[0].text, "Segment 1");
    EXPECT_EQ(cited.excerpts[0].correctionLine, std::optional<std::string>("Correction revision 2"));
    EXPECT_EQ(cited.excerpts[1].sourceLine, "Microphone \u00B7 00:02.000\u201300:02.750");
    EXPECT_FALSE(cited.excerpts[1].correctionLine);
    ASSERT_TRUE(cited.savedNotes);
    EXPECT_EQ(cited.savedNotes->title, "Saved note evidence \u00B7 revision 3");
    EXPECT_EQ(cited.savedNotes->text, "Ship on Friday");
}

TEST(EvidenceSheetLines, TheScreenImageInTheUsersLocaleAndZone) {
    // The metadata sits in the record itself, and the calls below pass no references, so the image
    // shows whether or not anything is cited.
    const AssistantRequestRecord record(frozenMeeting(), modelConfiguration(), std::nullopt,
                                        imageMetadata(AssistantOwner::meeting(meetingID)));
    struct Row {
        const char* locale;
        const char* zone;
        std::string capturedAt;
        std::string size;
    };
    const std::vector<Row> rows = {
        {"en_US", "UTC", "Mar 8, 8:28:19\u202FPM", "1280 \u00D7 800 \u00B7 123,456 JPEG bytes"},
        {"de_DE", "Europe/Berlin", "8. M\u00E4rz, 21:28:19", "1280 \u00D7 800 \u00B7 123.456 JPEG bytes"},
    };
    for (const Row& row : rows) {
        // A fixed format keeps the result independent of the machine's own locale and zone. Both
        // rows show the same instant: 20:28:19 in UTC is 21:28:19 in Berlin, which is one hour
        // ahead in early March.
        const TitleDateFormat format = TitleDateFormat::fixed(row.locale, row.zone);
        const EvidenceSheetContent content = EvidenceSheetPolicy::content(record, {}, format);
        ASSERT_TRUE(content.image) << row.locale;
        EXPECT_EQ(content.image->sourceLabel, "Built-in display");
        EXPECT_EQ(content.image->capturedAt, row.capturedAt) << row.locale;
        // The locale changes the grouping of the byte count (123,456 or 123.456), while the pixel
        // sizes stay ungrouped.
        EXPECT_EQ(content.image->sizeLine, row.size) << row.locale;
    }
}

} // namespace
} // namespace nimbra::evidencesheettest
