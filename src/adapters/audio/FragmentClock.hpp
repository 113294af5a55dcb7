#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace nimbra {

// Stamps the fragments of one record stream with host times (CLOCK_MONOTONIC
// nanoseconds). A fragment's start is the callback's time minus the audio
// still buffered from that fragment on; contiguous fragments are laid back to
// back, so the small jitter of callback times never moves audio around, and
// no stamp ever goes back before the previous fragment's end.
//
// The clock counts samples: contiguous audio is never moved by the jitter of
// callback times or of the server's latency estimates, which on an idle
// monitor swing by tens of milliseconds and go negative. Only the base is
// read from the host clock: at the first fragment and after each break in
// the stream's timing, as the callback's time less what waited in the
// stream's buffer and the source's own latency (the device's, for a
// microphone), so sources that heard a sound together stamp it together.
//
// That latency is the median of the last few values the server reported
// once the stream delivered audio (`noteSourceLatency`), never one reply:
// the reply sent as a stream starts describes the source while it was idle
// (a monitor's idle block, 0.1 s and more, against 0 once it runs), and
// taken alone it shifted a whole stream by that much.
//
// A base is only as good as the callback it was read at. A callback that
// runs late (a loaded machine) sees only the audio that already reached the
// client: more may still be on its way from the server, uncounted, so the
// base lands late by that delay. Lateness only ever makes a callback's
// reading later, never earlier, so while the stream settles (its first
// `settlingNanoseconds` of audio after each base) a fragment read earlier
// than where the base puts it, by more than the contiguity tolerance, proves
// the base late: the base moves back to that reading. So that every frame of
// that time keeps its true place, the settling audio is held, not handed on:
// the owner keeps it (at most `holdLimitFrames()`), and it is handed on, back
// to back from the settled base, once the stream settles, before a break,
// or when the owner stops (`release()`). Nothing is left out: the first words
// of a stream whose first read ran late reach the recogniser, on time. The
// cost is latency: a stream's first seconds reach the recogniser that much
// later. Lateness that shows only past the window stays (a late base is
// never caught up by dropping audio).
//
// A late callback alone does not mean audio was lost: on a loaded machine the
// client may read long after the server captured, and the server keeps up to
// its buffer's length for it. So a fragment counts as contiguous while it is
// no later than that length (once known, see `setServerBufferFrames`). A
// suspended source, an overflow of the server's buffer or a hole it reports
// is a break: after a suspension or an overflow the next fragment is placed
// by its own time, so the pause stays on the meeting's clock; a hole of known
// length moves the clock on by that length.
//
// A server whose buffer for the stream is full drops the newest audio, and
// says nothing: the stream goes on, seamless, with what it captured once the
// client read again. Nor can callbacks tell: after a stall the client reads
// the kept backlog and the later audio at once, all of it late. Only the
// stream's own timing can (`noteStreamTiming`): each reply of the server says
// which frame of the stream it had just written when, so it fixes where frame
// 0 would have been heard, the stream's origin. While nothing is lost the
// origin holds still (it follows slow drift); audio lost moves it on by
// exactly the lost length, between the frames of the last reply and this
// one. The clock then moves on by that length when it reaches this reply's
// frame: the kept backlog keeps its place, the gap covers what was lost, and
// the later audio lands where it was heard. The origin is only compared with
// itself, so a source whose latency the server misjudges by a constant stays
// where its base put it. Once the origin is known, lateness of callbacks no
// longer counts as a break: the timing replies decide.
//
//     clock.noteSourceLatency(latencyFromANewTimingReply);
//     auto placed = clock.stamp(now, bufferedFramesFromHere, frames);
//     // first hand on placed.released (the head of what is held), then keep
//     // the fragment with what is held when placed.held, else hand it on from placed.start
//
// Plain arithmetic only: safe on a real-time callback. Not thread-safe: one
// stream's callback thread owns it.
class FragmentClock {
public:
    // Held audio to hand on now, its first frame at `start`, the rest back
    // to back.
    struct Release {
        std::uint64_t start = 0;
        std::uint64_t frames = 0;
    };
    struct Placement {
        // Audio held before this fragment, handed on before it.
        Release released;
        // The fragment joins the held audio...
        bool held = false;
        // ...or is handed on now, its first frame at this host time.
        std::uint64_t start = 0;
    };

    explicit FragmentClock(double sampleRate) noexcept : sampleRate_(sampleRate) {}

    // `bufferedFrames` counts the frames readable now, this fragment's
    // included.
    [[nodiscard]] Placement stamp(std::uint64_t callbackHostTime, std::uint64_t bufferedFrames,
                    std::uint64_t fragmentFrames) noexcept;
    // How long the source held a frame before the server had it, from one
    // timing reply of the server. Values reported before the first fragment
    // are ignored (they describe the idle source).
    void noteSourceLatency(std::uint64_t nanoseconds) noexcept;
    // One timing reply of the server: the frame `streamFrame` of the stream
    // (counted from its first, holes included) was heard at `heardHostTime`.
    // A reply whose frame is no later than the last one's, or than the
    // base's first, says nothing of when audio was heard (the source wrote
    // nothing since) and is ignored.
    void noteStreamTiming(std::uint64_t heardHostTime, std::uint64_t streamFrame) noexcept;
    // True while the stream's origin is known from its timing replies.
    bool timed() const noexcept { return origin_.has_value(); }
    // A callback since the last timing reply ran a whole server buffer
    // behind: the server may be dropping audio, and the next reply tells.
    bool lagging() const noexcept { return lagging_; }
    // The latency a base is placed with: the median of the last
    // `latencySamples` noted values, 0 before any.
    std::uint64_t sourceLatency() const noexcept;
    // After a break of unknown length (a suspension, an overflow), the next
    // fragment is placed by its own time. What is held is handed on first.
    [[nodiscard]] Release markDiscontinuity() noexcept;
    // A hole of this many frames: the clock moves on by its length. What is
    // held is handed on first.
    [[nodiscard]] Release skip(std::uint64_t frames) noexcept;
    // Ends the hold at once (the stream stops): hand on what is held.
    [[nodiscard]] Release release() noexcept;
    // How much the owner can hold, in frames; 0 (the default) holds nothing,
    // and a late base then stays late rather than drop audio.
    void setHoldCapacity(std::uint64_t frames) noexcept { holdCapacity_ = frames; }
    // The most a hold ever keeps: the settling window, or the capacity when
    // that is smaller.
    std::uint64_t holdLimitFrames() const noexcept;
    // The host time where the audio stamped so far ends (held or handed
    // on); 0 before the first fragment.
    std::uint64_t end() const noexcept {
        if (!started_) return 0;
        return holding_ ? base_ + framesToNanoseconds(position_) : nextStart_;
    }
    // Frames held now.
    std::uint64_t heldFrames() const noexcept { return holding_ ? position_ : 0; }
    // How many frames the server holds for the stream before it drops any.
    void setServerBufferFrames(std::uint64_t frames) noexcept { serverBuffer_ = framesToNanoseconds(frames); }
    // How long after the source hands a frame over it is heard: a monitor's
    // sink renders ahead of playback and posts each block to its monitor at
    // once. Set before the first fragment; every reading is that much later.
    void setPlaybackLead(std::uint64_t nanoseconds) noexcept { playbackLead_ = nanoseconds; }

    // Stamps within this distance of the previous end always count as
    // contiguous, whatever the server's buffer; a reading earlier than the
    // base by less is jitter, not proof of a late base.
    static constexpr std::uint64_t contiguityToleranceNanoseconds = 20'000'000;
    // How long after a base its readings may still move it back.
    static constexpr std::uint64_t settlingNanoseconds = 2'000'000'000;
    static constexpr std::size_t latencySamples = 7;
    // An origin later than the last by more than this means audio was lost:
    // above the jitter of a source's reported latency (a block of the device
    // or of the monitored sink).
    static constexpr std::int64_t lossToleranceNanoseconds = 60'000'000;

private:
    std::uint64_t framesToNanoseconds(std::uint64_t frames) const noexcept;
    std::uint64_t nanosecondsToFrames(std::uint64_t nanoseconds) const noexcept;
    void placeBase(std::uint64_t reading, std::uint64_t latency, std::uint64_t firstFrame,
                   std::uint64_t fragmentFrames, Placement& placement) noexcept;
    // Moves the clock on by the loss the timing replies found, once a
    // fragment reaches the frame it was found at; hands on what is held.
    Release moveOnByLoss() noexcept;

    double sampleRate_;
    bool contiguous_ = false;
    std::uint64_t nextStart_ = 0;   // the end of the audio handed on
    std::uint64_t base_ = 0;        // the host time of the base's first frame
    std::uint64_t baseLatency_ = 0; // the source latency the base was placed with
    std::uint64_t position_ = 0;    // frames since the base, skipped ones included
    std::uint64_t floor_ = 0;       // the end of the audio handed on before the base: it never moves back past it
    bool holding_ = false;          // the audio since the base is held (then `position_` frames)
    std::uint64_t holdCapacity_ = 0;
    std::uint64_t serverBuffer_ = 0;
    std::uint64_t playbackLead_ = 0;
    bool started_ = false;
    std::array<std::uint64_t, latencySamples> latencies_{};
    std::size_t latencyCount_ = 0; // values noted so far, up to `latencySamples`
    std::size_t nextLatency_ = 0;
    std::uint64_t streamFrame_ = 0;        // the stream's frames stamped or skipped so far
    std::uint64_t baseFrame_ = 0;          // the stream frame of the base's first frame
    std::optional<std::int64_t> origin_;   // the host time frame 0 was heard at, by the last reply
    std::uint64_t originFrame_ = 0;        // the frame of that reply
    bool lagging_ = false;                 // a callback since the last reply ran a server buffer behind
    std::uint64_t lossFrame_ = 0;          // where the clock moves on by `lossNanoseconds_`
    std::uint64_t lossNanoseconds_ = 0;    // audio the server lost, not yet moved on by
};

} // namespace nimbra
