/*
 * Checks the text a meeting exports to, as Markdown and as plain text. Small builders make
 * session, segment, gap and note records, which are put together into snapshots and passed to
 * exportMeeting; the result is compared with a whole expected text, or with its beginning or end.
 * The escaping, time and date helpers are also tested directly with edge values, then once more
 * inside an export. Offsets are microseconds and dates are seconds from the start of 2001 in UTC.
 * Session identifier and creation date are fixed, so expected texts can be written out literally.
 */
#include "application/notes/MeetingExporter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::meetingexportertest {
namespace {

UUID uuid(const char* text) { return *UUID::parse(text); }

SessionRecord sessionRecord(std::string title, SessionState state, std::set<AudioSourceKind> sources) {
    SessionRecord session(SessionID(uuid("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b")), std::move(title),
                          Date{794394423.75}, // 2026-03-05T09:07:03.750Z
                          CaptureConfiguration{std::move(sources), "en-US", 0.5}, std::nullopt);
    session.state = state;
    return session;
}

TranscriptSegment segment(std::int64_t start, AudioSourceKind source, std::string recognized,
                          std::vector<std::pair<std::uint64_t, std::string>> corrections = {}) {
    TranscriptSegment s;
    s.id = SegmentID::make();
    s.source = source;
    s.startOffsetMicroseconds = start;
    // The expected texts print only where a segment begins, so the end just repeats the start.
    s.endOffsetMicroseconds = start;
    s.recognizedText = std::move(recognized);
    for (auto& [revision, text] : corrections) {
        s.corrections.push_back(TranscriptCorrection{UUID::random(), std::move(text), revision, Date{0}});
    }
    return s;
}

// An end of nullopt makes an open gap, which is exported as `unknown end`.
CoverageGap gap(std::int64_t start, std::optional<std::int64_t> end, CoverageGapReason reason) {
    CoverageGap g;
    g.id = UUID::random();
    g.startOffsetMicroseconds = start;
    g.endOffsetMicroseconds = end;
    g.reason = reason;
    return g;
}

NoteRevision note(std::uint64_t revision, std::string text) {
    return NoteRevision{UUID::random(), SessionID{}, revision, std::move(text), Date{0}};
}

// Everything the export can show at once: a recovery that was itself
// interrupted, a title and texts full of Markdown characters, several note
// revisions (the first of the highest wins), segments stored out of time
// order (one before the start, two starting together, one over two hours in),
// corrections (one emptying its segment), and gaps in stored order, one open.
MeetingSnapshot fullMeeting() {
    MeetingSnapshot meeting;
    meeting.session = sessionRecord("Board_sync \\ #1 *draft*", SessionState::interrupted,
                                    {AudioSourceKind::microphone, AudioSourceKind::systemAudio});
    meeting.session.recoveryOfSessionID = SessionID(uuid("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"));
    meeting.notes = {note(1, "old"), note(3, "Agenda:\n- [x] budget <final>"), note(3, "a later tie loses"),
                     note(2, "middle")};
    // Offsets become minutes and seconds: 3,723 s prints as 62:03 and 7,509 s as 125:09, without
    // hours. The negative start sorts first and prints as 00:00. The highest correction revision
    // supplies the text, with the recognized words on a line below; an empty correction still
    // counts, so that segment prints no text of its own. The two segments at five seconds come out
    // as stored.
    meeting.segments = {
        segment(3'723'000'000, AudioSourceKind::microphone, "see you"),
        segment(5'000'000, AudioSourceKind::systemAudio, "hello_world", {{1, "Hello, world"}, {2, "Hello, *world*"}}),
        segment(-2'000'000, AudioSourceKind::microphone, "early"),
        segment(5'000'000, AudioSourceKind::microphone, "second at five"),
        segment(7'509'000'000, AudioSourceKind::systemAudio, "a `tick`", {{1, ""}}),
    };
    // Unlike segments, gaps are not sorted by time: the one at 00:10 stays last. 75.5 s is cut to
    // 01:15, and 7,600 s is 126:40.
    meeting.gaps = {
        gap(60'000'000, 75'500'000, CoverageGapReason::paused),
        gap(7'600'000'000, std::nullopt, CoverageGapReason::interrupted),
        gap(10'000'000, 12'000'000, CoverageGapReason::sourceUnavailable),
    };
    return meeting;
}

// The line "[125:09] Computer audio: " ends in a space: the corrected text is empty.
constexpr std::string_view fullMarkdown = R"md(# Board\_sync \\ \#1 \*draft\*
Session ID: 6F1C2A9E-3B4D-4E5F-8A7B-9C0D1E2F3A4B
State: interrupted
Date: 2026-03-05T09:07:03Z
Sources: Computer audio, Microphone

Recovery of session: 0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9
This is an independent session. The original's transcript, notes and missing audio are not included or reconstructed.

Interrupted coverage: only committed content survived. Missing audio and unsaved recognition cannot be reconstructed.

# Notes
Agenda:
- \[x\] budget \<final\>

# Transcript
[00:00] Microphone: early
[00:05] Computer audio: Hello, \*world\*
Original recognition: hello\_world
[00:05] Microphone: second at five
[62:03] Microphone: see you
[125:09] Computer audio: 
Original recognition: a \`tick\`

# Coverage gaps
[01:00 – 01:15] paused
[126:40 – unknown end] interrupted
[00:10 – 00:12] sourceUnavailable
)md";

// Same lines as the Markdown text, with no `# ` before headings and no backslashes added. Here too
// the line for 125:09 ends in a space that an editor must not strip.
constexpr std::string_view fullPlainText = R"txt(Board_sync \ #1 *draft*
Session ID: 6F1C2A9E-3B4D-4E5F-8A7B-9C0D1E2F3A4B
State: interrupted
Date: 2026-03-05T09:07:03Z
Sources: Computer audio, Microphone

Recovery of session: 0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9
This is an independent session. The original's transcript, notes and missing audio are not included or reconstructed.

Interrupted coverage: only committed content survived. Missing audio and unsaved recognition cannot be reconstructed.

Notes
Agenda:
- [x] budget <final>

Transcript
[00:00] Microphone: early
[00:05] Computer audio: Hello, *world*
Original recognition: hello_world
[00:05] Microphone: second at five
[62:03] Microphone: see you
[125:09] Computer audio: 
Original recognition: a `tick`

Coverage gaps
[01:00 – 01:15] paused
[126:40 – unknown end] interrupted
[00:10 – 00:12] sourceUnavailable
)txt";

TEST(MeetingExporterTest, WholeMeetingMatchesTheGoldenFiles) {
    const MeetingSnapshot meeting = fullMeeting();
    // The two flags are transcript first, then notes; swapping them would go unnoticed here, where
    // both are true.
    EXPECT_EQ(MeetingExporter::exportMeeting(meeting, MeetingExportFormat::markdown, true, true), fullMarkdown);
    EXPECT_EQ(MeetingExporter::exportMeeting(meeting, MeetingExportFormat::plainText, true, true), fullPlainText);
}

// Which sections the two choices and the meeting's own state bring in.
TEST(MeetingExporterTest, SectionsFollowTheChoicesAndTheMeeting) {
    MeetingSnapshot completed;
    completed.session = sessionRecord("Weekly sync", SessionState::completed, {AudioSourceKind::microphone});
    completed.segments = {segment(1'000'000, AudioSourceKind::microphone, "hi")};
    // Start and end one microsecond apart both print as 00:00, and the gap is listed all the same.
    completed.gaps = {gap(0, 1, CoverageGapReason::processingOverflow)};

    MeetingSnapshot empty;
    empty.session = sessionRecord("Empty", SessionState::failed, {});

    MeetingSnapshot gapsOnly = empty;
    gapsOnly.gaps = {gap(0, std::nullopt, CoverageGapReason::finalizationTimeout)};

    MeetingSnapshot recovery = empty;
    // The copy starts out as failed; changing the state to completed shows that the recovery text
    // depends on the link to the original and the interrupted notice on the state.
    recovery.session.state = SessionState::completed;
    recovery.session.recoveryOfSessionID = SessionID(uuid("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"));

    const std::string header = "Session ID: 6F1C2A9E-3B4D-4E5F-8A7B-9C0D1E2F3A4B\n";
    const std::string date = "Date: 2026-03-05T09:07:03Z\n";
    // Headings depend on different things. Notes and Transcript appear whenever asked for, even
    // with nothing under them. Coverage gaps needs both the transcript choice and at least one
    // gap: `completed` has a gap in all three of its rows, yet only the one with the transcript
    // shows it.
    const struct {
        const char* why;
        const MeetingSnapshot& meeting;
        MeetingExportFormat format;
        bool transcript;
        bool notes;
        std::string expected;
    } cases[] = {
        {"header alone", completed, MeetingExportFormat::plainText, false, false,
         "Weekly sync\n" + header + "State: completed\n" + date + "Sources: Microphone\n\n"},
        {"notes asked for, none saved; no transcript means no gaps either", completed, MeetingExportFormat::markdown,
         false, true, "# Weekly sync\n" + header + "State: completed\n" + date + "Sources: Microphone\n\n# Notes\n\n\n"},
        {"transcript without notes", completed, MeetingExportFormat::plainText, true, false,
         "Weekly sync\n" + header + "State: completed\n" + date +
             "Sources: Microphone\n\nTranscript\n[00:01] Microphone: hi\n\nCoverage gaps\n[00:00 – 00:00] "
             "processingOverflow\n"},
        {"no sources, no segments: the headings still stand", empty, MeetingExportFormat::markdown, true, true,
         "# Empty\n" + header + "State: failed\n" + date + "Sources: \n\n# Notes\n\n\n# Transcript\n"},
        {"gaps without segments", gapsOnly, MeetingExportFormat::markdown, true, false,
         "# Empty\n" + header + "State: failed\n" + date +
             "Sources: \n\n# Transcript\n\n# Coverage gaps\n[00:00 – unknown end] finalizationTimeout\n"},
        {"a recovery that completed has no interrupted notice", recovery, MeetingExportFormat::plainText, false, false,
         "Empty\n" + header + "State: completed\n" + date +
             "Sources: \n\nRecovery of session: 0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9\nThis is an independent "
             "session. The original's transcript, notes and missing audio are not included or reconstructed.\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeetingExporter::exportMeeting(c.meeting, c.format, c.transcript, c.notes), c.expected) << c.why;
    }
}

// Backslash, backtick, asterisk, underscore, square and angle brackets and hash each get one
// backslash in front; the other punctuation and the multi-byte characters in the table pass
// unchanged. Escaping has to treat each input character once: if backslashes were doubled after
// the other marks, `*` would first become `\*` and then `\\*`.
TEST(MeetingExporterTest, MarkdownEscapesEveryMarkupCharacterOnce) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"plain words, digits 42 and punctuation .,;!?-+=|()", "plain words, digits 42 and punctuation .,;!?-+=|()"},
        {"\\", "\\\\"},
        {"\\\\", "\\\\\\\\"},
        {"`*_[]<>#", "\\`\\*\\_\\[\\]\\<\\>\\#"},
        // A backslash already before a markup character is doubled, and the
        // character gets its own: \_ becomes \\\_.
        {"\\_", "\\\\\\_"},
        {"mid_word and #tag", "mid\\_word and \\#tag"},
        {"line one\n# heading?", "line one\n\\# heading?"},
        {"caf\xC3\xA9 \xE2\x80\x94 <b>", "caf\xC3\xA9 \xE2\x80\x94 \\<b\\>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeetingExporter::markdownEscaped(c.input), c.expected) << c.input;
    }

    // The title example: underscore, backslash and hash sign, unchanged in plain text.
    MeetingSnapshot meeting;
    meeting.session = sessionRecord("a_b\\c#d", SessionState::completed, {});
    // The `# ` in front is the heading mark added by the export, so it stays unescaped while the
    // hash inside the title does not.
    EXPECT_TRUE(MeetingExporter::exportMeeting(meeting, MeetingExportFormat::markdown, false, false)
                    .starts_with("# a\\_b\\\\c\\#d\n"));
    EXPECT_TRUE(MeetingExporter::exportMeeting(meeting, MeetingExportFormat::plainText, false, false)
                    .starts_with("a_b\\c#d\n"));
}

TEST(MeetingExporterTest, TimesAreMinutesAndSecondsOfAnyStoredOffset) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    // Whole seconds are taken by dropping the fraction, minutes grow past two digits instead of
    // turning into hours, and negative offsets read as 00:00. The largest offset is
    // 9,223,372,036,854 whole seconds: 153,722,867,280 minutes and 54 seconds.
    const struct {
        std::int64_t offset;
        std::string expected;
    } cases[] = {
        {0, "00:00"},
        {999'999, "00:00"},
        {59'999'999, "00:59"},
        {60'000'000, "01:00"},
        {3'599'999'999, "59:59"},
        {3'600'000'000, "60:00"},
        {7'509'000'000, "125:09"},
        {6'000'000'000'000, "100000:00"},
        {-1, "00:00"},
        {-61'000'000, "00:00"},
        {smallest, "00:00"},
        {largest, "153722867280:54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeetingExporter::timeText(c.offset), c.expected) << c.offset;
    }

    // The same offsets inside an export, sorted without arithmetic on them.
    MeetingSnapshot meeting;
    meeting.session = sessionRecord("Edges", SessionState::completed, {AudioSourceKind::microphone});
    // The two are stored in reverse, and the expected text has the smallest first. A comparison by
    // subtraction would overflow 64 bits for this pair.
    meeting.segments = {segment(largest, AudioSourceKind::microphone, "last"),
                        segment(smallest, AudioSourceKind::microphone, "first")};
    meeting.gaps = {gap(smallest, largest, CoverageGapReason::recognitionFailure)};
    const std::string text = MeetingExporter::exportMeeting(meeting, MeetingExportFormat::plainText, true, false);
    EXPECT_TRUE(text.ends_with("Transcript\n[00:00] Microphone: first\n[153722867280:54] Microphone: last\n\n"
                               "Coverage gaps\n[00:00 – 153722867280:54] recognitionFailure\n"))
        << text;
}

// A stored date the calendar form cannot show is "unknown"; the others are
// UTC with whole seconds, floored.
TEST(MeetingExporterTest, CreationDatesOutsideFourDigitYearsAreUnknown) {
    // Fractions go down to the earlier second: -0.25 s is still 23:59:59 on the last day of 2000,
    // where truncating toward zero would give midnight of 2001. The upper bound is sharp:
    // 252423993599.5 lies in the last second of 9999, and half a second later is unknown.
    // Infinity, NaN and -1e300 fit no standard integer type, so the range must be tested on the
    // double before any conversion, which C++ would leave undefined.
    const struct {
        double seconds;
        std::string expected;
    } cases[] = {
        {0, "2001-01-01T00:00:00Z"},
        {794394423.999, "2026-03-05T09:07:03Z"},
        {-0.25, "2000-12-31T23:59:59Z"},
        {252423993599.5, "9999-12-31T23:59:59Z"},
        {-63145526400, "0000-01-01T00:00:00Z"},
        {252423993600, "unknown"}, // 10000-01-01
        {-63145526401, "unknown"}, // the year before 0000
        {1e15, "unknown"},
        {-1e300, "unknown"},
        {std::numeric_limits<double>::infinity(), "unknown"},
        {std::nan(""), "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeetingExporter::dateText(Date{c.seconds}), c.expected) << c.seconds;
    }

    MeetingSnapshot damaged;
    damaged.session = sessionRecord("Damaged", SessionState::completed, {});
    // A date that cannot be shown does not stop the export; its line says unknown and the
    // remaining sections follow.
    damaged.session.createdAt = Date{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(MeetingExporter::exportMeeting(damaged, MeetingExportFormat::plainText, true, true),
              "Damaged\nSession ID: 6F1C2A9E-3B4D-4E5F-8A7B-9C0D1E2F3A4B\nState: completed\nDate: unknown\n"
              "Sources: \n\nNotes\n\n\nTranscript\n");
}

TEST(MeetingExporterTest, FormatRawValues) {
    EXPECT_EQ(rawValue(MeetingExportFormat::plainText), "plainText");
    EXPECT_EQ(rawValue(MeetingExportFormat::markdown), "markdown");
    EXPECT_EQ(meetingExportFormatFromRaw("plainText"), MeetingExportFormat::plainText);
    EXPECT_EQ(meetingExportFormatFromRaw("markdown"), MeetingExportFormat::markdown);
    // Parsing accepts only the exact stored spelling: a different case, a file extension or a
    // trailing space gives nullopt rather than a nearest match.
    for (const char* other : {"", "Markdown", "plaintext", "md", "txt", "markdown "}) {
        EXPECT_EQ(meetingExportFormatFromRaw(other), std::nullopt) << other;
    }
}

} // namespace
} // namespace nimbra::meetingexportertest
