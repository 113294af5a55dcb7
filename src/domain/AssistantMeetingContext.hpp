#pragma once

// The meeting part of a frozen assistant context: the meeting's identity,
// state and revisions when the request was prepared, the final transcript
// segments and coverage gaps chosen as evidence, the user's notes when they
// were included, the provisional transcript frozen with the request, and the
// counts of what was left out and why.
//
// Evidence entries are copies, not references: a transcript entry keeps the
// text that was effective when the context was frozen, so later corrections
// of the meeting never change what a request was about.
//
// The records check nothing themselves: limits on counts, bytes and texts are
// applied by whoever builds or validates a context. Only the meeting object
// and the live-transcript object are decoded strictly (they cross a trust
// boundary as a unit of the frozen context); the other objects ignore keys
// they do not know.
//
//     auto meeting = AssistantMeetingContext::fromJSON(json::parse(text));
//     json::Value again = meeting.toJSON();
//
// Thread-safety: plain values; copies are independent and travel freely.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/Identity.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// One final transcript segment as evidence.
struct AssistantTranscriptContext {
    SegmentID segmentID;
    GenerationID generationID;
    AudioSourceKind source{};
    std::int64_t startOffsetMicroseconds = 0;
    std::int64_t endOffsetMicroseconds = 0;
    Date finalizedAt;
    // The effective text when the context was frozen: the text of the
    // highest-revision correction, else the recognised text.
    std::string text;
    // The correction whose text was taken; both absent without a correction.
    std::optional<UUID> correctionID;
    std::optional<std::uint64_t> correctionRevision;

    json::Value toJSON() const;
    // Lenient: unknown keys are ignored.
    static AssistantTranscriptContext fromJSON(const json::Value& value);

    bool operator==(const AssistantTranscriptContext& other) const;
};

// One not-yet-final transcript excerpt taken when the request was prepared.
struct AssistantLiveTranscriptContext {
    SegmentID segmentID;
    GenerationID generationID;
    AudioSourceKind source{};
    std::int64_t startOffsetMicroseconds = 0;
    std::int64_t endOffsetMicroseconds = 0;
    Date capturedAt;
    std::string text;

    json::Value toJSON() const;
    // Strict: every key required, no other key allowed.
    static AssistantLiveTranscriptContext fromJSON(const json::Value& value);

    bool operator==(const AssistantLiveTranscriptContext& other) const;
};

// One coverage gap as evidence.
struct AssistantCoverageGapContext {
    UUID gapID;
    // Absent when the gap is not tied to one source.
    std::optional<AudioSourceKind> source;
    CoverageGapReason reason{};
    std::int64_t startOffsetMicroseconds = 0;
    // Absent for a gap that had not ended.
    std::optional<std::int64_t> endOffsetMicroseconds;

    json::Value toJSON() const;
    // Lenient: unknown keys are ignored.
    static AssistantCoverageGapContext fromJSON(const json::Value& value);

    bool operator==(const AssistantCoverageGapContext&) const = default;
};

// The user's saved notes (their highest revision) as evidence.
struct AssistantNoteContext {
    UUID noteID;
    std::uint64_t revision = 0;
    Date createdAt;
    std::string text;

    json::Value toJSON() const;
    // Lenient: unknown keys are ignored.
    static AssistantNoteContext fromJSON(const json::Value& value);

    bool operator==(const AssistantNoteContext& other) const;
};

// Why the user's notes are not in a context.
enum class AssistantNotesOmission {
    notRequested,  // the request did not ask for the notes
    empty,         // no saved notes, or only white space and line breaks
    notesLimit,    // the latest notes were over the size limit for notes
    payloadBudget, // the notes did not fit the context's byte budget
};

inline constexpr std::array allAssistantNotesOmissionCases{
    AssistantNotesOmission::notRequested,
    AssistantNotesOmission::empty,
    AssistantNotesOmission::notesLimit,
    AssistantNotesOmission::payloadBudget,
};

std::string_view rawValue(AssistantNotesOmission omission) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other string.
std::optional<AssistantNotesOmission> assistantNotesOmissionFromRaw(std::string_view raw) noexcept;

// Counts of what the context builder left out. The builder keeps
// `segments.size()` equal to the total minus the three segment omission counts
// and `gaps.size()` equal to the total minus the two gap omission counts; the
// record does not enforce it.
struct AssistantContextOmissions {
    std::int64_t totalSegmentCount = 0;
    std::int64_t omittedEmptySegmentCount = 0;
    std::int64_t omittedForSegmentLimitCount = 0;
    std::int64_t omittedForByteBudgetCount = 0;
    std::int64_t totalGapCount = 0;
    std::int64_t omittedForGapLimitCount = 0;
    std::int64_t omittedGapsForByteBudgetCount = 0;
    // Absent when the notes are in the context.
    std::optional<AssistantNotesOmission> notesOmission;
    // True when the meeting's title was left out of the context.
    bool titleOmitted = false;

    json::Value toJSON() const;
    // Lenient: unknown keys are ignored.
    static AssistantContextOmissions fromJSON(const json::Value& value);

    bool operator==(const AssistantContextOmissions&) const = default;
};

// The meeting scope of a frozen context.
struct AssistantMeetingContext {
    SessionID sessionID;
    SessionState sessionState{};
    std::uint64_t transcriptRevision = 0;
    // The revision of the latest saved notes, whether or not they were
    // included; absent when the meeting had none.
    std::optional<std::uint64_t> noteRevision;
    std::vector<AssistantTranscriptContext> segments;
    std::vector<AssistantCoverageGapContext> gaps;
    std::optional<AssistantNoteContext> notes;
    AssistantContextOmissions omissions;
    // Absent (never empty) when the builder had no live excerpts. An absent
    // list and an empty one are different values and round-trip as such.
    std::optional<std::vector<AssistantLiveTranscriptContext>> liveTranscript;

    json::Value toJSON() const;
    // Strict key check first; every live-transcript element is strict too.
    static AssistantMeetingContext fromJSON(const json::Value& value);

    bool operator==(const AssistantMeetingContext&) const = default;
};

} // namespace nimbra
