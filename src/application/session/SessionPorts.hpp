#pragma once

// The two plain ports through which the session coordinator reaches storage
// and audio capture, and the values that cross them. Only declarations live
// here: the cloud meeting store implements MeetingRepository, the capture
// adapter MeetingCaptureService. Both may also implement the admitted
// refinements (ScopedCaptureMeetingRepository in CaptureStoreOperation.hpp,
// ScopedMeetingCaptureService in NativeCaptureOperation.hpp), whose calls take
// a one-shot work-gate capability instead of plain arguments.
//
//     CaptureEventStream events = co_await capture->start(configuration, identity);
//     while (auto event = co_await events.next()) { … }     // ends normally or throws
//     co_await store->saveCheckpoint(checkpoint);
//
// Failures: the meeting store throws RepositoryError or the cloud document
// store's CloudWorkspaceError; the capture service throws CaptureFailure (a
// user text) or any other error. `readiness` never fails: it reports problems
// through the states and details it returns.
//
// Thread-safety: the ports say nothing about threads; implementations are
// actors (or main-actor objects) that may be awaited from any executor. The
// values are plain and may be sent between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/Meeting.hpp"
#include "foundation/Date.hpp"
#include "foundation/Error.hpp"
#include "foundation/async/AsyncStream.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// ---- RepositoryError -------------------------------------------------------

// The meeting store's failures. No text of its own: it reaches the user only
// through the coordinator's generic failure text.
class RepositoryError : public Error {
public:
    enum class Code { sessionNotFound, duplicateSession, invalidCheckpoint, unsupportedSchema };

    explicit RepositoryError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const RepositoryError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

// ---- Readiness ---------------------------------------------------------------

enum class ReadinessState {
    ready,
    permissionRequired,
    permissionDenied,
    assetsRequired,
    unavailable,
    permissionRestricted,
    // The permission is checked only when capture starts; computer audio only.
    authorizationAtStart,
};

std::string_view rawValue(ReadinessState state) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other string.
std::optional<ReadinessState> readinessStateFromRaw(std::string_view raw) noexcept;

// The readiness of one audio source. Compared by value.
struct SourceReadiness {
    AudioSourceKind source = AudioSourceKind::microphone;
    ReadinessState state = ReadinessState::unavailable;
    // A sentence for the user; may be empty.
    std::string detail;

    // Ready, or computer audio whose permission is checked at start.
    bool canAttemptStart() const noexcept;

    bool operator==(const SourceReadiness&) const = default;
};

// The readiness of one capture configuration. Compared by value, the sources
// element by element in order.
struct CaptureReadiness {
    std::vector<SourceReadiness> sources;
    ReadinessState transcription = ReadinessState::unavailable;
    std::string detail;

    // Transcription ready and every (of at least one) source ready.
    bool isReady() const noexcept;
    // Transcription ready and every (of at least one) source can attempt a start.
    bool canAttemptStart() const noexcept;

    bool operator==(const CaptureReadiness&) const = default;
};

// ---- Capture events ------------------------------------------------------------

enum class SourceHealth { preparing, running, unavailable, stopped };

std::string_view rawValue(SourceHealth health) noexcept;
std::optional<SourceHealth> sourceHealthFromRaw(std::string_view raw) noexcept;

// One event of a capture generation's stream: a partial or final recogniser
// result, a change of one source's health, or a stretch without transcript.
// No equality.
class CaptureEvent {
public:
    enum class Kind { transcript, source, gap };

    struct SourceChange {
        AudioSourceKind source = AudioSourceKind::microphone;
        SourceHealth health = SourceHealth::preparing;
    };

    static CaptureEvent transcript(TranscriptUpdate update) {
        return CaptureEvent(std::in_place_type<TranscriptUpdate>, std::move(update));
    }
    static CaptureEvent source(AudioSourceKind source, SourceHealth health) {
        return CaptureEvent(std::in_place_type<SourceChange>, SourceChange{source, health});
    }
    static CaptureEvent gap(CoverageGap gap) { return CaptureEvent(std::in_place_type<CoverageGap>, std::move(gap)); }

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    // Each accessor requires the matching kind.
    const TranscriptUpdate& transcriptUpdate() const { return std::get<TranscriptUpdate>(payload_); }
    const SourceChange& sourceChange() const { return std::get<SourceChange>(payload_); }
    const CoverageGap& coverageGap() const { return std::get<CoverageGap>(payload_); }

private:
    using Payload = std::variant<TranscriptUpdate, SourceChange, CoverageGap>;
    // Builds the payload in place: moving a whole variant here trips a false
    // maybe-uninitialized warning in g++ 12 (it shows once test files are
    // compiled in batches).
    template <class T>
    CaptureEvent(std::in_place_type_t<T> kind, T value) : payload_(kind, std::move(value)) {}
    Payload payload_;
};

// The events of one capture generation. It finishes normally when capture
// stops, or ends with an error (usually a CaptureFailure) when capture fails.
// Its buffer is unbounded: the producer never waits.
using CaptureEventStream = AsyncStream<CaptureEvent>;

// A capture failure with the text shown to the user, unchanged.
class CaptureFailure : public Error {
public:
    explicit CaptureFailure(std::string message) : message_(std::move(message)) {}

    const std::string& message() const noexcept { return message_; }
    std::string description() const override { return message_; }

    bool operator==(const CaptureFailure& other) const { return message_ == other.message_; }

private:
    std::string message_;
};

// ---- Ports -----------------------------------------------------------------

// The meeting store, called with plain arguments.
class MeetingRepository {
public:
    virtual ~MeetingRepository() = default;

    // Stores a new meeting; duplicateSession when its id exists.
    virtual boost::asio::awaitable<void> createSession(MeetingSnapshot meeting) = 0;
    // Merges the checkpoint into the stored meeting; sessionNotFound when it is missing.
    virtual boost::asio::awaitable<void> saveCheckpoint(SessionCheckpoint checkpoint) = 0;
    virtual boost::asio::awaitable<std::vector<SessionRecord>> listSessions() = 0;
    // The whole meeting, or nothing (not an error) when the store lacks it.
    virtual boost::asio::awaitable<std::optional<MeetingSnapshot>> loadSession(SessionID id) = 0;
    virtual boost::asio::awaitable<void> deleteSession(SessionID id) = 0;
    // Marks meetings an earlier run left active as interrupted at `at`;
    // answers how many it changed.
    virtual boost::asio::awaitable<std::int64_t> recoverInterruptedSessions(Date at) = 0;
};

// The capture service, called with plain arguments.
class MeetingCaptureService {
public:
    virtual ~MeetingCaptureService() = default;

    // Whether each configured source and the local speech model can be used,
    // without asking the user anything. Never fails.
    virtual boost::asio::awaitable<CaptureReadiness> readiness(CaptureConfiguration configuration) = 0;
    // Asks for permissions and installs speech assets, then reports
    // readiness. Stops early with CancellationError once `cancellation` is
    // cancelled.
    virtual boost::asio::awaitable<CaptureReadiness> prepare(CaptureConfiguration configuration,
                                                             CancellationToken cancellation) = 0;
    // Starts one capture generation and returns its events.
    virtual boost::asio::awaitable<CaptureEventStream> start(CaptureConfiguration configuration,
                                                             CaptureIdentity identity) = 0;
    // Stops the running generation, finishing its stream.
    virtual boost::asio::awaitable<void> stop() = 0;
};

} // namespace nimbra
