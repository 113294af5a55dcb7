/*
 * Checks how cached meetings, gaps and provisional updates turn into a list of presentations, both
 * from scratch through projectMeetingPresentations and step by step through
 * MeetingPresentationProjection. Small builders make records with predictable ids, and Inputs
 * holds the state that tests change between calls and hand over as a view. Fixed cases pin line
 * text, order, elapsed time, reuse of unchanged meetings and sharing of text. PresentationHistory
 * then changes such inputs at random, and expectIdentical holds the incremental results to the
 * full one after each step. A projection given the cache's owner is told of in-place changes
 * before it projects.
 */
#include "appcore/presentation/MeetingPresentationProjection.hpp"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json/Json.hpp"

namespace nimbra::presentationtest {

// "00000000-0000-4000-8000-0000000000NN": ids whose text order is n's order.
UUID idNumber(unsigned n) {
    std::string text = "00000000-0000-4000-8000-000000000000";
    static constexpr char digits[] = "0123456789ABCDEF";
    // Fills hexadecimal digits from the right end, so 0x12 puts 2 in the last place and 1 before
    // it. The limit of twelve keeps the writes inside the last group, clear of the dash.
    // Upper-case letters sort after the digits, which keeps text order equal to number order.
    for (std::size_t i = 0; i < 12 && n != 0; ++i, n /= 16) text[text.size() - 1 - i] = digits[n % 16];
    return *UUID::parse(text);
}

// Offsets are in microseconds, so 3 * seconds reads as three seconds and 1'500'000 as one and a
// half.
constexpr std::int64_t seconds = 1'000'000;

// The number n sets both the id and the title "Meeting n", so a test can recognize a meeting by
// its title and rebuild its id with idNumber(n).
MeetingSnapshot meetingNumbered(unsigned n, double createdAt, SessionState state = SessionState::completed) {
    CaptureConfiguration capture;
    capture.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
    capture.localeIdentifier = "en-US";
    capture.bufferDurationSeconds = 4;
    MeetingSnapshot meeting;
    meeting.session = SessionRecord(SessionID{idNumber(n)}, "Meeting " + std::to_string(n), Date{createdAt}, capture,
                                    std::nullopt);
    meeting.session.state = state;
    return meeting;
}

// Takes only the session id from the meeting and does not store the segment there. The caller has
// to put it into the meeting's segments.
TranscriptSegment segmentOf(const MeetingSnapshot& meeting, unsigned id, AudioSourceKind source, std::int64_t start,
                            std::int64_t end, std::string text) {
    TranscriptSegment segment;
    segment.id = SegmentID{idNumber(id)};
    segment.sessionID = meeting.session.id;
    segment.source = source;
    segment.startOffsetMicroseconds = start;
    segment.endOffsetMicroseconds = end;
    segment.recognizedText = std::move(text);
    return segment;
}

// An empty end makes an open gap, which adds no elapsed time. An empty source makes a gap whose
// line names no source.
CoverageGap gapOf(const MeetingSnapshot& meeting, unsigned id, CoverageGapReason reason,
                  std::optional<AudioSourceKind> source, std::int64_t start, std::optional<std::int64_t> end) {
    return CoverageGap{idNumber(id), meeting.session.id, source, start, end, reason};
}

// The end is fixed at one second after the start. Updates are provisional unless isFinal is
// passed, and a final one yields no line.
TranscriptUpdate updateOf(SessionID meeting, unsigned id, AudioSourceKind source, std::int64_t start, std::string text,
                          bool isFinal = false) {
    TranscriptUpdate update;
    update.id = SegmentID{idNumber(id)};
    update.identity.sessionID = meeting;
    update.source = source;
    update.startOffsetMicroseconds = start;
    update.endOffsetMicroseconds = start + seconds;
    update.text = std::move(text);
    update.isFinal = isFinal;
    return update;
}

// What a line shows, in one comparable text.
std::string describe(const TimelineEntry& line) {
    // A gap is labelled before its source is asked for, and the provisional mark applies to speech
    // only.
    std::string kind = line.kind.isGap() ? "gap" : line.kind.source() + (line.kind.isProvisional() ? " (provisional)" : "");
    // Only the last two characters of the id are kept, so 0x102 and 0x202 would look alike here.
    // The offset is in seconds and to_string gives it six decimals, so 1,500,000 microseconds
    // reads "1.500000".
    return line.id.substr(line.id.size() - 2) + " @" + std::to_string(line.offset) + " " + kind + ": " +
           line.text.str();
}

// Keeps the timeline's own order, so comparing the result with a list of texts checks both content
// and sorting.
std::vector<std::string> describeTimeline(const MeetingPresentation& presentation) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < presentation.timeline.size(); ++i) lines.push_back(describe(presentation.timeline[i]));
    return lines;
}

// Byte for byte, field by field, in order.
void expectIdentical(const MeetingPresentationList& actual, const MeetingPresentationList& expected,
                     const std::string& context) {
    // A failed assertion leaves only this helper, not the calling test. A caller that must stop as
    // well has to wrap the call in ASSERT_NO_FATAL_FAILURE, as the random test does. Checking the
    // size first makes the indexing below valid.
    ASSERT_EQ(actual.size(), expected.size()) << context;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const MeetingPresentation& a = actual[i];
        const MeetingPresentation& e = expected[i];
        ASSERT_EQ(a.id, e.id) << context << " meeting " << i;
        ASSERT_EQ(a.title, e.title) << context;
        ASSERT_EQ(a.createdAt, e.createdAt) << context;
        ASSERT_EQ(a.phase, e.phase) << context;
        ASSERT_EQ(a.elapsed, e.elapsed) << context;
        ASSERT_EQ(a.notes, e.notes) << context;
        ASSERT_EQ(a.transcriptRevision, e.transcriptRevision) << context;
        ASSERT_EQ(a.notesRevision, e.notesRevision) << context;
        ASSERT_EQ(describeTimeline(a), describeTimeline(e)) << context << " meeting " << a.title;
        // The described lines were just found equal, so both timelines have the same length and
        // can share this index. Raw offsets and whole ids are compared again because the
        // description rounds the one and shortens the other.
        for (std::size_t j = 0; j < e.timeline.size(); ++j) {
            ASSERT_EQ(a.timeline[j].offset, e.timeline[j].offset) << context;
            ASSERT_EQ(a.timeline[j].id, e.timeline[j].id) << context;
        }
        // The field checks above come first to give a readable failure; this last one applies the
        // type's own equality to the whole presentation.
        ASSERT_EQ(a, e) << context;
    }
}

// Holds the containers and values behind a PresentationInputs, so that a test can change one of
// them between two projections and leave the rest alone.
struct Inputs {
    MeetingSnapshots snapshots;
    std::unordered_set<SessionID> deleted;
    std::vector<TranscriptUpdate> provisional;
    std::optional<SessionID> active;
    double elapsed = 0;

    // Leaves the cache field unset. A projection given this view gets no owner for the snapshots
    // and has to find changes without being told; PresentationHistory::reportedView sets the
    // field.
    PresentationInputs view() const {
        return PresentationInputs{.snapshots = snapshots,
                                  .locallyDeletedSessions = deleted,
                                  .currentProvisional = provisional,
                                  .activeSessionID = active,
                                  .elapsedSeconds = elapsed};
    }
    // Replaces a meeting already stored under the same id. Tests that change their own copy
    // afterwards have to add it again before the projection can see the change.
    void add(const MeetingSnapshot& meeting) { snapshots.insert_or_assign(meeting.session.id, meeting); }
};


TEST(MeetingPresentationProjectionTest, LinesOfSegmentsGapsAndProvisionalUpdates) {
    MeetingSnapshot meeting = meetingNumbered(1, 100, SessionState::recording);
    TranscriptSegment corrected = segmentOf(meeting, 0x12, AudioSourceKind::systemAudio, 3 * seconds, 4 * seconds, "draft");
    // The first correction carries the number 2 and the second the number 1, although the second
    // has the later date and the later place. "final words" is expected, so the higher number
    // decides, not date or position.
    corrected.corrections.push_back(TranscriptCorrection{idNumber(0x90), "final words", 2, Date{5}});
    corrected.corrections.push_back(TranscriptCorrection{idNumber(0x91), "older words", 1, Date{6}});
    meeting.segments = std::vector<TranscriptSegment>{
        segmentOf(meeting, 0x11, AudioSourceKind::microphone, 1'500'000, 2 * seconds, "hello there"), corrected};
    meeting.gaps = std::vector<CoverageGap>{
        gapOf(meeting, 0x21, CoverageGapReason::sourceUnavailable, std::nullopt, 5 * seconds, std::nullopt),
        gapOf(meeting, 0x22, CoverageGapReason::sourceUnavailable, AudioSourceKind::systemAudio, 6 * seconds, std::nullopt),
        gapOf(meeting, 0x23, CoverageGapReason::paused, AudioSourceKind::microphone, 7 * seconds, 8 * seconds),
    };
    const SessionID other = SessionID{idNumber(2)};
    // Two of these five updates become lines. The one with id 0x12 matches a stored segment, 0x32
    // is already final and 0x33 belongs to another meeting. The remaining two come out as 34
    // before 31, since 8.25 s is earlier than 9 s.
    const std::vector<TranscriptUpdate> provisional{
        updateOf(meeting.session.id, 0x31, AudioSourceKind::microphone, 9 * seconds, "still talking"),
        updateOf(meeting.session.id, 0x12, AudioSourceKind::systemAudio, 3 * seconds, "already stored"),
        updateOf(meeting.session.id, 0x32, AudioSourceKind::microphone, 10 * seconds, "final now", true),
        updateOf(other, 0x33, AudioSourceKind::microphone, 11 * seconds, "another meeting"),
        updateOf(meeting.session.id, 0x34, AudioSourceKind::systemAudio, 8'250'000, "computer says"),
    };
    // No active session is passed, yet the provisional lines still appear: they are matched to the
    // meeting by session id, not by whether it is the live one.
    const MeetingPresentation presentation = projectMeeting(meeting, provisional, std::nullopt, 0);
    EXPECT_EQ(describeTimeline(presentation), (std::vector<std::string>{
                                                  "11 @1.500000 Microphone: hello there",
                                                  "12 @3.000000 Computer audio: final words",
                                                  "21 @5.000000 gap: Source unavailable",
                                                  "22 @6.000000 gap: Source unavailable \u00B7 Computer audio",
                                                  "23 @7.000000 gap: Capture paused \u00B7 Microphone",
                                                  "34 @8.250000 Computer audio (provisional): computer says",
                                                  "31 @9.000000 Microphone (provisional): still talking",
                                              }));
    // The descriptions above hold only the end of an id, so the whole text is checked once here.
    EXPECT_EQ(presentation.timeline[0].id, "00000000-0000-4000-8000-000000000011");
    EXPECT_EQ(presentation.timeline[2].kind, TimelineEntry::Kind::gap());
    EXPECT_EQ(presentation.timeline[5].kind, TimelineEntry::Kind::speech("Computer audio", true));
    EXPECT_EQ(presentation.timeline[0].kind, TimelineEntry::Kind::speech("Microphone", false));
}

TEST(MeetingPresentationProjectionTest, EqualOffsetsAreOrderedByIdText) {
    MeetingSnapshot meeting = meetingNumbered(1, 100, SessionState::recording);
    // Ids chosen so that the order by id text differs from the order of
    // assembly (speech, gaps, provisional) and from the order in each list.
    meeting.segments = std::vector<TranscriptSegment>{
        segmentOf(meeting, 0xC2, AudioSourceKind::microphone, 2 * seconds, 3 * seconds, "segment C2"),
        segmentOf(meeting, 0xA2, AudioSourceKind::systemAudio, 2 * seconds, 3 * seconds, "segment A2"),
        segmentOf(meeting, 0x01, AudioSourceKind::microphone, 1 * seconds, 3 * seconds, "segment 01"),
    };
    // Gap 0F starts at 0 and so comes before segment 01, although its id is the greater text. The
    // id decides only between equal offsets.
    meeting.gaps = std::vector<CoverageGap>{
        gapOf(meeting, 0xB2, CoverageGapReason::interrupted, std::nullopt, 2 * seconds, std::nullopt),
        gapOf(meeting, 0x0F, CoverageGapReason::paused, std::nullopt, 0, seconds),
    };
    const std::vector<TranscriptUpdate> provisional{
        updateOf(meeting.session.id, 0xA1, AudioSourceKind::microphone, 2 * seconds, "update A1"),
        updateOf(meeting.session.id, 0xD2, AudioSourceKind::microphone, 2 * seconds, "update D2"),
    };
    // At two seconds the order of assembly would be C2, A2, B2, A1, D2. Sorting by id text gives
    // A1, A2, B2, C2, D2, which mixes the three kinds of line.
    EXPECT_EQ(describeTimeline(projectMeeting(meeting, provisional, std::nullopt, 0)),
              (std::vector<std::string>{
                  "0F @0.000000 gap: Capture paused",
                  "01 @1.000000 Microphone: segment 01",
                  "A1 @2.000000 Microphone (provisional): update A1",
                  "A2 @2.000000 Computer audio: segment A2",
                  "B2 @2.000000 gap: Session interrupted",
                  "C2 @2.000000 Microphone: segment C2",
                  "D2 @2.000000 Microphone (provisional): update D2",
              }));
}

TEST(MeetingPresentationProjectionTest, ElapsedTime) {
    struct Row {
        const char* name;
        std::vector<std::optional<std::int64_t>> generationEnds;
        std::vector<std::int64_t> segmentEnds;
        std::vector<std::optional<std::int64_t>> gapEnds;
        bool live;
        double expected;
    };
    // For a meeting that is not live, the result is the greatest known end among generations,
    // segments and gaps: ends of 3, 4 and 12 seconds give 12, and open entries add nothing. For
    // the live meeting the passed 3.5 is used, even where a segment ends at 20 seconds.
    const std::vector<Row> rows{
        {"nothing recorded", {}, {}, {}, false, 0},
        {"open generation and open gap only", {std::nullopt}, {}, {std::nullopt}, false, 0},
        {"a segment's end", {std::nullopt}, {4'250'000}, {}, false, 4.25},
        {"a closed generation's end", {9 * seconds, std::nullopt}, {4 * seconds}, {}, false, 9},
        {"a closed gap's end", {3 * seconds}, {4 * seconds}, {12 * seconds, std::nullopt}, false, 12},
        {"the live meeting shows the model's time", {9 * seconds}, {20 * seconds}, {}, true, 3.5},
        {"even when nothing is stored", {}, {}, {}, true, 3.5},
    };
    for (const Row& row : rows) {
        MeetingSnapshot meeting = meetingNumbered(1, 100, row.live ? SessionState::recording : SessionState::completed);
        std::vector<CaptureGenerationRecord> generations;
        for (const auto& end : row.generationEnds) {
            CaptureGenerationRecord generation(GenerationID{idNumber(0x50)}, meeting.session.id, 0, 0);
            generation.endOffsetMicroseconds = end;
            generations.push_back(generation);
        }
        meeting.generations = std::move(generations);
        std::vector<TranscriptSegment> segments;
        for (std::int64_t end : row.segmentEnds) {
            segments.push_back(segmentOf(meeting, 0x60, AudioSourceKind::microphone, 0, end, "words"));
        }
        meeting.segments = std::move(segments);
        std::vector<CoverageGap> gaps;
        for (const auto& end : row.gapEnds) {
            // A late start of an open gap does not count either.
            gaps.push_back(gapOf(meeting, 0x70, CoverageGapReason::paused, std::nullopt, 30 * seconds, end));
        }
        meeting.gaps = std::move(gaps);
        // Rows that are not live still name an active session, but a different one. This shows
        // that the passed 3.5 seconds is used only when the active id matches the meeting.
        const std::optional<SessionID> active =
            row.live ? std::optional(meeting.session.id) : std::optional(SessionID{idNumber(0x99)});
        EXPECT_EQ(projectMeeting(meeting, {}, active, 3.5).elapsed, row.expected) << row.name;
    }
}

TEST(MeetingPresentationProjectionTest, FieldsListOrderAndHiddenMeetings) {
    Inputs inputs;
    MeetingSnapshot older = meetingNumbered(1, 100);
    older.session.title = "Older";
    older.session.transcriptRevision = 7;
    older.session.notesRevision = 2;
    // The note with revision 2 stands first in the list, so a projection that simply took the last
    // entry would show "first notes" and fail.
    older.notes = std::vector<NoteRevision>{NoteRevision{idNumber(0x81), older.session.id, 2, "latest notes", Date{3}},
                                            NoteRevision{idNumber(0x82), older.session.id, 1, "first notes", Date{2}}};
    inputs.add(older);
    inputs.add(meetingNumbered(2, 300, SessionState::interrupted));
    inputs.add(meetingNumbered(4, 200));
    inputs.add(meetingNumbered(3, 200, SessionState::failed));
    inputs.add(meetingNumbered(5, 400));
    // Meeting 5 has the latest creation date, so it would head the list if it were not hidden.
    inputs.deleted = {SessionID{idNumber(5)}};

    // The list runs from the newest creation date to the oldest: 300, then the two at 200, then
    // 100. Meeting 4 was added before meeting 3, so their order here comes from the ids and not
    // from insertion.
    const MeetingPresentationList list = projectMeetingPresentations(inputs.view());
    ASSERT_EQ(list.size(), 4u) << "the deleted meeting is left out";
    EXPECT_EQ(list[0].title, "Meeting 2");
    EXPECT_EQ(list[0].phase, CapturePhase::interrupted);
    // Created at the same instant: by id.
    EXPECT_EQ(list[1].title, "Meeting 3");
    EXPECT_EQ(list[1].phase, CapturePhase::failed);
    EXPECT_EQ(list[2].title, "Meeting 4");
    const MeetingPresentation& first = list[3];
    EXPECT_EQ(first.id, older.session.id);
    EXPECT_EQ(first.title, "Older");
    EXPECT_EQ(first.createdAt, Date{100});
    EXPECT_EQ(first.phase, CapturePhase::completed);
    EXPECT_EQ(first.notes, "latest notes");
    EXPECT_EQ(first.transcriptRevision, 7u);
    EXPECT_EQ(first.notesRevision, 2u);
    std::vector<std::string> titles;
    for (const MeetingPresentation& presentation : list) titles.push_back(presentation.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Meeting 2", "Meeting 3", "Meeting 4", "Older"}));
    EXPECT_EQ(list.find(SessionID{idNumber(5)}), nullptr);
    // The result points at the list's own element, not at a copy, so comparing addresses is valid.
    EXPECT_EQ(list.find(older.session.id), &list[3]);

    MeetingPresentationProjection projection;
    // A projection with nothing remembered has to give the same result as the full function.
    expectIdentical(projection.project(inputs.view()), list, "incremental");
}

TEST(MeetingPresentationProjectionTest, ProjectsAgainOnlyWhatChanged) {
    Inputs inputs;
    for (unsigned n = 1; n <= 5; ++n) {
        // Creation dates run from 101 to 105 and the live meeting below has 200, so the live one
        // stays at index 0 throughout this test.
        MeetingSnapshot meeting = meetingNumbered(n, 100 + n);
        meeting.segments = std::vector<TranscriptSegment>{
            segmentOf(meeting, 0x100 + n, AudioSourceKind::microphone, 0, seconds, "words " + std::to_string(n))};
        inputs.add(meeting);
    }
    MeetingSnapshot live = meetingNumbered(6, 200, SessionState::recording);
    inputs.add(live);
    inputs.active = live.session.id;
    inputs.elapsed = 1;

    MeetingPresentationProjection projection;
    MeetingPresentationList list = projection.project(inputs.view());
    EXPECT_EQ(projection.projectedInLastCallForTesting(), 6u);

    // Nothing changed: the very same list.
    MeetingPresentationList again = projection.project(inputs.view());
    EXPECT_EQ(projection.projectedInLastCallForTesting(), 0u);
    EXPECT_TRUE(again.sharesStorageWith(list));
    EXPECT_EQ(again, list);
    // Lists compare by the presentation objects they hold, never by reading them.
    const MeetingPresentationList rebuilt = projectMeetingPresentations(inputs.view());
    // The rebuilt list holds new objects and therefore differs as a list, while its first
    // presentation equals the old one by content. The two comparisons work at different levels.
    EXPECT_NE(rebuilt, list);
    EXPECT_EQ(rebuilt[0], list[0]);
    // Builds a second list over the same objects. Each pointer is made from an empty owner and an
    // address, so it keeps nothing alive and is valid only while the original list holds the
    // presentations.
    MeetingPresentationList::Items sameObjects;
    for (std::size_t i = 0; i < list.size(); ++i) sameObjects.push_back(std::shared_ptr<const MeetingPresentation>(
        std::shared_ptr<const MeetingPresentation>(), &list[i]));
    EXPECT_EQ(MeetingPresentationList(std::move(sameObjects)), list);

    // The clock ticks: only the live meeting.
    inputs.elapsed = 2;
    list = projection.project(inputs.view());
    EXPECT_EQ(projection.projectedInLastCallForTesting(), 1u);
    // The variable again still holds the list from before the tick, so a changed meeting has to
    // produce a new list and leave the one already handed out as it was.
    EXPECT_FALSE(list.sharesStorageWith(again));
    EXPECT_EQ(list[0].elapsed, 2);
    // Kept as an address: the check after the next projection compares pointers, which proves
    // reuse of the object and not just equal content.
    const MeetingPresentation* unchanged = &list[1];

    // A new segment and a provisional line of the live meeting.
    live.segments.push_back(segmentOf(live, 0x200, AudioSourceKind::microphone, 0, seconds, "first"));
    inputs.add(live);
    // The update starts after the new segment, has an unused id and is not final, so it adds the
    // second line. Both changes together still cost one projection, since they concern the same
    // meeting.
    inputs.provisional = {updateOf(live.session.id, 0x201, AudioSourceKind::microphone, seconds, "second")};
    list = projection.project(inputs.view());
    EXPECT_EQ(projection.projectedInLastCallForTesting(), 1u);
    EXPECT_EQ(&list[1], unchanged) << "other meetings are reused as they are";
    EXPECT_EQ(list[0].timeline.size(), 2u);
    expectIdentical(list, projectMeetingPresentations(inputs.view()), "after a segment");

    // An unchanged copy of a meeting (as a refresh that reused it stores).
    const SessionID third = SessionID{idNumber(3)};
    // Assigning a copy moves the meeting to a new object without changing its content. The count
    // of 0 below shows that this alone does not cause a new projection.
    inputs.snapshots.insert_or_assign(third, MeetingSnapshot(inputs.snapshots.at(third)));
    projection.project(inputs.view());
    EXPECT_EQ(projection.projectedInLastCallForTesting(), 0u);

    // The same meeting reloaded (new storage, same content), then renamed.
    const MeetingSnapshot reloaded =
        MeetingSnapshot::fromJSON(json::parse(json::write(inputs.snapshots.at(third).toJSON())));
    inputs.snapshots.insert_or_assign(third, reloaded);
    // Its lines are made again from the new storage: lines kept from the old
    // one would keep both copies of the meeting's segments alive.
    list = projection.project(inputs.view());
    EXPECT_EQ(projection.projectedInLastCallForTesting(), 1u);
    // Compares addresses, not characters: after the reload the line must refer to the string in
    // the new segment, which an equal text from the old storage would not prove.
    EXPECT_EQ(&list.find(third)->timeline[0].text.str(), &inputs.snapshots.at(third).segments[0].text());
    expectIdentical(list, projectMeetingPresentations(inputs.view()), "after a reload");
    projection.project(inputs.view());
    EXPECT_EQ(projection.projectedInLastCallForTesting(), 0u);
    // The title is edited in place and nothing is reported to the projection. It has to notice by
    // itself, and the count of 1 below shows that it does.
    inputs.snapshots.at(third).session.title = "Renamed";
    list = projection.project(inputs.view());
    EXPECT_EQ(projection.projectedInLastCallForTesting(), 1u);
    EXPECT_EQ(list.find(third)->title, "Renamed");

    // Deleted in this run, then gone from the cache.
    inputs.deleted.insert(third);
    // Six meetings less the hidden one leave five, although the hidden one is still in the cache.
    // Erasing meeting 4 from the cache then leaves four.
    EXPECT_EQ(projection.project(inputs.view()).size(), 5u);
    inputs.snapshots.erase(SessionID{idNumber(4)});
    list = projection.project(inputs.view());
    EXPECT_EQ(list.size(), 4u);
    expectIdentical(list, projectMeetingPresentations(inputs.view()), "after deletions");
}

// A speech line shows its segment's own string (the correction's after a
// correction), not a copy of it, and keeps it readable after the meeting left
// the cache.
TEST(MeetingPresentationProjectionTest, SpeechLinesReadTheirSegmentsOwnText) {
    Inputs inputs;
    MeetingSnapshot meeting = meetingNumbered(1, 100);
    meeting.segments = std::vector<TranscriptSegment>{
        segmentOf(meeting, 0x101, AudioSourceKind::microphone, 0, seconds, "spoken words longer than a short string"),
        segmentOf(meeting, 0x102, AudioSourceKind::systemAudio, seconds, 2 * seconds, "heard")};
    // Goes through edit() to change a stored segment, since the segments otherwise give read
    // access. The correction replaces the text "heard" in the second line.
    meeting.segments.edit()[1].corrections.push_back(
        TranscriptCorrection{idNumber(0x900), "corrected words, also longer than a short string", 1, Date{3}});
    inputs.add(meeting);
    const SessionID id = meeting.session.id;
    // Empties the local copy, so that it cannot keep the segments alive and hide a line that fails
    // to do so.
    meeting = MeetingSnapshot();

    MeetingPresentationProjection projection;
    // Both ways of projecting are covered, because each has to refer to the segment's string
    // instead of copying it.
    const MeetingPresentationList lists[] = {projection.project(inputs.view()),
                                             projectMeetingPresentations(inputs.view())};
    for (const MeetingPresentationList& list : lists) {
        const MeetingSnapshot& cached = inputs.snapshots.at(id);
        ASSERT_EQ(list[0].timeline.size(), 2u);
        EXPECT_EQ(&list[0].timeline[0].text.str(), &cached.segments[0].recognizedText);
        // A corrected segment's line has to point into the correction itself, not at the
        // recognized text.
        EXPECT_EQ(&list[0].timeline[1].text.str(), &cached.segments[1].corrections[0].text);
        EXPECT_EQ(list[0].timeline[0].kind.source(), "Microphone");
        EXPECT_EQ(list[0].timeline[1].kind.source(), "Computer audio");
    }
    // With the cache cleared and the projection reset, the two lists are what is left to keep the
    // text readable for the checks below.
    inputs.snapshots.clear();
    projection.reset();
    for (const MeetingPresentationList& list : lists) {
        EXPECT_EQ(list[0].timeline[0].text, "spoken words longer than a short string");
        EXPECT_EQ(list[0].timeline[1].text, "corrected words, also longer than a short string");
    }
}

// Lines that arrive later are merged where a full sort puts them, also
// among lines equal in offset and id (ids are not unique across kinds).
TEST(MeetingPresentationProjectionTest, LaterLinesMergeAsAFullSortOrdersThem) {
    Inputs inputs;
    MeetingSnapshot live = meetingNumbered(1, 100, SessionState::recording);
    live.segments.push_back(segmentOf(live, 0x10, AudioSourceKind::microphone, 2 * seconds, 3 * seconds, "kept"));
    live.gaps.push_back(gapOf(live, 0x20, CoverageGapReason::paused, std::nullopt, 2 * seconds, std::nullopt));
    inputs.add(live);
    inputs.active = live.session.id;
    MeetingPresentationProjection projection;
    // This first call fixes an order of two lines, segment 10 and then gap 20. The next call has
    // to merge the later lines into it instead of appending them.
    projection.project(inputs.view());

    // A segment with the gap's id and offset, one before everything, one
    // equal to the kept segment in offset and id, and a provisional line
    // equal to them too.
    live.segments.push_back(segmentOf(live, 0x20, AudioSourceKind::systemAudio, 2 * seconds, 3 * seconds, "same as gap"));
    live.segments.push_back(segmentOf(live, 0x30, AudioSourceKind::microphone, seconds, 3 * seconds, "earliest"));
    live.segments.push_back(segmentOf(live, 0x10, AudioSourceKind::systemAudio, 2 * seconds, 3 * seconds, "twin"));
    inputs.add(live);
    // This update has the id of the segment just stored as 0x20, so it adds no line of its own.
    inputs.provisional = {updateOf(live.session.id, 0x20, AudioSourceKind::microphone, 2 * seconds, "not yet")};
    const MeetingPresentationList list = projection.project(inputs.view());
    const MeetingPresentationList full = projectMeetingPresentations(inputs.view());
    expectIdentical(list, full, "merged");
    // Lines equal in offset and id keep the order of assembly. "kept" precedes "twin" as it does
    // in the segment list, and the segment with id 20 precedes the gap, although the gap was
    // projected a call earlier.
    EXPECT_EQ(describeTimeline(full[0]), (std::vector<std::string>{
                                             "30 @1.000000 Microphone: earliest",
                                             "10 @2.000000 Microphone: kept",
                                             "10 @2.000000 Computer audio: twin",
                                             "20 @2.000000 Computer audio: same as gap",
                                             "20 @2.000000 gap: Capture paused",
                                         }))
        << "the update's id is a stored segment's, so it shows as that segment";
}

// ---- Incremental against full, over random histories ----------------------

// A random meeting history: growing live meetings, corrections, closing
// gaps, renames, notes, state changes, refreshes that reload or reuse
// meetings, deletions, the ticking clock and changing provisional lines.
// Offsets come from a small set and ids sometimes repeat, so equal offsets
// and equal ids are common.
class PresentationHistory {
public:
    // All choices are drawn from this one generator, so an extra draw anywhere shifts everything
    // after it. The four initial meetings also use up four ids, which lineID relies on.
    explicit PresentationHistory(std::uint64_t seed) : random_(seed) {
        for (int i = 0; i < 4; ++i) addMeeting();
    }

    const Inputs& inputs() const { return inputs_; }

    // The inputs with the cache's owner, for a projection told of every
    // change made to the cache in place. A refresh stores a new cache
    // object, as the model does: a new owner.
    PresentationInputs reportedView() const {
        PresentationInputs view = inputs_.view();
        // The pointer shares its count with cacheOwner_ but points at the snapshots, which it does
        // not own. The map's address stays the same across a refresh, so the owner is what tells a
        // new cache from an old one.
        view.cache = std::shared_ptr<const MeetingSnapshots>(cacheOwner_, &inputs_.snapshots);
        return view;
    }
    // Tells `projection` of the meetings changed in place since the last report.
    void report(MeetingPresentationProjection& projection) {
        // Has to run before the projection is asked for a list, or it would work from stale
        // knowledge. A forgotten meeting is reported as well, with an id that is no longer in the
        // snapshots.
        for (const SessionID& id : changed_) projection.noteChanged(inputs_.snapshots, id);
        changed_.clear();
    }

    std::string step() {
        // Values 0 to 3 append segments and 14 and 15 fall to the default, so growing meetings and
        // changing provisional lines come up more often than the rest. The returned text names the
        // step in a failure message.
        switch (random_() % 16) {
        case 0:
        case 1:
        case 2:
        case 3: return appendSegments();
        case 4: return appendGap();
        case 5: return closeGap();
        case 6: return correctSegment();
        case 7: return editRecord();
        case 8: return addNote();
        case 9: return refresh();
        case 10: return deleteOrForget();
        case 11: return addMeeting();
        case 12: return switchLive();
        case 13:
            // Gives quarter seconds from 0 to 12.25. It shows only in the active meeting and is
            // not noted as a change, because it travels in the view.
            inputs_.elapsed = static_cast<double>(random_() % 50) / 4;
            return "tick";
        default: return changeProvisional();
        }
    }

private:
    // Only twelve values are possible, from 0 to 2.75 seconds in quarter-second steps, so many
    // lines start at the same offset.
    std::int64_t offset() { return static_cast<std::int64_t>(random_() % 12) * 250'000; }
    unsigned freshID() { return ++nextID_; }
    // Now and then one of the ids used last (by any kind of line).
    unsigned lineID() {
        if (random_() % 6 != 0) return freshID();
        // The divisor counts the ids handed out so far, eight at most. After the constructor it is
        // 4, giving 0x201 to 0x204. It cannot be zero, because the constructor has already drawn
        // ids.
        return nextID_ - static_cast<unsigned>(random_() % std::min(8u, nextID_ - 0x200));
    }
    AudioSourceKind source() { return random_() % 2 == 0 ? AudioSourceKind::microphone : AudioSourceKind::systemAudio; }
    std::string words() {
        // The pool mixes composed and combining accents and holds an empty word, so the comparison
        // also covers texts that look alike but differ in bytes, and ones that start with a space.
        static const char* const pool[] = {"budget", "Caf\u00e9", "cafe\u0301", "ship it", "", "r\u00e9sum\u00e9"};
        return std::string(pool[random_() % std::size(pool)]) + " " + std::to_string(random_() % 5);
    }

    MeetingSnapshot* anyMeeting() {
        // An empty cache has to be caught before the modulo below, which would otherwise divide by
        // zero. Callers take the null as a step that does nothing.
        if (inputs_.snapshots.empty()) return nullptr;
        auto it = inputs_.snapshots.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(random_() % inputs_.snapshots.size()));
        return &it->second;
    }
    // The live meeting most of the time, so that it grows long.
    MeetingSnapshot* target() {
        // The active id may name a meeting that was forgotten or lost in a refresh. The lookup
        // then fails and any other meeting is taken.
        if (inputs_.active && random_() % 4 != 0) {
            auto it = inputs_.snapshots.find(*inputs_.active);
            if (it != inputs_.snapshots.end()) return &it->second;
        }
        return anyMeeting();
    }

    std::string addMeeting() {
        const unsigned n = freshID();
        // Creation dates repeat, so ties in the list order are common.
        MeetingSnapshot meeting = meetingNumbered(n, static_cast<double>(random_() % 5), SessionState::completed);
        inputs_.add(meeting);
        changed_.insert(meeting.session.id);
        return "add meeting";
    }

    std::string appendSegments() {
        MeetingSnapshot* meeting = target();
        if (!meeting) return "nothing";
        // Usually one to three segments are added, but about one time in eight up to ninety, so
        // that both small merges and large ones occur.
        const std::size_t count = 1 + random_() % (random_() % 8 == 0 ? 90 : 3);
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t start = offset();
            meeting->segments.push_back(
                segmentOf(*meeting, lineID(), source(), start, start + static_cast<std::int64_t>(random_() % 3) * seconds, words()));
        }
        meeting->session.transcriptRevision += count;
        changed_.insert(meeting->session.id);
        return "append segments";
    }

    std::string appendGap() {
        MeetingSnapshot* meeting = target();
        if (!meeting) return "nothing";
        const std::optional<AudioSourceKind> gapSource =
            random_() % 3 == 0 ? std::nullopt : std::optional<AudioSourceKind>(source());
        // Gaps start out open; closeGap gives them an end later, so a line already projected has
        // to survive that change.
        meeting->gaps.push_back(gapOf(*meeting, lineID(), static_cast<CoverageGapReason>(random_() % 6), gapSource,
                                      offset(), std::nullopt));
        changed_.insert(meeting->session.id);
        return "append gap";
    }

    std::string closeGap() {
        MeetingSnapshot* meeting = target();
        if (!meeting || meeting->gaps.empty()) return "nothing";
        auto& gaps = meeting->gaps.edit();
        // May also pick a gap that is already closed and move its end. Ends lie from 30 to 32.75
        // seconds, beyond the 4.75 a segment can reach, so closing a gap shows in the elapsed
        // time.
        gaps[random_() % gaps.size()].endOffsetMicroseconds = offset() + 30 * seconds;
        changed_.insert(meeting->session.id);
        return "close gap";
    }

    std::string correctSegment() {
        MeetingSnapshot* meeting = target();
        if (!meeting || meeting->segments.empty()) return "nothing";
        auto& segments = meeting->segments.edit();
        TranscriptSegment& segment = segments[random_() % segments.size()];
        // The number is 0, 1 or 2 whatever came before, so a newly appended correction may lose to
        // an older one or tie with it, and the line's text may stay the same.
        segment.corrections.push_back(TranscriptCorrection{idNumber(freshID()), words(), random_() % 3, Date{1}});
        ++meeting->session.transcriptRevision;
        changed_.insert(meeting->session.id);
        return "correct segment";
    }

    std::string editRecord() {
        MeetingSnapshot* meeting = anyMeeting();
        if (!meeting) return "nothing";
        switch (random_() % 3) {
        case 0: meeting->session.title = words(); break;
        // The state is changed without touching the active id, so a meeting can be active without
        // being in the recording state, and the other way round.
        case 1: meeting->session.state = allSessionStateCases[random_() % allSessionStateCases.size()]; break;
        default: meeting->session.createdAt = Date{static_cast<double>(random_() % 5)}; break;
        }
        changed_.insert(meeting->session.id);
        return "edit record";
    }

    std::string addNote() {
        MeetingSnapshot* meeting = anyMeeting();
        if (!meeting) return "nothing";
        const std::uint64_t revision = ++meeting->session.notesRevision;
        meeting->notes.push_back(NoteRevision{idNumber(freshID()), meeting->session.id, revision, words(), Date{2}});
        if (random_() % 2 == 0) {
            CaptureGenerationRecord generation(GenerationID{idNumber(freshID())}, meeting->session.id, 0, 0);
            // A closed generation ends at 40 to 42.75 seconds, later than the gaps, so it takes
            // over as the elapsed time of a meeting that is not live.
            if (random_() % 2 == 0) generation.endOffsetMicroseconds = offset() + 40 * seconds;
            meeting->generations.push_back(generation);
        }
        changed_.insert(meeting->session.id);
        return "add note or generation";
    }

    // A history refresh: each meeting reloaded from its document (new
    // storage), reused as it is, or gone.
    std::string refresh() {
        MeetingSnapshots reloaded;
        for (const auto& [id, meeting] : inputs_.snapshots) {
            switch (random_() % 4) {
            case 0: reloaded.emplace(id, MeetingSnapshot::fromJSON(json::parse(json::write(meeting.toJSON())))); break;
            case 1:
                // This break leaves the switch without storing the meeting, which drops about one
                // in twelve. The other two thirds of this case fall through and are copied as they
                // are.
                if (random_() % 3 == 0) break; // gone from the store
                [[fallthrough]];
            default: reloaded.emplace(id, meeting); break;
            }
        }
        inputs_.snapshots = std::move(reloaded);
        // Nothing is added to changed_ here, so the new owner is the only sign to the reporting
        // projection that any meeting may have been replaced.
        cacheOwner_ = std::make_shared<int>(0);
        return "refresh";
    }

    std::string deleteOrForget() {
        MeetingSnapshot* meeting = anyMeeting();
        if (!meeting) return "nothing";
        if (random_() % 2 == 0) {
            // The meeting stays in the cache and is not noted as changed, because the set of
            // deleted ids reaches the projection with the view.
            inputs_.deleted.insert(meeting->session.id);
            return "delete locally";
        }
        // The id is copied first, since the erase destroys the meeting it is read from.
        const SessionID forgotten = meeting->session.id;
        inputs_.snapshots.erase(forgotten);
        changed_.insert(forgotten);
        return "forget";
    }

    std::string switchLive() {
        if (random_() % 3 == 0) {
            // Only the active id is cleared; the meeting keeps its recording state. Its elapsed
            // time then has to come from its stored ends again.
            inputs_.active.reset();
            return "capture ends";
        }
        MeetingSnapshot* meeting = anyMeeting();
        if (!meeting) return "nothing";
        meeting->session.state = SessionState::recording;
        changed_.insert(meeting->session.id);
        inputs_.active = meeting->session.id;
        return "capture starts";
    }

    std::string changeProvisional() {
        std::vector<TranscriptUpdate> updates;
        const std::size_t count = random_() % 6;
        for (std::size_t i = 0; i < count; ++i) {
            MeetingSnapshot* meeting = target();
            if (!meeting) break;
            unsigned id = lineID();
            // Sometimes the update of a segment already stored.
            if (!meeting->segments.empty() && random_() % 4 == 0) {
                const SegmentID stored = meeting->segments[random_() % meeting->segments.size()].id;
                // The builder takes an id as a number, so a placeholder 0 is passed and the next
                // line replaces it with the stored segment's id.
                updates.push_back(updateOf(meeting->session.id, 0, source(), offset(), words(), random_() % 5 == 0));
                updates.back().id = stored;
                continue;
            }
            updates.push_back(updateOf(meeting->session.id, id, source(), offset(), words(), random_() % 5 == 0));
        }
        // One time in three the new updates are thrown away and the old ones stay, so provisional
        // lines can outlast later changes to their meetings.
        if (random_() % 3 != 0) inputs_.provisional = std::move(updates);
        return "provisional";
    }

    std::mt19937_64 random_;
    Inputs inputs_;
    // lineID subtracts this same starting value to count the ids in use, so both have to be
    // changed together.
    unsigned nextID_ = 0x200;
    // Holds the meetings added, edited or erased in place since the last report, once each however
    // often they changed.
    std::unordered_set<SessionID> changed_;
    // The number inside has no meaning; what counts is which object it is.
    std::shared_ptr<int> cacheOwner_ = std::make_shared<int>(0);
};

TEST(MeetingPresentationProjectionTest, IncrementalEqualsFullRebuildOverRandomHistories) {
    std::uint64_t seed = std::random_device{}();
    // Setting the variable replays a run. A failure message names the seed of its own history, so
    // setting that value makes the failing history the first one.
    if (const char* forced = std::getenv("NIMBRA_PRESENTATION_SEED")) seed = std::strtoull(forced, nullptr, 10);
    std::cout << "NIMBRA_PRESENTATION_SEED=" << seed << '\n';
    for (std::uint64_t run = 0; run < 6; ++run) {
        PresentationHistory history(seed + run);
        MeetingPresentationProjection projection;
        // Told of the changes made in place, it reads only the meetings
        // that may have changed.
        MeetingPresentationProjection reported;
        std::size_t partialCalls = 0;
        for (int step = 0; step < 400; ++step) {
            const std::string what = history.step();
            const std::string context =
                "seed " + std::to_string(seed + run) + ", step " + std::to_string(step) + " (" + what + ")";
            // The two projections are reset at different steps, first at 96 and at 88, so in each
            // case the other still works from what it remembers. Four resets of each fall within
            // the 400 steps.
            if (step % 97 == 96) projection.reset();
            if (step % 89 == 88) reported.reset();
            // The full rebuild remembers nothing between steps and serves as the reference for
            // both projections.
            const MeetingPresentationList full = projectMeetingPresentations(history.inputs().view());
            ASSERT_NO_FATAL_FAILURE(expectIdentical(projection.project(history.inputs().view()), full, context));
            // Comes after the step and before the projection, so the reporting projection knows of
            // the in-place changes when it is asked for the list.
            history.report(reported);
            ASSERT_NO_FATAL_FAILURE(
                expectIdentical(reported.project(history.reportedView()), full, context + ", changes reported"));
            if (reported.examinedInLastCallForTesting() < history.inputs().snapshots.size()) ++partialCalls;
        }
        // Equality alone would also hold for a projection that reads every meeting each time. This
        // requires more than 20 of the 400 calls to have examined fewer meetings than the cache
        // holds.
        EXPECT_GT(partialCalls, 20u) << "the reported changes are what a call reads";
    }
}

} // namespace nimbra::presentationtest
