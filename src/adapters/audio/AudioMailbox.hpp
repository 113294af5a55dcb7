#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "foundation/Locked.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

// One stretch of one source's audio, planar, placed on the meeting timeline.
struct AudioPacket {
    std::vector<std::vector<float>> samples; // one list per channel, equal lengths
    double sampleRate = 0;
    std::int64_t startMicroseconds = 0;

    std::size_t frameCount() const noexcept { return samples.empty() ? 0 : samples.front().size(); }
    std::size_t byteSize() const noexcept;
    double duration() const noexcept { return static_cast<double>(frameCount()) / sampleRate; }
    // 8 to 192 kHz, 1 to 8 channels, 1 to 8,192 frames, equal channels.
    bool isValid() const noexcept;

    bool operator==(const AudioPacket&) const = default;
};

// Why a source's audio ended abnormally.
struct AudioMailboxFailure {
    enum class Kind { overflow, invalidFormat, sourceStopped };
    Kind kind = Kind::sourceStopped;
    // For `overflow`: the refused packet's start, and its duration rounded up
    // to whole microseconds. Zero otherwise.
    std::int64_t startMicroseconds = 0;
    std::int64_t durationMicroseconds = 0;

    static AudioMailboxFailure overflow(std::int64_t start, std::int64_t duration) {
        return {Kind::overflow, start, duration};
    }
    static AudioMailboxFailure invalidFormat() { return {Kind::invalidFormat, 0, 0}; }
    static AudioMailboxFailure sourceStopped() { return {Kind::sourceStopped, 0, 0}; }

    bool operator==(const AudioMailboxFailure&) const = default;
};

// What the reader receives: a packet, or the one failure.
using AudioMailboxEvent = std::variant<AudioPacket, AudioMailboxFailure>;

// Frames at a rate, in whole microseconds, rounded up.
std::int64_t durationMicrosecondsRoundedUp(std::size_t frames, double sampleRate) noexcept;

// The bounded queue of one source's audio for one capture run. Producers on
// audio threads offer packets without ever waiting; one reader (the source's
// speech pipeline) reads them with `next()`. A packet over a bound, a
// malformed packet or `finish` closes the mailbox; the reader still receives
// every packet accepted before, then at most one failure, then none.
//
//     AudioMailbox mailbox(run.bufferDurationSeconds, AudioMailbox::defaultMaximumBytes);
//     mailbox.offer(packet);                               // any thread
//     while (auto event = co_await mailbox.next()) ...     // the reader
//
// Thread-safety: `offer` and `finish` may be called from any thread; `next`
// by one reader at a time. One mutex guards the state; a waiting reader is
// resumed after it is released, on the reader's own executor.
class AudioMailbox {
public:
    static constexpr std::size_t defaultMaximumBytes = 2'097'152;

    // `maximumDuration` is finite and above 0 (the creator checked it).
    AudioMailbox(double maximumDuration, std::size_t maximumBytes);
    AudioMailbox(const AudioMailbox&) = delete;
    AudioMailbox& operator=(const AudioMailbox&) = delete;

    // True when the packet was queued or handed to the waiting reader.
    bool offer(AudioPacket packet);
    boost::asio::awaitable<std::optional<AudioMailboxEvent>> next();
    // Only the first call on an open mailbox has an effect.
    void finish(std::optional<AudioMailboxFailure> failure);

    bool isClosed() const;
    // Queued bytes and seconds (a packet handed straight to a waiting reader
    // never counts).
    std::size_t queuedBytes() const;
    double queuedDuration() const;

private:
    using Waiter = OneShot<std::optional<AudioMailboxEvent>>;
    struct State {
        std::deque<AudioPacket> packets;
        std::size_t bytes = 0;
        double duration = 0;
        bool closed = false;
        std::optional<AudioMailboxFailure> failure;
        std::optional<Waiter> waiter;
    };

    const double maximumDuration_;
    const std::size_t maximumBytes_;
    Locked<State> state_;
};

} // namespace nimbra
