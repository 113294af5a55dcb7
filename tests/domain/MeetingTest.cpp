/*
 * Pins down how the meeting records behave as values and as JSON: the exact bytes they write, what
 * they read back, which error code bad input gives, and how equality, derived text and list
 * sharing work. Many tests build a record with the fixtures, change one field, then send it
 * through toJSON, write, parse and fromJSON, or decode an edited text. Larger groups of cases sit
 * in tables, with a trace that names the failing row. The last tests check that copied snapshots
 * share list storage until one of them is edited.
 */
#include "domain/Meeting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "MeetingFixtures.hpp"

namespace nimbra {
namespace {

using json::JsonError;
using testing::correction;
using testing::decodeFailure;
using testing::gap;
using testing::newSession;
using testing::note;
using testing::numberedUUID;
using testing::segment;
using Code = JsonError::Code;

// Must stay the same UUID as the sessionA fixture, in upper case, because the golden texts below
// splice it in where the records write their session id.
constexpr std::string_view sessionAText = "6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C";

// Goes through actual text rather than handing the JSON value straight back, so number formatting,
// string escaping and parsing are tested along with the record's own conversion.
template <class T>
T roundTrip(const T& record) {
    return T::fromJSON(json::parse(json::write(record.toJSON())));
}

// ---- Enumerations ------------------------------------------------------------

TEST(MeetingEnumsTest, SessionStateRawValuesAndActivity) {
    struct Row {
        SessionState state;
        std::string_view raw;
        bool active;
    };
    const Row rows[] = {
        {SessionState::preparing, "preparing", true},   {SessionState::recording, "recording", true},
        {SessionState::paused, "paused", true},         {SessionState::stopping, "stopping", true},
        {SessionState::completed, "completed", false},  {SessionState::interrupted, "interrupted", false},
        {SessionState::failed, "failed", false},
    };
    // The size check has to be an ASSERT, because the loop uses one index for both lists. It also
    // makes the test fail when a state is added to the case list without a row here.
    ASSERT_EQ(std::size(rows), allSessionStateCases.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(allSessionStateCases[i], rows[i].state); // declared order
        EXPECT_EQ(rawValue(rows[i].state), rows[i].raw);
        // The lookup is the inverse of rawValue: each raw text has to lead back to the state it
        // came from.
        EXPECT_EQ(sessionStateFromRaw(rows[i].raw), rows[i].state);
        EXPECT_EQ(isActive(rows[i].state), rows[i].active);
    }
}

TEST(MeetingEnumsTest, RawLookupsAreExactAndCaseSensitive) {
    // Covers a capital first letter, full capitals, a space on either side and the empty string.
    // None is trimmed or folded to "recording"; the lookup gives an empty optional and doesn't
    // throw.
    for (std::string_view raw : {"Recording", "RECORDING", " recording", "recording ", ""}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(sessionStateFromRaw(raw), std::nullopt);
    }
    EXPECT_EQ(audioSourceKindFromRaw("systemaudio"), std::nullopt);
    EXPECT_EQ(audioSourceKindFromRaw("Microphone"), std::nullopt);
    EXPECT_EQ(coverageGapReasonFromRaw("Paused"), std::nullopt);
}

TEST(MeetingEnumsTest, AudioSourcesAndGapReasons) {
    EXPECT_EQ(rawValue(AudioSourceKind::microphone), "microphone");
    EXPECT_EQ(rawValue(AudioSourceKind::systemAudio), "systemAudio");
    // The display name is separate from the raw value. "Computer audio" is shown for a source that
    // is stored as "systemAudio", so changing the label must not change saved files.
    EXPECT_EQ(displayName(AudioSourceKind::microphone), "Microphone");
    EXPECT_EQ(displayName(AudioSourceKind::systemAudio), "Computer audio");
    EXPECT_EQ(allAudioSourceKindCases[0], AudioSourceKind::microphone);

    // Listed in the declared order of the case list, since the loop matches the two by index.
    const std::string_view reasons[] = {"paused",      "sourceUnavailable", "processingOverflow", "recognitionFailure",
                                        "interrupted", "finalizationTimeout"};
    ASSERT_EQ(std::size(reasons), allCoverageGapReasonCases.size());
    for (std::size_t i = 0; i < std::size(reasons); ++i) {
        EXPECT_EQ(rawValue(allCoverageGapReasonCases[i]), reasons[i]);
        EXPECT_EQ(coverageGapReasonFromRaw(reasons[i]), allCoverageGapReasonCases[i]);
    }
}

// ---- Golden JSON ---------------------------------------------------------------

TEST(MeetingGoldenTest, RecordsWriteExactBytes) {
    const std::string session(sessionAText);
    TranscriptSegment corrected = segment(1);
    // The correction is numbered 1, so its id ends in 101 and its date is 700000100.5 + 1 =
    // 700000101.5, as the expected text below spells out.
    corrected.corrections = {correction(1, 2, "Hello there.")};
    // The start of -5 shows that offsets are signed and written without being clamped to 0.
    CaptureGenerationRecord closed(testing::generationA, testing::sessionA, 1, -5);
    // Nine billion doesn't fit in 32 bits, so a narrowed offset would show up in the expected
    // text. It must also come out as plain digits, without an exponent.
    closed.endOffsetMicroseconds = 9'000'000'000LL;

    struct Row {
        const char* name;
        json::Value value;
        std::string expected;
    };
    // Object keys are written in alphabetical order, at both levels. The optional dates and the
    // recovery id are left out because they are empty, and the checkpoint equals createdAt because
    // a new record starts with it. The empty snapshot row reuses this text as its nested session.
    const std::string newSessionJSON =
        R"({"configuration":{"bufferDurationSeconds":0.1,"localeIdentifier":"en-US","sources":["microphone","systemAudio"]},)"
        R"("createdAt":700000000.5,"id":")" + session + R"(","lastDurableCheckpoint":700000000.5,"notesRevision":0,)"
        R"("state":"preparing","title":"Weekly sync","transcriptRevision":0})";
    // The expected numbers follow from the fixtures. Segment 2 has an even number, so its source
    // is the microphone, its id ends in 202, it ends at 2,000,000 + 900,000 = 2,900,000 and its
    // date is 700000002.5 + 2 = 700000004.5. An open gap or generation has no
    // endOffsetMicroseconds key at all, while empty lists are still written as [].
    const Row rows[] = {
        {"new session", newSession().toJSON(), newSessionJSON},
        {"segment with a correction", corrected.toJSON(),
         R"({"corrections":[{"createdAt":700000101.5,"id":"00000000-0000-4000-8000-000000000101","revision":2,)"
         R"("text":"Hello there."}],"endOffsetMicroseconds":1900000,"finalizedAt":700000003.5,)"
         R"("generationID":"A1B2C3D4-0000-4000-8000-00000000000A","id":"00000000-0000-4000-8000-000000000201",)"
         R"("recognizedText":"hello there","sessionID":")" + session +
             R"(","source":"systemAudio","startOffsetMicroseconds":1000000})"},
        {"segment without corrections", segment(2).toJSON(),
         R"({"corrections":[],"endOffsetMicroseconds":2900000,"finalizedAt":700000004.5,)"
         R"("generationID":"A1B2C3D4-0000-4000-8000-00000000000A","id":"00000000-0000-4000-8000-000000000202",)"
         R"("recognizedText":"hello there","sessionID":")" + session +
             R"(","source":"microphone","startOffsetMicroseconds":2000000})"},
        {"open gap for the whole meeting", gap(1).toJSON(),
         R"({"id":"00000000-0000-4000-8000-000000000401","reason":"paused","sessionID":")" + session +
             R"(","startOffsetMicroseconds":5000000})"},
        {"open generation", CaptureGenerationRecord(testing::generationA, testing::sessionA, 0, 0).toJSON(),
         R"({"id":"A1B2C3D4-0000-4000-8000-00000000000A","sequence":0,"sessionID":")" + session +
             R"(","startOffsetMicroseconds":0})"},
        {"closed generation", closed.toJSON(),
         R"({"endOffsetMicroseconds":9000000000,"id":"A1B2C3D4-0000-4000-8000-00000000000A","sequence":1,)"
         R"("sessionID":")" + session + R"(","startOffsetMicroseconds":-5})"},
        {"note revision", note(1, 1, "First").toJSON(),
         R"({"createdAt":700000201.5,"id":"00000000-0000-4000-8000-000000000301","revision":1,"sessionID":")" +
             session + R"(","text":"First"})"},
        {"empty snapshot", MeetingSnapshot{newSession(), {}, {}, {}, {}}.toJSON(),
         R"({"gaps":[],"generations":[],"notes":[],"segments":[],"session":)" + newSessionJSON + "}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json::write(row.value), row.expected);
        // The same record always gives the same bytes.
        EXPECT_EQ(json::write(row.value), json::write(row.value));
    }
}

TEST(MeetingGoldenTest, CompletedSessionWritesOptionalKeys) {
    // Checks for fragments instead of the whole text: the new session row already fixes the
    // layout, and what matters here is that optional fields appear once they have a value.
    const std::string text = json::write(testing::completedSession().toJSON());
    for (std::string_view key : {R"("startedAt":700000001.25)", R"("endedAt":700003600.75)", R"("state":"completed")",
                                 R"("transcriptRevision":42)", R"("notesRevision":3)",
                                 R"("recoveryOfSessionID":"00000000-0000-4000-8000-0000000000EE")"}) {
        EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
    }
}

// ---- Round trips -----------------------------------------------------------------

TEST(MeetingRoundTripTest, EveryRecordReadsBackEqual) {
    TranscriptSegment corrected = segment(3, "we ship friday");
    corrected.corrections = {correction(1, 1, "We ship Friday."), correction(2, 2, "")};
    CaptureGenerationRecord closed(testing::generationA, testing::sessionA, 7, 12);
    // The largest 64-bit value has no exact double: it would round up to 2^63. Reading it back
    // equal therefore shows that integers aren't passed through floating point.
    closed.endOffsetMicroseconds = std::numeric_limits<std::int64_t>::max();
    CoverageGap closedGap = gap(2);
    closedGap.source = AudioSourceKind::systemAudio;
    // This end lies far before the gap's start of 5,000,000. It still has to read back, so
    // decoding doesn't compare the two offsets.
    closedGap.endOffsetMicroseconds = std::numeric_limits<std::int64_t>::min();
    closedGap.reason = CoverageGapReason::finalizationTimeout;
    SessionRecord extreme = testing::completedSession();
    // Revisions are unsigned. This value is above the signed 64-bit maximum, so a reader that used
    // a signed type would fail on it.
    extreme.transcriptRevision = std::numeric_limits<std::uint64_t>::max();
    // Mixes characters that a JSON writer may treat specially: accented and symbol characters,
    // quotes that need escaping, a slash that may or may not be escaped, and the line separator
    // U+2028.
    extreme.title = "Café ☕ \"quoted\" / slash \u2028 line";
    // A tiny negative date lies just before the reference date. Its text has to keep both the sign
    // and the small magnitude.
    extreme.createdAt = Date{-1.0e-7};
    // An empty source set is a value of its own and must come back empty, not as a default.
    extreme.configuration.sources.clear();

    EXPECT_EQ(roundTrip(newSession()), newSession());
    EXPECT_EQ(roundTrip(testing::completedSession()), testing::completedSession());
    EXPECT_EQ(roundTrip(extreme), extreme);
    EXPECT_EQ(roundTrip(corrected), corrected);
    EXPECT_EQ(roundTrip(closed), closed);
    EXPECT_EQ(roundTrip(gap(1)), gap(1));
    EXPECT_EQ(roundTrip(closedGap), closedGap);
    EXPECT_EQ(roundTrip(note(4, 9, "")), note(4, 9, ""));

    // The second generation gets a newly made id, so the text differs from run to run. That does
    // no harm here, because the snapshot is compared only with itself after the round trip.
    MeetingSnapshot full{testing::completedSession(),
                         {closed, CaptureGenerationRecord(GenerationID::make(), testing::sessionA, 8, 99)},
                         {segment(1), corrected},
                         {gap(1), closedGap},
                         {note(1, 1, "a"), note(2, 2, "b")}};
    EXPECT_EQ(roundTrip(full), full);
    MeetingSnapshot empty{newSession(), {}, {}, {}, {}};
    EXPECT_EQ(roundTrip(empty), empty);
}

TEST(MeetingRoundTripTest, AbsentOptionalsAreOmittedAndNullReadsAsAbsent) {
    const json::Value written = newSession().toJSON();
    // An absent optional has no key at all, which is why the pointer from find is compared with
    // null here.
    for (std::string_view key : {"startedAt", "endedAt", "recoveryOfSessionID"}) {
        EXPECT_EQ(written.asObject().find(key), nullptr) << key;
    }
    json::Value withNulls = written;
    // Adding is enough, since the loop above has shown that these keys aren't in the object yet.
    // On reading, an explicit null means the same as a missing key for these optional fields; for
    // required fields it is an error, as the failure tests below show.
    for (const char* key : {"startedAt", "endedAt", "recoveryOfSessionID"}) withNulls.asObject().add(key, nullptr);
    EXPECT_EQ(SessionRecord::fromJSON(withNulls), newSession());

    json::Value gapWithNulls = gap(1).toJSON();
    // Both optional fields of an open gap are given as null. The result must equal a gap in which
    // neither was ever set.
    gapWithNulls.asObject().add("source", nullptr).add("endOffsetMicroseconds", nullptr);
    EXPECT_EQ(CoverageGap::fromJSON(gapWithNulls), gap(1));
}

TEST(MeetingRoundTripTest, UnknownKeysAreIgnored) {
    json::Value session = newSession().toJSON();
    // Extra keys at the top level are skipped whatever type they hold, so a file with added fields
    // can still be read. They are also dropped: the record that comes back has nowhere to keep
    // them.
    session.asObject().add("futureField", json::Object{}).add("title2", "x");
    EXPECT_EQ(SessionRecord::fromJSON(session), newSession());

    json::Value snapshot = MeetingSnapshot{newSession(), {}, {segment(1)}, {}, {}}.toJSON();
    snapshot.asObject().add("schemaVersion", 1);
    // The same rule has to hold inside list elements, so one segment gets a stray key of its own.
    snapshot.asObject().find("segments")->asArray()[0].asObject().add("speaker", "Ann");
    EXPECT_EQ(MeetingSnapshot::fromJSON(snapshot), (MeetingSnapshot{newSession(), {}, {segment(1)}, {}, {}}));
}

TEST(MeetingRoundTripTest, LowerCaseIdentifiersReadAndWriteBackUpperCase) {
    json::Value v = newSession().toJSON();
    *v.asObject().find("id") = json::Value("6f1c2e1a-5b3d-4c2e-9a7b-0d1e2f3a4b5c");
    // Reading accepts either case. The id is held as a value and not as the text it came from, so
    // writing it again gives the upper-case form.
    SessionRecord read = SessionRecord::fromJSON(v);
    EXPECT_EQ(read.id, testing::sessionA);
    EXPECT_NE(json::write(read.toJSON()).find(sessionAText), std::string::npos);
}

TEST(MeetingRoundTripTest, DateZeroIsTheReferenceDate) {
    json::Value v = newSession().toJSON();
    *v.asObject().find("createdAt") = json::Value(0);
    SessionRecord read = SessionRecord::fromJSON(v);
    // The date was written as the integer 0, without a fraction, and still has to be accepted for
    // a field that holds a double. Zero is a real moment here, not a sign for "no date".
    EXPECT_EQ(read.createdAt.secondsSinceReferenceDate, 0.0);
    EXPECT_EQ(read.createdAt.iso8601(), "2001-01-01T00:00:00.000Z");
}

// ---- Capture sources as a set ----------------------------------------------------

TEST(CaptureConfigurationTest, SourcesCompareAndReadAsASet) {
    CaptureConfiguration a = testing::sampleConfiguration();
    CaptureConfiguration b;
    // Inserted in the reverse of the fixture's order; the set sorts its members, so the two
    // configurations compare equal.
    b.sources.insert(AudioSourceKind::systemAudio);
    b.sources.insert(AudioSourceKind::microphone);
    b.localeIdentifier = "en-US";
    b.bufferDurationSeconds = 0.1;
    EXPECT_EQ(a, b);

    struct Row {
        const char* sources;
        std::set<AudioSourceKind> expected;
    };
    // Order and repeats in the array carry no meaning. Two microphones collapse into one entry
    // without an error, and an empty array gives an empty set, which decoding allows.
    const Row rows[] = {
        {R"(["microphone","systemAudio"])", {AudioSourceKind::microphone, AudioSourceKind::systemAudio}},
        {R"(["systemAudio","microphone"])", {AudioSourceKind::microphone, AudioSourceKind::systemAudio}},
        {R"(["microphone","microphone"])", {AudioSourceKind::microphone}},
        {R"([])", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sources);
        const std::string text =
            std::string(R"({"bufferDurationSeconds":0.02,"localeIdentifier":"en-US","sources":)") + row.sources + "}";
        EXPECT_EQ(CaptureConfiguration::fromJSON(json::parse(text)).sources, row.expected);
    }
}

// ---- Hostile and malformed input -----------------------------------------------------

// A valid session record with one field replaced by `replacement` (or removed
// when it is empty).
std::string sessionWith(std::string_view key, std::string_view replacement) {
    // Edits the text of a record, not its JSON value, so that a replacement can be something the
    // value type couldn't hold, such as 1e400. For "notesRevision" and "1.5", the member is left
    // out, the closing brace is cut off and ,"notesRevision":1.5} is put on the end. The edited
    // key therefore moves to the end, so the tests rely on key order not mattering when reading. A
    // key that matches nothing, with an empty replacement, gives the original text.
    json::Value v = newSession().toJSON();
    json::Object edited;
    for (auto& [k, value] : v.asObject().members()) {
        if (k != key) edited.add(k, value);
    }
    std::string text = json::write(json::Value(std::move(edited)));
    // An empty replacement means removal, so an empty JSON string has to be passed as two quote
    // characters.
    if (!replacement.empty()) {
        text.pop_back();
        text += ",\"" + std::string(key) + "\":" + std::string(replacement) + "}";
    }
    return text;
}

TEST(MeetingDecodeFailureTest, SessionRecordRefusesBadFields) {
    struct Row {
        const char* name;
        std::string text;
        Code expected;
    };
    // The codes separate four kinds of fault. A required field that is missing or null gives
    // missingKey, and the wrong JSON type gives typeMismatch. A whole number that doesn't fit
    // gives numberOutOfRange: -1 is below an unsigned revision and 18446744073709551616 is 2^64,
    // one above the maximum. The right type with an unusable content, such as 1.5 for a revision
    // or an unknown state, gives invalidValue.
    const Row rows[] = {
        {"missing notesRevision", sessionWith("notesRevision", ""), Code::missingKey},
        {"null notesRevision", sessionWith("notesRevision", "null"), Code::missingKey},
        {"null title", sessionWith("title", "null"), Code::missingKey},
        {"missing configuration", sessionWith("configuration", ""), Code::missingKey},
        {"negative revision", sessionWith("transcriptRevision", "-1"), Code::numberOutOfRange},
        {"revision above 64 bits", sessionWith("transcriptRevision", "18446744073709551616"), Code::numberOutOfRange},
        {"fractional revision", sessionWith("notesRevision", "1.5"), Code::invalidValue},
        {"revision as a string", sessionWith("notesRevision", "\"1\""), Code::typeMismatch},
        {"state in another case", sessionWith("state", "\"Recording\""), Code::invalidValue},
        {"unknown state", sessionWith("state", "\"archived\""), Code::invalidValue},
        {"date as a string", sessionWith("createdAt", "\"2026-01-01T00:00:00Z\""), Code::typeMismatch},
        {"optional date of the wrong type", sessionWith("startedAt", "true"), Code::typeMismatch},
        {"title as a number", sessionWith("title", "7"), Code::typeMismatch},
        {"empty id", sessionWith("id", R"("")"), Code::invalidValue},
        {"id without hyphens", sessionWith("id", R"("6F1C2E1A5B3D4C2E9A7B0D1E2F3A4B5C")"), Code::invalidValue},
        {"id in braces", sessionWith("id", R"("{6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C}")"), Code::invalidValue},
        {"id as a number", sessionWith("id", "12"), Code::typeMismatch},
        {"id as an object", sessionWith("id", R"({"rawValue":"6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C"})"),
         Code::typeMismatch},
        {"unknown source",
         sessionWith("configuration",
                     R"({"bufferDurationSeconds":0.1,"localeIdentifier":"en-US","sources":["microphone","speaker"]})"),
         Code::invalidValue},
        {"sources not an array",
         sessionWith("configuration", R"({"bufferDurationSeconds":0.1,"localeIdentifier":"en-US","sources":"microphone"})"),
         Code::typeMismatch},
        {"array instead of an object", "[]", Code::typeMismatch},
    };
    // The edited text is printed on a mismatch, because the row name alone doesn't show what was
    // decoded.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decodeFailure(row.text, SessionRecord::fromJSON), row.expected) << row.text;
    }
    // The unedited text reads: the table's failures come from the edits.
    EXPECT_EQ(decodeFailure(sessionWith("", ""), SessionRecord::fromJSON), std::nullopt);
}

TEST(MeetingDecodeFailureTest, ContentRecordsRefuseBadFields) {
    const std::string session(sessionAText);
    struct Row {
        const char* name;
        std::string text;
        // A plain function pointer is enough for the decoders, as the lambdas below capture
        // nothing and convert to it. It lets rows for four record types share one table.
        std::optional<Code> (*decode)(std::string_view);
        Code expected;
    };
    auto segmentFailure = [](std::string_view t) { return decodeFailure(t, TranscriptSegment::fromJSON); };
    auto gapFailure = [](std::string_view t) { return decodeFailure(t, CoverageGap::fromJSON); };
    auto noteFailure = [](std::string_view t) { return decodeFailure(t, NoteRevision::fromJSON); };
    auto generationFailure = [](std::string_view t) { return decodeFailure(t, CaptureGenerationRecord::fromJSON); };
    // These heads are deliberately left open, without a closing brace. Each row adds the field
    // under test and the brace, so whatever fails must come from what the row added or left out.
    const std::string segmentHead = R"({"endOffsetMicroseconds":2,"finalizedAt":1.5,)"
                                    R"("generationID":"A1B2C3D4-0000-4000-8000-00000000000A",)"
                                    R"("id":"00000000-0000-4000-8000-000000000201","recognizedText":"x","sessionID":")" +
                                    session + R"(","source":"microphone","startOffsetMicroseconds":1)";
    const std::string gapHead =
        R"({"id":"00000000-0000-4000-8000-000000000401","sessionID":")" + session + R"(","startOffsetMicroseconds":5)";
    const std::string noteHead =
        R"({"createdAt":1.5,"id":"00000000-0000-4000-8000-000000000301","sessionID":")" + session + R"(","text":"x")";
    // Unlike the optional fields, corrections must be present and be an array, so an old or cut
    // text without it isn't taken for a segment with no corrections. The bad correction shows that
    // an error inside a nested record reaches the caller with its own code. The value
    // 9223372036854775808 is 2^63, one more than a signed 64-bit offset can hold.
    const Row rows[] = {
        {"segment without corrections key", segmentHead + "}", segmentFailure, Code::missingKey},
        {"segment with null corrections", segmentHead + R"(,"corrections":null})", segmentFailure, Code::missingKey},
        {"segment with a bad correction",
         segmentHead + R"(,"corrections":[{"id":"00000000-0000-4000-8000-000000000101","text":"a","revision":-2,"createdAt":1}]})",
         segmentFailure, Code::numberOutOfRange},
        {"segment with a fractional offset",
         R"({"corrections":[],"endOffsetMicroseconds":2.5,"finalizedAt":1.5,"generationID":"A1B2C3D4-0000-4000-8000-00000000000A","id":"00000000-0000-4000-8000-000000000201","recognizedText":"x","sessionID":")" +
             session + R"(","source":"microphone","startOffsetMicroseconds":1})",
         segmentFailure, Code::invalidValue},
        {"segment with an offset beyond 64 bits",
         R"({"corrections":[],"endOffsetMicroseconds":9223372036854775808,"finalizedAt":1.5,"generationID":"A1B2C3D4-0000-4000-8000-00000000000A","id":"00000000-0000-4000-8000-000000000201","recognizedText":"x","sessionID":")" +
             session + R"(","source":"microphone","startOffsetMicroseconds":1})",
         segmentFailure, Code::numberOutOfRange},
        {"gap reason in another case", gapHead + R"(,"reason":"Paused"})", gapFailure, Code::invalidValue},
        {"gap without reason", gapHead + "}", gapFailure, Code::missingKey},
        {"gap with an unknown source", gapHead + R"(,"reason":"paused","source":"speaker"})", gapFailure,
         Code::invalidValue},
        {"note with a negative revision", noteHead + R"(,"revision":-1})", noteFailure, Code::numberOutOfRange},
        {"note without revision", noteHead + "}", noteFailure, Code::missingKey},
        {"generation with a string sequence",
         R"({"id":"A1B2C3D4-0000-4000-8000-00000000000A","sequence":"1","sessionID":")" + session +
             R"(","startOffsetMicroseconds":0})",
         generationFailure, Code::typeMismatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.decode(row.text), row.expected) << row.text;
    }
    // Completed with good values, the same heads decode, so the failures in the table aren't
    // caused by the heads themselves.
    EXPECT_EQ(gapFailure(gapHead + R"(,"reason":"paused"})"), std::nullopt);
    EXPECT_EQ(noteFailure(noteHead + R"(,"revision":1})"), std::nullopt);
    EXPECT_EQ(segmentFailure(segmentHead + R"(,"corrections":[]})"), std::nullopt);
}

TEST(MeetingDecodeFailureTest, SnapshotNeedsAllFiveKeysAndEveryElement) {
    // The generations list is empty in this valid snapshot, so removing its key below also proves
    // that an empty list and a missing one are told apart.
    const MeetingSnapshot valid{newSession(), {}, {segment(1), segment(2)}, {gap(1)}, {note(1, 1, "n")}};
    for (std::string_view key : {"session", "generations", "segments", "gaps", "notes"}) {
        SCOPED_TRACE(key);
        json::Value v = valid.toJSON();
        auto& members = v.asObject().members();
        // Each pass starts from a new JSON value made from the snapshot, so just one key is
        // missing at a time.
        std::erase_if(members, [&](const auto& m) { return m.first == key; });
        EXPECT_EQ(decodeFailure(json::write(v), MeetingSnapshot::fromJSON), Code::missingKey);
    }
    // One malformed segment among valid ones makes the whole meeting unreadable.
    json::Value broken = valid.toJSON();
    // Only the second segment is changed. A reader that skipped bad elements or stopped after the
    // first would return a meeting with segments silently lost.
    broken.asObject().find("segments")->asArray()[1].asObject().find("source")->asString() = "speakers";
    EXPECT_EQ(decodeFailure(json::write(broken), MeetingSnapshot::fromJSON), Code::invalidValue);
}

TEST(MeetingDecodeFailureTest, ParserLevelAttacksFailBeforeTheRecord) {
    // The brackets are balanced, so depth is the only thing wrong with this text as JSON.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    // An empty session would also fail as a record, for its missing keys. Getting duplicateKey
    // instead shows that the text is refused before a record is built from it.
    const std::string duplicate =
        R"({"session":{},"session":{},"generations":[],"segments":[],"gaps":[],"notes":[]})";
    EXPECT_EQ(decodeFailure(deep, MeetingSnapshot::fromJSON), Code::tooDeep);
    EXPECT_EQ(decodeFailure(duplicate, MeetingSnapshot::fromJSON), Code::duplicateKey);
    // 1e400 is well-formed JSON but lies beyond the largest double, about 1.8e308. It has to be
    // reported and not turned into infinity.
    EXPECT_EQ(decodeFailure(sessionWith("createdAt", "1e400"), SessionRecord::fromJSON), Code::numberOutOfRange);
}

// ---- Writing fails as a whole on non-finite doubles -----------------------------------

TEST(MeetingEncodeFailureTest, NonFiniteDoublesFailTheWholeWrite) {
    // JSON has no spelling for these values. NaN is listed on its own because it compares false
    // with everything, so a check made only of range comparisons could miss it.
    const double bad[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
    for (double value : bad) {
        SessionRecord buffer = newSession();
        buffer.configuration.bufferDurationSeconds = value;
        SessionRecord date = newSession();
        date.endedAt = Date{value};
        MeetingSnapshot snapshot{newSession(), {}, {segment(1)}, {}, {note(1, 1, "x")}};
        // The bad date sits in a note, two levels down, so this covers a fault deep inside an
        // otherwise writable snapshot.
        snapshot.notes.edit()[0].createdAt = Date{value};
        // The calls are wrapped in lambdas so that toJSON runs inside the try below. The test
        // accepts the error from either step, the conversion or the writing, and needs only that
        // no text comes out.
        for (const auto& write : std::vector<std::function<json::Value()>>{
                 [&] { return buffer.toJSON(); }, [&] { return date.toJSON(); }, [&] { return snapshot.toJSON(); }}) {
            try {
                (void)json::write(write());
                ADD_FAILURE() << "wrote a non-finite double";
            } catch (const JsonError& error) {
                EXPECT_EQ(error.code(), Code::nonFinite);
            }
        }
    }
}

// ---- Derived texts ------------------------------------------------------------------

TEST(TranscriptSegmentTest, EffectiveTextTakesTheHighestRevisionEarliestFirst) {
    struct Row {
        const char* name;
        std::vector<TranscriptCorrection> corrections;
        std::string expected;
    };
    // Has just the top bit set. Read as a signed number it would be negative and lose to revision
    // 1, so it shows whether revisions are compared as unsigned.
    const std::uint64_t big = std::uint64_t{1} << 63;
    // The highest revision wins wherever it stands in the list, and among equal revisions the
    // earlier entry stays. For 2, 5, 5 the first 5 replaces 2 and the second 5 doesn't replace it,
    // since it isn't greater. The recognized text is used only when there are no corrections: one
    // at revision 0 already replaces it, and an empty winning text is kept as it is.
    const Row rows[] = {
        {"no corrections", {}, "recognized"},
        {"2, 5, 5 keeps the first 5", {correction(1, 2, "two"), correction(2, 5, "five a"), correction(3, 5, "five b")},
         "five a"},
        {"3, 1 keeps 3", {correction(1, 3, "three"), correction(2, 1, "one")}, "three"},
        {"one correction at revision 0", {correction(1, 0, "zero")}, "zero"},
        {"empty text wins", {correction(1, 1, "one"), correction(2, 2, "")}, ""},
        {"2^63 beats 1 (unsigned)", {correction(1, big, "big"), correction(2, 1, "one")}, "big"},
        {"maximum revision", {correction(1, 1, "one"), correction(2, UINT64_MAX, "max")}, "max"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TranscriptSegment s = segment(1, "recognized");
        s.corrections = row.corrections;
        EXPECT_EQ(s.text(), row.expected);
        // Repeated after a round trip, because the choice between equal revisions depends on list
        // order, which the JSON must keep.
        EXPECT_EQ(roundTrip(s).text(), row.expected);
    }
}

TEST(MeetingSnapshotTest, NoteTextTakesTheHighestRevisionEarliestFirst) {
    struct Row {
        const char* name;
        std::vector<NoteRevision> notes;
        std::string expected;
    };
    // The same rule as for corrections, but there is no recognized text to fall back on: without
    // notes the result is the empty string. An empty text at the highest revision looks the same,
    // and must not bring back the older "kept?".
    const Row rows[] = {
        {"no notes", {}, ""},
        {"1, 3, 2 gives 3", {note(1, 1, "one"), note(2, 3, "three"), note(3, 2, "two")}, "three"},
        {"equal highest keeps the earlier", {note(1, 4, "first four"), note(2, 4, "second four")}, "first four"},
        {"empty highest", {note(1, 1, "kept?"), note(2, 2, "")}, ""},
        {"2^63 beats 1 (unsigned)", {note(1, std::uint64_t{1} << 63, "big"), note(2, 1, "one")}, "big"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeetingSnapshot m{newSession(), {}, {}, {}, row.notes};
        EXPECT_EQ(m.noteText(), row.expected);
    }
}

// ---- Equality -------------------------------------------------------------------------

TEST(MeetingEqualityTest, TextComparesByCanonicalEquivalence) {
    SessionRecord composed = newSession();
    // One code point here and a letter plus a combining accent below. The bytes differ, C3 A9
    // against 65 CC 81, so comparing the strings directly would call the two titles different.
    composed.title = "Caf\u00e9";
    SessionRecord decomposed = newSession();
    decomposed.title = "Cafe\u0301";
    EXPECT_EQ(composed, decomposed);
    decomposed.title = "Cafe";
    // Dropping the accent altogether does count as a change; equality ignores only how the accent
    // is encoded.
    EXPECT_NE(composed, decomposed);

    // The rule is checked for note and segment text as well, since each record type has its own
    // equality.
    EXPECT_EQ(note(1, 1, "\u00c5ngstr\u00f6m"), note(1, 1, "A\u030angstro\u0308m"));
    EXPECT_EQ(segment(1, "na\u00efve"), segment(1, "nai\u0308ve"));
    EXPECT_NE(segment(1, "naive"), segment(1, "nai\u0308ve"));
}

TEST(MeetingEqualityTest, EveryFieldAndListOrderCounts) {
    const MeetingSnapshot a{newSession(), {}, {segment(1), segment(2)}, {}, {}};
    // Same elements, swapped: the lists compare in sequence, unlike the capture sources, which
    // compare as a set.
    const MeetingSnapshot reordered{newSession(), {}, {segment(2), segment(1)}, {}, {}};
    EXPECT_NE(a, reordered);

    // Each edit sets one field to a value that a new session doesn't have. The start and end dates
    // get the same number as createdAt, so the difference there is only between a date and no
    // date. A field added to the record needs an edit here, or equality could ignore it unnoticed.
    std::vector<std::function<void(SessionRecord&)>> edits = {
        [](SessionRecord& s) { s.id = SessionID::make(); },
        [](SessionRecord& s) { s.createdAt = Date{1.5}; },
        [](SessionRecord& s) { s.startedAt = Date{700000000.5}; },
        [](SessionRecord& s) { s.endedAt = Date{700000000.5}; },
        [](SessionRecord& s) { s.state = SessionState::recording; },
        [](SessionRecord& s) { s.configuration.localeIdentifier = "en-GB"; },
        [](SessionRecord& s) { s.configuration.sources.erase(AudioSourceKind::systemAudio); },
        [](SessionRecord& s) { s.configuration.bufferDurationSeconds = 0.2; },
        [](SessionRecord& s) { s.transcriptRevision = 1; },
        [](SessionRecord& s) { s.notesRevision = 1; },
        [](SessionRecord& s) { s.lastDurableCheckpoint = Date{2.5}; },
        [](SessionRecord& s) { s.recoveryOfSessionID = testing::sessionA; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        // A new record for each edit, so that an earlier change can't hide a comparison that
        // misses the present field.
        SessionRecord changed = newSession();
        edits[i](changed);
        EXPECT_NE(changed, newSession()) << "edit " << i;
    }

    TranscriptSegment withCorrection = segment(1);
    withCorrection.corrections = {correction(1, 1, "x")};
    EXPECT_NE(withCorrection, segment(1));
    CoverageGap closed = gap(1);
    // Zero is chosen because it is what a careless comparison might put in place of a missing
    // offset.
    closed.endOffsetMicroseconds = 0;
    EXPECT_NE(closed, gap(1)); // an absent optional equals only an absent optional
}

// ---- New records ---------------------------------------------------------------------

TEST(SessionRecordTest, NewRecordStartsPreparingAtRevisionZero) {
    const SessionRecord s = newSession();
    EXPECT_EQ(s.state, SessionState::preparing);
    EXPECT_EQ(s.startedAt, std::nullopt);
    EXPECT_EQ(s.endedAt, std::nullopt);
    EXPECT_EQ(s.transcriptRevision, 0u);
    EXPECT_EQ(s.notesRevision, 0u);
    // The checkpoint starts at the creation date rather than empty, so it can be read without a
    // check.
    EXPECT_EQ(s.lastDurableCheckpoint, s.createdAt);
    EXPECT_EQ(s.recoveryOfSessionID, std::nullopt);

    // The last argument links a recovery to the session it continues; the other tests pass nothing
    // there through the fixture.
    const SessionRecord recovery(SessionID::make(), "Recovered", Date{3.5}, {}, testing::sessionA);
    EXPECT_EQ(recovery.recoveryOfSessionID, testing::sessionA);

    const CaptureGenerationRecord g(testing::generationA, testing::sessionA, 2, 1500);
    // A new generation is open: its end stays empty until someone sets it.
    EXPECT_EQ(g.endOffsetMicroseconds, std::nullopt);
    EXPECT_EQ(g.sequence, 2);
}

// ---- Shared list storage ---------------------------------------------------------------

TEST(MeetingSnapshotTest, CopiesShareListsUntilOneSideChanges) {
    std::vector<TranscriptSegment> many;
    for (unsigned i = 0; i < 1000; ++i) many.push_back(segment(i));
    // The vector is moved in, so the thousand segments aren't copied on the way into the snapshot.
    const MeetingSnapshot original{newSession(), {}, std::move(many), {gap(1)}, {note(1, 1, "n")}};

    MeetingSnapshot copy = original;
    EXPECT_TRUE(copy.segments.sharesStorageWith(original.segments));
    EXPECT_TRUE(copy.gaps.sharesStorageWith(original.gaps));
    EXPECT_EQ(&copy.segments[0], &original.segments[0]); // no element was copied

    // Asking for write access is what splits the storage: the copy gets its own list before the
    // change, and the original's first segment keeps its text. Because edit() may move the list
    // elsewhere, element addresses taken before it can't be relied on while storage is shared.
    copy.segments.edit()[0].corrections.push_back(correction(1, 1, "changed"));
    // Appending splits the notes in the same way, independently of the segments. The new note has
    // revision 2, so it becomes the copy's note text while the original still gives "n".
    copy.notes.push_back(note(2, 2, "second"));
    EXPECT_FALSE(copy.segments.sharesStorageWith(original.segments));
    EXPECT_EQ(original.segments[0].text(), "hello there");
    EXPECT_EQ(copy.segments[0].text(), "changed");
    EXPECT_EQ(original.notes.size(), 1u);
    EXPECT_EQ(original.noteText(), "n");
    EXPECT_EQ(copy.noteText(), "second");
    EXPECT_NE(copy, original);

    // A list whose storage is no longer shared changes in place.
    const TranscriptSegment* before = &copy.segments[0];
    // Segment 1 has no corrections, so this changes no content. It only asks for write access
    // again, and the unchanged address shows that a sole owner isn't copied a second time.
    copy.segments.edit()[1].corrections.clear();
    EXPECT_EQ(&copy.segments[0], before);

    // A moved snapshot hands its storage on.
    const TranscriptSegment* first = &copy.segments[0];
    // The address check shows that the move took over the existing storage, so pointers to
    // elements stay valid across it. The moved-from snapshot isn't used again.
    MeetingSnapshot moved = std::move(copy);
    EXPECT_EQ(&moved.segments[0], first);
}

} // namespace
} // namespace nimbra

namespace nimbra {
namespace {

TEST(SharedListTest, EmptyListsAndIndependentCopies) {
    SharedList<NoteRevision> none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none, SharedList<NoteRevision>(std::vector<NoteRevision>{}));
    // Two empty lists are equal but don't report shared storage, so sharing can't be used as a
    // test for equality.
    EXPECT_FALSE(none.sharesStorageWith(SharedList<NoteRevision>{}));

    SharedList<NoteRevision> built{testing::note(1, 1, "a")};
    SharedList<NoteRevision> same{testing::note(1, 1, "a")};
    EXPECT_EQ(built, same); // by value, not by storage
    // The copy is taken before either list grows. Appending to it must leave built at one element,
    // even though both began with the same content.
    SharedList<NoteRevision> copy = built;
    // Appending also has to work on a list that was default-constructed and never held anything.
    none.push_back(testing::note(2, 2, "b"));
    copy.push_back(testing::note(2, 2, "b"));
    EXPECT_EQ(built.size(), 1u);
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(none.back(), copy.back());
}

} // namespace
} // namespace nimbra
