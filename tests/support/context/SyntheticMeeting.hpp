#pragma once

// Consistent meetings of any size for the context tests, the fuzz target and
// the benchmark: one session with its capture generations, final segments
// from both sources (some corrected, some blank), coverage gaps and notes
// revisions, all drawn from one seed so that a failing case can be replayed.
//
//     MeetingSnapshot m = testing::syntheticMeeting({.segments = 5'400, .gaps = 40, .seed = 7});
//
// Header-only, so every binary that links the domain can use it.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "domain/Meeting.hpp"
#include "foundation/UUID.hpp"

namespace nimbra::testing {

struct SyntheticMeetingOptions {
    std::size_t segments = 20;
    std::size_t gaps = 3;
    std::size_t noteRevisions = 1;
    std::size_t noteBytes = 200;
    std::size_t generations = 1;
    // Share of segments whose effective text is blank, and of corrected ones,
    // in percent.
    unsigned blankPercent = 5;
    unsigned correctedPercent = 10;
    // Mix multi-byte scalars, quotes, backslashes, slashes and controls that
    // JSON escapes into the texts.
    bool awkwardText = true;
    std::size_t minimumWords = 3;
    std::size_t maximumWords = 25;
    SessionState state = SessionState::completed;
    std::string title = "Quarterly planning";
    std::uint64_t seed = 1;
};

inline UUID seededUUID(std::mt19937_64& rng) {
    UUID::Bytes bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

inline std::string syntheticText(std::mt19937_64& rng, std::size_t words, bool awkward) {
    static const char* const plain[] = {"budget", "roadmap", "ship", "the", "we", "review", "customer", "latency",
                                        "hiring", "next", "quarter", "plan", "risk", "owner", "date"};
    static const char* const odd[] = {"caf\u00e9", "\u65e5\u672c\u8a9e", "\"quoted\"", "back\\slash", "a/b",
                                      "tab\there", "\U0001F600", "e\u0301", "line\nbreak", "\u00a0nbsp"};
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        if (i != 0) text += ' ';
        if (awkward && rng() % 6 == 0) {
            text += odd[rng() % std::size(odd)];
        } else {
            text += plain[rng() % std::size(plain)];
        }
    }
    return text;
}

inline MeetingSnapshot syntheticMeeting(const SyntheticMeetingOptions& o) {
    std::mt19937_64 rng(o.seed);
    CaptureConfiguration capture;
    capture.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
    capture.localeIdentifier = "en_US";
    capture.bufferDurationSeconds = 0.1;
    SessionRecord session(SessionID{seededUUID(rng)}, o.title, Date{800'000'000.25}, capture, std::nullopt);
    session.state = o.state;
    session.transcriptRevision = o.segments;
    session.notesRevision = o.noteRevisions;

    // Each segment takes two seconds of its source's time line; generations
    // split the meeting into equal runs, the last one open while recording.
    const std::int64_t step = 1'000'000;
    const std::int64_t total = static_cast<std::int64_t>(std::max<std::size_t>(o.segments, 1)) * 2 * step;
    const std::size_t runs = std::max<std::size_t>(o.generations, 1);
    std::vector<CaptureGenerationRecord> generations;
    for (std::size_t g = 0; g < runs; ++g) {
        CaptureGenerationRecord run(GenerationID{seededUUID(rng)}, session.id, static_cast<std::int64_t>(g),
                                    total * static_cast<std::int64_t>(g) / static_cast<std::int64_t>(runs));
        const bool last = g + 1 == runs;
        if (!last || o.state != SessionState::recording) {
            run.endOffsetMicroseconds = total * static_cast<std::int64_t>(g + 1) / static_cast<std::int64_t>(runs);
        }
        generations.push_back(run);
    }

    std::vector<TranscriptSegment> segments;
    segments.reserve(o.segments);
    for (std::size_t i = 0; i < o.segments; ++i) {
        TranscriptSegment s;
        s.id = SegmentID{seededUUID(rng)};
        s.sessionID = session.id;
        s.source = i % 2 == 0 ? AudioSourceKind::microphone : AudioSourceKind::systemAudio;
        // Both sources talk over the same stretch, so start order and end
        // order differ.
        s.startOffsetMicroseconds = static_cast<std::int64_t>(i / 2) * 4 * step + (i % 2) * step / 2;
        s.endOffsetMicroseconds = s.startOffsetMicroseconds + step + static_cast<std::int64_t>(rng() % (3 * step));
        std::size_t g = 0;
        while (g + 1 < runs && s.startOffsetMicroseconds >= generations[g + 1].startOffsetMicroseconds) ++g;
        if (generations[g].endOffsetMicroseconds) {
            s.endOffsetMicroseconds = std::min(s.endOffsetMicroseconds, *generations[g].endOffsetMicroseconds);
            s.startOffsetMicroseconds = std::min(s.startOffsetMicroseconds, s.endOffsetMicroseconds);
        }
        s.generationID = generations[g].id;
        const std::size_t words = o.minimumWords + rng() % (o.maximumWords - o.minimumWords + 1);
        s.recognizedText = rng() % 100 < o.blankPercent ? std::string(" \n") : syntheticText(rng, words, o.awkwardText);
        s.finalizedAt = Date{800'000'000.25 + static_cast<double>(i)};
        if (rng() % 100 < o.correctedPercent) {
            s.corrections.push_back(TranscriptCorrection{seededUUID(rng), syntheticText(rng, words, o.awkwardText), 1,
                                                         Date{800'100'000.5}});
            if (rng() % 3 == 0) {
                s.corrections.push_back(TranscriptCorrection{seededUUID(rng), "", 2, Date{800'100'001.5}});
            }
        }
        segments.push_back(std::move(s));
    }

    std::vector<CoverageGap> gaps;
    for (std::size_t i = 0; i < o.gaps; ++i) {
        const std::int64_t start = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(total));
        const bool open = rng() % 5 == 0;
        gaps.push_back(CoverageGap{seededUUID(rng),
                                   session.id,
                                   rng() % 2 == 0 ? std::optional<AudioSourceKind>(AudioSourceKind::microphone)
                                                  : std::nullopt,
                                   start,
                                   open ? std::nullopt : std::optional<std::int64_t>(start + step),
                                   static_cast<CoverageGapReason>(rng() % 6)});
    }

    std::vector<NoteRevision> notes;
    for (std::size_t i = 0; i < o.noteRevisions; ++i) {
        std::string text = syntheticText(rng, 4, o.awkwardText);
        while (text.size() < o.noteBytes) text += ' ' + syntheticText(rng, 1, o.awkwardText);
        notes.push_back(NoteRevision{seededUUID(rng), session.id, i + 1, text, Date{800'200'000.5 + static_cast<double>(i)}});
    }

    MeetingSnapshot meeting;
    meeting.session = session;
    meeting.generations = SharedList<CaptureGenerationRecord>(std::move(generations));
    meeting.segments = SharedList<TranscriptSegment>(std::move(segments));
    meeting.gaps = SharedList<CoverageGap>(std::move(gaps));
    meeting.notes = SharedList<NoteRevision>(std::move(notes));
    return meeting;
}

} // namespace nimbra::testing
