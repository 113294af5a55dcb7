/*
 * Exercises the builder that packs a meeting, a question and an optional mode, live lines and
 * profile into an assembly under byte, segment and gap limits. The tests start from synthetic
 * meetings and a default Request, change a detail, run it, and check the refusal code or the kept
 * ids and omission counts. Frozen live lines are fed back into assembly, because what freezing
 * returns has to be accepted there. The closing property test draws meetings and requests from a
 * fixed seed and compares small selections with a reference walk that encodes the whole snapshot
 * at each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "application/context/AssistantContextBuilder.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "foundation/Text.hpp"
#include "support/context/SyntheticMeeting.hpp"

namespace nimbra::assistantcontextbuildertest {
namespace {

using Code = AssistantContextError::Code;
namespace Builder = AssistantContextBuilder;
using testing::syntheticMeeting;
using testing::SyntheticMeetingOptions;

// Serves as both the default request date and the capture time of live entries, so an entry
// captured at the moment of the request is accepted; the row that adds one second is refused.
constexpr Date askedAt{800'300'000.5};

// One meeting request with every argument named; tests change what they need.
struct Request {
    AssistantAction action = AssistantAction::ask;
    std::string question = "What was decided?";
    bool includeNotes = true;
    // Without a mode the budget is still 49,152 bytes, not 98,304: the rest opens only to a mode
    // of more than 24,576 encoded bytes.
    AssistantContextLimits limits{98'304, 100, 20};
    Date createdAt = askedAt;
    std::optional<AssistantModeContextSnapshot> mode;
    std::vector<AssistantLiveTranscriptContext> live;
    std::optional<ManagedNativeOptimizationProfile> profile;

    AssistantContextAssembly run(const MeetingSnapshot& meeting) const {
        // Each run makes a new request id, so two runs of one request differ in payload but not in
        // length, which the size arithmetic in KeepingOneOfTenLosesADigit relies on.
        return Builder::assemble(meeting, RequestID::make(), AssistantQuestion{question}, action, includeNotes, limits,
                                 createdAt, mode, live, profile);
    }
};

// Returns the refusal code, or nullopt when f finishes. Only AssistantContextError is caught, so
// another kind of exception fails the test instead of passing for a refusal.
std::optional<Code> failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const AssistantContextError& e) {
        return e.code();
    }
    return std::nullopt;
}

// Needs a snapshot whose scope is a meeting. The reference leads into the assembly, which has to
// outlive its use.
const AssistantMeetingContext& meetingOf(const AssistantContextAssembly& a) { return *a.snapshot.meeting(); }

std::vector<SegmentID> keptIDs(const AssistantContextAssembly& a) {
    std::vector<SegmentID> ids;
    for (const auto& s : meetingOf(a).segments) ids.push_back(s.segmentID);
    return ids;
}

// Turns the ordered index list into segment ids, leaving out its first `from` entries. The indexes
// point into m.segments, so m has to be the meeting the list was made from.
std::vector<SegmentID> idsOf(const MeetingSnapshot& m, const std::vector<std::uint32_t>& indexes, std::size_t from) {
    std::vector<SegmentID> ids;
    for (std::size_t i = from; i < indexes.size(); ++i) ids.push_back(m.segments[indexes[i]].id);
    return ids;
}

// Every assembly must re-encode to its own payload, fit its budget and the
// largest budget, come in start order and carry no blank segment.
void expectSound(const AssistantContextAssembly& a, std::int64_t budget, const std::string& label) {
    EXPECT_EQ(AssistantRecordPolicy::encode(a.snapshot), a.encodedPayload) << label;
    EXPECT_LE(static_cast<std::int64_t>(a.encodedPayload.size()), budget) << label;
    EXPECT_LE(a.encodedPayload.size(), 98'304u) << label;
    const auto& m = meetingOf(a);
    for (std::size_t i = 1; i < m.segments.size(); ++i) {
        EXPECT_LE(m.segments[i - 1].startOffsetMicroseconds, m.segments[i].startOffsetMicroseconds) << label;
    }
    for (std::size_t i = 1; i < m.gaps.size(); ++i) {
        EXPECT_LE(m.gaps[i - 1].startOffsetMicroseconds, m.gaps[i].startOffsetMicroseconds) << label;
    }
    for (const auto& s : m.segments) EXPECT_FALSE(text::trimmedWhitespace(s.text).empty()) << label;
    // Gaps and the title do not count as evidence: an assembly that holds nothing else is still a
    // general question.
    EXPECT_EQ(a.snapshot.grounding, m.segments.empty() && !m.notes && !m.liveTranscript
                                        ? AssistantContextGrounding::generalQuestion
                                        : AssistantContextGrounding::meetingEvidence)
        << label;
}

// bytes is the length of the instructions alone; the encoded mode is larger by its other fields
// and the JSON syntax, which is why LargeModeGrowsTheBudget measures the encoding.
AssistantModeContextSnapshot modeWithInstructions(std::size_t bytes) {
    AssistantModeRecord m;
    m.id = UUID::random();
    m.name = "Interview";
    m.instructions = std::string(bytes, 'i');
    m.createdAt = askedAt;
    m.updatedAt = askedAt;
    return AssistantModePolicy::contextSnapshot(m);
}

TEST(AssistantContextBuilderTest, RefusesInOrder) {
    const MeetingSnapshot meeting = syntheticMeeting({.segments = 30});
    AssistantModeContextSnapshot badMode = modeWithInstructions(10);
    badMode.revision = 0;
    struct Row {
        const char* name;
        std::function<void(Request&)> change;
        std::optional<Code> expected;
    };
    // The rows with 101 segments or 21 gaps also have a budget of one byte, which alone gives
    // payloadBudgetTooSmall. That they report invalidLimits shows that the limits are checked
    // first.
    const std::vector<Row> rows{
        {"limits of 0 bytes", [](Request& r) { r.limits = {0, 100, 20}; }, Code::invalidLimits},
        {"limits of 98,305 bytes", [](Request& r) { r.limits = {98'305, 100, 20}; }, Code::invalidLimits},
        {"101 segments", [](Request& r) { r.limits = {1, 101, 0}; }, Code::invalidLimits},
        {"21 gaps", [](Request& r) { r.limits = {1, 0, 21}; }, Code::invalidLimits},
        {"one byte", [](Request& r) { r.limits = {1, 0, 0}; }, Code::payloadBudgetTooSmall},
        {"question of 4,096 bytes", [](Request& r) { r.question = std::string(4'096, 'q'); }, std::nullopt},
        {"question of 4,097 bytes on a recap",
         [](Request& r) {
             // The 4 KiB cap holds for a recap too, although a recap may leave the question empty.
             r.question = std::string(4'097, 'q');
             r.action = AssistantAction::recap;
         },
         Code::questionTooLarge},
        {"blank ask", [](Request& r) { r.question = "  \n "; }, Code::questionRequired},
        {"empty recap", [](Request& r) { r.question = ""; r.action = AssistantAction::recap; }, std::nullopt},
        {"infinite date", [](Request& r) { r.createdAt = Date{1.0 / 0.0}; }, Code::invalidMeeting},
        {"notes with a valid mode",
         [](Request& r) {
             // The mode itself is valid here; it is the action that refuses to carry one.
             r.action = AssistantAction::generateNotes;
             r.mode = modeWithInstructions(10);
         },
         Code::invalidMode},
        {"invalid mode", [&](Request& r) { r.mode = badMode; }, Code::invalidMode},
    };
    for (const Row& row : rows) {
        Request r;
        row.change(r);
        EXPECT_EQ(failure([&] { (void)r.run(meeting); }), row.expected) << row.name;
    }
}

TEST(AssistantContextBuilderTest, LargeModeGrowsTheBudget) {
    // 29,000 bytes of instructions put the encoded mode past 24,576, where growth starts. If it
    // measured 29,100 bytes, the budget would be 49,152 + 29,100 - 24,576 = 53,676.
    const AssistantModeContextSnapshot mode = modeWithInstructions(29'000);
    const auto m = static_cast<std::int64_t>(AssistantRecordPolicy::encode(mode).size());
    // For a smaller mode the formula in the next check would fall below 49,152 and no longer
    // describe the budget.
    ASSERT_GT(m, 24'576);
    EXPECT_EQ(AssistantContextLimits::encodedBudget(mode, 98'304), 49'152 + m - 24'576);
    EXPECT_EQ(AssistantContextLimits::encodedBudget(mode, 49'152), 49'152);
    EXPECT_EQ(AssistantContextLimits::encodedBudget(modeWithInstructions(100), 98'304), 49'152);

    // The transcript still gets its 49,152 bytes beside the large mode.
    const MeetingSnapshot meeting = syntheticMeeting({.segments = 400, .awkwardText = false});
    Request r;
    r.mode = mode;
    const AssistantContextAssembly a = r.run(meeting);
    expectSound(a, 49'152 + m - 24'576, "large mode");
    // A payload above 49,152 shows that the extra allowance was really spent, not just computed.
    EXPECT_GT(a.encodedPayload.size(), 49'152u);
}

TEST(AssistantContextBuilderTest, ZeroSegmentAndGapLimitsCountEverythingAsOverTheLimit) {
    const MeetingSnapshot meeting = syntheticMeeting({.segments = 30, .gaps = 4});
    Request r;
    r.limits = {49'152, 0, 0};
    const AssistantContextAssembly a = r.run(meeting);
    const auto& o = meetingOf(a).omissions;
    EXPECT_TRUE(meetingOf(a).segments.empty());
    EXPECT_TRUE(meetingOf(a).gaps.empty());
    // Blank segments have a count of their own, and the usable ones all fall to the segment limit.
    // With no candidates left, the byte budget has nothing to drop and its count stays 0.
    EXPECT_EQ(o.omittedForSegmentLimitCount, o.totalSegmentCount - o.omittedEmptySegmentCount);
    EXPECT_EQ(o.omittedForGapLimitCount, 4);
    EXPECT_EQ(o.omittedForByteBudgetCount, 0);
    expectSound(a, 49'152, "zero limits");
}

TEST(AssistantContextBuilderTest, CandidateWindows) {
    // The expected starts equal the overflow rounded up to a multiple of 50: 230 - 100 = 130
    // becomes 150, and 151 - 100 = 51 becomes 100. A limit under 50 gives 0, because rounding
    // could then push out all candidates: 100 segments with a limit of 49 overflow by 51, which
    // would round to 100.
    EXPECT_EQ(Builder::anchoredStart(230, 100), 150);
    EXPECT_EQ(Builder::anchoredStart(151, 100), 100);
    EXPECT_EQ(Builder::anchoredStart(100, 100), 0);
    EXPECT_EQ(Builder::anchoredStart(230, 49), 0);
    EXPECT_EQ(Builder::anchoredStart(101, 50), 100);

    // Short plain segments keep the byte budget out of play, so the candidate window alone decides
    // what is kept.
    const MeetingSnapshot meeting =
        syntheticMeeting({.segments = 230, .blankPercent = 0, .correctedPercent = 0, .awkwardText = false, .maximumWords = 4});
    // The list runs from oldest to newest in start order, the order in which assemblies list
    // segments, so its tail can be compared with the kept ids directly.
    const std::vector<std::uint32_t> usable = Builder::orderedUsableSegmentIndexes(meeting, false);
    ASSERT_EQ(usable.size(), 230u);
    struct Row {
        const char* name;
        std::int64_t maximumSegments;
        std::optional<ManagedNativeOptimizationProfile> profile;
        std::size_t firstCandidate;
    };
    // Anchoring keeps 80 of the 230 segments (150 to 229) where the plain window keeps 100 (130 to
    // 229). With a limit of 49 the anchored profile falls back to the plain start, 230 - 49 = 181.
    const std::vector<Row> rows{
        {"anchored", 100, ManagedNativeOptimizationProfile::latencyFlowV1, 150},
        {"no profile", 100, std::nullopt, 130},
        {"profile before anchoring", 100, ManagedNativeOptimizationProfile::transcriptFlowV1, 130},
        {"anchored under one block", 49, ManagedNativeOptimizationProfile::latencyFlowV9, 181},
    };
    for (const Row& row : rows) {
        Request r;
        r.limits = {98'304, row.maximumSegments, 20};
        r.profile = row.profile;
        const AssistantContextAssembly a = r.run(meeting);
        EXPECT_EQ(keptIDs(a), idsOf(meeting, usable, row.firstCandidate)) << row.name;
        // Segments before the window count as over the segment limit, including the 20 that
        // anchoring gives up beyond the plain overflow of 130.
        EXPECT_EQ(meetingOf(a).omissions.omittedForSegmentLimitCount, static_cast<std::int64_t>(row.firstCandidate))
            << row.name;
    }
}

TEST(AssistantContextBuilderTest, RecentEndOrderCountsTheLastEndedSegmentAsNewest) {
    MeetingSnapshot meeting = syntheticMeeting({.segments = 6, .blankPercent = 0, .correctedPercent = 0, .awkwardText = false});
    // The first segment started first but runs past every other one.
    auto& segments = meeting.segments.edit();
    segments[0].endOffsetMicroseconds = 1'000'000'000;
    // The generation has to end no earlier than its longest segment, or the meeting would be
    // refused as invalidMeeting.
    meeting.generations.edit()[0].endOffsetMicroseconds = 2'000'000'000;
    const SegmentID longOne = segments[0].id;

    Request assist;
    assist.question = "Assist";
    // Two places for six segments: by start time the first one is far outside the window, by end
    // time it is the newest of all.
    assist.limits = {98'304, 2, 20};
    assist.profile = ManagedNativeOptimizationProfile::transcriptFlowV1;
    const AssistantContextAssembly fresh = assist.run(meeting);
    ASSERT_EQ(meetingOf(fresh).segments.size(), 2u);
    EXPECT_EQ(meetingOf(fresh).segments[0].segmentID, longOne) << "kept, and still first in start order";

    // Only an exact Assist press reorders.
    Request typed = assist;
    // The question is compared exactly, so one trailing space makes it an ordinary question, and
    // the window goes back to the segments that started last.
    typed.question = "Assist ";
    EXPECT_NE(keptIDs(typed.run(meeting))[0], longOne);
    Request noProfile = assist;
    noProfile.profile.reset();
    EXPECT_NE(keptIDs(noProfile.run(meeting))[0], longOne);
}

TEST(AssistantContextBuilderTest, OversizedCandidateIsSkippedAndTheWalkGoesOn) {
    MeetingSnapshot meeting = syntheticMeeting({.segments = 10, .gaps = 0, .blankPercent = 0, .correctedPercent = 0});
    auto& segments = meeting.segments.edit();
    const auto newest = Builder::orderedUsableSegmentIndexes(meeting, false).back();
    // 13,000 bytes of text cannot fit into 12,288, whatever else is dropped. The walk begins with
    // the newest segment, so stopping at the first misfit would leave none instead of the other
    // nine.
    segments[newest].recognizedText = std::string(13'000, 'x');
    segments[newest].corrections.clear();
    Request r;
    r.limits = {12'288, 100, 20};
    const AssistantContextAssembly a = r.run(meeting);
    EXPECT_EQ(meetingOf(a).segments.size(), 9u);
    EXPECT_EQ(meetingOf(a).omissions.omittedForByteBudgetCount, 1);
    expectSound(a, 12'288, "oversized");
}

TEST(AssistantContextBuilderTest, TitleAndNotes) {
    struct Row {
        const char* name;
        std::function<void(MeetingSnapshot&, Request&)> change;
        bool titleKept;
        std::optional<AssistantNotesOmission> notesOmission;
    };
    // back() is the latest revision, the one assembly uses: the loop below makes two and expects
    // kept notes to carry revision 2.
    const auto notesOf = [](MeetingSnapshot& m, std::string text) { m.notes.edit().back().text = std::move(text); };
    // 512 bytes of title and 8,192 bytes of notes are the most that is kept; one byte more drops
    // the whole text instead of cutting it.
    const std::vector<Row> rows{
        {"everything fits", [](auto&, auto&) {}, true, std::nullopt},
        {"title of 512 bytes", [](auto& m, auto&) { m.session.title = std::string(512, 't'); }, true, std::nullopt},
        {"title of 513 bytes", [](auto& m, auto&) { m.session.title = std::string(513, 't'); }, false, std::nullopt},
        {"notes not asked for", [](auto&, auto& r) { r.includeNotes = false; }, true,
         AssistantNotesOmission::notRequested},
        {"blank notes", [&](auto& m, auto&) { notesOf(m, " \n\t"); }, true, AssistantNotesOmission::empty},
        {"no notes",
         [](auto& m, auto&) {
             m.notes = {};
             // The session's revision has to agree with the notes: with the list empty it goes to
             // 0, or the meeting would count as inconsistent.
             m.session.notesRevision = 0;
         },
         true, AssistantNotesOmission::empty},
        {"notes of 8,192 bytes", [&](auto& m, auto&) { notesOf(m, std::string(8'192, 'n')); }, true, std::nullopt},
        {"notes of 8,193 bytes", [&](auto& m, auto&) { notesOf(m, std::string(8'193, 'n')); }, true,
         AssistantNotesOmission::notesLimit},
        {"title, then notes, give way",
         [&](auto& m, auto& r) {
             // Both texts are within their own caps, but 8,000 bytes of notes exceed the
             // 4,000-byte budget by themselves. Giving up the title does not help, so the notes go
             // too.
             m.session.title = std::string(500, 't');
             notesOf(m, std::string(8'000, 'n'));
             r.limits = {4'000, 100, 20};
         },
         false, AssistantNotesOmission::payloadBudget},
        {"only the title gives way",
         [&](auto& m, auto& r) {
             // Title and notes take 2,500 of the 3,000 bytes, and the 500 left do not hold the
             // required rest. Without the title 1,000 are left, which is enough to keep the notes.
             m.session.title = std::string(500, 't');
             notesOf(m, std::string(2'000, 'n'));
             r.limits = {3'000, 100, 20};
         },
         false, std::nullopt},
    };
    for (const Row& row : rows) {
        MeetingSnapshot meeting = syntheticMeeting({.segments = 10, .noteRevisions = 2});
        Request r;
        row.change(meeting, r);
        const AssistantContextAssembly a = r.run(meeting);
        const auto& m = meetingOf(a);
        EXPECT_EQ(a.snapshot.title.has_value(), row.titleKept) << row.name;
        EXPECT_EQ(m.omissions.titleOmitted, !row.titleKept) << row.name;
        EXPECT_EQ(m.omissions.notesOmission, row.notesOmission) << row.name;
        EXPECT_EQ(m.notes.has_value(), !row.notesOmission.has_value()) << row.name;
        // The revision appears only beside the notes themselves; omitted notes leave just the
        // reason.
        EXPECT_EQ(m.noteRevision.has_value(), m.notes.has_value()) << row.name;
        if (m.notes) {
            EXPECT_EQ(m.notes->revision, 2u) << row.name;
        }
        // The requested limit serves as an upper bound here: without a mode the real budget is the
        // smaller of it and 49,152.
        expectSound(a, r.limits.maximumEncodedBytes, row.name);
    }
}

TEST(AssistantContextBuilderTest, KeepingOneOfTenLosesADigit) {
    // Ten candidates; a budget that leaves room for exactly one. The base
    // measure counts "10" omitted, the result "9": one byte shorter.
    MeetingSnapshot meeting = syntheticMeeting({.segments = 10, .gaps = 0, .blankPercent = 0, .correctedPercent = 0, .awkwardText = false});
    // Notes and gaps are taken out so that the runs below differ only in their segments and in the
    // omission counts.
    meeting.notes = {};
    meeting.session.notesRevision = 0;
    Request probe;
    probe.includeNotes = false;
    probe.limits = {98'304, 100, 0};
    const AssistantContextAssembly all = probe.run(meeting);
    ASSERT_EQ(meetingOf(all).segments.size(), 10u);

    // With no candidates the ten usable segments count as over the segment
    // limit ("10") and none as over the budget ("0"); with ten candidates the
    // two counts swap, so that base has the same size.
    Request base = probe;
    base.limits = {98'304, 0, 0};
    const std::size_t baseSize = base.run(meeting).encodedPayload.size();
    // The segment's own encoding is exactly what it adds to an empty array, because a first
    // element brings no comma.
    const std::string newestAlone = AssistantRecordPolicy::encode(meetingOf(all).segments.back());
    // Keeping the newest turns "10" over the budget into "9": a budget one
    // byte below base + segment holds it exactly, and only it.
    const std::size_t exactlyOne = baseSize + newestAlone.size() - 1;
    Request tight = probe;
    tight.limits = {static_cast<std::int64_t>(exactlyOne), 100, 0};
    const AssistantContextAssembly one = tight.run(meeting);
    ASSERT_EQ(meetingOf(one).segments.size(), 1u);
    EXPECT_EQ(meetingOf(one).segments[0], meetingOf(all).segments.back());
    EXPECT_EQ(meetingOf(one).omissions.omittedForByteBudgetCount, 9);
    EXPECT_EQ(one.encodedPayload.size(), exactlyOne);
    expectSound(one, tight.limits.maximumEncodedBytes, "one of ten");
}

TEST(AssistantContextBuilderTest, EmptyContextOnlyForActionsThatNeedEvidence) {
    MeetingSnapshot meeting = syntheticMeeting({.segments = 5, .blankPercent = 100, .correctedPercent = 0});
    meeting.notes = {};
    meeting.session.notesRevision = 0;
    // Five blank segments and no notes leave nothing to recap, so the recap is refused, while an
    // ask on the same meeting goes through as a general question.
    Request recap;
    recap.action = AssistantAction::recap;
    EXPECT_EQ(failure([&] { (void)recap.run(meeting); }), Code::emptyContext);
    const AssistantContextAssembly ask = Request{}.run(meeting);
    EXPECT_EQ(ask.snapshot.grounding, AssistantContextGrounding::generalQuestion);
    EXPECT_EQ(meetingOf(ask).omissions.omittedEmptySegmentCount, 5);
}

TEST(AssistantContextBuilderTest, MeetingConsistency) {
    struct Row {
        const char* name;
        std::function<void(MeetingSnapshot&)> change;
    };
    // The rules broken here are finite dates, ids used once, ends not before starts, valid
    // numbering and references that resolve within the meeting. In "notes revision behind" the
    // session claims 3 while the newest note is 2.
    const std::vector<Row> rows{
        {"two notes with one number", [](auto& m) { m.notes.edit()[1].revision = 1; }},
        {"note numbered 0", [](auto& m) { m.notes.edit()[0].revision = 0; }},
        {"notes revision behind", [](auto& m) { m.session.notesRevision = 3; }},
        {"segment of another session", [](auto& m) { m.segments.edit()[3].sessionID = SessionID::make(); }},
        {"segment id twice", [](auto& m) { m.segments.edit()[3].id = m.segments[4].id; }},
        {"segment of an unknown generation", [](auto& m) { m.segments.edit()[3].generationID = GenerationID::make(); }},
        {"segment ending before it starts",
         [](auto& m) { m.segments.edit()[3].endOffsetMicroseconds = m.segments[3].startOffsetMicroseconds - 1; }},
        {"segment past its generation's end",
         [](auto& m) { m.segments.edit()[3].endOffsetMicroseconds = *m.generations[0].endOffsetMicroseconds + 1; }},
        {"infinite finalization", [](auto& m) { m.segments.edit()[3].finalizedAt = Date{1.0 / 0.0}; }},
        {"correction numbered 0",
         [](auto& m) { m.segments.edit()[3].corrections = {TranscriptCorrection{UUID::random(), "x", 0, Date{}}}; }},
        {"one correction id twice",
         [](auto& m) {
             // One correction placed under two segments: correction ids have to be unique across
             // the meeting, not just within a segment.
             const TranscriptCorrection c{UUID::random(), "x", 1, Date{}};
             m.segments.edit()[3].corrections = {c};
             m.segments.edit()[4].corrections = {c};
         }},
        {"gap ending before it starts", [](auto& m) { m.gaps.edit()[0].endOffsetMicroseconds = -1; }},
        {"negative generation sequence", [](auto& m) { m.generations.edit()[0].sequence = -1; }},
        {"infinite session date", [](auto& m) { m.session.createdAt = Date{0.0 / 0.0}; }},
    };
    for (const Row& row : rows) {
        MeetingSnapshot meeting = syntheticMeeting({.segments = 10, .gaps = 2, .noteRevisions = 2});
        // The untouched meeting has to pass first, so that the refusal below can be put down to
        // the row's change.
        ASSERT_EQ(failure([&] { (void)Request{}.run(meeting); }), std::nullopt) << row.name;
        row.change(meeting);
        EXPECT_EQ(failure([&] { (void)Request{}.run(meeting); }), Code::invalidMeeting) << row.name;
    }
}

// ---- Live transcript -----------------------------------------------------------

struct LiveFixture {
    // Live lines are accepted only while the meeting is recording and its generation is open. The
    // fixture starts in that state, and rows then pause the meeting or close the generation.
    MeetingSnapshot meeting = syntheticMeeting({.segments = 8, .blankPercent = 0, .state = SessionState::recording});
    const CaptureGenerationRecord& generation() const { return meeting.generations[0]; }
    // Takes the largest end over all segments, since the one that starts last need not end last. A
    // line placed after it cannot be covered by a final segment.
    std::int64_t lastEnd() const {
        std::int64_t end = 0;
        for (const auto& s : meeting.segments) end = std::max(end, s.endOffsetMicroseconds);
        return end;
    }

    TranscriptUpdate update(AudioSourceKind source, std::int64_t start, std::int64_t end, std::string text) const {
        TranscriptUpdate u;
        u.id = SegmentID::make();
        // The identity ties an update to its capture: freezing leaves the update out when the
        // generation id or the generation's start offset differs from the meeting's.
        u.identity = CaptureIdentity{meeting.session.id, generation().id, generation().startOffsetMicroseconds};
        u.source = source;
        u.startOffsetMicroseconds = start;
        u.endOffsetMicroseconds = end;
        u.text = std::move(text);
        return u;
    }

    AssistantLiveTranscriptContext entry(AudioSourceKind source, std::string text = "and the next point is") const {
        return AssistantLiveTranscriptContext{SegmentID::make(), generation().id, source, lastEnd() + 10,
                                              lastEnd() + 500'000, askedAt, std::move(text)};
    }
};

TEST(AssistantContextBuilderTest, LiveEntriesTravelOnlyWithAnAssistPress) {
    const LiveFixture f;
    struct Row {
        const char* name;
        std::function<void(Request&, MeetingSnapshot&)> change;
        std::optional<Code> expected;
    };
    const auto mic = AudioSourceKind::microphone;
    const auto computer = AudioSourceKind::systemAudio;
    // Assembly takes at most one line per source, and their texts share 8 KiB: 5,000 + 3,193 =
    // 8,193 bytes is one too many, although neither text reaches the cap alone.
    const std::vector<Row> rows{
        {"one per source", [&](auto& r, auto&) { r.live = {f.entry(mic), f.entry(computer)}; }, std::nullopt},
        {"question with a trailing space",
         [&](auto& r, auto&) {
             r.question = "Assist ";
             r.live = {f.entry(mic)};
         },
         Code::invalidMeeting},
        {"three entries", [&](auto& r, auto&) { r.live = {f.entry(mic), f.entry(computer), f.entry(mic)}; },
         Code::invalidMeeting},
        {"two from one source", [&](auto& r, auto&) { r.live = {f.entry(mic), f.entry(mic)}; }, Code::invalidMeeting},
        {"not recording",
         [&](auto& r, auto& m) {
             r.live = {f.entry(mic)};
             m.session.state = SessionState::paused;
         },
         Code::invalidMeeting},
        {"closed generation",
         [&](auto& r, auto& m) {
             r.live = {f.entry(mic)};
             // This end lies after the entry's own, lastEnd() + 500,000, so the refusal comes from
             // the generation being closed and not from the entry running past it.
             m.generations.edit()[0].endOffsetMicroseconds = f.lastEnd() + 1'000'000;
         },
         Code::invalidMeeting},
        {"covered by a final segment",
         [&](auto& r, auto&) {
             // The entry takes over the source and the exact span of a final segment, so the
             // meeting already holds finished text for it.
             const TranscriptSegment& s = f.meeting.segments[2];
             auto e = f.entry(s.source);
             e.startOffsetMicroseconds = s.startOffsetMicroseconds;
             e.endOffsetMicroseconds = s.endOffsetMicroseconds;
             r.live = {e};
         },
         Code::invalidMeeting},
        {"captured after the request", [&](auto& r, auto&) {
             auto e = f.entry(mic);
             e.capturedAt = askedAt.addingSeconds(1);
             r.live = {e};
         },
         Code::invalidMeeting},
        {"blank text", [&](auto& r, auto&) { r.live = {f.entry(mic, " ")}; }, Code::invalidMeeting},
        {"over 8 KiB together",
         [&](auto& r, auto&) { r.live = {f.entry(mic, std::string(5'000, 'a')), f.entry(computer, std::string(3'193, 'b'))}; },
         Code::invalidMeeting},
    };
    for (const Row& row : rows) {
        MeetingSnapshot meeting = f.meeting;
        Request r;
        // Set before change runs, so that the row with the trailing space can overwrite it.
        r.question = "Assist";
        row.change(r, meeting);
        EXPECT_EQ(failure([&] { (void)r.run(meeting); }), row.expected) << row.name;
    }
    Request r;
    r.question = "Assist";
    r.live = {f.entry(mic)};
    MeetingSnapshot quiet = f.meeting;
    // With segments and notes gone, the live line is the one piece of evidence left.
    quiet.segments = {};
    quiet.notes = {};
    quiet.session.notesRevision = 0;
    const AssistantContextAssembly a = r.run(quiet);
    EXPECT_EQ(a.snapshot.grounding, AssistantContextGrounding::meetingEvidence) << "live lines are evidence";
    expectSound(a, 98'304, "live only");
}

TEST(AssistantContextBuilderTest, FreezeLiveTranscript) {
    const LiveFixture f;
    const auto mic = AudioSourceKind::microphone;
    const auto computer = AudioSourceKind::systemAudio;
    // Lies past the end of the final segments, so a line starting at t is not dropped as covered
    // by one of them.
    const std::int64_t t = f.lastEnd() + 100;
    const TranscriptSegment& finalOne = f.meeting.segments[4];

    struct Row {
        const char* name;
        std::function<std::vector<TranscriptUpdate>(MeetingSnapshot&, Date&)> setUp;
        std::vector<std::string> expectedTexts;
    };
    // Freezing picks one line per source, preferring the later end and then the later start.
    // Unsuitable input gives an empty result instead of an error: 65 updates at once yield
    // nothing, although a single one of them would be kept.
    const std::vector<Row> rows{
        {"one line per source",
         [&](auto&, auto&) {
             // Both lines start at t, but the computer line ends 5 microseconds earlier and is
             // expected first, although it arrives second.
             return std::vector{f.update(mic, t, t + 10, "mic"), f.update(computer, t, t + 5, "computer")};
         },
         {"computer", "mic"}},
        {"the later end wins",
         [&](auto&, auto&) { return std::vector{f.update(mic, t, t + 20, "late"), f.update(mic, t, t + 10, "early")}; },
         {"late"}},
        {"equal ends: the later start wins",
         [&](auto&, auto&) { return std::vector{f.update(mic, t + 1, t + 20, "b"), f.update(mic, t, t + 20, "a")}; },
         {"b"}},
        {"final updates are left out",
         [&](auto&, auto&) {
             auto u = f.update(mic, t, t + 10, "done");
             u.isFinal = true;
             return std::vector{u};
         },
         {}},
        {"covered by a final segment",
         [&](auto&, auto&) {
             return std::vector{f.update(finalOne.source, finalOne.startOffsetMicroseconds,
                                         finalOne.endOffsetMicroseconds, "again")};
         },
         {}},
        {"overlapping a final segment partly",
         [&](auto&, auto&) {
             // One microsecond past the final segment is enough to keep the line; with the exact
             // span, as in the row before, it is dropped as covered.
             return std::vector{f.update(finalOne.source, finalOne.startOffsetMicroseconds,
                                         finalOne.endOffsetMicroseconds + 1, "more")};
         },
         {"more"}},
        {"6,000 then a later 3,000: the later one is taken, the other no longer fits",
         [&](auto&, auto&) {
             // 6,000 + 3,000 = 9,000 bytes exceed the shared 8,192. The line with the later end, t
             // + 20, is taken first, and the longer one is then left out whole, not shortened.
             return std::vector{f.update(mic, t, t + 10, std::string(6'000, 'm')),
                                f.update(computer, t, t + 20, std::string(3'000, 'c'))};
         },
         {std::string(3'000, 'c')}},
        {"16,385 bytes", [&](auto&, auto&) { return std::vector{f.update(mic, t, t + 10, std::string(16'385, 'x'))}; },
         {}},
        {"another generation",
         [&](auto&, auto&) {
             auto u = f.update(mic, t, t + 10, "x");
             u.identity.generationID = GenerationID::make();
             return std::vector{u};
         },
         {}},
        {"another start offset",
         [&](auto&, auto&) {
             auto u = f.update(mic, t, t + 10, "x");
             // The generation id still matches; a start offset that is off by one microsecond is
             // enough to make the update foreign.
             u.identity.startOffsetMicroseconds += 1;
             return std::vector{u};
         },
         {}},
        {"paused meeting",
         [&](auto& m, auto&) {
             m.session.state = SessionState::paused;
             return std::vector{f.update(mic, t, t + 10, "x")};
         },
         {}},
        {"ended generation",
         [&](auto& m, auto&) {
             // The end lies after the update's own, t + 10, so it is the closed generation that
             // drops the line, not its position.
             m.generations.edit()[0].endOffsetMicroseconds = t + 100;
             return std::vector{f.update(mic, t, t + 10, "x")};
         },
         {}},
        {"65 updates", [&](auto&, auto&) { return std::vector(65, f.update(mic, t, t + 10, "x")); }, {}},
        {"non-finite capture time",
         [&](auto&, auto& at) {
             at = Date{1.0 / 0.0};
             return std::vector{f.update(mic, t, t + 10, "x")};
         },
         {}},
    };
    for (const Row& row : rows) {
        MeetingSnapshot meeting = f.meeting;
        Date at = askedAt;
        // setUp has to run before freezing, because it may change both the meeting and the capture
        // time that freezing reads.
        const std::vector<TranscriptUpdate> updates = row.setUp(meeting, at);
        const auto frozen = Builder::freezeLiveTranscript(meeting, updates, at);
        std::vector<std::string> texts;
        for (const auto& e : frozen) {
            texts.push_back(e.text);
            EXPECT_EQ(e.capturedAt, at) << row.name;
            EXPECT_EQ(e.generationID, meeting.generations[0].id) << row.name;
        }
        EXPECT_EQ(texts, row.expectedTexts) << row.name;
        if (!frozen.empty()) {
            // What freezing keeps, assembly accepts.
            Request r;
            r.question = "Assist";
            r.live = frozen;
            EXPECT_EQ(failure([&] { (void)r.run(meeting); }), std::nullopt) << row.name;
        }
    }
}

// ---- Property: exact prediction against a reference that encodes everything ----

AssistantTranscriptContext referenceContext(const TranscriptSegment& s) {
    AssistantTranscriptContext c;
    c.segmentID = s.id;
    c.generationID = s.generationID;
    c.source = s.source;
    c.startOffsetMicroseconds = s.startOffsetMicroseconds;
    c.endOffsetMicroseconds = s.endOffsetMicroseconds;
    c.finalizedAt = s.finalizedAt;
    c.text = s.text();
    // The highest revision wins wherever it stands in the list: revisions 2, 3, 1 pick 3. Without
    // corrections the id and revision stay unset.
    const TranscriptCorrection* latest = nullptr;
    for (const auto& k : s.corrections) {
        if (!latest || k.revision > latest->revision) latest = &k;
    }
    if (latest) {
        c.correctionID = latest->id;
        c.correctionRevision = latest->revision;
    }
    return c;
}

// The selection walk again, measuring every tentative selection by encoding
// the whole snapshot (the title and notes decisions are taken from the
// builder's result).
std::pair<std::set<UUID>, std::set<UUID>> referenceSelection(const MeetingSnapshot& meeting, const Request& r,
                                                            const AssistantContextAssembly& result,
                                                            std::int64_t budget) {
    const auto usable = Builder::orderedUsableSegmentIndexes(meeting, false);
    // The comparison comes first because the subtraction is unsigned: 40 usable segments with a
    // limit of 12 start at 28, while 5 start at 0. The request must not carry an anchoring
    // profile, since this walk knows only the plain window.
    const std::size_t first = usable.size() > static_cast<std::size_t>(r.limits.maximumSegments)
                                  ? usable.size() - static_cast<std::size_t>(r.limits.maximumSegments)
                                  : 0;
    std::vector<const CoverageGap*> gaps;
    for (const auto& g : meeting.gaps) gaps.push_back(&g);
    // The id breaks ties between gaps with the same start, so the walk from newest to oldest has
    // one fixed order.
    std::sort(gaps.begin(), gaps.end(), [](auto* a, auto* b) {
        return std::tie(a->startOffsetMicroseconds, a->id) < std::tie(b->startOffsetMicroseconds, b->id);
    });
    const std::size_t firstGap = gaps.size() > static_cast<std::size_t>(r.limits.maximumGaps)
                                     ? gaps.size() - static_cast<std::size_t>(r.limits.maximumGaps)
                                     : 0;
    const auto candidates = static_cast<std::int64_t>(usable.size() - first);
    const auto gapCandidates = static_cast<std::int64_t>(gaps.size() - firstGap);

    std::vector<AssistantTranscriptContext> kept;
    std::vector<AssistantCoverageGapContext> keptGaps;
    // Takes both lists by value because it moves them into the snapshot, while the caller still
    // needs its tentative list if the answer is yes.
    const auto fits = [&](std::vector<AssistantTranscriptContext> s, std::vector<AssistantCoverageGapContext> g) {
        // Starting from the builder's own snapshot carries over the ids, dates, title, notes and
        // limit counts, so just the selection and what follows from it can change the size.
        AssistantContextSnapshot snapshot = result.snapshot;
        auto& m = std::get<AssistantMeetingContext>(snapshot.scope.value);
        // The counts are encoded too, and their digits change the length: of 10 candidates,
        // keeping one writes 9 instead of 10.
        m.omissions.omittedForByteBudgetCount = candidates - static_cast<std::int64_t>(s.size());
        m.omissions.omittedGapsForByteBudgetCount = gapCandidates - static_cast<std::int64_t>(g.size());
        // Has to come before the move below, because it asks whether s is empty. The grounding is
        // part of the encoding as well, so it must match the tentative selection.
        snapshot.grounding = !s.empty() || m.notes || m.liveTranscript ? AssistantContextGrounding::meetingEvidence
                                                                       : AssistantContextGrounding::generalQuestion;
        m.segments = std::move(s);
        m.gaps = std::move(g);
        return static_cast<std::int64_t>(AssistantRecordPolicy::encode(snapshot).size()) <= budget;
    };
    // Visits the candidates from newest to oldest, and the body never sees a wrapped index: 5
    // usable segments with first at 2 give 4, 3, 2.
    for (std::size_t i = usable.size(); i-- > first;) {
        auto tentative = kept;
        tentative.push_back(referenceContext(meeting.segments[usable[i]]));
        // A segment that does not fit leaves kept as it was, and the walk goes on to older ones
        // that may be smaller. No gap is included yet, so all gap candidates count as omitted in
        // this measure.
        if (fits(tentative, {})) kept = std::move(tentative);
    }
    // Gaps get only the bytes that the finished segment selection leaves over.
    for (std::size_t i = gaps.size(); i-- > firstGap;) {
        const CoverageGap& g = *gaps[i];
        auto tentative = keptGaps;
        tentative.push_back({g.id, g.source, g.reason, g.startOffsetMicroseconds, g.endOffsetMicroseconds});
        if (fits(kept, tentative)) keptGaps = std::move(tentative);
    }
    // Sets are compared because kept runs from newest to oldest while the assembly is in start
    // order; that order does not affect the encoded length.
    std::set<UUID> segmentIDs;
    std::set<UUID> gapIDs;
    for (const auto& s : kept) segmentIDs.insert(s.segmentID.rawValue);
    for (const auto& g : keptGaps) gapIDs.insert(g.gapID);
    return {segmentIDs, gapIDs};
}

TEST(AssistantContextBuilderTest, PropertyEveryAssemblyIsExactAndMatchesTheReference) {
    // The seed and the generator's standard-defined sequence make the draws repeatable, so the
    // round number in a failure message is enough to find the case again. Adding or removing a
    // draw shifts everything after it.
    std::mt19937_64 rng(20'261'213);
    // generateNotes is not drawn, because it refuses a mode and modes are added at random below.
    const std::vector<AssistantAction> actions{AssistantAction::ask, AssistantAction::recap,
                                               AssistantAction::suggestResponse};
    int assembled = 0;
    int compared = 0;
    for (int round = 0; round < 160; ++round) {
        SyntheticMeetingOptions o;
        o.segments = rng() % 301;
        o.gaps = rng() % 30;
        o.noteRevisions = rng() % 3;
        // Up to 8,999 bytes, so the drawn notes can also pass the 8,192-byte cap.
        o.noteBytes = rng() % 9'000;
        o.blankPercent = static_cast<unsigned>(rng() % 30);
        o.correctedPercent = static_cast<unsigned>(rng() % 40);
        o.maximumWords = 3 + rng() % 120;
        o.seed = rng();
        const MeetingSnapshot meeting = syntheticMeeting(o);

        Request r;
        r.action = actions[rng() % actions.size()];
        r.includeNotes = rng() % 2 == 0;
        r.limits = {static_cast<std::int64_t>(1'500 + rng() % 97'000), static_cast<std::int64_t>(rng() % 101),
                    static_cast<std::int64_t>(rng() % 21)};
        // In about one round out of four the segment limit is drawn again from 0 to 12, which
        // makes the round small enough for the reference comparison below.
        if (rng() % 4 == 0) r.limits.maximumSegments = static_cast<std::int64_t>(rng() % 13);
        if (rng() % 4 == 0 && r.action != AssistantAction::generateNotes) {
            // Instructions can reach 30,999 bytes, past the 24,576 encoded bytes where the budget
            // starts to grow.
            r.mode = modeWithInstructions(rng() % 31'000);
        }
        const std::string label = "round " + std::to_string(round);
        const std::int64_t budget = AssistantContextLimits::encodedBudget(r.mode, r.limits.maximumEncodedBytes);
        // Declared outside the try so that the checks after it can read the result. A refused
        // round leaves through continue and counts neither as assembled nor as compared.
        AssistantContextAssembly a;
        try {
            a = r.run(meeting);
        } catch (const AssistantContextError& e) {
            // Only a small budget or a meeting without evidence may refuse.
            EXPECT_TRUE(e.code() == Code::payloadBudgetTooSmall || e.code() == Code::emptyContext) << label;
            continue;
        }
        ++assembled;
        expectSound(a, budget, label);
        const auto& m = meetingOf(a);
        const auto usable = Builder::orderedUsableSegmentIndexes(meeting, false);
        const std::int64_t candidates =
            std::min<std::int64_t>(static_cast<std::int64_t>(usable.size()), r.limits.maximumSegments);
        // Each candidate is either kept or counted against the byte budget: with 12 candidates and
        // 9 kept, 3 must be reported.
        EXPECT_EQ(m.omissions.omittedForByteBudgetCount + static_cast<std::int64_t>(m.segments.size()), candidates)
            << label;
        // The reference encodes a whole snapshot for each candidate, so it runs only on small
        // selections: at most 12 segments and 20 gaps, or 32 encodings a round.
        if (candidates <= 12) {
            ++compared;
            const auto [segments, gaps] = referenceSelection(meeting, r, a, budget);
            std::set<UUID> keptSegments;
            std::set<UUID> keptGaps;
            for (const auto& s : m.segments) keptSegments.insert(s.segmentID.rawValue);
            for (const auto& g : m.gaps) keptGaps.insert(g.gapID);
            EXPECT_EQ(keptSegments, segments) << label;
            EXPECT_EQ(keptGaps, gaps) << label;
        }
    }
    // Refused rounds and large ones skip checks, so these floors fail the test if too few rounds
    // did real work.
    EXPECT_GT(assembled, 100);
    EXPECT_GT(compared, 20);
}

} // namespace
} // namespace nimbra::assistantcontextbuildertest
