#pragma once

// What the application model's benchmarks build their meetings from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "domain/Meeting.hpp"
#include "foundation/UUID.hpp"

namespace nimbra::bench {

// Ids counted up from 1: a random draw costs microseconds and would be
// measured with what the bench times.
inline UUID counted() {
    static std::uint64_t next = 1;
    UUID::Bytes bytes{};
    std::uint64_t n = next++;
    for (int i = 15; i >= 9; --i, n >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    bytes[6] = 0x40;
    bytes[8] |= 0x80;
    return UUID(bytes);
}

// A meeting recorded from the microphone and the computer's audio, in
// `locale`, without segments.
inline MeetingSnapshot meetingOf(SessionID id, std::string title, SessionState state, double createdAt,
                                 std::string locale) {
    CaptureConfiguration capture;
    capture.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
    capture.localeIdentifier = std::move(locale);
    capture.bufferDurationSeconds = 4;
    MeetingSnapshot meeting;
    meeting.session = SessionRecord(id, std::move(title), Date{createdAt}, capture, std::nullopt);
    meeting.session.state = state;
    return meeting;
}

} // namespace nimbra::bench
