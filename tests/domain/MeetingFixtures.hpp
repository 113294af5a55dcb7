/*
 * Builds small, predictable meeting records from a number, so that a test can work out an id,
 * offset or date from the argument it passed. Each kind of numbered record takes its ids from its
 * own range, 0x100 for corrections up to 0x400 for gaps, so kinds don't collide while n stays
 * below 0x100. The decode helper turns a thrown JSON error into a value that tests can compare.
 */
#pragma once

// Fixed sample meeting records for the domain tests: stable UUIDs and dates
// with fractions, so that golden JSON texts do not depend on how an integral
// double is laid out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "domain/Meeting.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::testing {

// Throws on a mistyped literal instead of returning an empty value. The two constants below call
// it during static initialisation, so a bad one there ends the program before a test runs.
inline UUID uuid(std::string_view text) {
    auto parsed = UUID::parse(text);
    if (!parsed) throw std::invalid_argument("bad test UUID");
    return *parsed;
}

// "00000000-0000-4000-8000-0000000000NN" for small n.
inline UUID numberedUUID(unsigned n) {
    std::string text = "00000000-0000-4000-8000-000000000000";
    static constexpr char digits[] = "0123456789ABCDEF";
    // Fills hex digits in from the right: 0xEE puts E in the last place and E before it, then
    // stops because n has reached 0. The bound of 12 keeps the writes inside the last group, clear
    // of the hyphen.
    for (std::size_t i = 0; i < 12 && n != 0; ++i, n /= 16) text[text.size() - 1 - i] = digits[n % 16];
    return uuid(text);
}

inline const SessionID sessionA{uuid("6F1C2E1A-5B3D-4C2E-9A7B-0D1E2F3A4B5C")};
inline const GenerationID generationA{uuid("A1B2C3D4-0000-4000-8000-00000000000A")};

inline CaptureConfiguration sampleConfiguration() {
    CaptureConfiguration c;
    c.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
    c.localeIdentifier = "en-US";
    c.bufferDurationSeconds = 0.1;
    return c;
}

inline SessionRecord newSession() {
    return SessionRecord(sessionA, "Weekly sync", Date{700000000.5}, sampleConfiguration(), std::nullopt);
}

inline SessionRecord completedSession() {
    SessionRecord s = newSession();
    s.startedAt = Date{700000001.25};
    s.endedAt = Date{700003600.75};
    s.state = SessionState::completed;
    s.transcriptRevision = 42;
    s.notesRevision = 3;
    s.lastDurableCheckpoint = Date{700003601.5};
    s.recoveryOfSessionID = SessionID(numberedUUID(0xEE));
    return s;
}

inline TranscriptCorrection correction(unsigned n, std::uint64_t revision, std::string text) {
    return TranscriptCorrection{numberedUUID(0x100 + n), std::move(text), revision, Date{700000100.5 + n}};
}

inline TranscriptSegment segment(unsigned n, std::string recognizedText = "hello there") {
    TranscriptSegment s;
    s.id = SegmentID(numberedUUID(0x200 + n));
    s.sessionID = sessionA;
    s.generationID = generationA;
    s.source = n % 2 == 0 ? AudioSourceKind::microphone : AudioSourceKind::systemAudio;
    // The cast comes before the multiplication so that the product is 64 bits wide. Segment 2 runs
    // from 2,000,000 to 2,900,000, which leaves 100,000 free before segment 3.
    s.startOffsetMicroseconds = static_cast<std::int64_t>(n) * 1'000'000;
    s.endOffsetMicroseconds = s.startOffsetMicroseconds + 900'000;
    s.recognizedText = std::move(recognizedText);
    s.finalizedAt = Date{700000002.5 + n};
    return s;
}

inline NoteRevision note(unsigned n, std::uint64_t revision, std::string text) {
    return NoteRevision{numberedUUID(0x300 + n), sessionA, revision, std::move(text), Date{700000200.5 + n}};
}

inline CoverageGap gap(unsigned n) {
    CoverageGap g;
    g.id = numberedUUID(0x400 + n);
    g.sessionID = sessionA;
    g.startOffsetMicroseconds = 5'000'000;
    g.reason = CoverageGapReason::paused;
    return g;
}

// Runs `decode` on the parsed `text` and returns the code it failed with, or
// nothing when it decoded.
template <class Decode>
std::optional<json::JsonError::Code> decodeFailure(std::string_view text, Decode decode) {
    // Parsing happens inside the try as well, so parser errors and record errors come back the
    // same way. Other exception types pass through.
    try {
        (void)decode(json::parse(text));
    } catch (const json::JsonError& error) {
        return error.code();
    }
    return std::nullopt;
}

} // namespace nimbra::testing
