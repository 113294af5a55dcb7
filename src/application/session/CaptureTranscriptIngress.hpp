#pragma once

// The live, not yet final, transcript of one capture generation, kept by the
// capture adapter beside the event stream, so that a question or an Assist
// captured while a meeting records can carry the newest words. Bounded however
// long the meeting runs: at most 8 updates per source and 65,536 bytes of text
// retained; a read answers at most one merged update per source and 8,192
// bytes of text, leaving out what the meeting already holds as final segments.
//
//     CaptureTranscriptIngress ingress(identity, {AudioSourceKind::microphone});
//     ingress.receive(update);                               // every update of the generation
//     auto live = ingress.liveTranscriptUpdates(meeting);    // for a request's context
//
// Update order, used throughout: by end offset, then start offset, then the
// update id's upper-case text. "Newest" is last in that order.
//
// Thread-safety: a plain value without synchronisation; its owner mutates it
// from one context at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "domain/Meeting.hpp"

namespace nimbra {

class CaptureTranscriptIngress {
public:
    static constexpr std::size_t maximumUpdatesPerSource = 8;
    static constexpr std::size_t maximumRetainedBytes = 65536;
    static constexpr std::size_t maximumUpdateBytes = 16384;
    static constexpr std::size_t maximumLiveBytes = 8192;
    static constexpr std::int64_t maximumEndOffsetMicroseconds = 9007199254740991; // 2^53 − 1

    CaptureTranscriptIngress(CaptureIdentity identity, std::set<AudioSourceKind> sources)
        : identity_(identity), sources_(std::move(sources)) {}

    const CaptureIdentity& identity() const noexcept { return identity_; }
    const std::set<AudioSourceKind>& sources() const noexcept { return sources_; }
    const std::vector<TranscriptUpdate>& retained() const noexcept { return retained_; }

    // Offers one update; an unacceptable one is silently ignored.
    void receive(TranscriptUpdate update);
    // At most one merged, not final update per source, in update order; empty
    // unless `meeting` records this very generation.
    std::vector<TranscriptUpdate> liveTranscriptUpdates(const MeetingSnapshot& meeting) const;

private:
    CaptureIdentity identity_;
    std::set<AudioSourceKind> sources_;
    std::vector<TranscriptUpdate> retained_;
};

// The timing of local recognition, in microseconds of the capture clock.
struct CaptureRecognitionTiming {
    std::int64_t captureNow = 0;
    std::optional<std::int64_t> lastResultAt;
    std::vector<std::int64_t> recentLags;

    // The element at count / 2 of the sorted lags (the upper middle for an
    // even count); nothing without lags.
    std::optional<std::int64_t> medianLag() const;

    bool operator==(const CaptureRecognitionTiming&) const = default;
};

// How the application reads the capture adapter's live transcript.
class CaptureTranscriptSnapshotProviding {
public:
    virtual ~CaptureTranscriptSnapshotProviding() = default;

    virtual std::vector<TranscriptUpdate> liveTranscriptUpdates(const MeetingSnapshot& meeting) const = 0;
    // Nothing unless the implementation measures recognition timing.
    virtual std::optional<CaptureRecognitionTiming> recognitionTiming() const { return std::nullopt; }
};

} // namespace nimbra
