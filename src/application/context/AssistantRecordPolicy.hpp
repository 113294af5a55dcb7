#pragma once

// The rule book of stored assistant requests: what a request record, its
// frozen context and a conversation must look like, which changes a stored
// record may undergo, and the canonical JSON on which every byte limit is
// measured.
//
// Every component that creates, changes, stores, reads back or sends an
// `AssistantRequestRecord` asks the policy first. The checks run in a fixed
// order and stop at the first violated rule; they never repair their input.
// Every refusal is `AssistantRepositoryError::invalidRecord` (carrying no
// text), except that a new conversation request may also be refused with
// `duplicateRequest` or `revisionConflict`, and an encoder failure
// (json::JsonError) passes through unchanged.
//
//     AssistantRecordPolicy::validateTransition(stored, next);       // throws
//     std::string data = AssistantRecordPolicy::validatedData(next, meeting);
//     std::string cut = AssistantRecordPolicy::graphemePrefix(answer, 4096);
//
// Thread-safety: pure functions of their arguments; call from any thread.
// The diagnostics callback runs on the caller's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/AssistantContext.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/Conversation.hpp"
#include "domain/Meeting.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// The first reason a request record does not match the meeting that owns it.
// Integer-backed: raw values 1...15 in declaration order.
enum class AssistantMeetingValidationFailure : int {
    recordInvalid = 1,          // the record fails the full record check
    meetingOwnerMismatch,       // conversation scope, or another meeting's session id
    transcriptRevisionAhead,    // context transcript revision above the session's
    segmentCountAhead,          // more total segments than the meeting has
    gapCountAhead,              // more total gaps than the meeting has
    segmentMissing,             // a cited segment is not in the meeting
    segmentProvenanceMismatch,  // generation, source, offsets or finalization differ
    segmentCorrectionMismatch,  // no correction of the segment matches the cited one
    segmentTextMismatch,        // an uncorrected segment's text differs
    liveSourceMismatch,         // a live entry's source is not configured
    liveGenerationMismatch,     // no capture generation fits a live entry
    gapMissing,                 // a cited gap is not in the meeting
    gapProvenanceMismatch,      // source, reason or offsets of a gap differ
    noteRevisionAhead,          // cited notes revision above the session's
    noteProvenanceMismatch,     // no saved notes revision equals the cited notes
};

int rawValue(AssistantMeetingValidationFailure failure) noexcept;
// Nothing for any integer outside 1...15.
std::optional<AssistantMeetingValidationFailure> assistantMeetingValidationFailureFromRaw(int raw) noexcept;

namespace AssistantRecordPolicy {

// ---- Limits (UTF-8 bytes and counts) ---------------------------------------

inline constexpr std::int64_t maximumOutputTokens = 4'096;
inline constexpr double minimumTimeoutSeconds = 1;
inline constexpr double maximumTimeoutSeconds = 180;
inline constexpr std::size_t maximumModelIdentifierBytes = 128;
inline constexpr std::size_t maximumOutputTextBytes = 65'536;
inline constexpr std::size_t maximumProviderResponseIDBytes = 256;
inline constexpr std::size_t maximumNotesEdits = 20;
inline constexpr std::size_t maximumNotesEditBytes = 65'536;
// Seconds an attached screen image may predate, or follow, the request.
inline constexpr double maximumImageAgeSeconds = 300;
inline constexpr double maximumImageLeadSeconds = 5;
// The canonical JSON of a whole record.
inline constexpr std::size_t maximumRecordBytes = 262'144;

inline constexpr std::size_t maximumQuestionBytes = 4'096;
inline constexpr std::size_t maximumTitleBytes = 512;
inline constexpr std::size_t maximumContextSegments = 100;
inline constexpr std::size_t maximumContextGaps = 20;
inline constexpr std::size_t maximumLiveEntries = 2;
inline constexpr std::size_t maximumLiveTranscriptBytes = 8'192;
// 2^53 - 1: the largest offset every JSON reader holds exactly.
inline constexpr std::int64_t maximumLiveOffsetMicroseconds = 9'007'199'254'740'991;
inline constexpr std::size_t maximumNotesBytes = 8'192;
inline constexpr std::size_t maximumPriorTurns = 6;
inline constexpr std::size_t maximumTurnTextBytes = 4'096;
inline constexpr std::int64_t maximumTurnAnswerBytes = 65'536;
inline constexpr std::int64_t maximumCountedAttempts = 100;
inline constexpr std::size_t maximumConversationScopeBytes = 16'384;
// The largest budget of a whole context (its mode may raise the standard
// budget up to this).
inline constexpr std::int64_t maximumContextBytes = 98'304;
inline constexpr std::size_t maximumConversationTitleBytes = 512;
inline constexpr std::size_t maximumConversationRequests = 100;
// The live transcript travels only with an Assist press, which sends exactly
// this question.
inline constexpr std::string_view assistQuestion = "Assist";

// ---- Records ---------------------------------------------------------------

// The full check of one record: its context first, then configuration,
// dates, sizes, notes edits, the rules of its state, generated notes, the
// screen image and the size of its canonical JSON.
void validate(const AssistantRequestRecord& record);

// A record about to be created: passes `validate`, revision 0, preparing,
// updated at its context's creation, no notes edits.
void validateInitial(const AssistantRequestRecord& record);

// A meeting request a store creates directly in the submitted state: apart
// from the state it must look exactly like a new record.
void validateInitialSubmission(const AssistantRequestRecord& record);

// Whether `next` may replace the stored `current`: revision + 1, the frozen
// fields unchanged, an allowed state move with growing output, or on a
// completed notes request only appended notes edits.
void validateTransition(const AssistantRequestRecord& current, const AssistantRequestRecord& next);

// Whether `retry` is a proper retry of the finished `original`: same owner,
// configuration and context apart from request id and creation date, and no
// screen image on either. Does not look at the retry's state or revision.
void validateRetry(const AssistantRequestRecord& retry, const AssistantRequestRecord& original);

// The canonical JSON of `record` after proving that everything its context
// cites still exists, unchanged, in `meeting`. At the first failure the
// callback, when given, hears the reason once, then the error is thrown.
std::string validatedData(const AssistantRequestRecord& record, const MeetingSnapshot& meeting,
                          const std::function<void(AssistantMeetingValidationFailure)>& diagnostics = {});

// The canonical JSON of `record` after checking its frozen history against
// the requests stored before it in `conversation`.
std::string validatedData(const AssistantRequestRecord& record, const ConversationSnapshot& conversation);

// ---- Contexts and conversations --------------------------------------------

// The internal consistency of a frozen context: common limits, the rules of
// its meeting or conversation scope, and the size of its canonical JSON.
void validateContext(const AssistantContextSnapshot& context);

// A whole conversation with all its requests, walked in stored order.
void validateConversation(const ConversationSnapshot& conversation);

// A record about to be added to `conversation`. Throws duplicateRequest when
// its request id is stored already, revisionConflict when a first attempt was
// frozen against an older state of the conversation, else invalidRecord or
// the error of a check it runs.
void validateConversationCreation(const AssistantRequestRecord& record, const ConversationSnapshot& conversation);

// ---- Canonical encoding ----------------------------------------------------

// The canonical JSON of a value: keys sorted by UTF-8 bytes, "/" unescaped,
// no white space, absent optionals omitted. An element encoded alone has
// exactly the bytes it has inside its container, so sizes add up. Throws
// json::JsonError (a non-finite number, invalid UTF-8) and then gives nothing.
std::string encode(const json::Value& value);

template <class T>
    requires requires(const T& v) { v.toJSON(); }
std::string encode(const T& value) {
    return encode(json::Value(value.toJSON()));
}

// The longest prefix of `text` made of whole grapheme clusters whose UTF-8
// length is at most `maximumBytes`. The walk stops at the first cluster that
// does not fit; a cluster is never split; a limit of 0 or less gives "".
std::string graphemePrefix(std::string_view text, std::int64_t maximumBytes);

} // namespace AssistantRecordPolicy

} // namespace nimbra
