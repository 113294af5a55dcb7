/*
 * Checks the values a meeting screen is built from: capture phases, timeline entries, page
 * destinations, the transcript search and the texts and notices that PresentationPolicy chooses.
 * Most tests walk a table of rows, each pairing an input with its expected result, and add the
 * row's name or raw text to a failure where one is needed to find it. The search tests run on one
 * shared sample meeting whose lines are worded so that a query can match in only one intended
 * place. The notice tests treat the policy as a pure step from an old notice and the latest error
 * to a new notice.
 */
#include "appcore/presentation/MeetingPresentation.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/presentation/PresentationPolicy.hpp"
#include "foundation/TextSearch.hpp"
#include "foundation/URL.hpp"

namespace nimbra {
namespace {

// Rows stand in declared order because row i is compared with allCapturePhaseCases[i]. Each phase
// also goes to its raw text and back, so renaming a raw value breaks the test even if both
// directions are changed together.
TEST(CapturePhaseTest, RawValuesActivityAndLabels) {
    struct Row {
        CapturePhase phase;
        const char* raw;
        bool active;
        const char* label;
    };
    const std::vector<Row> rows{
        {CapturePhase::idle, "idle", false, "Idle"},
        {CapturePhase::preparing, "preparing", true, "Preparing"},
        {CapturePhase::recording, "recording", true, "Recording"},
        {CapturePhase::paused, "paused", true, "Paused"},
        {CapturePhase::stopping, "stopping", true, "Stopping"},
        {CapturePhase::completed, "completed", false, "Completed"},
        {CapturePhase::interrupted, "interrupted", false, "Interrupted"},
        {CapturePhase::failed, "failed", false, "Failed"},
    };
    // Stops the test here because the loop indexes allCapturePhaseCases by the row count. A phase
    // added without a row fails at this line instead of going untested.
    ASSERT_EQ(rows.size(), allCapturePhaseCases.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(allCapturePhaseCases[i], row.phase) << "declared order";
        EXPECT_EQ(rawValue(row.phase), row.raw);
        EXPECT_EQ(isActive(row.phase), row.active) << row.raw;
        EXPECT_EQ(label(row.phase), row.label);
        EXPECT_EQ(capturePhaseFromRaw(row.raw), row.phase);
    }
    // Parsing takes the exact raw text only: no change of case, no trimming, no empty text.
    // "active" and "stopped" sound like phases but are not raw values, so they too give nullopt.
    for (const char* text : {"Recording", "active", "", " paused", "paused ", "IDLE", "stopped"}) {
        EXPECT_EQ(capturePhaseFromRaw(text), std::nullopt) << '"' << text << '"';
    }
    // Every meeting state has its phase of the same name and activity.
    for (SessionState state : allSessionStateCases) {
        // SessionState and CapturePhase are separate enums, so they are matched through their raw
        // texts. A state added without a phase of the same name shows up here.
        EXPECT_EQ(rawValue(capturePhase(state)), rawValue(state));
        EXPECT_EQ(isActive(capturePhase(state)), isActive(state)) << rawValue(state);
    }
}

TEST(TimelineEntryTest, KindsAndEntriesCompareByEveryField) {
    using Kind = TimelineEntry::Kind;
    EXPECT_EQ(Kind::gap(), Kind::gap());
    EXPECT_EQ(Kind::speech("Microphone", true), Kind::speech("Microphone", true));
    EXPECT_NE(Kind::speech("Microphone", true), Kind::speech("Microphone", false));
    EXPECT_NE(Kind::speech("Microphone", false), Kind::speech("Computer audio", false));
    // A gap has an empty source and is not provisional, which is just what speech("", false)
    // reports too. The two must still differ, so equality has to look at the kind itself and not
    // only at these two values. Both operand orders are tried.
    EXPECT_NE(Kind::speech("", false), Kind::gap());
    EXPECT_NE(Kind::gap(), Kind::speech("", false));
    EXPECT_TRUE(Kind::gap().source().empty());
    EXPECT_FALSE(Kind::gap().isProvisional());

    const TimelineEntry line{"00000000-0000-4000-8000-000000000001", 1.5, "caf\u00e9", Kind::speech("Microphone", false)};
    TimelineEntry decomposed = line;
    // The base text holds é as one code point, this one as e followed by U+0301. The bytes differ
    // but the entries must be equal, so a plain byte comparison of the texts would fail here.
    decomposed.text = "cafe\u0301";
    EXPECT_EQ(line, decomposed) << "texts compare by canonical equivalence";
    // Each function changes one field of a fresh copy, so a field left out of the comparison is
    // found by the one change that touches it. The text "cafe" shows the limit of the equivalence:
    // two spellings of é are equal, but a missing accent is a difference.
    for (auto change : std::vector<void (*)(TimelineEntry&)>{
             [](TimelineEntry& e) { e.id = "00000000-0000-4000-8000-000000000002"; },
             [](TimelineEntry& e) { e.offset = 1.25; },
             [](TimelineEntry& e) { e.text = "cafe"; },
             [](TimelineEntry& e) { e.kind = Kind::speech("Microphone", true); },
         }) {
        TimelineEntry other = line;
        change(other);
        EXPECT_NE(line, other);
    }
}

TEST(ConsoleDestinationTest, EqualByPageAndMeetingAndUsableAsKeys) {
    // The two IDs differ only in their last hex digit, so equality and hashing have to take in the
    // whole value. The parse result is dereferenced unchecked, which requires the literals to stay
    // well-formed UUIDs.
    const SessionID a{*UUID::parse("00000000-0000-4000-8000-00000000000A")};
    const SessionID b{*UUID::parse("00000000-0000-4000-8000-00000000000B")};
    EXPECT_EQ(ConsoleDestination::home(), ConsoleDestination::home());
    EXPECT_EQ(ConsoleDestination(), ConsoleDestination::home());
    EXPECT_EQ(ConsoleDestination::meeting(a), ConsoleDestination::meeting(a));
    EXPECT_NE(ConsoleDestination::meeting(a), ConsoleDestination::meeting(b));
    // A meeting page with a default ID is still a meeting page. Comparing IDs alone, with a
    // default standing for "none", would confuse it with home.
    EXPECT_NE(ConsoleDestination::meeting(SessionID{}), ConsoleDestination::home());
    EXPECT_EQ(ConsoleDestination::meeting(b).meetingID(), b);
    EXPECT_EQ(ConsoleDestination::active().meetingID(), std::nullopt);

    const std::vector<ConsoleDestination> all{
        ConsoleDestination::home(),     ConsoleDestination::sessions(),   ConsoleDestination::active(),
        ConsoleDestination::modes(),    ConsoleDestination::settings(),   ConsoleDestination::meeting(a),
        ConsoleDestination::meeting(b),
    };
    // The set keeps all seven only if they are pairwise unequal, which covers every pair without
    // writing each comparison out.
    std::unordered_set<ConsoleDestination> set(all.begin(), all.end());
    EXPECT_EQ(set.size(), all.size());
    // Inserting equal values again must not grow the set. That holds only when equal destinations
    // also hash alike; otherwise the copies could land in different buckets and both stay.
    set.insert(ConsoleDestination::home());
    set.insert(ConsoleDestination::meeting(a));
    EXPECT_EQ(set.size(), all.size());
    std::unordered_map<ConsoleDestination, int> visits;
    // A new map entry starts at 0, so two increments through separately built but equal keys must
    // reach 2. Keys that failed to match would leave two entries of 1.
    ++visits[ConsoleDestination::meeting(a)];
    ++visits[ConsoleDestination::meeting(a)];
    ++visits[ConsoleDestination::meeting(b)];
    EXPECT_EQ(visits.at(ConsoleDestination::meeting(a)), 2);
    EXPECT_EQ(visits.at(ConsoleDestination::meeting(b)), 1);
}

// A meeting with final lines of both sources, a gap and a provisional line.
MeetingPresentation searchableMeeting() {
    using Kind = TimelineEntry::Kind;
    MeetingPresentation meeting;
    // "planning" and "secret" occur in no timeline line, so a search that finds them must have
    // read the title or the notes.
    meeting.title = "Budget planning";
    meeting.notes = "secret agenda";
    // The order matters: "budget" is in the lines at 1 and 6, and the search must return the
    // earlier. "roadmap" is only in the provisional line and "Session interrupted" only in the
    // gap. The remaining lines carry the Unicode cases: a composed é, full-width letters,
    // combining marks and a dotted capital İ.
    std::vector<TimelineEntry> lines{
        {"00000000-0000-4000-8000-000000000001", 1, "Let's review the budget", Kind::speech("Microphone", false)},
        {"00000000-0000-4000-8000-000000000002", 2, "Session interrupted", Kind::gap()},
        {"00000000-0000-4000-8000-000000000003", 3, "provisional roadmap words", Kind::speech("Microphone", true)},
        {"00000000-0000-4000-8000-000000000004", 4, "The Caf\u00e9 opens at nine", Kind::speech("Computer audio", false)},
        {"00000000-0000-4000-8000-000000000005", 5, "\uFF21\uFF22\uFF23 report due", Kind::speech("Microphone", false)},
        {"00000000-0000-4000-8000-000000000006", 6, "budget again, second line", Kind::speech("Microphone", false)},
        {"00000000-0000-4000-8000-000000000007", 7, "e\u0301clair and q\u0307uiz", Kind::speech("Microphone", false)},
        {"00000000-0000-4000-8000-000000000008", 8, "\u0130stanbul office", Kind::speech("Computer audio", false)},
    };
    meeting.timeline = SharedList<TimelineEntry>(std::move(lines));
    return meeting;
}

TEST(MeetingPresentationSearchTest, ExcerptIsTheFirstMatchingFinalLine) {
    struct Row {
        const char* name;
        std::string query;
        const char* locale;
        std::optional<std::string> excerpt;
    };
    const std::string budget = "Let's review the budget";
    const std::string cafe = "The Caf\u00e9 opens at nine";
    const std::string wide = "\uFF21\uFF22\uFF23 report due";
    const std::string eclair = "e\u0301clair and q\u0307uiz";
    const std::string istanbul = "\u0130stanbul office";
    // Matching ignores case but keeps accents, character width and spaces, and the excerpt is the
    // whole line as stored, not the matched part. "q" finds nothing because its only occurrence
    // carries a combining dot, and a match may not split a character. "istanbul" matches only
    // under tr_TR, where İ folds to a plain i; under en_US a combining dot remains after the i.
    const std::vector<Row> rows{
        {"empty query", "", "en_US", std::nullopt},
        {"other case, first of two matches, whole line", "BUDGET", "en_US", budget},
        {"the later line when only it matches", "budget again", "en_US", "budget again, second line"},
        {"provisional lines are not searched", "roadmap", "en_US", std::nullopt},
        {"gap texts are not searched", "Session interrupted", "en_US", std::nullopt},
        {"title is not searched", "planning", "en_US", std::nullopt},
        {"notes are not searched", "secret", "en_US", std::nullopt},
        {"accent missing", "cafe", "en_US", std::nullopt},
        {"accent and other case", "CAF\u00c9", "en_US", cafe},
        {"decomposed query", "cafe\u0301", "en_US", cafe},
        {"decomposed text", "\u00e9clair", "en_US", eclair},
        {"accent only in the text", "eclair", "en_US", std::nullopt},
        {"ASCII against full width", "abc", "en_US", std::nullopt},
        {"full width, other case", "\uFF41\uFF42\uFF43", "en_US", wide},
        {"a letter inside a character", "q", "en_US", std::nullopt},
        {"spaces kept", " opens ", "en_US", cafe},
        {"spaces needed", "  opens", "en_US", std::nullopt},
        {"Turkish folding", "istanbul", "tr_TR", istanbul},
        {"folding of another locale", "istanbul", "en_US", std::nullopt},
    };
    const MeetingPresentation meeting = searchableMeeting();
    for (const Row& row : rows) {
        EXPECT_EQ(meeting.searchExcerpt(row.query, row.locale), row.excerpt) << row.name;
        // The query can also be prepared once as a LocalizedQuery and passed in. Both overloads
        // must agree on every row.
        EXPECT_EQ(meeting.searchExcerpt(text::LocalizedQuery(row.query, row.locale)), row.excerpt) << row.name;
    }
    // A meeting without any lines gives no excerpt, even for a query that is not empty.
    EXPECT_EQ(MeetingPresentation{}.searchExcerpt("budget", "en_US"), std::nullopt);
}

TEST(MeetingPresentationSearchTest, SearchesAGrownTimelineInOrder) {
    MeetingPresentation meeting;
    SharedList<TimelineEntry> lines;
    std::vector<SharedList<TimelineEntry>> earlier; // copies keep the list in its chunked form
    for (int i = 0; i < 200; ++i) {
        // The copy is taken before the append, so each push_back works on a list that an earlier
        // copy still shares.
        earlier.push_back(lines);
        lines.push_back(TimelineEntry{std::to_string(i), static_cast<double>(i), "line " + std::to_string(i),
                                      TimelineEntry::Kind::speech("Microphone", i == 150)});
    }
    meeting.timeline = lines;
    EXPECT_EQ(meeting.searchExcerpt("line 15", "en_US"), "line 15");
    // Only entry 150 contains this text and it is provisional, so the result is nullopt although
    // the words are in the timeline.
    EXPECT_EQ(meeting.searchExcerpt("line 150", "en_US"), std::nullopt) << "provisional";
    // The last entry added must be reachable too, so a search that missed the tail of the list
    // would fail here.
    EXPECT_EQ(meeting.searchExcerpt("line 199", "en_US"), "line 199");
}

// ---- Display rules ---------------------------------------------------------

TEST(PresentationPolicyTest, GapTexts) {
    struct Row {
        CoverageGapReason reason;
        const char* text;
    };
    const std::vector<Row> rows{
        {CoverageGapReason::paused, "Capture paused"},
        {CoverageGapReason::sourceUnavailable, "Source unavailable"},
        {CoverageGapReason::processingOverflow, "Audio could not be preserved"},
        {CoverageGapReason::recognitionFailure, "Transcription interrupted"},
        {CoverageGapReason::interrupted, "Session interrupted"},
        {CoverageGapReason::finalizationTimeout, "Finalization deadline reached"},
    };
    // Ties the table to the enum: a reason added without an expected text fails here.
    ASSERT_EQ(rows.size(), allCoverageGapReasonCases.size());
    for (const Row& row : rows) {
        // One gap is used three times with only its source changed. Without a source the reason
        // text stands alone; with one, a middle dot and the source's name follow, as in "Capture
        // paused · Microphone".
        CoverageGap gap;
        gap.reason = row.reason;
        EXPECT_EQ(PresentationPolicy::coverageGapText(gap), row.text);
        gap.source = AudioSourceKind::microphone;
        EXPECT_EQ(PresentationPolicy::coverageGapText(gap), std::string(row.text) + " \u00B7 Microphone");
        gap.source = AudioSourceKind::systemAudio;
        EXPECT_EQ(PresentationPolicy::coverageGapText(gap), std::string(row.text) + " \u00B7 Computer audio");
    }
}

TEST(PresentationPolicyTest, SourceDescriptions) {
    using Sources = std::map<AudioSourceKind, SourceHealth>;
    struct Row {
        Sources sources;
        const char* description;
    };
    // An empty map gives a full sentence instead of an empty text. The second row names
    // systemAudio first but expects the microphone first: the order of the text does not depend on
    // how the map was filled.
    const std::vector<Row> rows{
        {{}, "No capture is active."},
        {{{AudioSourceKind::systemAudio, SourceHealth::running}, {AudioSourceKind::microphone, SourceHealth::preparing}},
         "Microphone: preparing \u00B7 Computer audio: running"},
        {{{AudioSourceKind::systemAudio, SourceHealth::stopped}}, "Computer audio: stopped"},
        {{{AudioSourceKind::microphone, SourceHealth::unavailable}}, "Microphone: unavailable"},
    };
    for (const Row& row : rows) EXPECT_EQ(PresentationPolicy::sourceDescription(row.sources), row.description);
}

// In a Notice the first value is the text shown and the second the error remembered as taken from
// the coordinator. When tracked, an error sets both; once it clears, the shown text goes only if
// it equals the remembered one. So {"Saved elsewhere", "Boom"} without an error keeps "Saved
// elsewhere" and forgets "Boom". Untracked, an error sets only the shown text, and nothing removes
// it when the error clears.
TEST(PresentationPolicyTest, CoordinatorNotices) {
    using Notice = PresentationPolicy::CoordinatorNotice;
    const std::optional<std::string> none;
    struct Row {
        const char* name;
        bool tracked;
        Notice before;
        std::optional<std::string> lastError;
        Notice after;
    };
    const std::vector<Row> rows{
        {"tracked error shown and remembered", true, {}, "Boom", {"Boom", "Boom"}},
        {"tracked error cleared", true, {"Boom", "Boom"}, none, {}},
        {"another notice set meanwhile stays", true, {"Saved elsewhere", "Boom"}, none, {"Saved elsewhere", none}},
        {"an error still reported overwrites it", true, {"Saved elsewhere", "Boom"}, "Boom", {"Boom", "Boom"}},
        {"a new error replaces the old", true, {"Boom", "Boom"}, "Bang", {"Bang", "Bang"}},
        {"a notice not taken from the coordinator stays", true, {"Boom", none}, none, {"Boom", none}},
        {"nothing shown, origin forgotten", true, {none, "Boom"}, none, {}},
        {"untracked error shown", false, {}, "Boom", {"Boom", none}},
        {"untracked error stays after it clears", false, {"Boom", none}, none, {"Boom", none}},
        {"untracked error overwrites another notice", false, {"Saved elsewhere", none}, "Boom", {"Boom", none}},
    };
    for (const Row& row : rows) {
        // The new notice is returned and the old one left as it was, so the rows can be constant
        // and each stands alone.
        EXPECT_EQ(PresentationPolicy::applyCoordinatorNotice(row.before, row.tracked, row.lastError), row.after)
            << row.name;
    }
}

// Both profiles depend on the argument: with a native profile the interactive assistant profile is
// set as well, without one both stay empty. The designated initializers must follow the
// declaration order of ManagedServiceSettings, and the URL literals must parse because the results
// are dereferenced unchecked.
ManagedServiceConfiguration presentationServiceConfiguration(std::optional<ManagedNativeOptimizationProfile> native) {
    return ManagedServiceConfiguration::make(ManagedServiceSettings{
        .cognitoOrigin = *URL::parse("https://idp.nimbra.test"),
        .clientID = "client42",
        .callbackURL = *URL::parse("nimbra://auth/callback"),
        .apiBaseURL = *URL::parse("https://api.nimbra.test/v1"),
        .previewAssistantAPIBaseURL = std::nullopt,
        .testingIdentityProvider = std::nullopt,
        .interactiveAssistantProfile =
            native ? std::optional(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2) : std::nullopt,
        .testingAssistantLabel = std::nullopt,
        .testingMaximumOutputTokens = std::nullopt,
        .testingSwitches = {},
        .nativeOptimizationProfile = native,
    });
}

// Covers three inputs: no configuration at all, a configuration without a profile, and one for
// each profile. Looping over the list of cases means a new profile is tested without an edit here.
TEST(PresentationPolicyTest, NoticesAreTrackedOnlyWithARolloutProfile) {
    EXPECT_FALSE(PresentationPolicy::tracksCoordinatorNotices(std::nullopt));
    EXPECT_FALSE(PresentationPolicy::tracksCoordinatorNotices(presentationServiceConfiguration(std::nullopt)));
    for (ManagedNativeOptimizationProfile profile : allManagedNativeOptimizationProfileCases) {
        EXPECT_TRUE(PresentationPolicy::tracksCoordinatorNotices(presentationServiceConfiguration(profile)));
    }
}

} // namespace
} // namespace nimbra
