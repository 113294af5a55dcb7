/*
 * Checks three operations on meetings: merging a checkpoint into a stored meeting, validating a
 * whole meeting, and putting its items in canonical order. The two tables share one pattern: a
 * row's lambda edits a freshly built meeting that is valid to begin with, one policy call follows,
 * and the row says whether it passes or throws invalidCheckpoint. Since the base breaks no rule, a
 * refusal can be put down to the row's edit. Separate tests cover replaying a checkpoint, the size
 * limit, which ends in a different exception type, and the sort order.
 */
#include "persistence/meetings/CloudMeetingPolicy.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/session/SessionPorts.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "domain/MeetingFixtures.hpp"

namespace nimbra {
namespace {

using namespace nimbra::testing;

CaptureGenerationRecord openGeneration() { return CaptureGenerationRecord(generationA, sessionA, 0, 0); }

// A recording meeting with one open generation, three segments (the middle
// one corrected once) and one open gap.
MeetingSnapshot storedMeeting() {
    MeetingSnapshot meeting;
    meeting.session = newSession();
    meeting.session.state = SessionState::recording;
    // Checkpoints are built from this session, so 4 is the floor for the merge tests: a row sends
    // 3 to fall below it, and the replay test sends 6 to move past it.
    meeting.session.transcriptRevision = 4;
    meeting.generations = {openGeneration()};
    TranscriptSegment corrected = segment(1);
    corrected.corrections = {correction(1, 1, "first fix")};
    meeting.segments = {segment(0), corrected, segment(2)};
    meeting.gaps = {gap(0)};
    return meeting;
}

// Copies the session so that the checkpoint agrees with the stored meeting until a row changes
// something. The copy is taken before the row's edit runs, so a row that alters the stored session
// does not alter the checkpoint with it.
SessionCheckpoint emptyCheckpoint(const MeetingSnapshot& meeting) {
    SessionCheckpoint checkpoint;
    checkpoint.session = meeting.session;
    return checkpoint;
}

// True only for a RepositoryError carrying invalidCheckpoint. Returning normally or throwing
// another code gives false, and an exception of an unrelated type passes through and fails the
// running test.
bool refused(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RepositoryError& error) {
        return error.code() == RepositoryError::Code::invalidCheckpoint;
    }
    return false;
}

struct MergeCase {
    std::string name;
    std::function<void(SessionCheckpoint&, MeetingSnapshot&)> edit; // may change the stored meeting too
    bool accepted;
    // Optional, and run on accepted rows only. The empty default converts to false, so a row
    // without it asks just that the merge does not throw.
    std::function<void(const MeetingSnapshot&)> check = {};
};

TEST(CloudMeetingPolicyTest, MergeRulesTable) {
    const std::vector<MergeCase> cases = {
        {"another session id", [](auto& c, auto&) { c.session.id = SessionID(numberedUUID(9)); }, false},
        {"another creation date", [](auto& c, auto&) { c.session.createdAt = Date{1}; }, false},
        {"lower transcript revision", [](auto& c, auto&) { c.session.transcriptRevision = 3; }, false},
        {"finished stays finished",
         [](auto& c, auto& s) {
             // Both sides are set because the checkpoint already holds its own copy of the
             // session, taken while the stored meeting was recording.
             s.session.state = SessionState::completed;
             c.session.state = SessionState::recording;
         },
         false},
        {"completed to interrupted",
         [](auto& c, auto& s) {
             // A completed meeting may still become interrupted; what the row above refuses is the
             // return to recording.
             s.session.state = SessionState::completed;
             c.session.state = SessionState::interrupted;
         },
         true},
        {"note revision differs from notes revision",
         [](auto& c, auto&) {
             // The session and the note it arrives with must name the same revision; here they say
             // 1 and 2.
             c.session.notesRevision = 1;
             c.note = note(0, 2, "x");
         },
         false},
        {"notes revision moves without a note", [](auto& c, auto&) { c.session.notesRevision = 1; }, false},
        {"first note at revision 1",
         [](auto& c, auto&) {
             c.session.notesRevision = 1;
             c.note = note(0, 1, "agenda");
         },
         true, [](const MeetingSnapshot& m) { EXPECT_EQ(m.noteText(), "agenda"); }},
        {"first note at revision 0",
         [](auto& c, auto&) {
             c.note = note(0, 0, "agenda");
         },
         false},
        {"duplicate segment ids in the checkpoint",
         [](auto& c, auto&) { c.segments = {segment(5), segment(5)}; }, false},
        {"generation of another session",
         [](auto& c, auto&) {
             // The id is new and sequence 1 is free, as the stored generation has 0, so the
             // foreign session is what gets this refused.
             auto g = CaptureGenerationRecord(GenerationID(numberedUUID(7)), SessionID(numberedUUID(9)), 1, 0);
             c.generations = {g};
         },
         false},
        {"end offset set once",
         [](auto& c, auto&) {
             // The stored generation is open, so the checkpoint may close it, here at 10 seconds.
             auto g = openGeneration();
             g.endOffsetMicroseconds = 10'000'000;
             c.generations = {g};
         },
         true, [](const MeetingSnapshot& m) { EXPECT_EQ(m.generations[0].endOffsetMicroseconds, 10'000'000); }},
        {"stored end kept when sent without one",
         [](auto& c, auto& s) {
             // The checkpoint sends the ended generation as still open. A missing end does not
             // reopen it: the merge keeps the stored 10 seconds.
             s.generations.edit()[0].endOffsetMicroseconds = 10'000'000;
             c.generations = {openGeneration()};
         },
         true, [](const MeetingSnapshot& m) { EXPECT_EQ(m.generations[0].endOffsetMicroseconds, 10'000'000); }},
        {"stored end changed",
         [](auto& c, auto& s) {
             // Once set, an end is fixed: moving it from 10 to 11 seconds refuses the whole
             // checkpoint.
             s.generations.edit()[0].endOffsetMicroseconds = 10'000'000;
             auto g = openGeneration();
             g.endOffsetMicroseconds = 11'000'000;
             c.generations = {g};
         },
         false},
        {"generation sequence changed",
         [](auto& c, auto&) {
             // The id matches the stored generation, so this counts as the same one with its
             // sequence moved from 0 to 1.
             auto g = openGeneration();
             g.sequence = 1;
             c.generations = {g};
         },
         false},
        {"gap end set then changed",
         [](auto& c, auto& s) {
             // Gap ends follow the same rule as generation ends: 6 seconds is stored, so 7 is
             // refused.
             s.gaps.edit()[0].endOffsetMicroseconds = 6'000'000;
             auto g = gap(0);
             g.endOffsetMicroseconds = 7'000'000;
             c.gaps = {g};
         },
         false},
        {"gap reason changed",
         [](auto& c, auto&) {
             auto g = gap(0);
             g.reason = CoverageGapReason::interrupted;
             c.gaps = {g};
         },
         false},
        {"stored segment resent with other text keeps the stored text",
         [](auto& c, auto&) { c.segments = {segment(0, "something else")}; }, true,
         [](const MeetingSnapshot& m) { EXPECT_EQ(m.segments[0].recognizedText, "hello there"); }},
        {"stored segment resent with another end",
         [](auto& c, auto&) {
             // Differing text is dropped in favour of the stored text, but differing timing is an
             // error, even by one microsecond.
             auto s = segment(0);
             s.endOffsetMicroseconds += 1;
             c.segments = {s};
         },
         false},
        {"correction replayed",
         [](auto& c, auto&) {
             auto s = segment(1);
             // Same id, revision and text as the stored correction, so it is recognised as a
             // repeat and the count stays at 1.
             s.corrections = {correction(1, 1, "first fix")};
             c.segments = {s};
         },
         true, [](const MeetingSnapshot& m) { EXPECT_EQ(m.segments[1].corrections.size(), 1u); }},
        {"correction id reused with other text",
         [](auto& c, auto&) {
             auto s = segment(1);
             // Unlike a segment's recognized text, a correction that differs under a known id is
             // refused, not ignored.
             s.corrections = {correction(1, 1, "other fix")};
             c.segments = {s};
         },
         false},
        {"new correction at the highest stored revision",
         [](auto& c, auto&) {
             auto s = segment(1);
             // The id is new, but a new correction must be above the segment's highest stored
             // revision, which is 1.
             s.corrections = {correction(2, 1, "again")};
             c.segments = {s};
         },
         false},
        {"first correction at revision 0",
         [](auto& c, auto&) {
             auto s = segment(0);
             // Segment 0 has no corrections yet, so nothing stored sets a floor; revision 0 is
             // still too low.
             s.corrections = {correction(3, 0, "zero")};
             c.segments = {s};
         },
         false},
        {"two new corrections appended in revision order",
         [](auto& c, auto&) {
             auto s = segment(1);
             // Sent as 3 then 2 to show that the merge orders them itself: after the stored
             // revision 1 come 2 and 3, and text() answers with the last.
             s.corrections = {correction(5, 3, "third"), correction(4, 2, "second")};
             c.segments = {s};
         },
         true,
         [](const MeetingSnapshot& m) {
             // Must be an ASSERT, since the lines below index up to element 2.
             ASSERT_EQ(m.segments[1].corrections.size(), 3u);
             EXPECT_EQ(m.segments[1].corrections[1].text, "second");
             EXPECT_EQ(m.segments[1].corrections[2].text, "third");
             EXPECT_EQ(m.segments[1].text(), "third");
         }},
        {"correction revisions repeated within one segment",
         [](auto& c, auto&) {
             auto s = segment(1);
             // Both ids are new and both revisions are above 1, but sharing revision 3 leaves no
             // order between them.
             s.corrections = {correction(5, 3, "a"), correction(4, 3, "b")};
             c.segments = {s};
         },
         false},
        {"new segment citing an unknown generation",
         [](auto& c, auto&) {
             auto s = segment(9);
             // Neither the stored meeting nor the checkpoint has this generation, so the segment
             // would point at nothing.
             s.generationID = GenerationID(numberedUUID(77));
             c.segments = {s};
         },
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        MeetingSnapshot stored = storedMeeting();
        SessionCheckpoint checkpoint = emptyCheckpoint(stored);
        row.edit(checkpoint, stored);
        // Copied after the edit, because some rows change the stored meeting on purpose; an
        // earlier copy would make the last check blame the merge for that.
        const MeetingSnapshot before = stored;
        if (row.accepted) {
            // Not wrapped in an expectation: if an accepted row throws, the test ends here and
            // later rows do not run.
            MeetingSnapshot merged = CloudMeetingPolicy::applying(checkpoint, stored);
            if (row.check) row.check(merged);
        } else {
            EXPECT_TRUE(refused([&] { (void)CloudMeetingPolicy::applying(checkpoint, stored); }));
        }
        EXPECT_EQ(stored, before) << "the stored meeting must never change";
    }
}

// Applying a checkpoint twice must equal applying it once, so a caller can resend one without
// knowing whether it was saved. The checkpoint mixes new items with repeated ones to cover both
// paths.
TEST(CloudMeetingPolicyTest, ReplayingAMergedCheckpointGivesTheStoredMeeting) {
    MeetingSnapshot stored = storedMeeting();
    SessionCheckpoint checkpoint = emptyCheckpoint(stored);
    checkpoint.session.transcriptRevision = 6;
    checkpoint.session.notesRevision = 1;
    auto ended = openGeneration();
    ended.endOffsetMicroseconds = 30'000'000;
    auto corrected = segment(1);
    corrected.corrections = {correction(1, 1, "first fix"), correction(2, 2, "second fix")};
    auto closedGap = gap(0);
    closedGap.endOffsetMicroseconds = 6'000'000;
    checkpoint.generations = {ended};
    // The new segment is listed before the known one. The result has 3 + 1 = 4 segments, and index
    // 1 still finds the corrected one.
    checkpoint.segments = {segment(3), corrected};
    checkpoint.gaps = {closedGap};
    checkpoint.note = note(0, 1, "notes");

    MeetingSnapshot once = CloudMeetingPolicy::applying(checkpoint, stored);
    // Now every end, correction and note revision sent is already stored, so the rules for repeats
    // must accept them all and add nothing.
    MeetingSnapshot twice = CloudMeetingPolicy::applying(checkpoint, once);
    EXPECT_EQ(twice, once);
    EXPECT_EQ(once.segments.size(), 4u);
    EXPECT_EQ(once.segments[1].corrections.size(), 2u);
}

struct ValidityCase {
    std::string name;
    std::function<void(MeetingSnapshot&)> edit;
    bool valid;
};

TEST(CloudMeetingPolicyTest, InvariantsTable) {
    const std::vector<ValidityCase> cases = {
        {"title of 4,096 bytes", [](auto& m) { m.session.title = std::string(4'096, 'a'); }, true},
        {"title of 4,097 bytes", [](auto& m) { m.session.title = std::string(4'097, 'a'); }, false},
        {"title of 2,049 two-byte letters", [](auto& m) {
             m.session.title.clear();
             // The limit counts bytes, not letters: 2,049 x 2 = 4,098, which is over 4,096.
             for (int i = 0; i < 2'049; ++i) m.session.title += "\xC3\xA9";
         }, false},
        {"locale of 128 bytes", [](auto& m) { m.session.configuration.localeIdentifier = std::string(128, 'x'); }, true},
        {"locale of 129 bytes", [](auto& m) { m.session.configuration.localeIdentifier = std::string(129, 'x'); }, false},
        {"no sources", [](auto& m) { m.session.configuration.sources.clear(); }, false},
        {"buffer duration 0", [](auto& m) { m.session.configuration.bufferDurationSeconds = 0; }, false},
        {"recovery of itself", [](auto& m) { m.session.recoveryOfSessionID = m.session.id; }, false},
        {"infinite creation date", [](auto& m) { m.session.createdAt = Date{1.0 / 0.0}; }, false},
        {"notes revision 1 without notes", [](auto& m) { m.session.notesRevision = 1; }, false},
        {"notes 1 and 3 with notes revision 3", [](auto& m) {
             // Revisions may skip numbers, but the session must carry the highest one, here 3.
             m.notes = {note(0, 1, "a"), note(1, 3, "b")};
             m.session.notesRevision = 3;
         }, true},
        {"notes 1 and 3 with notes revision 1", [](auto& m) {
             m.notes = {note(0, 1, "a"), note(1, 3, "b")};
             // Revision 1 does belong to a note, but it is not the highest, so it is refused.
             m.session.notesRevision = 1;
         }, false},
        {"two generations with one sequence", [](auto& m) {
             // A different id and start do not help: sequence 0 is already taken by the stored
             // generation.
             m.generations.push_back(CaptureGenerationRecord(GenerationID(numberedUUID(8)), sessionA, 0, 5));
         }, false},
        {"segment ending before it starts", [](auto& m) { m.segments.edit()[0].endOffsetMicroseconds = -1; }, false},
        {"one correction id in two segments", [](auto& m) {
             // Segment 1 already holds correction id 1. Correction ids must be unique across the
             // meeting, not just within a segment.
             m.segments.edit()[2].corrections = {correction(1, 1, "copy")};
         }, false},
        {"gap ending before it starts", [](auto& m) { m.gaps.edit()[0].endOffsetMicroseconds = 1; }, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        MeetingSnapshot meeting = storedMeeting();
        row.edit(meeting);
        if (row.valid) {
            EXPECT_NO_THROW(CloudMeetingPolicy::validate(meeting));
        } else {
            EXPECT_TRUE(refused([&] { CloudMeetingPolicy::validate(meeting); }));
        }
    }
}

TEST(CloudMeetingPolicyTest, OversizedMeetingFailsWithTheCodecsError) {
    MeetingSnapshot meeting = storedMeeting();
    // This one text is 4 x 1,024 x 1,024 = 4,194,304 bytes, so the meeting as a whole is larger
    // still.
    meeting.segments.edit()[0].recognizedText = std::string(4'194'304, 'a');
    try {
        CloudMeetingPolicy::validate(meeting);
        // Without this, a validate that simply returned would let the test pass.
        FAIL() << "an oversized meeting passed";
    } catch (const CloudWorkspaceError& error) {
        EXPECT_EQ(error.code(), CloudWorkspaceError::Code::invalid);
    }
}

TEST(CloudMeetingPolicyTest, CanonicalOrderBreaksTiesBySourceThenUppercaseID) {
    MeetingSnapshot meeting = storedMeeting();
    auto computer = segment(11); // odd: computer audio
    auto microphone = segment(12);
    // Equal starts and equal ends leave the source to decide between these two.
    computer.startOffsetMicroseconds = microphone.startOffsetMicroseconds = 50'000'000;
    computer.endOffsetMicroseconds = microphone.endOffsetMicroseconds = 51'000'000;
    auto lateGap = gap(0x0B);
    auto earlyGap = gap(0x0A);
    // Listed against the expected order, so input left unsorted would fail the checks below.
    meeting.segments = {computer, microphone, segment(0)};
    meeting.gaps = {lateGap, earlyGap};
    MeetingSnapshot ordered = CloudMeetingPolicy::sorted(meeting);
    EXPECT_EQ(ordered.segments[0].id, segment(0).id);
    EXPECT_EQ(ordered.segments[1].source, AudioSourceKind::microphone);
    EXPECT_EQ(ordered.segments[2].source, AudioSourceKind::systemAudio);
    EXPECT_EQ(ordered.gaps[0].id, earlyGap.id);
    // Ids whose bytes differ only in letters order as their uppercase text.
    auto a = gap(1), b = gap(2);
    // In uppercase text '9' (0x39) comes before 'A' (0x41), so b must come first although it is
    // listed second.
    a.id = uuid("A0000000-0000-4000-8000-000000000000");
    b.id = uuid("90000000-0000-4000-8000-000000000000");
    meeting.gaps = {a, b};
    EXPECT_EQ(CloudMeetingPolicy::sorted(meeting).gaps[0].id, b.id);
}

} // namespace
} // namespace nimbra
