/*
 * Queues one source's audio packets under a byte bound and a duration bound, and hands a packet
 * straight over when the reader is already waiting. The calls share one locked State. A reader
 * parks a waiter only while the queue is empty and the mailbox open, so offer and finish can
 * answer it at once without overtaking older audio. Closing is final: queued packets are still
 * read, then a pending failure once, then nullopt.
 */
#include "adapters/audio/AudioMailbox.hpp"

#include <cassert>
#include <cmath>
#include <utility>

namespace nimbra {

std::size_t AudioPacket::byteSize() const noexcept {
    std::size_t count = 0;
    for (const auto& channel : samples) count += channel.size();
    return count * sizeof(float);
}

bool AudioPacket::isValid() const noexcept {
    // The finite test is needed because NaN would pass both range comparisons.
    if (!std::isfinite(sampleRate) || sampleRate < 8000.0 || sampleRate > 192000.0) return false;
    if (samples.empty() || samples.size() > 8) return false;
    const std::size_t frames = samples.front().size();
    if (frames < 1 || frames > 8192) return false;
    for (const auto& channel : samples) {
        if (channel.size() != frames) return false;
    }
    return true;
}

// For example, 1,024 frames at 48,000 Hz last 21,333.3 microseconds and give 21,334. A rate that
// is zero, negative or not finite gives 0, as does a result too large for the cast.
std::int64_t durationMicrosecondsRoundedUp(std::size_t frames, double sampleRate) noexcept {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return 0;
    // Frames × 10^6 is exact in a double for every packet size we accept, so
    // the division is the only rounding: a whole result stays whole.
    const double microseconds = std::ceil(static_cast<double>(frames) * 1'000'000.0 / sampleRate);
    if (!std::isfinite(microseconds) || microseconds >= 9.2e18) return 0;
    return static_cast<std::int64_t>(microseconds);
}

AudioMailbox::AudioMailbox(double maximumDuration, std::size_t maximumBytes)
    : maximumDuration_(maximumDuration), maximumBytes_(maximumBytes) {
    assert(std::isfinite(maximumDuration) && maximumDuration > 0);
}

bool AudioMailbox::offer(AudioPacket packet) {
    std::optional<Waiter> waiter;
    std::optional<AudioMailboxEvent> delivery;
    const bool accepted = state_.withLock([&](State& s) {
        if (s.closed) return false;
        // Validity is settled before duration() is used below, since that divides by the sample
        // rate.
        if (!packet.isValid()) {
            s.closed = true;
            s.failure = AudioMailboxFailure::invalidFormat();
            // The exchanges empty both slots, so the waiter is resumed once and next() cannot
            // report the same failure again.
            if (s.waiter) {
                waiter = std::exchange(s.waiter, std::nullopt);
                delivery = AudioMailboxEvent(*std::exchange(s.failure, std::nullopt));
            }
            return false;
        }
        const std::size_t bytes = packet.byteSize();
        const double duration = packet.duration();
        // Reaching a bound exactly is accepted. With the default byte limit, 256 stereo packets of
        // 1,024 frames (8,192 bytes each) fill the queue and one more closes the mailbox, unless
        // the duration bound is hit earlier.
        if (bytes > maximumBytes_ || s.bytes + bytes > maximumBytes_ || s.duration + duration > maximumDuration_) {
            s.closed = true;
            s.failure = AudioMailboxFailure::overflow(
                packet.startMicroseconds, durationMicrosecondsRoundedUp(packet.frameCount(), packet.sampleRate));
            if (s.waiter) {
                waiter = std::exchange(s.waiter, std::nullopt);
                delivery = AudioMailboxEvent(*std::exchange(s.failure, std::nullopt));
            }
            return false;
        }
        if (s.waiter) {
            // A parked reader means the queue is empty, so order holds, and the byte and duration
            // counts stay untouched.
            waiter = std::exchange(s.waiter, std::nullopt);
            delivery = AudioMailboxEvent(std::move(packet));
            return true;
        }
        s.packets.push_back(std::move(packet));
        s.bytes += bytes;
        s.duration += duration;
        return true;
    });
    if (waiter) waiter->resume(std::move(delivery));
    return accepted;
}

boost::asio::awaitable<std::optional<AudioMailboxEvent>> AudioMailbox::next() {
    std::optional<AudioMailboxEvent> ready;
    std::optional<Waiter> parked = state_.withLock([&](State& s) -> std::optional<Waiter> {
        if (!s.packets.empty()) {
            AudioPacket packet = std::move(s.packets.front());
            s.packets.pop_front();
            s.bytes -= packet.byteSize();
            // Summing and subtracting rounded durations must never leave a
            // negative backlog that would let the queue overfill.
            s.duration = std::max(0.0, s.duration - packet.duration());
            // An empty queue restarts the sum at zero, so rounding leftovers do not build up over
            // a long run.
            if (s.packets.empty()) s.duration = 0;
            ready = AudioMailboxEvent(std::move(packet));
            return std::nullopt;
        }
        if (s.failure) {
            ready = AudioMailboxEvent(*std::exchange(s.failure, std::nullopt));
            return std::nullopt;
        }
        if (s.closed) return std::nullopt;
        assert(!s.waiter && "a second mailbox reader");
        // offer or finish resumes the stored waiter; the returned copy is awaited below, once the
        // lock is released.
        s.waiter.emplace();
        return s.waiter;
    });
    if (parked) co_return co_await parked->wait();
    co_return ready;
}

void AudioMailbox::finish(std::optional<AudioMailboxFailure> failure) {
    std::optional<Waiter> waiter;
    state_.withLock([&](State& s) {
        if (s.closed) return;
        s.closed = true;
        s.failure = failure;
        // While packets are still queued, the failure stays in the state for next() to report
        // after them.
        if (s.packets.empty() && s.waiter) {
            waiter = std::exchange(s.waiter, std::nullopt);
            s.failure.reset();
        }
    });
    if (!waiter) return;
    if (failure) {
        waiter->resume(AudioMailboxEvent(*failure));
    } else {
        waiter->resume(std::nullopt);
    }
}

bool AudioMailbox::isClosed() const {
    return state_.withLock([](const State& s) { return s.closed; });
}
std::size_t AudioMailbox::queuedBytes() const {
    return state_.withLock([](const State& s) { return s.bytes; });
}
double AudioMailbox::queuedDuration() const {
    return state_.withLock([](const State& s) { return s.duration; });
}

} // namespace nimbra
