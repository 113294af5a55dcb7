/*
 * Pins down how a meeting gets its title, from the date-based default to the cleaning of a
 * suggested one. The first tests check automatic titles against fixed locales and zones, and how
 * such a title is recognised again from the creation date. The middle ones build meetings from
 * small segment helpers and check which transcripts are usable and which segments are sampled from
 * them. The last ones feed raw replies to the sanitizer and expect either a clean title or a
 * refusal. Many tests are tables of cases run in a loop, with a trace naming the row that failed.
 * The one process-wide setting they change is TZ, which a guard object restores.
 */
#include "application/notes/MeetingTitleSuggestion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbra::meetingtitlesuggestiontest {
namespace {

namespace Titles = MeetingTitleSuggestion;

// Takes whole or fractional seconds since 1970 in UTC; the zone comes in later, through the
// format, so one constant can serve several zones.
Date unixDate(double seconds) { return Date::fromUnixSeconds(seconds); }

// 2026-12-14T16:18:33Z, 2026-07-04T00:05:00Z, 2026-01-01T05:00:00Z and
// 2026-03-03T09:00:30Z (10:00:30 in Berlin).
const Date december14 = unixDate(1797265113);
// Five past midnight in UTC is still the evening before in New York: at four hours behind in
// summer it is 20:05 on 3 July.
const Date july4 = unixDate(1783123500);
// Exactly midnight in New York, five hours behind UTC in winter, so it tests how a 12-hour clock
// writes hour zero.
const Date newYear = unixDate(1767243600);
const Date march3 = unixDate(1772528430);

// Naming both locale and zone makes the expected strings independent of the settings of the
// machine that runs the tests.
TitleDateFormat newYork() { return TitleDateFormat::fixed("en_US", "America/New_York"); }
TitleDateFormat berlin() { return TitleDateFormat::fixed("de_DE", "Europe/Berlin"); }

TEST(MeetingTitleSuggestionTest, PromptAndLimits) {
    // The exact length and both ends of the prompt are pinned, so a change of its length fails
    // here even when it lies in the middle. The ending matters to the reply tests too: NONE is the
    // answer that sanitize must turn into no title.
    EXPECT_EQ(Titles::question.size(), 332u);
    EXPECT_TRUE(Titles::question.starts_with("Write a short, specific title for this meeting"));
    EXPECT_TRUE(Titles::question.ends_with("reply with exactly: NONE"));
    EXPECT_EQ(Titles::maximumOutputTokens, 1024);
    EXPECT_EQ(Titles::maximumEncodedBytes, 12288u);
    // This limit and the next are written again as plain numbers in the sampling and cutting tests
    // below, so changing either constant means reworking those tables as well.
    EXPECT_EQ(Titles::maximumSampledSegments, 40u);
    EXPECT_EQ(Titles::maximumTitleCharacters, 80u);
}

// The exact bytes ICU 72 gives: en_US puts a narrow no-break space (U+202F)
// before AM/PM; other locales bring their own order, month names, 24-hour
// clock and digits.
TEST(MeetingTitleSuggestionTest, AutomaticTitlesInFixedLocalesAndZones) {
    struct Case {
        const char* locale;
        const char* zone;
        Date date;
        std::string expected;
    };
    // One instant gives different days and hours: december14 is 16:18 UTC, hence 11:18 in New
    // York, 17:18 in Berlin, 18:18 in Cairo and 01:18 on the 15th in Tokyo. Seconds are dropped,
    // not rounded, as 16:18:33 shows. Some literals are split in two because a hex escape swallows
    // every hex digit after it: without the split, the A of AM would be read as part of the
    // escape.
    const std::vector<Case> cases{
        {"en_US", "America/New_York", december14, "Dec 14, 11:18\xE2\x80\xAF" "AM meeting"},
        {"en_US", "America/New_York", july4, "Jul 3, 8:05\xE2\x80\xAF" "PM meeting"},   // summer time, day before
        {"en_US", "America/New_York", newYear, "Jan 1, 12:00\xE2\x80\xAF" "AM meeting"}, // midnight is 12 AM
        {"en_US", "America/New_York", march3, "Mar 3, 4:00\xE2\x80\xAF" "AM meeting"},
        {"en_US", "Europe/Berlin", december14, "Dec 14, 5:18\xE2\x80\xAF" "PM meeting"},
        {"de_DE", "Europe/Berlin", december14, "14. Dez., 17:18 meeting"},
        {"de_DE", "Europe/Berlin", july4, "4. Juli, 02:05 meeting"},
        {"de_DE", "Europe/Berlin", newYear, "1. Jan., 06:00 meeting"},
        {"de_DE", "Europe/Berlin", march3, "3. M\xC3\xA4rz, 10:00 meeting"},
        {"ja_JP", "Asia/Tokyo", december14, "12\xE6\x9C\x88" "15\xE6\x97\xA5 1:18 meeting"},
        // Arabic-Indic digits and the Arabic comma: "١٤ ديسمبر، ٦:١٨ م".
        {"ar_EG", "Africa/Cairo", december14,
         "\xD9\xA1\xD9\xA4 \xD8\xAF\xD9\x8A\xD8\xB3\xD9\x85\xD8\xA8\xD8\xB1\xD8\x8C "
         "\xD9\xA6:\xD9\xA1\xD9\xA8 \xD9\x85 meeting"},
    };
    for (const Case& c : cases) {
        // The trace names locale, zone and expected text, since the assertion alone would not tell
        // which row failed.
        SCOPED_TRACE(std::string(c.locale) + " " + c.zone + " -> " + c.expected);
        EXPECT_EQ(Titles::automaticTitle(c.date, TitleDateFormat::fixed(c.locale, c.zone)), c.expected);
    }
}

TEST(MeetingTitleSuggestionTest, DatesNoCalendarHoldsAreUntitled) {
    // NaN and the infinities are no point in time at all. The last two values are finite but far
    // out of range: -1e15 seconds is more than thirty million years before 1970.
    for (const double seconds : {std::nan(""), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), 1e300, -1e15}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(Titles::automaticTitle(Date{seconds}, newYork()), "Untitled meeting");
        // With no calendar date there is nothing to compare a dated title with, so a well-formed
        // one is not recognised, while the plain untitled form on the next line still is.
        EXPECT_FALSE(Titles::isAutomaticTitle("Dec 14, 11:18\xE2\x80\xAF" "AM meeting", Date{seconds}, newYork()));
        EXPECT_TRUE(Titles::isAutomaticTitle("Untitled meeting", Date{seconds}, newYork()));
    }
}

TEST(MeetingTitleSuggestionTest, FixedFormatsRefuseUnknownZonesAndLocales) {
    EXPECT_THROW(TitleDateFormat::fixed("en_US", "Mars/Olympus_Mons"), std::invalid_argument);
    // Empty names are refused like unknown ones instead of falling back to the system's zone or
    // locale.
    EXPECT_THROW(TitleDateFormat::fixed("en_US", ""), std::invalid_argument);
    EXPECT_THROW(TitleDateFormat::fixed("", "Europe/Berlin"), std::invalid_argument);
    EXPECT_THROW(TitleDateFormat::fixed("!!not a locale", "Europe/Berlin"), std::invalid_argument);
    // The hyphenated spelling of a locale is accepted as well as the underscore one, and so is a
    // locale carrying a calendar keyword.
    EXPECT_NO_THROW(TitleDateFormat::fixed("de-DE", "UTC"));
    EXPECT_NO_THROW(TitleDateFormat::fixed("en_US@calendar=japanese", "Asia/Tokyo"));
    // A default-constructed format names neither locale nor zone. It reports that as nullopt,
    // which stays distinct from the empty string that fixed() refuses.
    EXPECT_EQ(TitleDateFormat{}.localeIdentifier(), std::nullopt);
    EXPECT_EQ(TitleDateFormat{}.timeZoneIdentifier(), std::nullopt);
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZoneVariable {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes. The environment belongs to the whole
    // process, so no other thread should read or write it while a guard is alive.
    explicit ScopedTimeZoneVariable(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
    }
    // Runs on every way out of the scope, including an early return from a failed ASSERT, so later
    // tests see the original zone.
    ~ScopedTimeZoneVariable() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
    }
    // A copy would restore the old value a second time, at whatever later moment it was destroyed.
    ScopedTimeZoneVariable(const ScopedTimeZoneVariable&) = delete;
    ScopedTimeZoneVariable& operator=(const ScopedTimeZoneVariable&) = delete;

private:
    // Empty means TZ was not set at all. The destructor then removes the variable, since an empty
    // TZ is a different setting from a missing one.
    std::optional<std::string> old_;
};

// The user's format reads the system zone at each call, so a computer that
// changed zones names its next meeting in the new one; and recognition uses
// the zone of the moment too.
TEST(MeetingTitleSuggestionTest, UserFormatFollowsTheSystemTimeZone) {
    std::string inNewYork;
    {
        // Each guard has its own block, so the first has restored the original value before the
        // second saves it.
        ScopedTimeZoneVariable zone("America/New_York");
        inNewYork = Titles::automaticTitle(december14);
        // The locale is the user's own and not fixed here, so only the digits of the time are
        // searched for, not the whole title.
        EXPECT_TRUE(inNewYork.find("11:18") != std::string::npos) << inNewYork;
        EXPECT_TRUE(Titles::isAutomaticTitle(inNewYork, december14));
    }
    {
        ScopedTimeZoneVariable zone("Asia/Tokyo");
        const std::string inTokyo = Titles::automaticTitle(december14);
        // This search would also match 11:18, so it is the inequality below that proves the zone
        // changed.
        EXPECT_TRUE(inTokyo.find("1:18") != std::string::npos) << inTokyo;
        EXPECT_TRUE(inTokyo.ends_with(" meeting")) << inTokyo;
        EXPECT_NE(inTokyo, inNewYork);
        // The same title that was recognised under New York fails here: it says 11:18 on the 14th,
        // while the meeting now reads as 1:18 on the 15th.
        EXPECT_FALSE(Titles::isAutomaticTitle(inNewYork, december14));
    }
}

TEST(MeetingTitleSuggestionTest, RecognisesAutomaticTitles) {
    // Created at 10:00:30 Berlin time.
    const Date created = march3;
    struct Case {
        const char* name;
        std::string title;
        bool automatic;
    };
    // The rows mark out a window of minutes around the creation time of 10:00:30. Titles reading
    // 09:58, 09:59, 10:00 and 10:01 count as automatic, while 09:57 and 10:02 do not. The seconds
    // matter when forming a row: 45 seconds earlier is 09:59:45, written 09:59, and 110 seconds
    // earlier is 09:58:40, written 09:58. Blank titles count as automatic, and the untitled form
    // must match in case. A title formed under another locale or zone is not recognised.
    const std::vector<Case> cases{
        {"empty", "", true},
        {"only spaces", "    ", true},
        {"blanks and line breaks", " \t\n\r\xE2\x80\xA8 ", true},
        {"untitled with spaces around", "  Untitled meeting \n", true},
        {"untitled in another case", "untitled meeting", false},
        {"formed at creation", "3. M\xC3\xA4rz, 10:00 meeting", true},
        {"formed at creation, decomposed umlaut", "3. Ma\xCC\x88rz, 10:00 meeting", true},
        {"formed at creation, spaces around", "\t3. M\xC3\xA4rz, 10:00 meeting  ", true},
        {"formed at 09:59:45", Titles::automaticTitle(created.addingSeconds(-45), berlin()), true},
        {"formed at 09:58:40", Titles::automaticTitle(created.addingSeconds(-110), berlin()), true},
        {"formed at 09:57", "3. M\xC3\xA4rz, 09:57 meeting", false},
        {"formed at 10:01", "3. M\xC3\xA4rz, 10:01 meeting", true},
        {"formed at 10:02", "3. M\xC3\xA4rz, 10:02 meeting", false},
        {"without the suffix", "3. M\xC3\xA4rz, 10:00", false},
        {"typed by the user", "Quarterly planning", false},
        {"formed under en_US", Titles::automaticTitle(created, TitleDateFormat::fixed("en_US", "Europe/Berlin")),
         false},
        {"formed in New York", Titles::automaticTitle(created, TitleDateFormat::fixed("de_DE", "America/New_York")),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Titles::isAutomaticTitle(c.title, created, berlin()), c.automatic) << c.title;
    }
}

// ---- Transcript ------------------------------------------------------------

SegmentID segmentID(const char* text) { return SegmentID(*UUID::parse(text)); }

// The segment has zero length, as start and end are equal. The default id is made afresh on each
// call, so tests where starts are equal must pass ids to get a predictable order.
TranscriptSegment segment(std::int64_t start, std::string text, SegmentID id = SegmentID::make()) {
    TranscriptSegment s;
    s.id = id;
    s.startOffsetMicroseconds = start;
    s.endOffsetMicroseconds = start;
    s.recognizedText = std::move(text);
    return s;
}

// Takes the segment by value and returns the changed copy, so calls can be nested to stack
// corrections. The recognized text stays as it was; the revision is given separately from the
// position in the list so that tests can make the two disagree.
TranscriptSegment corrected(TranscriptSegment s, std::string text, std::uint64_t revision) {
    s.corrections.push_back(TranscriptCorrection{UUID::random(), std::move(text), revision, Date{0}});
    return s;
}

// Fills in one gap and one note so that the sampling test can notice if either is lost; with empty
// lists a dropped field would still compare equal. The session id is new on each call, so compare
// a sample with the very meeting it came from.
MeetingSnapshot meetingWith(std::vector<TranscriptSegment> segments) {
    MeetingSnapshot meeting;
    meeting.session = SessionRecord(SessionID::make(), "Dec 14, 11:18 AM meeting", december14, {}, std::nullopt);
    meeting.segments = std::move(segments);
    CoverageGap gap;
    gap.startOffsetMicroseconds = 5;
    meeting.gaps = std::vector<CoverageGap>{gap};
    meeting.notes = std::vector<NoteRevision>{NoteRevision{UUID::random(), meeting.session.id, 1, "notes", Date{0}}};
    return meeting;
}

// Reads the recognized text and ignores corrections, so it suits meetings built without any.
std::vector<std::string> textsOf(const MeetingSnapshot& meeting) {
    std::vector<std::string> texts;
    for (const TranscriptSegment& s : meeting.segments) texts.push_back(s.recognizedText);
    return texts;
}

TEST(MeetingTitleSuggestionTest, UsableTranscriptNeedsALetterOrNumberInTheEffectiveText) {
    struct Case {
        const char* name;
        std::vector<TranscriptSegment> segments;
        bool usable;
    };
    // The row on the latest correction adds revision 2 with dots first and revision 1 with a word
    // second. The transcript is unusable, so the highest revision decides and not the last one
    // added. Emoji, punctuation, lone combining marks and ill-formed bytes do not count as letters
    // or numbers.
    const std::vector<Case> cases{
        {"no segments", {}, false},
        {"punctuation only", {segment(0, "..."), segment(1, " ?! -- "), segment(2, "")}, false},
        {"emoji and marks only", {segment(0, "\xF0\x9F\x91\x8D \xE2\x80\xA6 \xCC\x81")}, false},
        {"one word among noise", {segment(0, "..."), segment(1, "ok")}, true},
        {"digits only", {segment(0, "42")}, true},
        {"other script", {segment(0, "\xE4\xBC\x9A\xE8\xAD\xB0")}, true},            // 会議
        {"roman numeral", {segment(0, "\xE2\x85\xA2")}, true},                       // Ⅲ, a letter number
        {"correction blanked the words", {corrected(segment(0, "hello"), "...", 1)}, false},
        {"correction added words", {corrected(segment(0, "..."), "hello", 1)}, true},
        {"latest correction wins", {corrected(corrected(segment(0, "a"), "...", 2), "hello", 1)}, false},
        {"ill-formed bytes", {segment(0, "\xFF\xFE")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MeetingSnapshot meeting = meetingWith(c.segments);
        EXPECT_EQ(Titles::hasUsableTranscript(meeting), c.usable);
        // Ties the two functions together: a transcript judged unusable must also leave nothing to
        // sample.
        if (!c.usable) {
            EXPECT_TRUE(Titles::sampled(meeting).segments.empty());
        }
    }
}

// Usable segments numbered by start: "s0", "s1", … stored in reverse order.
MeetingSnapshot numberedMeeting(std::size_t count) {
    std::vector<TranscriptSegment> segments;
    // The index is tested before it is decremented, so the unsigned counter runs from count - 1
    // down to 0 without wrapping inside the loop.
    for (std::size_t i = count; i-- > 0;) {
        segments.push_back(segment(static_cast<std::int64_t>(i) * 1'000'000, "s" + std::to_string(i)));
        // Each usable segment is followed by one of dots a microsecond later. If sampling counted
        // or kept these, the positions in the table would shift.
        segments.push_back(segment(static_cast<std::int64_t>(i) * 1'000'000 + 1, "..."));
    }
    return meetingWith(segments);
}

std::vector<std::string> numbered(const std::vector<std::size_t>& positions) {
    std::vector<std::string> texts;
    for (std::size_t p : positions) texts.push_back("s" + std::to_string(p));
    return texts;
}

TEST(MeetingTitleSuggestionTest, SamplesAtMostFortySegmentsSpreadEvenly) {
    // With 41 segments, position i of the sample maps to i * 40 / 39, rounded. Step 19 gives
    // 19.49, hence 19, and step 20 gives 20.51, hence 21, so segment 20 is the one left out.
    std::vector<std::size_t> allButTwenty;
    for (std::size_t i = 0; i <= 40; ++i) {
        if (i != 20) allButTwenty.push_back(i);
    }
    struct Case {
        std::size_t usable;
        std::vector<std::size_t> positions;
    };
    // Up to 40 usable segments are all kept. For 100 the step is 99 / 39, about 2.54: the first
    // picks are 0, 2.54, 5.08 and 7.62, rounded to 0, 3, 5 and 8, and the last is exactly 99.
    const std::vector<Case> cases{
        {1, {0}},
        {3, {0, 1, 2}},
        {40, [] {
             std::vector<std::size_t> all;
             for (std::size_t i = 0; i < 40; ++i) all.push_back(i);
             return all;
         }()},
        {41, allButTwenty},
        {100, {0,  3,  5,  8,  10, 13, 15, 18, 20, 23, 25, 28, 30, 33, 36, 38, 41, 43, 46, 48,
               51, 53, 56, 58, 61, 63, 66, 69, 71, 74, 76, 79, 81, 84, 86, 89, 91, 94, 96, 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usable);
        const MeetingSnapshot meeting = numberedMeeting(c.usable);
        const MeetingSnapshot sample = Titles::sampled(meeting);
        EXPECT_EQ(textsOf(sample), numbered(c.positions));
        // Everything but the transcript stays.
        EXPECT_EQ(sample.session, meeting.session);
        EXPECT_EQ(sample.gaps, meeting.gaps);
        EXPECT_EQ(sample.notes, meeting.notes);
        EXPECT_EQ(sample.generations, meeting.generations);
    }
    // The step rounds half away from zero and ends exactly on the last one.
    const MeetingSnapshot thousands = Titles::sampled(numberedMeeting(2'000));
    // An ASSERT, not an EXPECT, because front() and back() on an empty list would be undefined
    // behaviour.
    ASSERT_EQ(thousands.segments.size(), 40u);
    EXPECT_EQ(thousands.segments.front().recognizedText, "s0");
    EXPECT_EQ(thousands.segments.back().recognizedText, "s1999");
}

TEST(MeetingTitleSuggestionTest, SamplingOrdersByStartThenByIdText) {
    // Lower-case text given; the order is that of the upper-case form, in
    // which digits come before letters.
    const SegmentID a = segmentID("0a000000-0000-4000-8000-000000000000");
    const SegmentID b = segmentID("a0000000-0000-4000-8000-000000000000");
    const SegmentID c = segmentID("b0000000-0000-4000-8000-000000000000");
    // The extremes of the range catch an ordering that subtracts one start from another, since
    // that difference would overflow.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    // Only the three segments starting at 7 need fixed ids. The others have unique starts, so
    // their random ids never decide the order.
    const MeetingSnapshot meeting = meetingWith({
        segment(highest, "last"),
        segment(7, "tie c", c),
        segment(7, "tie a", a),
        segment(7, "tie b", b),
        segment(lowest, "first"),
        segment(-1, "before the origin"),
    });
    const std::vector<std::string> expected{"first", "before the origin", "tie a", "tie b", "tie c", "last"};
    EXPECT_EQ(textsOf(Titles::sampled(meeting)), expected);
    // Stored order among equal keys does not matter: the same on every run.
    const MeetingSnapshot reversed = meetingWith({
        segment(7, "tie b", b),
        segment(lowest, "first"),
        segment(7, "tie a", a),
        segment(highest, "last"),
        segment(-1, "before the origin"),
        segment(7, "tie c", c),
    });
    EXPECT_EQ(textsOf(Titles::sampled(reversed)), expected);
}

// ---- Replies ---------------------------------------------------------------

std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

std::string words(std::size_t count) {
    std::string out;
    // One operand must be a std::string, as two character pointers cannot be added. Spaces go
    // between words only: words(3) is "word word word", with none at either end.
    for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : " ") + std::string("word");
    return out;
}

// An empty title means the reply must be refused, which differs from a title that is an empty
// string.
struct ReplyCase {
    const char* name;
    std::string reply;
    std::optional<std::string> title;
};

void expectTitles(const std::vector<ReplyCase>& cases) {
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Titles::sanitize(c.reply), c.title) << "reply: " << c.reply;
    }
}

// End punctuation is removed in one round, not until none is left. In the row where a quote stands
// between two full stops, the outer stop goes, then the quote, and the stop that was behind it
// stays. With the quotes outermost, they go first and the whole run of punctuation inside follows.
TEST(MeetingTitleSuggestionTest, SanitizeStripsLabelsQuotesMarkdownAndCitations) {
    // Removing a citation from the middle leaves two spaces, which must collapse to one. A bracket
    // that is never closed is ordinary text and stays.
    expectTitles({
        {"plain", "Quarterly budget review", "Quarterly budget review"},
        {"label, quotes and full stop", "Title: \"Quarterly budget review\".", "Quarterly budget review"},
        {"label in upper case", "TITLE: \"Quarterly budget review\".", "Quarterly budget review"},
        {"label in mixed case", "tItLe:Quarterly budget review", "Quarterly budget review"},
        {"label inside quotes", "\"Title: Quarterly budget review\"", "Quarterly budget review"},
        {"bold with a citation", "**Quarterly budget review** [1]", "Quarterly budget review"},
        {"several citations", "Quarterly budget review [1][2] [source: notes]", "Quarterly budget review"},
        {"citation in the middle", "Roadmap [3] planning", "Roadmap planning"},
        {"unclosed bracket stays", "Roadmap [draft planning", "Roadmap [draft planning"},
        {"curly double quotes", "\xE2\x80\x9CHiring plan sync\xE2\x80\x9D", "Hiring plan sync"},
        {"curly single quotes", "\xE2\x80\x98Hiring plan sync\xE2\x80\x99", "Hiring plan sync"},
        {"heading", "## Hiring plan sync", "Hiring plan sync"},
        {"underscores and backticks", "_`Hiring plan sync`_", "Hiring plan sync"},
        {"ending punctuation", "Hiring plan sync!!!", "Hiring plan sync"},
        {"mixed ending punctuation in quotes", "\"Hiring plan sync.;:,\"", "Hiring plan sync"},
        {"punctuation behind a quote", "Hiring plan sync.\".", "Hiring plan sync."},
        {"inner punctuation stays", "Q3 launch: go/no-go review", "Q3 launch: go/no-go review"},
        {"a question keeps its mark", "Who owns billing?", "Who owns billing?"},
        // Inline Markdown inside the title goes too.
        {"bold inside", "**Michael** will write the proposal", "Michael will write the proposal"},
        {"emphasis and code inside", "Ship the _new_ `billing` flow", "Ship the new billing flow"},
        {"strike-through and nested marks", "~~Old~~ ***New*** pricing __plan__", "Old New pricing plan"},
        {"an underscore inside a word stays", "Rename user_id and snake_case fields", "Rename user_id and snake_case fields"},
    });
}

// The checks apply to the cleaned text: the quoted "Hi." with a citation shrinks to two characters
// and is refused, while Q&A, at three, passes. A title also needs a letter, so digits alone fail,
// and it may have at most 14 words. The row with collapsing spaces holds 3 + 12 = 15 words. NONE
// is recognised in any case and after label, quotes and punctuation are gone.
TEST(MeetingTitleSuggestionTest, SanitizeRefusesWhatIsNotATitle) {
    expectTitles({
        {"empty", "", std::nullopt},
        {"blank lines", " \n\t\r\n\xE2\x80\x83\n", std::nullopt},
        {"only marks", "\"**\"", std::nullopt},
        {"NONE", "NONE", std::nullopt},
        {"none in lower case with a full stop", "none.", std::nullopt},
        {"None quoted", "\"None\"", std::nullopt},
        {"label and none", "Title: None!", std::nullopt},
        {"two characters", "Hi", std::nullopt},
        {"two characters after cleaning", "\"Hi.\" [1]", std::nullopt},
        {"three characters", "Q&A", "Q&A"},
        {"digits and spaces", "2024 12 31", std::nullopt},
        {"digits and punctuation", "#42 - 7", std::nullopt},
        {"14 words", words(14), words(14)},
        {"15 words", words(15), std::nullopt},
        {"15 words counted after spaces collapse", "word  word\tword " + words(12), std::nullopt},
        {"only a citation", "[1]", std::nullopt},
    });
}

// Lines are chosen by white space alone, before any cleaning. A first line holding just marks is
// therefore chosen, cleans down to nothing and refuses the reply, with no second try on the next
// line.
TEST(MeetingTitleSuggestionTest, SanitizeKeepsTheFirstNonEmptyLine) {
    expectTitles({
        {"two lines", "Hiring plan sync\nSecond idea", "Hiring plan sync"},
        {"leading blank lines", "\n  \n\t Hiring plan sync \nSecond idea", "Hiring plan sync"},
        {"CR LF", "\r\n\r\nHiring plan sync\r\nSecond idea", "Hiring plan sync"},
        {"vertical tab", "Hiring plan sync\vSecond idea", "Hiring plan sync"},
        {"form feed", "\fHiring plan sync\fSecond idea", "Hiring plan sync"},
        {"next line", "Hiring plan sync\xC2\x85Second idea", "Hiring plan sync"},
        {"line separator", "Hiring plan sync\xE2\x80\xA8Second idea", "Hiring plan sync"},
        {"paragraph separator", "\xE2\x80\xA9Hiring plan sync\xE2\x80\xA9Second idea", "Hiring plan sync"},
        {"a first line of marks wins", "**\nHiring plan sync", std::nullopt},
    });
}

// The NUL row gives its length, 6 + 1 + 9 = 16 bytes, because a string built from a plain literal
// would end at the NUL. In the escape row only the control character turns into a space; the
// bracketed rest is printable, has no closing bracket and so stays.
TEST(MeetingTitleSuggestionTest, SanitizeBlanksAndControlCharacters) {
    expectTitles({
        {"runs of white space", "Hiring \t plan\xC2\xA0\xC2\xA0sync", "Hiring plan sync"},
        {"ideographic and em spaces", "\xE3\x80\x80Hiring\xE3\x80\x80plan\xE2\x80\x83sync\xE2\x80\x83",
         "Hiring plan sync"},
        // Only the space is trimmed with the quotes; a tab inside them becomes
        // a space at the end of the title.
        {"tab inside quotes", "\"Hiring plan sync\t\"", "Hiring plan sync "},
        // A control character is read as a space: none reaches a stored title,
        // and words it separated stay apart.
        {"escape sequence", "\x1B[31mHiring plan sync\x1B[0m", "[31mHiring plan sync [0m"},
        {"NUL between words", std::string("Hiring\0plan sync", 16), "Hiring plan sync"},
        {"bell and delete at the ends", "\a\x7FHiring plan sync\x7F", "Hiring plan sync"},
        {"C1 control", "Hiring\xC2\x9B" "plan sync", "Hiring plan sync"},
        {"information separator", "Hiring\x1Fplan\x1Csync", "Hiring plan sync"},
        {"ill-formed bytes", "Hiring \xFF plan sync", "Hiring \xEF\xBF\xBD plan sync"},
    });
}

TEST(MeetingTitleSuggestionTest, SanitizeCountsAndCutsWholeCharacters) {
    // One character is a whole grapheme cluster, however many scalars or bytes it takes. 79
    // letters plus the marked q make 80 characters but 82 scalars and 84 bytes, and must come
    // through uncut.
    const std::string eighty = repeated("x", 80);
    // With a space and 20 more letters this makes 100 characters. The cut at 80 ends on the space,
    // which is then trimmed, leaving 79.
    const std::string seventyNine = repeated("x", 79);
    // "q" with two combining marks: no precomposed form, three scalars, one character.
    const std::string markedQ = "q\xCC\x81\xCC\x82";
    // Woman technologist: woman, zero-width joiner, laptop.
    const std::string technologist = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB";
    // Family: four people joined by three zero-width joiners.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
    // Two regional indicators form one flag. Two flags in a row are four such scalars, so the cut
    // has to fall between the pairs.
    const std::string germany = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    // The minimum length counts clusters too: a letter and the family are two characters and
    // refused, though they hold eight scalars. The row of emoji only has three characters and is
    // refused for having no letter.
    expectTitles({
        {"exactly 80", eighty, eighty},
        {"100 characters of two words", seventyNine + " " + repeated("y", 20), seventyNine},
        {"combining marks at the cut", seventyNine + markedQ + "tail", seventyNine + markedQ},
        {"emoji sequence at the cut", seventyNine + technologist + "tail", seventyNine + technologist},
        {"flag at the cut", seventyNine + germany + germany, seventyNine + germany},
        {"two characters of many scalars", "A" + family, std::nullopt},
        {"three characters of many scalars", "A" + family + technologist, "A" + family + technologist},
        {"emoji only", family + technologist + germany, std::nullopt},
        {"emoji title kept whole", "Launch party " + family, "Launch party " + family},
    });
}

// Text compares under canonical equivalence, and nothing is cut inside a
// character: a quote or bracket carrying a combining mark is another character.
TEST(MeetingTitleSuggestionTest, SanitizeComparesCanonicallyAndKeepsClustersWhole) {
    expectTitles({
        {"decomposed input comes out composed", "Cafe\xCC\x81 planning", "Caf\xC3\xA9 planning"},
        {"Greek question mark is a semicolon", "Hiring plan sync\xCD\xBE", "Hiring plan sync"},
        {"Greek varia is a backtick", "\xE1\xBF\xAFHiring plan sync\xE1\xBF\xAF", "Hiring plan sync"},
        {"quote with a combining mark stays", "\"\xCC\x81Hiring plan sync\"", "\"\xCC\x81Hiring plan sync"},
        {"full stop with a combining mark stays", "Hiring plan sync.\xCC\xA3", "Hiring plan sync.\xCC\xA3"},
        {"citation closed by a marked bracket stays", "Hiring plan [1]\xCC\x81", "Hiring plan [1]\xCC\x81"},
        {"label with a marked colon stays", "Title:\xCC\x81 Hiring plan", "Title:\xCC\x81 Hiring plan"},
        {"dotted capital I is no label", "T\xC4\xB0TLE: Hiring plan", "T\xC4\xB0TLE: Hiring plan"},
        {"space with a combining mark is a word", "Hiring \xCC\x81 plan", "Hiring \xCC\x81 plan"},
        {"NONE in full width is a title", "\xEF\xBC\xAE\xEF\xBC\xAF\xEF\xBC\xAE\xEF\xBC\xA5",
         "\xEF\xBC\xAE\xEF\xBC\xAF\xEF\xBC\xAE\xEF\xBC\xA5"},
    });
}

} // namespace
} // namespace nimbra::meetingtitlesuggestiontest
