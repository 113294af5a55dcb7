#pragma once

// The records of one meeting: its lifecycle state, capture settings and
// metadata, its capture runs, its transcript (segments and their
// corrections), the stretches without transcript, the saved revisions of the
// user's notes, and the whole meeting in one value (`MeetingSnapshot`) with
// the unit of change handed to the meeting store (`SessionCheckpoint`).
//
//     SessionRecord session(SessionID::make(), "Weekly sync", now, configuration, std::nullopt);
//     MeetingSnapshot snapshot{session, {}, {}, {}, {}};
//     std::string text = json::write(snapshot.toJSON());
//     MeetingSnapshot back = MeetingSnapshot::fromJSON(json::parse(text));
//
// The records enforce no invariants; the session coordinator and the meeting
// store validate them. Reading is lenient about keys it does not know and
// strict about everything else: a missing or null required key, a wrong type,
// an unknown raw string, a negative revision or a fraction fails the whole
// record with json::JsonError, and no partial record is returned.
//
// Equality is by value, every field in declared order; text fields compare by
// Unicode canonical equivalence; lists compare in order; the capture sources
// compare as a set.
//
// Thread-safety: plain values. A snapshot's lists share immutable storage
// between copies (see SharedList), so copies may be handed to other threads.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/Identity.hpp"
#include "domain/SharedList.hpp"
#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// ---- SessionState --------------------------------------------------------

enum class SessionState { preparing, recording, paused, stopping, completed, interrupted, failed };

inline constexpr std::array allSessionStateCases{
    SessionState::preparing, SessionState::recording,   SessionState::paused, SessionState::stopping,
    SessionState::completed, SessionState::interrupted, SessionState::failed,
};

std::string_view rawValue(SessionState state) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other string.
std::optional<SessionState> sessionStateFromRaw(std::string_view raw) noexcept;
// True while the meeting may still be capturing: preparing, recording, paused,
// stopping. False once it has ended: completed, interrupted, failed.
bool isActive(SessionState state) noexcept;

// ---- AudioSourceKind -----------------------------------------------------

enum class AudioSourceKind { microphone, systemAudio };

inline constexpr std::array allAudioSourceKindCases{AudioSourceKind::microphone, AudioSourceKind::systemAudio};

std::string_view rawValue(AudioSourceKind source) noexcept;
std::optional<AudioSourceKind> audioSourceKindFromRaw(std::string_view raw) noexcept;
// The label of views and exports: "Microphone", "Computer audio".
std::string_view displayName(AudioSourceKind source) noexcept;

// ---- CaptureConfiguration ------------------------------------------------

// The settings a meeting records with.
// JSON: {"sources": [raw strings, any order], "localeIdentifier", "bufferDurationSeconds"}.
// Repeated sources collapse on reading; an empty set reads (the session layer
// refuses it before a meeting starts).
struct CaptureConfiguration {
    std::set<AudioSourceKind> sources;
    std::string localeIdentifier;
    double bufferDurationSeconds = 0;

    bool operator==(const CaptureConfiguration& other) const;

    // Throws json::JsonError(nonFinite) for a non-finite buffer duration.
    json::Value toJSON() const;
    static CaptureConfiguration fromJSON(const json::Value& value);
};

// ---- SessionRecord -------------------------------------------------------

// A meeting's metadata: what the console lists and the meeting store keeps as
// the summary of the meeting's document. `id` and `createdAt` never change.
struct SessionRecord {
    SessionID id;
    std::string title;
    Date createdAt;
    std::optional<Date> startedAt;
    std::optional<Date> endedAt;
    SessionState state = SessionState::preparing;
    CaptureConfiguration configuration;
    // Raised by one for each saved segment and each added correction.
    std::uint64_t transcriptRevision = 0;
    // 0 until the first notes save; each save raises it by one and gives the
    // new note revision the same number.
    std::uint64_t notesRevision = 0;
    // Wall-clock time of the latest checkpoint sent for this meeting.
    Date lastDurableCheckpoint;
    // The interrupted session this one continues; absent for an ordinary meeting.
    std::optional<SessionID> recoveryOfSessionID;

    SessionRecord() = default;
    // A new meeting: preparing, not started or ended, both revisions 0, last
    // durable checkpoint at `createdAt`.
    SessionRecord(SessionID id, std::string title, Date createdAt, CaptureConfiguration configuration,
                  std::optional<SessionID> recoveryOfSessionID);

    bool operator==(const SessionRecord& other) const;

    json::Value toJSON() const;
    static SessionRecord fromJSON(const json::Value& value);
};

// ---- CaptureIdentity -----------------------------------------------------

// Which capture run produced an event. No JSON form.
struct CaptureIdentity {
    SessionID sessionID;
    GenerationID generationID;
    // Where the generation starts on the session's timeline.
    std::int64_t startOffsetMicroseconds = 0;

    bool operator==(const CaptureIdentity&) const = default;
};

// ---- CaptureGenerationRecord ---------------------------------------------

// One uninterrupted stretch of recording. Offsets are microseconds on the
// session's monotonic timeline.
struct CaptureGenerationRecord {
    GenerationID id;
    SessionID sessionID;
    // Ordinal of the run within its session.
    std::int64_t sequence = 0;
    std::int64_t startOffsetMicroseconds = 0;
    // Absent while the run is open.
    std::optional<std::int64_t> endOffsetMicroseconds;

    CaptureGenerationRecord() = default;
    // An open run (no end offset).
    CaptureGenerationRecord(GenerationID id, SessionID sessionID, std::int64_t sequence,
                            std::int64_t startOffsetMicroseconds) noexcept;

    bool operator==(const CaptureGenerationRecord&) const = default;

    json::Value toJSON() const;
    static CaptureGenerationRecord fromJSON(const json::Value& value);
};

// ---- TranscriptCorrection ------------------------------------------------

// A user's correction of a whole segment. Never edited: a later correction
// with a higher revision supersedes it.
struct TranscriptCorrection {
    UUID id;
    // The corrected text of the whole segment; may be empty.
    std::string text;
    std::uint64_t revision = 0;
    Date createdAt;

    bool operator==(const TranscriptCorrection& other) const;

    json::Value toJSON() const;
    static TranscriptCorrection fromJSON(const json::Value& value);
};

// ---- TranscriptSegment ---------------------------------------------------

// One final transcript segment. It keeps the recogniser's text beside every
// correction; only `corrections` changes after it is made.
struct TranscriptSegment {
    SegmentID id;
    SessionID sessionID;
    GenerationID generationID;
    AudioSourceKind source = AudioSourceKind::microphone;
    std::int64_t startOffsetMicroseconds = 0;
    std::int64_t endOffsetMicroseconds = 0;
    std::string recognizedText;
    Date finalizedAt;
    // In the order they were added; always written, as [] when empty.
    std::vector<TranscriptCorrection> corrections;

    // The effective text: the text of the correction with the highest revision
    // (the earliest of equal ones), even when empty; `recognizedText` when
    // there is no correction.
    const std::string& text() const noexcept;

    bool operator==(const TranscriptSegment& other) const;

    json::Value toJSON() const;
    static TranscriptSegment fromJSON(const json::Value& value);
};

// ---- TranscriptUpdate ----------------------------------------------------

// One result of the recogniser for one source, provisional or final. Transient:
// no JSON form. `id` is the segment the result becomes.
struct TranscriptUpdate {
    SegmentID id;
    CaptureIdentity identity;
    AudioSourceKind source = AudioSourceKind::microphone;
    std::int64_t startOffsetMicroseconds = 0;
    std::int64_t endOffsetMicroseconds = 0;
    std::string text;
    bool isFinal = false;

    bool operator==(const TranscriptUpdate& other) const;
};

// ---- CoverageGapReason ---------------------------------------------------

enum class CoverageGapReason {
    paused,
    sourceUnavailable,
    processingOverflow,
    recognitionFailure,
    interrupted,
    finalizationTimeout,
};

inline constexpr std::array allCoverageGapReasonCases{
    CoverageGapReason::paused,      CoverageGapReason::sourceUnavailable,   CoverageGapReason::processingOverflow,
    CoverageGapReason::recognitionFailure, CoverageGapReason::interrupted, CoverageGapReason::finalizationTimeout,
};

std::string_view rawValue(CoverageGapReason reason) noexcept;
std::optional<CoverageGapReason> coverageGapReasonFromRaw(std::string_view raw) noexcept;

// ---- CoverageGap ---------------------------------------------------------

// A stretch of the meeting without transcript, and why.
struct CoverageGap {
    UUID id;
    SessionID sessionID;
    // Absent when the gap concerns the whole meeting.
    std::optional<AudioSourceKind> source;
    std::int64_t startOffsetMicroseconds = 0;
    // Absent while the gap is open.
    std::optional<std::int64_t> endOffsetMicroseconds;
    CoverageGapReason reason = CoverageGapReason::paused;

    bool operator==(const CoverageGap&) const = default;

    json::Value toJSON() const;
    static CoverageGap fromJSON(const json::Value& value);
};

// ---- NoteRevision --------------------------------------------------------

// One saved revision of the user's notes; never changes after the save.
struct NoteRevision {
    UUID id;
    SessionID sessionID;
    std::uint64_t revision = 0;
    // The whole notes text as saved; may be empty.
    std::string text;
    Date createdAt;

    bool operator==(const NoteRevision& other) const;

    json::Value toJSON() const;
    static NoteRevision fromJSON(const json::Value& value);
};

// ---- MeetingSnapshot -----------------------------------------------------

// A whole meeting in one value: what the meeting store reads and writes as the
// content of a meeting's document. Copies share their list storage until one
// side changes a list, so handing a long meeting on copies no segment.
//
// JSON: {"session", "generations", "segments", "gaps", "notes"}; all five
// keys required, every list written even when empty.
struct MeetingSnapshot {
    SessionRecord session;
    SharedList<CaptureGenerationRecord> generations;
    SharedList<TranscriptSegment> segments;
    SharedList<CoverageGap> gaps;
    SharedList<NoteRevision> notes;

    // The current notes: the text of the revision with the highest `revision`
    // (the earliest of equal ones), even when empty; "" without revisions.
    const std::string& noteText() const noexcept;

    bool operator==(const MeetingSnapshot&) const = default;

    json::Value toJSON() const;
    static MeetingSnapshot fromJSON(const json::Value& value);
};

// ---- SessionCheckpoint ---------------------------------------------------

// The unit of change handed to the meeting store: the current session record
// and only what is new or changed. No JSON form and no equality.
struct SessionCheckpoint {
    SessionRecord session;
    std::vector<CaptureGenerationRecord> generations;
    std::vector<TranscriptSegment> segments;
    std::vector<CoverageGap> gaps;
    // The new revision of a notes save; absent otherwise.
    std::optional<NoteRevision> note;
};

} // namespace nimbra
