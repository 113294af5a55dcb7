/*
 * Builds sample meetings, conversations, snapshots and request records from the bottom up, so
 * larger samples contain the smaller ones. idNumber supplies the identifiers, the entry builders
 * fill meetingContext, whose result becomes the scope of a meeting snapshot, and completedRecord
 * wraps such a snapshot. Builders return by value, so a test can change its copy without touching
 * another test's data. Counts, ids and revisions in separate builders agree with each other, and
 * golden texts spell many of them out, so a changed number has to follow through to both.
 */
#pragma once

// Fixed sample assistant records for the domain tests: stable UUIDs and dates
// with fractions, so golden JSON texts do not depend on how an integral double
// is laid out, plus a helper that runs a decode or encode and reports the
// JsonError it threw.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/AssistantContext.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::assistanttest {

// Throws std::invalid_argument rather than JsonError, so a mistyped fixture id passes through
// thrownBy uncaught and cannot be taken for a decoder's refusal.
inline UUID uuid(std::string_view text) {
    auto parsed = UUID::parse(text);
    if (!parsed) throw std::invalid_argument("bad test UUID");
    return *parsed;
}

// "AAAAAAAA-0000-4000-8000-0000000000NN" for small n (hexadecimal NN).
inline UUID idNumber(unsigned n) {
    std::string text = "AAAAAAAA-0000-4000-8000-000000000000";
    static constexpr char digits[] = "0123456789ABCDEF";
    // Digits go in from the right, lowest first: 0x101 writes 1, 0, 1 and ends in 000000000101.
    // Stopping after 12 digits keeps the loop inside the last group, short of the hyphen; 0 leaves
    // the text unchanged.
    for (std::size_t i = 0; i < 12 && n != 0; ++i, n /= 16) text[text.size() - 1 - i] = digits[n % 16];
    return uuid(text);
}

// Ids are set apart by kind: single numbers here, then 0x100 + n for segments, 0x200 + n for
// corrections, 0x300 + n for live segments, 0x600 + n for turns and 0x700 + n for prior images. An
// n of 0x100 or more would run into the next block and could repeat an id.
inline const SessionID meetingID{idNumber(0x01)};
inline const ConversationID conversationID{idNumber(0x02)};
inline const RequestID requestID{idNumber(0x03)};
inline const GenerationID generationID{idNumber(0x04)};

// The JsonError a call throws; fails the calling test when it throws nothing
// or something else.
struct Thrown {
    // The other two fields carry meaning once this is true; a value-initialised code may equal a
    // real one, so check this first.
    bool threw = false;
    json::JsonError::Code code{};
    std::string description;
};

// Catches JsonError alone; another exception type goes on to the test framework. A call that
// returns normally gives threw == false, which the caller has to assert on.
inline Thrown thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const json::JsonError& error) {
        return Thrown{true, error.code(), error.description()};
    }
    return Thrown{};
}

inline json::Value parse(std::string_view text) { return json::parse(text); }

// ---- Editing JSON objects in tests ------------------------------------------

// `value` (an object) without `key`.
inline json::Value without(json::Value value, std::string_view key) {
    // Removes duplicates of the key too, and a key that is not there changes nothing. The
    // parameter is a copy, so the caller's value stays whole.
    std::erase_if(value.asObject().members(), [&](const auto& m) { return m.first == key; });
    return value;
}

// `value` (an object) with one more member.
inline json::Value with(json::Value value, std::string key, json::Value extra) {
    value.asObject().add(std::move(key), std::move(extra));
    return value;
}

// `value` (an object) with the value of `key` replaced (or added).
inline json::Value replaced(json::Value value, std::string key, json::Value replacement) {
    // Kept as a separate statement because `without` views `key` through a string_view: in one
    // nested call the argument evaluation order could move the string away before it is read.
    json::Value stripped = without(std::move(value), key);
    return with(std::move(stripped), std::move(key), std::move(replacement));
}

// The keys of an object, in member order.
inline std::vector<std::string> keysOf(const json::Value& value) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.asObject().members()) keys.push_back(key);
    return keys;
}

// ---- Meeting context pieces -------------------------------------------------

inline AssistantTranscriptContext transcriptEntry(unsigned n, bool corrected = false) {
    AssistantTranscriptContext t;
    t.segmentID = SegmentID(idNumber(0x100 + n));
    t.generationID = generationID;
    t.source = n % 2 == 0 ? AudioSourceKind::microphone : AudioSourceKind::systemAudio;
    // Widening before the multiplication keeps the product in 64 bits; 32-bit unsigned arithmetic
    // would wrap from n = 4295. Entries start one second apart and last 0.75 s, so entry 1 spans
    // 1,000,000 to 1,750,000 and does not overlap entry 2.
    t.startOffsetMicroseconds = static_cast<std::int64_t>(n) * 1'000'000;
    t.endOffsetMicroseconds = t.startOffsetMicroseconds + 750'000;
    t.finalizedAt = Date{700000010.5 + n};
    t.text = "Segment " + std::to_string(n);
    if (corrected) {
        t.correctionID = idNumber(0x200 + n);
        t.correctionRevision = 2;
    }
    return t;
}

inline AssistantLiveTranscriptContext liveEntry(unsigned n) {
    AssistantLiveTranscriptContext l;
    l.segmentID = SegmentID(idNumber(0x300 + n));
    l.generationID = generationID;
    l.source = AudioSourceKind::microphone;
    l.startOffsetMicroseconds = 90'000'000 + static_cast<std::int64_t>(n);
    l.endOffsetMicroseconds = 91'000'000;
    l.capturedAt = Date{700000099.25};
    l.text = "still speaking";
    return l;
}

inline AssistantCoverageGapContext gapEntry(bool ended = true) {
    AssistantCoverageGapContext g;
    g.gapID = idNumber(0x400);
    // An open gap lacks its source as well as its end, so one flag covers both absent optionals.
    g.source = ended ? std::optional(AudioSourceKind::systemAudio) : std::nullopt;
    g.reason = CoverageGapReason::paused;
    g.startOffsetMicroseconds = 5'000'000;
    if (ended) g.endOffsetMicroseconds = 6'000'000;
    return g;
}

inline AssistantNoteContext noteEntry() {
    return AssistantNoteContext{idNumber(0x500), 3, Date{700000050.75}, "Ship on Friday"};
}

inline AssistantContextOmissions omissionsEntry() {
    AssistantContextOmissions o;
    // Agrees with meetingContext: four segments are the two it holds, one empty and one dropped
    // for the byte budget, and the single gap is the one it lists.
    o.totalSegmentCount = 4;
    o.omittedEmptySegmentCount = 1;
    o.omittedForSegmentLimitCount = 0;
    o.omittedForByteBudgetCount = 1;
    o.totalGapCount = 1;
    o.notesOmission = std::nullopt;
    o.titleOmitted = false;
    return o;
}

inline AssistantMeetingContext meetingContext(bool withLive = true) {
    AssistantMeetingContext m;
    m.sessionID = meetingID;
    m.sessionState = SessionState::recording;
    m.transcriptRevision = 7;
    m.noteRevision = 3;
    m.segments = {transcriptEntry(1, true), transcriptEntry(2)};
    m.gaps = {gapEntry()};
    m.notes = noteEntry();
    m.omissions = omissionsEntry();
    // Without the flag the optional stays absent, which the format keeps apart from an empty list.
    if (withLive) m.liveTranscript = std::vector{liveEntry(1)};
    return m;
}

// ---- Conversation context pieces --------------------------------------------

inline AssistantConversationTurnContext turnEntry(unsigned n, bool withImage = false) {
    AssistantConversationTurnContext t;
    t.logicalRootRequestID = RequestID(idNumber(0x600 + n));
    t.sourceRequestID = RequestID(idNumber(0x600 + n));
    t.turnOrdinal = n;
    t.completedRevision = 4;
    t.createdAt = Date{700000200.5 + n};
    t.question = AssistantQuestion{"What did we decide?"};
    t.answerExcerpt = "We decided to ship.";
    // Byte length of the excerpt above, which is the whole answer, so nothing is omitted; a new
    // text needs a new count.
    t.totalAnswerUTF8Bytes = 19;
    t.omittedAnswerUTF8Bytes = 0;
    if (withImage) t.priorImageID = idNumber(0x700 + n);
    return t;
}

inline AssistantConversationHistoryOmissions historyOmissions() {
    AssistantConversationHistoryOmissions o;
    o.historyRequested = true;
    // Three attempts are one incomplete, none superseded and two eligible turns; one of those two
    // falls to the byte budget, which leaves one.
    o.totalAttemptCount = 3;
    o.excludedIncompleteAttemptCount = 1;
    o.supersededCompletedAttemptCount = 0;
    o.totalEligibleTurnCount = 2;
    o.omittedForTurnLimitCount = 0;
    o.omittedForByteBudgetCount = 1;
    o.omittedByUserCount = 0;
    return o;
}

inline AssistantConversationContext conversationContext(std::vector<AssistantConversationTurnContext> turns = {}) {
    AssistantConversationContext c;
    c.conversationID = conversationID;
    c.logicalRootRequestID = requestID;
    c.turnOrdinal = 3;
    c.historyCutoffOrdinal = 2;
    c.capturedHistoryRevision = 5;
    c.priorTurns = std::move(turns);
    c.omissions = historyOmissions();
    return c;
}

// ---- Whole contexts -----------------------------------------------------------

inline AssistantModeContextSnapshot modeSnapshot() {
    AssistantModeContextSnapshot m;
    m.modeID = idNumber(0x800);
    m.revision = 2;
    m.name = "Sales call";
    m.instructions = "Keep answers short.";
    return m;
}

inline AssistantContextSnapshot meetingSnapshot(std::int64_t version = 2, bool withLive = true) {
    AssistantContextSnapshot c;
    c.schemaVersion = version;
    c.requestID = requestID;
    c.scope = AssistantContextScope{meetingContext(withLive)};
    c.createdAt = Date{700000100.5};
    c.question = AssistantQuestion{"What are the next steps?"};
    c.action = AssistantAction::ask;
    c.grounding = AssistantContextGrounding::meetingEvidence;
    c.title = "Weekly sync";
    c.mode = modeSnapshot();
    return c;
}

inline AssistantContextSnapshot conversationSnapshot(std::vector<AssistantConversationTurnContext> turns = {}) {
    AssistantContextSnapshot c;
    c.schemaVersion = 2;
    c.requestID = requestID;
    c.scope = AssistantContextScope{conversationContext(std::move(turns))};
    c.createdAt = Date{700000300.5};
    c.question = AssistantQuestion{"And then?"};
    c.action = AssistantAction::ask;
    c.grounding = AssistantContextGrounding::generalQuestion;
    return c;
}

// ---- Request records -----------------------------------------------------------

inline AssistantModelConfiguration modelConfiguration() {
    return AssistantModelConfiguration{AssistantProviderKind::managedService, "assistant-large", 2048, 45.5};
}

inline ScreenContextImageMetadata imageMetadata(AssistantOwner owner) {
    return ScreenContextImageMetadata(2, idNumber(0x900), owner, Date{700000099.5},
                                      ScreenContextSource{ScreenContextSourceKind::display, 1, "Built-in display"},
                                      1280, 800, 123456, std::string(64, 'a'));
}

inline GeneratedMeetingNotes generatedNotes() {
    // Evidence ids point into meetingContext: 0x101 is transcript entry 1 and 0x500 the note,
    // cited at its revision 3.
    const AssistantEvidenceReference fromSegment{AssistantEvidenceKind::transcript, idNumber(0x101), std::nullopt};
    const AssistantEvidenceReference fromNote{AssistantEvidenceKind::note, idNumber(0x500), 3};
    GeneratedMeetingNotes n;
    n.summary = GroundedNoteItem{"Shipping moved to Friday.", {fromSegment, fromNote}};
    n.topics = {GroundedNoteItem{"Release date", {fromSegment}}};
    n.decisions = {};
    // One item fills both optional fields and cites evidence, the other leaves the optionals
    // absent and its evidence empty.
    n.actionItems = {GroundedActionItem{"Tell support", "Dana", "next Tuesday", {fromNote}},
                     GroundedActionItem{"Update the page", std::nullopt, std::nullopt, {}}};
    n.unresolvedQuestions = {GroundedNoteItem{"Who signs off?", {}}};
    return n;
}

// A finished notes request with every optional field present.
inline AssistantRequestRecord completedRecord() {
    AssistantContextSnapshot context = meetingSnapshot();
    // The snapshot is adjusted before the record is built from it: the action becomes
    // generateNotes and the mode goes away.
    context.action = AssistantAction::generateNotes;
    context.mode = std::nullopt;
    AssistantRequestRecord r(context, modelConfiguration(), RequestID(idNumber(0xA00)),
                             imageMetadata(AssistantOwner::meeting(meetingID)));
    r.revision = 5;
    r.state = AssistantRequestState::completed;
    r.updatedAt = Date{700000180.25};
    // Not parseable JSON because of the ellipsis; generatedNotes is filled in separately below,
    // not decoded from this text.
    r.outputText = "{\"summary\":…}";
    r.providerResponseID = "resp_123/abc";
    r.usage = AssistantUsage{1200, 350};
    r.failureCode = std::nullopt;
    r.outcomeUnknown = false;
    r.generatedNotes = generatedNotes();
    r.notesEdits = {AssistantNotesEdit{idNumber(0xB00), 1, "Edited notes", Date{700000190.5}}};
    return r;
}

} // namespace nimbra::assistanttest
