#pragma once

// The library of LibraryBench: completed one-hour meetings of both sources,
// one final line every 2.6 seconds, with the characters a real transcript
// carries beyond ASCII (accents, dashes, typographic quotes). Shared with
// SeedLocalLibrary, which puts the same library into the local service stack.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "domain/Meeting.hpp"

namespace nimbra::bench {

inline constexpr int linesPerMeeting = 1400;
inline constexpr std::int64_t second = 1'000'000;

// Lines as people say them in a meeting, with the characters a real
// transcript carries beyond ASCII.
inline const std::vector<std::string> sayings = {
    "Okay — so the café vendor said the delivery slips to Thursday, which means we re-plan the rollout.",
    "I’d rather we don’t promise the naïve estimate again; last quarter it cost us two weeks.",
    "Zoë from the Zürich office will join at half past, she owns the façade redesign.",
    "Right, the résumé screening is done, and we have three candidates for the Ångström project.",
    "Can you share the deck? The numbers on slide twelve look off by about 5 % compared with the report.",
    "Let’s park that and come back to it after the budget review — we only have twenty minutes left.",
    "The São Paulo team flagged that the export still breaks on names like “Müller-Lüdenscheidt”.",
    "Honestly I think the fix is small, it’s the test coverage that worries me, not the code itself.",
    "We agreed on the crème brûlée option for the offsite, so please book the room by Friday.",
    "Jörg, could you take the action item to follow up with legal about the données personnelles clause?",
};

inline std::string lineText(int meeting, int line) {
    const std::string& saying = sayings[static_cast<std::size_t>((meeting * 7 + line) % sayings.size())];
    return saying + " (" + std::to_string(line + 1) + ")";
}

// One completed one-hour meeting of both sources.
inline MeetingSnapshot storedMeeting(int n) {
    CaptureConfiguration capture;
    capture.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
    capture.localeIdentifier = "en-US";
    capture.bufferDurationSeconds = 0.1;
    const double created = 700000000.0 + n * 86400.0;
    MeetingSnapshot meeting;
    meeting.session = SessionRecord(SessionID(UUID::random()), "Weekly planning " + std::to_string(n + 1),
                                    Date{created}, capture, std::nullopt);
    meeting.session.state = SessionState::completed;
    meeting.session.startedAt = Date{created};
    meeting.session.endedAt = Date{created + 3600.0};
    const GenerationID generation(UUID::random());
    CaptureGenerationRecord run(generation, meeting.session.id, 0, 0);
    run.endOffsetMicroseconds = 3600 * second;
    meeting.generations = {run};
    std::vector<TranscriptSegment> segments;
    segments.reserve(linesPerMeeting);
    const std::int64_t step = 3600 * second / linesPerMeeting;
    for (int i = 0; i < linesPerMeeting; ++i) {
        TranscriptSegment s;
        s.id = SegmentID(UUID::random());
        s.sessionID = meeting.session.id;
        s.generationID = generation;
        s.source = i % 2 == 0 ? AudioSourceKind::microphone : AudioSourceKind::systemAudio;
        s.startOffsetMicroseconds = i * step;
        s.endOffsetMicroseconds = i * step + step - 100'000;
        s.recognizedText = lineText(n, i);
        s.finalizedAt = Date{created + static_cast<double>(i * step + step) / 1e6};
        segments.push_back(std::move(s));
    }
    meeting.segments = std::move(segments);
    meeting.session.transcriptRevision = linesPerMeeting;
    meeting.session.lastDurableCheckpoint = Date{created + 3600.0};
    return meeting;
}

} // namespace nimbra::bench
