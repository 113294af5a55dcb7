/*
 * Checks which assistant contexts, stored conversations and new records the record policy accepts,
 * and which refusal it gives for the rest. The tables start from a valid snapshot, let each row
 * change its own copy, and compare the string from outcome with the expected one. The conversation
 * tests grow a history through ConversationBuilder and freeze a next attempt from it, so the order
 * of the ask, store and firstAttempt calls decides what counts as current. validateContext sees a
 * context alone, while validateConversationCreation also gets the stored requests, so an altered
 * citation can pass the first and fail the second.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/context/AssistantRecordPolicy.hpp"

namespace nimbra::assistantcontextvalidationtest {
namespace {

using namespace policytest;
namespace P = AssistantRecordPolicy;
using S = AssistantRequestState;

// One case of a context table. The change runs on a context built for that row alone, so rows can
// be added or reordered freely; expected is compared with the result of outcome, and name labels a
// failure.
struct ContextRow {
    const char* name;
    std::function<void(AssistantContextSnapshot&)> change;
    const char* expected;
};

// Clones a segment under a new id and a span of 1,000 microseconds. The correction id and revision
// are cleared together, because a correction id without its revision is refused.
AssistantTranscriptContext copyOf(const AssistantTranscriptContext& s, std::uint8_t id, std::int64_t start) {
    AssistantTranscriptContext c = s;
    c.segmentID = SegmentID{uuid(id)};
    c.correctionID.reset();
    c.correctionRevision.reset();
    c.startOffsetMicroseconds = start;
    c.endOffsetMicroseconds = start + 1000;
    return c;
}

// Replaces the segments with clones and keeps the total in step, so that a refusal comes from the
// number of segments and not from the arithmetic. The omission counts stay as they were. Ids run
// from 100 upward in one byte: 101 segments use 100 to 200, and more than 156 would wrap round to
// small values.
void setSegmentCount(AssistantContextSnapshot& c, std::size_t count) {
    auto& m = meetingOf(c);
    // Taken by value, since a reference to the front segment would dangle after the clear below.
    const AssistantTranscriptContext model = m.segments.front();
    m.segments.clear();
    for (std::size_t i = 0; i < count; ++i) {
        // Spans lie end to end: segment 0 covers 0 to 1,000 and segment 1 covers 1,000 to 2,000.
        m.segments.push_back(copyOf(model, static_cast<std::uint8_t>(100 + i), static_cast<std::int64_t>(i) * 1000));
    }
    m.omissions.totalSegmentCount = static_cast<std::int64_t>(count);
}

// Three frozen segments with the given total and omission counts.
void withThreeSegmentsCounted(AssistantContextSnapshot& c, std::int64_t total, std::int64_t empty,
                              std::int64_t forLimit, std::int64_t forBudget) {
    // Must come first, because it writes a total of 3 that the next assignments replace. The rule
    // under test is total minus the three omission counts equals the segments carried: 10 - 2 - 4
    // - 1 = 3 passes, while a budget count of 2 leaves 2 and a count of 5 leaves -1.
    setSegmentCount(c, 3);
    auto& o = meetingOf(c).omissions;
    o.totalSegmentCount = total;
    o.omittedEmptySegmentCount = empty;
    o.omittedForSegmentLimitCount = forLimit;
    o.omittedForByteBudgetCount = forBudget;
}

// Builds a live entry that is valid by default: it belongs to the fixture's own generation, lasts
// 400,000 microseconds and has text that is not blank. Callers spoil one property at a time.
AssistantLiveTranscriptContext liveEntry(const MeetingFixture& f, std::uint8_t id, AudioSourceKind source,
                                         std::int64_t start) {
    AssistantLiveTranscriptContext e;
    e.segmentID = SegmentID{uuid(id)};
    e.generationID = f.generation;
    e.source = source;
    e.startOffsetMicroseconds = start;
    e.endOffsetMicroseconds = start + 400'000;
    // Nine seconds after the base date is early enough to be accepted; the row that moves this to
    // eleven seconds is refused.
    e.capturedAt = baseDate.addingSeconds(9);
    e.text = "so for next quarter";
    return e;
}

// A valid mode with one document, from which the rows derive their broken variants. The document's
// modeID repeats the id of the mode that holds it, and the newline and tab in the instructions are
// allowed, unlike the bell character that one row appends.
AssistantModeContextSnapshot mode() {
    AssistantModeDocumentContext doc;
    doc.id = uuid(71);
    doc.modeID = uuid(70);
    doc.fileName = "resume.txt";
    doc.format = AssistantModeDocumentFormat::utf8Text;
    doc.sourceByteCount = 40;
    doc.sourceSHA256 = std::string(64, 'c');
    doc.totalExtractedTextBytes = 30;
    doc.excerpt = "Ten years of C++";
    // The excerpt is 16 bytes long, so 14 of the 30 extracted bytes are left out. The row that
    // sets this to 1 breaks the sum, as 16 + 1 is not 30.
    doc.omittedTextBytes = 30 - 16;
    doc.extraction.extractor = "utf8 1";
    return AssistantModeContextSnapshot{uuid(70), 3, "Interview", "Answer briefly.\n\tUse the resume.", {doc}};
}

// ---- Meeting contexts --------------------------------------------------------

TEST(AssistantContextValidation, MeetingScopeRules) {
    const MeetingFixture recording(SessionState::recording);
    const MeetingFixture paused(SessionState::paused);
    // Size limits are probed on both sides where a pair of rows exists, for example 512 and 513
    // bytes of title, so moving a limit breaks one row of the pair. The row with the mode name "
    // GENERAL " shows that neither case nor surrounding spaces get round the reserved name.
    const ContextRow rows[] = {
        {"baseline", [](auto&) {}, "accepted"},
        {"schema 1 without live transcript", [](auto& c) { c.schemaVersion = 1; }, "accepted"},
        {"schema 3", [](auto& c) { c.schemaVersion = 3; }, "invalidRecord"},
        {"creation date not finite", [](auto& c) { c.createdAt = Date{NAN}; }, "invalidRecord"},
        {"question of 4,096 bytes", [](auto& c) { c.question.text = std::string(4096, 'q'); }, "accepted"},
        {"question of 4,097 bytes", [](auto& c) { c.question.text = std::string(4097, 'q'); }, "invalidRecord"},
        {"title of 512 bytes", [](auto& c) { c.title = std::string(512, 't'); }, "accepted"},
        {"title of 513 bytes", [](auto& c) { c.title = std::string(513, 't'); }, "invalidRecord"},
        {"title and titleOmitted", [](auto& c) { meetingOf(c).omissions.titleOmitted = true; }, "invalidRecord"},
        {"no title, not omitted", [](auto& c) { c.title.reset(); }, "invalidRecord"},
        {"no title, omitted",
         [](auto& c) {
             // The title and its omission flag must disagree: a missing title needs the flag, and
             // a title that is present forbids it.
             c.title.reset();
             meetingOf(c).omissions.titleOmitted = true;
         },
         "accepted"},
        {"100 segments", [](auto& c) { setSegmentCount(c, 100); }, "accepted"},
        {"101 segments", [](auto& c) { setSegmentCount(c, 101); }, "invalidRecord"},
        {"21 gaps",
         [](auto& c) {
             // The added gaps get distinct ids and the total is set to 21, so neither duplicate
             // ids nor a wrong count can cause the refusal.
             auto& m = meetingOf(c);
             while (m.gaps.size() < 21) {
                 auto g = m.gaps.front();
                 g.gapID = uuid(static_cast<std::uint8_t>(150 + m.gaps.size()));
                 m.gaps.push_back(g);
             }
             m.omissions.totalGapCount = 21;
         },
         "invalidRecord"},
        {"two segments with one id",
         [](auto& c) { meetingOf(c).segments[1].segmentID = meetingOf(c).segments[0].segmentID; }, "invalidRecord"},
        {"notes and a notes omission",
         [](auto& c) { meetingOf(c).omissions.notesOmission = AssistantNotesOmission::payloadBudget; },
         "invalidRecord"},
        {"no notes and no omission",
         [](auto& c) {
             // The notes and their revision go together. With no omission reason set the context
             // is refused, and the next row shows that stating a reason is enough to make it
             // valid.
             meetingOf(c).notes.reset();
             meetingOf(c).noteRevision.reset();
         },
         "invalidRecord"},
        {"no notes, omission stated",
         [](auto& c) {
             meetingOf(c).notes.reset();
             meetingOf(c).noteRevision.reset();
             meetingOf(c).omissions.notesOmission = AssistantNotesOmission::notRequested;
         },
         "accepted"},
        {"notes revision differs from noteRevision", [](auto& c) { meetingOf(c).noteRevision = 1; },
         "invalidRecord"},
        {"counts 10 - 2 - 4 - 1 = 3 segments",
         [](auto& c) { withThreeSegmentsCounted(c, 10, 2, 4, 1); },
         "accepted"},
        {"counts 10 - 2 - 4 - 2 leave 2, not 3",
         [](auto& c) { withThreeSegmentsCounted(c, 10, 2, 4, 2); },
         "invalidRecord"},
        {"counts 10 - 2 - 4 - 5 fall below 0",
         [](auto& c) { withThreeSegmentsCounted(c, 10, 2, 4, 5); },
         "invalidRecord"},
        {"a negative count balanced by another",
         [](auto& c) {
             // The two values cancel out, so the total still matches the segments. The refusal
             // therefore shows that each count is checked for its sign and not just the sum.
             auto& o = meetingOf(c).omissions;
             o.omittedEmptySegmentCount = -1;
             o.omittedForByteBudgetCount = 1;
         },
         "invalidRecord"},
        {"gap counts do not add up", [](auto& c) { meetingOf(c).omissions.omittedForGapLimitCount = 1; },
         "invalidRecord"},
        {"no evidence: a general question",
         [](auto& c) {
             // Removing the evidence takes several coordinated edits: the lists, the notes with
             // their revision, the counts, the reason for the missing notes and the grounding. The
             // next row changes the grounding alone and is refused, because evidence is still
             // there.
             auto& m = meetingOf(c);
             m.segments.clear();
             m.gaps.clear();
             m.notes.reset();
             m.noteRevision.reset();
             m.omissions = AssistantContextOmissions{};
             m.omissions.notesOmission = AssistantNotesOmission::empty;
             c.grounding = AssistantContextGrounding::generalQuestion;
         },
         "accepted"},
        {"evidence but general grounding",
         [](auto& c) { c.grounding = AssistantContextGrounding::generalQuestion; }, "invalidRecord"},
        {"ask with a blank question", [](auto& c) { c.question.text = " \n"; }, "invalidRecord"},
        {"recap with an empty question", [](auto& c) { c.action = AssistantAction::recap; c.question.text = ""; },
         "accepted"},
        {"recap without evidence",
         [](auto& c) {
             // Segments and notes are removed with the total and the omission reason kept
             // consistent, while the gaps stay. Asking a general question is possible without
             // evidence, but a recap has nothing to summarise.
             auto& m = meetingOf(c);
             m.segments.clear();
             m.notes.reset();
             m.noteRevision.reset();
             m.omissions.totalSegmentCount = 0;
             m.omissions.notesOmission = AssistantNotesOmission::notRequested;
             c.grounding = AssistantContextGrounding::generalQuestion;
             c.action = AssistantAction::recap;
         },
         "invalidRecord"},
        {"notes of a finished meeting", [](auto& c) { c.action = AssistantAction::generateNotes; }, "accepted"},
        {"notes while recording",
         [](auto& c) {
             // The same action is accepted on the unchanged fixture, so the session state alone
             // makes the difference here and in the stopping row below.
             c.action = AssistantAction::generateNotes;
             meetingOf(c).sessionState = SessionState::recording;
         },
         "invalidRecord"},
        {"notes while stopping",
         [](auto& c) {
             c.action = AssistantAction::generateNotes;
             meetingOf(c).sessionState = SessionState::stopping;
         },
         "invalidRecord"},
        {"notes with a mode",
         [](auto& c) {
             // Both halves are valid apart: the action passes without a mode, and the mode passes
             // with ask. Just the combination is refused.
             c.action = AssistantAction::generateNotes;
             c.mode = mode();
         },
         "invalidRecord"},
        {"ask with a valid mode", [](auto& c) { c.mode = mode(); }, "accepted"},
        {"mode of revision 0", [](auto& c) { c.mode = mode(); c.mode->revision = 0; }, "invalidRecord"},
        {"mode named General", [](auto& c) { c.mode = mode(); c.mode->name = " GENERAL "; }, "invalidRecord"},
        {"mode excerpt arithmetic off", [](auto& c) { c.mode = mode(); c.mode->documents[0].omittedTextBytes = 1; },
         "invalidRecord"},
        {"mode instructions with a bell", [](auto& c) { c.mode = mode(); c.mode->instructions += "\a"; },
         "invalidRecord"},
        {"correction revision 0", [](auto& c) { meetingOf(c).segments[1].correctionRevision = 0; }, "invalidRecord"},
        {"correction id without revision", [](auto& c) { meetingOf(c).segments[1].correctionRevision.reset(); },
         "invalidRecord"},
        {"segment ending before it starts", [](auto& c) { meetingOf(c).segments[0].endOffsetMicroseconds = -1; },
         "invalidRecord"},
        {"blank segment text", [](auto& c) { meetingOf(c).segments[0].text = "\t"; }, "invalidRecord"},
        {"gap ending before it starts", [](auto& c) { meetingOf(c).gaps[0].endOffsetMicroseconds = 1'999'999; },
         "invalidRecord"},
        {"notes revision 0",
         [](auto& c) {
             // Both revisions are set to 0 so that they still agree. Changing one would trip the
             // check that they match and would not show that 0 is out of range.
             meetingOf(c).notes->revision = 0;
             meetingOf(c).noteRevision = 0;
         },
         "invalidRecord"},
        {"notes of 8,192 bytes", [](auto& c) { meetingOf(c).notes->text = std::string(8192, 'n'); }, "accepted"},
        {"notes of 8,193 bytes", [](auto& c) { meetingOf(c).notes->text = std::string(8193, 'n'); }, "invalidRecord"},
        {"blank notes", [](auto& c) { meetingOf(c).notes->text = "  "; }, "invalidRecord"},
    };
    const MeetingFixture f;
    for (const ContextRow& row : rows) {
        // Built anew for each row, so the edits of one row cannot leak into the next.
        AssistantContextSnapshot context = f.context();
        row.change(context);
        EXPECT_EQ(outcome([&] { P::validateContext(context); }), row.expected) << row.name;
    }
    (void)recording;
    (void)paused;
}

// A live transcript is accepted just for the action ask with the exact question "Assist", in a
// recording session and a context newer than schema 1. Rows below break these conditions one at a
// time.
TEST(AssistantContextValidation, LiveTranscriptTravelsOnlyWithAssistWhileRecording) {
    const MeetingFixture f(SessionState::recording);
    // Returns a complete context that meets those conditions and carries the given entries. Rows
    // assign it over the context they receive, so further edits must follow the call or they would
    // be lost.
    auto live = [&](std::vector<AssistantLiveTranscriptContext> entries) {
        AssistantContextSnapshot c = f.context(AssistantAction::ask, "Assist");
        meetingOf(c).liveTranscript = std::move(entries);
        return c;
    };
    // The two entries share a span but differ in id and source, and they are accepted together.
    // Their start at 5 seconds keeps them clear of the fixture's final segments.
    const auto mic = liveEntry(f, 81, AudioSourceKind::microphone, 5'000'000);
    const auto system = liveEntry(f, 82, AudioSourceKind::systemAudio, 5'000'000);
    const ContextRow rows[] = {
        {"one entry", [&](auto& c) { c = live({mic}); }, "accepted"},
        {"two sources", [&](auto& c) { c = live({mic, system}); }, "accepted"},
        {"three entries",
         [&](auto& c) { c = live({mic, system, liveEntry(f, 83, AudioSourceKind::microphone, 6'000'000)}); },
         "invalidRecord"},
        {"an empty list", [&](auto& c) { c = live({}); }, "invalidRecord"},
        {"same source twice",
         [&](auto& c) { c = live({mic, liveEntry(f, 83, AudioSourceKind::microphone, 6'000'000)}); },
         "invalidRecord"},
        {"same segment id twice",
         [&](auto& c) {
             // Starts from the other source, so the repeated id is the sole clash between the two
             // entries.
             auto other = system;
             other.segmentID = mic.segmentID;
             c = live({mic, other});
         },
         "invalidRecord"},
        {"captured one second after the request",
         [&](auto& c) {
             auto late = mic;
             late.capturedAt = baseDate.addingSeconds(11);
             c = live({late});
         },
         "invalidRecord"},
        {"inside a final segment of the same run and source",
         [&](auto& c) {
             // Moves the entry to 0.1 to 0.9 seconds, where the fixture already has a final
             // segment. Speech that is already final for the same source must not be sent again as
             // live text.
             auto covered = mic;
             covered.startOffsetMicroseconds = 100'000;
             covered.endOffsetMicroseconds = 900'000;
             c = live({covered});
         },
         "invalidRecord"},
        {"same span on the other source",
         [&](auto& c) {
             // The same span as in the row before, but from the system audio. It passes, so
             // coverage is judged per source and not by time alone.
             auto other = system;
             other.startOffsetMicroseconds = 100'000;
             other.endOffsetMicroseconds = 900'000;
             c = live({other});
         },
         "accepted"},
        {"end beyond 2^53 - 1",
         [&](auto& c) {
             // Just the end moves, one past the limit; the start stays at 5 seconds, so the span
             // is still in the right order.
             auto far = mic;
             far.endOffsetMicroseconds = P::maximumLiveOffsetMicroseconds + 1;
             c = live({far});
         },
         "invalidRecord"},
        {"texts over 8,192 bytes together",
         [&](auto& c) {
             // 4,096 + 4,097 = 8,193 bytes, one more than the two texts may have together.
             auto a = mic;
             auto b = system;
             a.text = std::string(4096, 'a');
             b.text = std::string(4097, 'b');
             c = live({a, b});
         },
         "invalidRecord"},
        {"with the action assist",
         [&](auto& c) {
             c = live({mic});
             // Set after live, which has already chosen ask. The allowed pairing is the action ask
             // with the question "Assist", not the action called assist.
             c.action = AssistantAction::assist;
         },
         "invalidRecord"},
        {"question \"Assist \"",
         [&](auto& c) {
             c = live({mic});
             // One trailing space is enough for a refusal, so the question is compared exactly and
             // not trimmed first.
             c.question.text = "Assist ";
         },
         "invalidRecord"},
        {"while paused",
         [&](auto& c) {
             c = live({mic});
             meetingOf(c).sessionState = SessionState::paused;
         },
         "invalidRecord"},
        {"in a schema-1 context",
         [&](auto& c) {
             c = live({mic});
             // Schema 1 itself is valid for a meeting, as the table above shows; the live entry is
             // what it cannot carry.
             c.schemaVersion = 1;
         },
         "invalidRecord"},
        {"alone is evidence",
         [&](auto& c) {
             // Segments and notes go, while the grounding stays as built. Acceptance shows that a
             // single live entry counts as evidence.
             c = live({mic});
             auto& m = meetingOf(c);
             m.segments.clear();
             m.notes.reset();
             m.noteRevision.reset();
             m.omissions.totalSegmentCount = 0;
             m.omissions.notesOmission = AssistantNotesOmission::notRequested;
         },
         "accepted"},
    };
    for (const ContextRow& row : rows) {
        AssistantContextSnapshot context = f.context();
        row.change(context);
        EXPECT_EQ(outcome([&] { P::validateContext(context); }), row.expected) << row.name;
    }
}

// The budget applies to the encoded context and not to the raw text, so the test pads one segment
// until the encoding is exactly 49,152 bytes long.
TEST(AssistantContextValidation, WholeContextBudgetAtTheBoundary) {
    const MeetingFixture f;
    AssistantContextSnapshot c = f.context();
    auto& text = meetingOf(c).segments[0].text;
    // The encoded size is measured before the append, and each plain ASCII letter should add one
    // encoded byte. The assertion below confirms this before the boundary is tested.
    text.append(49'152 - P::encode(c).size(), 'x');
    ASSERT_EQ(P::encode(c).size(), 49'152u);
    EXPECT_EQ(outcome([&] { P::validateContext(c); }), "accepted");
    // One more letter gives 49,153 bytes and tips the context over the budget.
    text.push_back('x');
    EXPECT_EQ(outcome([&] { P::validateContext(c); }), "invalidRecord");
}

// ---- Conversation contexts ---------------------------------------------------

AssistantConversationContext& conversationOf(AssistantContextSnapshot& c) {
    // std::get throws std::bad_variant_access when the scope holds something else, so this helper
    // fits conversation contexts only.
    return std::get<AssistantConversationContext>(c.scope.value);
}

TEST(AssistantContextValidation, ConversationScopeRules) {
    ConversationBuilder chat;
    chat.ask("What is RAII?", "Resource acquisition is initialisation.");
    chat.ask("And move semantics?", "Transfer of resources.");
    chat.ask("Give an example", "std::unique_ptr");
    // The frozen attempt is turn 4 with a history cutoff of 3. The rows rely on these ordinals,
    // for instance when they set the cutoff to 4 or to 2.
    const AssistantContextSnapshot base = chat.firstAttempt("Summarise").context();
    // Asserted and not just expected, because rows index up to the third prior turn and would read
    // past the end of a shorter list.
    ASSERT_EQ(base.conversation()->priorTurns.size(), 3u);

    // The blank question here is an ideographic space, so blankness is not limited to ASCII
    // whitespace.
    const ContextRow rows[] = {
        {"baseline", [](auto&) {}, "accepted"},
        {"schema 1", [](auto& c) { c.schemaVersion = 1; }, "invalidRecord"},
        {"action recap", [](auto& c) { c.action = AssistantAction::recap; }, "invalidRecord"},
        {"meeting grounding", [](auto& c) { c.grounding = AssistantContextGrounding::meetingEvidence; },
         "invalidRecord"},
        {"blank question", [](auto& c) { c.question.text = "\u3000"; }, "invalidRecord"},
        {"turn ordinal 0",
         [](auto& c) {
             conversationOf(c).turnOrdinal = 0;
             conversationOf(c).historyCutoffOrdinal = 0;
         },
         "invalidRecord"},
        {"cutoff at the turn itself", [](auto& c) { conversationOf(c).historyCutoffOrdinal = 4; }, "invalidRecord"},
        {"seven prior turns",
         [](auto& c) {
             auto& conv = conversationOf(c);
             // Each copy is made from the turn added last, so the ordinals go on as 4, 5, 6 and 7.
             // With fresh ids as well, the longer list stays ascending and free of duplicates.
             while (conv.priorTurns.size() < 7) {
                 auto t = conv.priorTurns.back();
                 t.logicalRootRequestID = RequestID{UUID::random()};
                 t.sourceRequestID = RequestID{UUID::random()};
                 t.turnOrdinal += 1;
                 conv.priorTurns.push_back(t);
             }
         },
         "invalidRecord"},
        {"turns in descending order",
         [](auto& c) { std::swap(conversationOf(c).priorTurns[0], conversationOf(c).priorTurns[2]); },
         "invalidRecord"},
        {"turn above the cutoff", [](auto& c) { conversationOf(c).historyCutoffOrdinal = 2; }, "invalidRecord"},
        {"turn citing this very request",
         [](auto& c) { conversationOf(c).priorTurns[0].sourceRequestID = c.requestID; }, "invalidRecord"},
        {"turn of this request's own root",
         [](auto& c) { conversationOf(c).priorTurns[0].logicalRootRequestID = conversationOf(c).logicalRootRequestID; },
         "invalidRecord"},
        {"excerpt bytes do not add up", [](auto& c) { conversationOf(c).priorTurns[0].omittedAnswerUTF8Bytes = 1; },
         "invalidRecord"},
        // A stored document may carry any integer here; the arithmetic must
        // refuse it rather than overflow.
        {"omitted answer bytes at the lowest integer",
         [](auto& c) {
             // Subtracting this value from any total of zero or more exceeds the 64-bit range, and
             // signed overflow is undefined behaviour in C++.
             conversationOf(c).priorTurns[0].omittedAnswerUTF8Bytes = std::numeric_limits<std::int64_t>::min();
         },
         "invalidRecord"},
        {"history not requested but carried",
         [](auto& c) { conversationOf(c).omissions.historyRequested = false; }, "invalidRecord"},
        {"history requested, some omitted by the user",
         [](auto& c) {
             // The sums still hold, with 4 eligible turns made up of 3 carried and 1 omitted. The
             // captured revision rises too, since the baseline has no room for another attempt.
             // What remains is the contradiction: the user cannot both request history and leave
             // turns out.
             auto& om = conversationOf(c).omissions;
             om.totalAttemptCount += 1;
             om.totalEligibleTurnCount += 1;
             om.omittedByUserCount = 1;
             conversationOf(c).capturedHistoryRevision += 3;
         },
         "invalidRecord"},
        {"negative turn-limit count balanced by another",
         [](auto& c) {
             // As with the segment counts, -1 and 1 cancel out, so just a check of each value's
             // sign can catch this.
             auto& om = conversationOf(c).omissions;
             om.omittedForTurnLimitCount = -1;
             om.omittedForByteBudgetCount = 1;
         },
         "invalidRecord"},
        {"101 attempts counted",
         [](auto& c) {
             // 98 incomplete attempts and 3 eligible turns make 101, and a revision of 1,000
             // leaves room for them, so the arithmetic is sound and the number of attempts is what
             // is refused.
             auto& om = conversationOf(c).omissions;
             om.totalAttemptCount = 101;
             om.excludedIncompleteAttemptCount = 98;
             conversationOf(c).capturedHistoryRevision = 1000;
         },
         "invalidRecord"},
        {"attempts beyond the captured revision",
         [](auto& c) { conversationOf(c).capturedHistoryRevision -= 1; }, "invalidRecord"},
        {"scope over 16,384 bytes",
         [](auto& c) {
             // Three questions of 4,096 bytes and one excerpt of the same length already make
             // 16,384 bytes, so the ids, the other answers and the structure push the scope over
             // its limit. The total and omitted bytes are updated so that the excerpt arithmetic
             // holds.
             for (auto& t : conversationOf(c).priorTurns) t.question.text = std::string(4096, 'q');
             conversationOf(c).priorTurns[0].answerExcerpt = std::string(4096, 'a');
             conversationOf(c).priorTurns[0].totalAnswerUTF8Bytes = 4096;
             conversationOf(c).priorTurns[0].omittedAnswerUTF8Bytes = 0;
         },
         "invalidRecord"},
    };
    for (const ContextRow& row : rows) {
        AssistantContextSnapshot context = base;
        row.change(context);
        EXPECT_EQ(outcome([&] { P::validateContext(context); }), row.expected) << row.name;
    }

    // Without history: every eligible turn is counted as left out by the user.
    const AssistantContextSnapshot withoutHistory = chat.firstAttempt("Next", false).context();
    EXPECT_EQ(outcome([&] { P::validateContext(withoutHistory); }), "accepted");
    AssistantContextSnapshot miscounted = withoutHistory;
    // Moves one turn from the user's count to the byte budget. The sum is unchanged, but without
    // history no turn can have been dropped for size.
    conversationOf(miscounted).omissions.omittedByUserCount -= 1;
    conversationOf(miscounted).omissions.omittedForByteBudgetCount += 1;
    EXPECT_EQ(outcome([&] { P::validateContext(miscounted); }), "invalidRecord");
}

// ---- Whole conversations ----------------------------------------------------------

TEST(AssistantConversationValidation, WholeConversationWalk) {
    // The stored order is a completed turn, a failed one, a retry of the first and a further turn,
    // so the valid baseline covers failures and a retry that is separated from its root.
    ConversationBuilder chat;
    chat.ask("One?", "Answer one");
    chat.ask("Two?", "");  // failed
    chat.store(chat.retryOf(chat.snapshot().requests[0]), "Answer one, again");
    chat.ask("Three?", "Answer three");
    ASSERT_EQ(outcome([&] { P::validateConversation(chat.snapshot()); }), "accepted");

    // Needs no expected column: the unchanged conversation was asserted valid above, and each
    // change must lead to invalidRecord.
    struct Row {
        const char* name;
        std::function<void(ConversationSnapshot&)> change;
    };
    const Row rows[] = {
        {"blank title", [](auto& s) { s.conversation.title = " "; }},
        {"title of 513 bytes", [](auto& s) { s.conversation.title = std::string(513, 't'); }},
        {"next turn ordinal 0", [](auto& s) { s.conversation.nextTurnOrdinal = 0; }},
        {"next turn ordinal off by one", [](auto& s) { s.conversation.nextTurnOrdinal += 1; }},
        {"history revision below requests plus revisions", [](auto& s) { s.conversation.historyRevision -= 1; }},
        {"a request stored twice", [](auto& s) { s.requests.push_back(s.requests.front()); }},
        {"requests out of order", [](auto& s) { std::swap(s.requests[0], s.requests[1]); }},
        {"an invalid request", [](auto& s) { s.requests[0].outputText.clear(); }},
    };
    for (const Row& row : rows) {
        // A copy is needed because snapshot hands out the builder's own state, as the direct edits
        // of the next ordinal further down show.
        ConversationSnapshot snapshot = chat.snapshot();
        row.change(snapshot);
        EXPECT_EQ(outcome([&] { P::validateConversation(snapshot); }), "invalidRecord") << row.name;
    }

    // First attempts must carry the ordinals 1, 2, 3 … in stored order.
    ConversationBuilder gap;
    gap.ask("One?", "a");
    gap.ask("Two?", "b");
    gap.snapshot().conversation.nextTurnOrdinal += 1;  // skips ordinal 3
    gap.ask("Four?", "c");
    // The third question took ordinal 4 and left the counter at 5. Setting it back to 4 gives the
    // value that fits three first attempts, so the sequence 1, 2, 4 is the one thing wrong.
    gap.snapshot().conversation.nextTurnOrdinal -= 1;
    EXPECT_EQ(outcome([&] { P::validateConversation(gap.snapshot()); }), "invalidRecord");
}

TEST(AssistantConversationValidation, CreationAgainstTheCurrentConversation) {
    ConversationBuilder chat;
    chat.ask("One?", "a");
    chat.ask("Two?", "b");
    // Frozen here and kept unchanged, so the same record can be tested before and after the
    // conversation moves on.
    const AssistantRequestRecord stale = chat.firstAttempt("Three?");
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(stale, chat.snapshot()); }), "accepted");

    // Frozen when the next ordinal was 3; another turn was stored since.
    chat.ask("Meanwhile?", "c");
    // Ordinal 3 now belongs to the turn stored in between. The result differs from invalidRecord,
    // so a record that was merely overtaken can be told apart from a malformed one.
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(stale, chat.snapshot()); }), "revisionConflict");

    // A reused request id is refused before anything about its scope.
    const AssistantRequestRecord reused = newRecord(chat.snapshot().requests[0].context());
    // The reused context also carries the ordinal of the first turn, long since taken, so this
    // result pins down the order of the checks.
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(reused, chat.snapshot()); }), "duplicateRequest");

    // A retry of a stored attempt.
    const AssistantRequestRecord retry = chat.retryOf(chat.snapshot().requests[1]);
    // The retried turn is no longer the newest one, yet the retry passes: the ordinal conflict
    // above applies to new turns, not to further attempts at a stored turn.
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(retry, chat.snapshot()); }), "accepted");

    // A record of another conversation.
    ConversationBuilder other(41);
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(other.firstAttempt("Hi?"), chat.snapshot()); }),
              "invalidRecord");
}

// Of eight stored turns the newest six, 3 to 8, are carried, and the other two must be counted as
// dropped by the turn limit.
TEST(AssistantConversationValidation, CreationCitesOnlyTheNewestSixCurrentTurns) {
    ConversationBuilder chat;
    for (int i = 1; i <= 8; ++i) chat.ask("Question " + std::to_string(i) + "?", "Answer " + std::to_string(i));
    const AssistantRequestRecord next = chat.firstAttempt("Ninth?");
    const auto& conv = *next.context().conversation();
    ASSERT_EQ(conv.omissions.omittedForTurnLimitCount, 2);
    ASSERT_EQ(conv.priorTurns.front().turnOrdinal, 3u);
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(next, chat.snapshot()); }), "accepted");

    // Applies an edit to a copy of the valid context and wraps the result in a new record, so next
    // stays intact for the following case.
    auto withTurns = [&](const std::function<void(AssistantConversationContext&)>& change) {
        AssistantContextSnapshot c = next.context();
        change(conversationOf(c));
        return newRecord(c);
    };
    // Citing turn 1 instead of turn 3: a current turn, but outside the window.
    const auto& turn1 = chat.snapshot().requests[0];
    // Every field that changes between the two turns is taken from the stored turn 1, so the
    // citation itself is true. Both answers are 8 bytes long and fit whole, so the omitted byte
    // count needs no edit, and the ordinals 1, 4 to 8 still ascend.
    const AssistantRequestRecord outside = withTurns([&](AssistantConversationContext& cv) {
        auto& t = cv.priorTurns.front();
        t.logicalRootRequestID = turn1.id();
        t.sourceRequestID = turn1.id();
        t.turnOrdinal = 1;
        t.createdAt = turn1.context().createdAt;
        t.question = turn1.context().question;
        t.answerExcerpt = turn1.outputText;
        t.totalAnswerUTF8Bytes = static_cast<std::int64_t>(turn1.outputText.size());
    });
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(outside, chat.snapshot()); }), "invalidRecord");

    // 1 + 1 gives the same sum as 2 + 0, so the context adds up on its own. The stored history
    // shows that two turns fell outside the window, which makes the split wrong.
    const AssistantRequestRecord miscounted =
        withTurns([](AssistantConversationContext& cv) { cv.omissions.omittedForTurnLimitCount = 1;
                                                         cv.omissions.omittedForByteBudgetCount = 1; });
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(miscounted, chat.snapshot()); }), "invalidRecord");
}

// A root with several completed attempts counts as one prior turn, and its newest completed answer
// must be the one cited.
TEST(AssistantConversationValidation, ATurnIsTheLatestCompletedAttemptOfItsRoot) {
    ConversationBuilder chat;
    const RequestID originalID = chat.ask("One?", "first answer").id();
    chat.store(chat.retryOf(chat.snapshot().requests[0]), "better answer");
    const AssistantRequestRecord next = chat.firstAttempt("Two?");
    ASSERT_EQ(next.context().conversation()->priorTurns.size(), 1u);
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(next, chat.snapshot()); }), "accepted");

    // The same turn citing the superseded first answer.
    AssistantContextSnapshot c = next.context();
    auto& turn = conversationOf(c).priorTurns[0];
    const auto& original = chat.snapshot().requests[0];
    // The root and the ordinal stay, as both attempts belong to the same turn. The total is
    // corrected from 13 to 12 bytes for the shorter answer, so the excerpt arithmetic cannot be
    // the cause of the refusal.
    turn.sourceRequestID = originalID;
    turn.createdAt = original.context().createdAt;
    turn.answerExcerpt = original.outputText;
    turn.totalAnswerUTF8Bytes = static_cast<std::int64_t>(original.outputText.size());
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(newRecord(c), chat.snapshot()); }), "invalidRecord");
}

TEST(AssistantConversationValidation, ExcerptMustEndOnAWholeCharacter) {
    ConversationBuilder chat;
    // 4,095 ASCII bytes, then "e" + combining acute: the 4,096-byte cut would
    // fall inside the last character.
    const std::string answer = std::string(4095, 'x') + "e\u0301" + " and more";
    chat.ask("Long?", answer);
    const AssistantRequestRecord next = chat.firstAttempt("Two?");
    const auto& turn = next.context().conversation()->priorTurns[0];
    ASSERT_EQ(turn.answerExcerpt, std::string(4095, 'x'));
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(next, chat.snapshot()); }), "accepted");

    AssistantContextSnapshot c = next.context();
    auto& cut = conversationOf(c).priorTurns[0];
    cut.answerExcerpt = std::string(4095, 'x') + "e";  // byte arithmetic still matches
    // 4,107 - 4,096 = 11 bytes left out, which agrees with the longer excerpt.
    cut.omittedAnswerUTF8Bytes = cut.totalAnswerUTF8Bytes - 4096;
    // The context passes by itself, because the bytes after the cut are not part of it. Splitting
    // the letter from its accent shows up just when the excerpt is compared with the stored
    // answer.
    ASSERT_EQ(outcome([&] { P::validateContext(c); }), "accepted");
    EXPECT_EQ(outcome([&] { P::validateConversationCreation(newRecord(c), chat.snapshot()); }), "invalidRecord");
    // The same check guards a stored record's data.
    ConversationSnapshot stored = chat.snapshot();
    EXPECT_EQ(outcome([&] { (void)P::validatedData(newRecord(c), stored); }), "invalidRecord");
    // For a valid record the result is exactly its encoding, so the validation adds and changes
    // nothing.
    EXPECT_EQ(P::validatedData(next, stored), P::encode(next));
}

} // namespace
} // namespace nimbra::assistantcontextvalidationtest
