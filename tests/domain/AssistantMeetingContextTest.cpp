// The meeting part of a frozen context: exact JSON, which objects are strict,
// and how absent optionals (the live transcript above all) survive a round trip.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AssistantFixtures.hpp"
#include "domain/AssistantMeetingContext.hpp"
#include "domain/DomainJson.hpp"

namespace nimbra {
namespace {

using namespace assistanttest;
using Code = json::JsonError::Code;

// Pairs toJSON values with the exact text json::write makes of them. That text is sorted by key,
// so the declared member order does not show here; the next test looks at it separately.
TEST(AssistantMeetingContextGoldenTest, PiecesWriteExactBytes) {
    struct Row {
        const char* name;
        json::Value value;
        const char* expected;
    };
    // Expected numbers follow the builders: transcript entry 1 gets segment id 0x100 + 1,
    // correction id 0x200 + 1, a start of 1,000,000 and a date of 700000010.5 + 1. Absent
    // optionals leave no key, so the open gap has three members. omittedForGapLimitCount and
    // omittedGapsForByteBudgetCount are not set by the builder and show their default 0.
    const Row rows[] = {
        {"corrected transcript entry", transcriptEntry(1, true).toJSON(),
         R"({"correctionID":"AAAAAAAA-0000-4000-8000-000000000201","correctionRevision":2,"endOffsetMicroseconds":1750000,)"
         R"("finalizedAt":700000011.5,"generationID":"AAAAAAAA-0000-4000-8000-000000000004",)"
         R"("segmentID":"AAAAAAAA-0000-4000-8000-000000000101","source":"systemAudio","startOffsetMicroseconds":1000000,)"
         R"("text":"Segment 1"})"},
        {"uncorrected transcript entry", transcriptEntry(2).toJSON(),
         R"({"endOffsetMicroseconds":2750000,"finalizedAt":700000012.5,"generationID":"AAAAAAAA-0000-4000-8000-000000000004",)"
         R"("segmentID":"AAAAAAAA-0000-4000-8000-000000000102","source":"microphone","startOffsetMicroseconds":2000000,)"
         R"("text":"Segment 2"})"},
        {"live entry", liveEntry(1).toJSON(),
         R"({"capturedAt":700000099.25,"endOffsetMicroseconds":91000000,"generationID":"AAAAAAAA-0000-4000-8000-000000000004",)"
         R"("segmentID":"AAAAAAAA-0000-4000-8000-000000000301","source":"microphone","startOffsetMicroseconds":90000001,)"
         R"("text":"still speaking"})"},
        {"open gap", gapEntry(false).toJSON(),
         R"({"gapID":"AAAAAAAA-0000-4000-8000-000000000400","reason":"paused","startOffsetMicroseconds":5000000})"},
        {"note", noteEntry().toJSON(),
         R"({"createdAt":700000050.75,"noteID":"AAAAAAAA-0000-4000-8000-000000000500","revision":3,"text":"Ship on Friday"})"},
        {"omissions", omissionsEntry().toJSON(),
         R"({"omittedEmptySegmentCount":1,"omittedForByteBudgetCount":1,"omittedForGapLimitCount":0,)"
         R"("omittedForSegmentLimitCount":0,"omittedGapsForByteBudgetCount":0,"titleOmitted":false,"totalGapCount":1,)"
         R"("totalSegmentCount":4})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json::write(row.value), row.expected);
    }
}

TEST(AssistantMeetingContextGoldenTest, MeetingWritesEveryKeyInDeclaredOrder) {
    // noteRevision and notes stay unset, which is why neither appears among the keys below.
    AssistantMeetingContext m;
    m.sessionID = meetingID;
    m.sessionState = SessionState::paused;
    // The largest 64-bit value also shows that the number does not pass through a double, which
    // would round it up to 18446744073709551616.
    m.transcriptRevision = 18446744073709551615ULL; // revision counters are full 64-bit unsigned
    m.omissions.notesOmission = AssistantNotesOmission::notesLimit;
    m.omissions.titleOmitted = true;
    // An engaged optional holding an empty list must be written as [], not left out.
    m.liveTranscript = std::vector<AssistantLiveTranscriptContext>{};

    const json::Value v = m.toJSON();
    std::vector<std::string> keys;
    for (const auto& [key, _] : v.asObject().members()) keys.push_back(key);
    // Checks the order in which toJSON adds its members; the text compared next has them sorted,
    // with gaps first and transcriptRevision last.
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionID", "sessionState", "transcriptRevision", "segments", "gaps",
                                              "omissions", "liveTranscript"}));
    EXPECT_EQ(json::write(v),
              R"({"gaps":[],"liveTranscript":[],"omissions":{"notesOmission":"notesLimit","omittedEmptySegmentCount":0,)"
              R"("omittedForByteBudgetCount":0,"omittedForGapLimitCount":0,"omittedForSegmentLimitCount":0,)"
              R"("omittedGapsForByteBudgetCount":0,"titleOmitted":true,"totalGapCount":0,"totalSegmentCount":0},)"
              R"("segments":[],"sessionID":"AAAAAAAA-0000-4000-8000-000000000001","sessionState":"paused",)"
              R"("transcriptRevision":18446744073709551615})");
}

TEST(AssistantMeetingContextRoundTripTest, EveryShapeReadsBackEqual) {
    AssistantMeetingContext bare = meetingContext(false);
    bare.noteRevision.reset();
    bare.notes.reset();
    bare.segments.clear();
    bare.gaps = {gapEntry(false)};
    bare.omissions.notesOmission = AssistantNotesOmission::empty;

    AssistantMeetingContext emptyLive = meetingContext(false);
    emptyLive.liveTranscript = std::vector<AssistantLiveTranscriptContext>{};

    AssistantMeetingContext oddValues = meetingContext();
    // Offsets and counts are taken as they stand: refusing them is the policy's job.
    oddValues.segments[0].startOffsetMicroseconds = -5;
    // An end before its start, both below zero, and a count of -1 have to come back unchanged; a
    // range check added to fromJSON would break this row.
    oddValues.segments[0].endOffsetMicroseconds = -10;
    oddValues.omissions.totalSegmentCount = -1;

    const struct {
        const char* name;
        AssistantMeetingContext meeting;
    } rows[] = {
        {"everything", meetingContext()},
        {"no optionals", bare},
        {"empty live transcript", emptyLive},
        {"values a policy would refuse", oddValues},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = json::write(row.meeting.toJSON());
        const AssistantMeetingContext back = AssistantMeetingContext::fromJSON(parse(text));
        EXPECT_EQ(back, row.meeting);
        // Equality treats canonically equivalent texts as equal, so it could miss changed bytes;
        // writing the decoded value again and comparing the text would show them.
        EXPECT_EQ(json::write(back.toJSON()), text);
    }
}

TEST(AssistantMeetingContextRoundTripTest, AbsentAndEmptyLiveTranscriptStayDistinct) {
    AssistantMeetingContext absent = meetingContext(false);
    AssistantMeetingContext empty = absent;
    empty.liveTranscript = std::vector<AssistantLiveTranscriptContext>{};

    // If equality ignored the difference between no list and an empty one, the round-trip checks
    // above could not notice a decoder that mixes them up.
    EXPECT_NE(absent, empty);
    const AssistantMeetingContext absentBack = AssistantMeetingContext::fromJSON(absent.toJSON());
    const AssistantMeetingContext emptyBack = AssistantMeetingContext::fromJSON(empty.toJSON());
    EXPECT_FALSE(absentBack.liveTranscript.has_value());
    ASSERT_TRUE(emptyBack.liveTranscript.has_value());
    EXPECT_TRUE(emptyBack.liveTranscript->empty());
    EXPECT_EQ(absent.toJSON().asObject().find("liveTranscript"), nullptr);
    EXPECT_NE(empty.toJSON().asObject().find("liveTranscript"), nullptr);
}

TEST(AssistantMeetingContextRoundTripTest, NullOptionalsReadAsAbsent) {
    json::Value v = meetingContext(false).toJSON();
    // The existing members come out before the null ones go in, so no key stands twice.
    // liveTranscript needs no removal, since meetingContext(false) does not write it.
    v = with(without(without(v, "noteRevision"), "notes"), "noteRevision", nullptr);
    v = with(with(v, "notes", nullptr), "liveTranscript", nullptr);
    // The meeting refuses foreign keys, yet null under a known optional key is accepted and reads
    // as absent.
    const AssistantMeetingContext m = AssistantMeetingContext::fromJSON(v);
    EXPECT_FALSE(m.noteRevision);
    EXPECT_FALSE(m.notes);
    EXPECT_FALSE(m.liveTranscript);

    const json::Value gap = parse(R"({"gapID":"aaaaaaaa-0000-4000-8000-000000000400","source":null,)"
                                  R"("reason":"interrupted","startOffsetMicroseconds":1,"endOffsetMicroseconds":null})");
    const AssistantCoverageGapContext g = AssistantCoverageGapContext::fromJSON(gap);
    EXPECT_FALSE(g.source);
    EXPECT_FALSE(g.endOffsetMicroseconds);
    EXPECT_EQ(g.gapID, idNumber(0x400));
    // A lower-case UUID is written back upper case, and the nulls vanish.
    EXPECT_EQ(json::write(g.toJSON()),
              R"({"gapID":"AAAAAAAA-0000-4000-8000-000000000400","reason":"interrupted","startOffsetMicroseconds":1})");
}

TEST(AssistantMeetingContextEqualityTest, TextsCompareByCanonicalEquivalence) {
    AssistantTranscriptContext composed = transcriptEntry(1);
    // Five bytes here against six in the decomposed form, so a plain byte comparison would call
    // the two unequal.
    composed.text = "caf\xC3\xA9";            // é as one code point
    AssistantTranscriptContext decomposed = composed;
    decomposed.text = "cafe\xCC\x81";         // e + combining acute
    EXPECT_EQ(composed, decomposed);
    // Without the accent the texts differ: equivalence joins spellings of one character and does
    // not strip marks.
    decomposed.text = "cafe";
    EXPECT_NE(composed, decomposed);

    AssistantLiveTranscriptContext live = liveEntry(1);
    AssistantLiveTranscriptContext other = live;
    // A \x escape takes in as many hexadecimal digits as follow it; these end where they should
    // since n and m are not such digits. A letter from a to f in that place would need a split
    // literal.
    live.text = "\xC3\x85ngstr\xC3\xB6m";      // Å as U+00C5
    other.text = "A\xCC\x8Angstro\xCC\x88m"; // A + ring, o + diaeresis
    EXPECT_EQ(live, other);

    AssistantNoteContext note = noteEntry();
    AssistantNoteContext otherNote = note;
    otherNote.revision = 4;
    EXPECT_NE(note, otherNote);
}

// Which objects are strict, and what each refuses.
TEST(AssistantMeetingContextStrictnessTest, DecodersRefuseWhatTheirFormForbids) {
    // Strict objects report a wrong key set with this one sentence, so those rows compare the
    // description as well as the code.
    const std::string strict(unsupportedOwnershipFieldsText);
    // Four valid values serve as the base for the rows. The lambdas hold them by reference, and
    // `without` and `with` take their argument by value, so one row's edit does not reach the
    // next.
    const json::Value meeting = meetingContext().toJSON();
    const json::Value live = liveEntry(1).toJSON();
    const json::Value transcript = transcriptEntry(1, true).toJSON();
    const json::Value omissions = omissionsEntry().toJSON();

    // A strict form answers a missing required key with unsupportedKeys, but null under that key
    // counts as present and ends as missingKey. Lenient forms answer a missing key with
    // missingKey.
    const struct {
        const char* name;
        // Stored as a callable so the decode runs inside thrownBy, not while the table is built.
        std::function<void()> decode;
        Code code;
        std::string description; // empty: the ordinary decoding sentence
    } rows[] = {
        {"meeting without omissions",
         [&] { AssistantMeetingContext::fromJSON(without(meeting, "omissions")); }, Code::unsupportedKeys, strict},
        {"meeting without segments",
         [&] { AssistantMeetingContext::fromJSON(without(meeting, "segments")); }, Code::unsupportedKeys, strict},
        {"meeting with a foreign key",
         [&] { AssistantMeetingContext::fromJSON(with(meeting, "owner", "x")); }, Code::unsupportedKeys, strict},
        {"meeting with a null required key",
         [&] { AssistantMeetingContext::fromJSON(with(without(meeting, "gaps"), "gaps", nullptr)); },
         Code::missingKey, ""},
        {"live entry without capturedAt",
         [&] { AssistantLiveTranscriptContext::fromJSON(without(live, "capturedAt")); }, Code::unsupportedKeys, strict},
        {"live entry with an extra key",
         [&] { AssistantLiveTranscriptContext::fromJSON(with(live, "isFinal", false)); }, Code::unsupportedKeys, strict},
        {"bad live entry inside a meeting",
         [&] {
             // The old list is removed first so the key stands once. The bad entry's
             // unsupportedKeys comes out of the meeting decoder unchanged.
             json::Value m = without(meeting, "liveTranscript");
             m.asObject().add("liveTranscript", json::Array{with(live, "extra", 1)});
             AssistantMeetingContext::fromJSON(m);
         },
         Code::unsupportedKeys, strict},
        {"transcript entry without text",
         [&] { AssistantTranscriptContext::fromJSON(without(transcript, "text")); }, Code::missingKey, ""},
        {"transcript entry with a wrong source",
         [&] { AssistantTranscriptContext::fromJSON(with(without(transcript, "source"), "source", "Microphone")); },
         Code::invalidValue, ""},
        {"bad transcript entry inside a meeting",
         [&] {
             // The valid entry comes first, so the refusal shows that decoding goes past the first
             // element. Its code is missingKey, as transcript entries are lenient.
             json::Value m = without(meeting, "segments");
             m.asObject().add("segments", json::Array{transcript, without(transcript, "segmentID")});
             AssistantMeetingContext::fromJSON(m);
         },
         Code::missingKey, ""},
        {"omissions without titleOmitted",
         [&] { AssistantContextOmissions::fromJSON(without(omissions, "titleOmitted")); }, Code::missingKey, ""},
        {"omissions with an unknown notes omission",
         [&] { AssistantContextOmissions::fromJSON(with(omissions, "notesOmission", "limit")); },
         Code::invalidValue, ""},
        {"note with a negative revision",
         [&] { AssistantNoteContext::fromJSON(with(without(noteEntry().toJSON(), "revision"), "revision", -1)); },
         Code::numberOutOfRange, ""},
        {"transcript revision with a fraction",
         [&] {
             // A fraction is invalidValue, unlike the negative revision above, which is
             // numberOutOfRange.
             AssistantMeetingContext::fromJSON(
                 with(without(meeting, "transcriptRevision"), "transcriptRevision", 1.5));
         },
         Code::invalidValue, ""},
        {"meeting that is an array", [&] { AssistantMeetingContext::fromJSON(json::Array{}); }, Code::typeMismatch, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Thrown t = thrownBy(row.decode);
        // Fatal: without an exception the code field is just its default. It also ends the test,
        // so later rows do not run.
        ASSERT_TRUE(t.threw);
        EXPECT_EQ(t.code, row.code);
        if (!row.description.empty()) {
            EXPECT_EQ(t.description, row.description);
        }
    }
}

TEST(AssistantMeetingContextStrictnessTest, LenientPiecesIgnoreUnknownKeys) {
    const AssistantTranscriptContext t = transcriptEntry(3, true);
    // Comparing with the original shows that the unknown key neither fails the decode nor changes
    // a field.
    EXPECT_EQ(AssistantTranscriptContext::fromJSON(with(t.toJSON(), "confidence", 0.5)), t);
    const AssistantCoverageGapContext g = gapEntry();
    EXPECT_EQ(AssistantCoverageGapContext::fromJSON(with(g.toJSON(), "extra", json::Object{})), g);
    const AssistantNoteContext n = noteEntry();
    EXPECT_EQ(AssistantNoteContext::fromJSON(with(n.toJSON(), "sessionID", "x")), n);
    const AssistantContextOmissions o = omissionsEntry();
    EXPECT_EQ(AssistantContextOmissions::fromJSON(with(o.toJSON(), "future", 1)), o);

    // A lenient piece inside the strict meeting object stays lenient.
    json::Value m = without(meetingContext().toJSON(), "segments");
    // The meeting's strictness covers its own keys; a foreign key one level down in a transcript
    // entry is dropped, where in a live entry it would be refused.
    m.asObject().add("segments", json::Array{with(t.toJSON(), "extra", true)});
    EXPECT_EQ(AssistantMeetingContext::fromJSON(m).segments, std::vector{t});
}

TEST(AssistantNotesOmissionTest, RawValuesAreExact) {
    // Rows stand in the order of allAssistantNotesOmissionCases, since the loop compares by index.
    const struct {
        AssistantNotesOmission omission;
        const char* raw;
    } rows[] = {
        {AssistantNotesOmission::notRequested, "notRequested"},
        {AssistantNotesOmission::empty, "empty"},
        {AssistantNotesOmission::notesLimit, "notesLimit"},
        {AssistantNotesOmission::payloadBudget, "payloadBudget"},
    };
    // Fatal, so the loop cannot index past a shorter case list; it also catches a case added to
    // that list without a row here.
    ASSERT_EQ(std::size(rows), allAssistantNotesOmissionCases.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(allAssistantNotesOmissionCases[i], rows[i].omission);
        EXPECT_EQ(rawValue(rows[i].omission), rows[i].raw);
        EXPECT_EQ(assistantNotesOmissionFromRaw(rows[i].raw), rows[i].omission);
    }
    // Lookup is exact: a different case, a shortened name and empty text give no value.
    EXPECT_FALSE(assistantNotesOmissionFromRaw("NotesLimit"));
    EXPECT_FALSE(assistantNotesOmissionFromRaw("limit"));
    EXPECT_FALSE(assistantNotesOmissionFromRaw(""));
}

} // namespace
} // namespace nimbra
