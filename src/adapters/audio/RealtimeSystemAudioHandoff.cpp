/*
 * Takes stereo float audio out of a real-time ring and offers it, one packet per slot, to a
 * mailbox on the capture timeline. The constructor validates the format, creates the ring and
 * sizes a scratch buffer; each drain then pops slots into that buffer, checks them and copies the
 * two channels out. Bad slots are recorded as a failure on the ring itself, so they share one
 * route to the mailbox with failures set from outside. Teardown needs the ring closed, then
 * drained until empty, before release succeeds.
 */
#include "adapters/audio/RealtimeSystemAudioHandoff.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "adapters/audio/SystemAudioCaptureError.hpp"

namespace nimbra {

namespace {

constexpr std::size_t kScratchSamples = 2 * std::size_t{NBRealtimeAudioMaximumFrames};

// Accepts packed 32-bit float stereo from 8,000 to 192,000 Hz. A frame counts both channels when
// interleaved (8 bytes) but one channel when not (4 bytes), so the expected size depends on that
// flag. The finite test turns away NaN and infinite rates.
bool isAcceptedFormat(const AudioStreamDescription& f) {
    using D = AudioStreamDescription;
    if (f.formatID != D::linearPCM) return false;
    // Float and packed exactly: neither big-endian nor signed integer.
    if ((f.formatFlags & 0xF) != (D::isFloat | D::isPacked)) return false;
    if (f.bitsPerChannel != 32 || f.channelsPerFrame != 2 || f.framesPerPacket != 1) return false;
    const bool nonInterleaved = (f.formatFlags & D::isNonInterleaved) != 0;
    if (f.bytesPerFrame != (nonInterleaved ? 4u : 8u) || f.bytesPerPacket != f.bytesPerFrame) return false;
    return std::isfinite(f.sampleRate) && f.sampleRate >= 8000.0 && f.sampleRate <= 192000.0;
}

void zero(std::vector<float>& samples) { std::fill(samples.begin(), samples.end(), 0.0f); }

} // namespace

RealtimeSystemAudioHandoff::RealtimeSystemAudioHandoff(const AudioStreamDescription& format, CaptureClock clock,
                                                       std::shared_ptr<AudioMailbox> mailbox)
    : clock_(clock) {
    if (!isAcceptedFormat(format)) throw SystemAudioCaptureError(SystemAudioCaptureError::Code::invalidFormat);
    // Four seconds of audio, capped at 262,144 frames: 48,000 Hz gives 192,000 frames, while
    // 96,000 Hz would give 384,000 and gets the cap, about 2.7 seconds.
    const double capacity = std::min(std::floor(4.0 * format.sampleRate), 262144.0);
    const bool interleaved = (format.formatFlags & AudioStreamDescription::isNonInterleaved) == 0;
    NBRealtimeAudioRing* ring =
        NBRealtimeAudioRingCreate(interleaved, static_cast<std::uint32_t>(capacity), format.sampleRate);
    if (ring == nullptr) throw SystemAudioCaptureError(SystemAudioCaptureError::Code::handoffUnavailable);
    sampleRate_ = format.sampleRate;
    capacityFrames_ = static_cast<std::uint32_t>(capacity);
    mailbox_ = std::move(mailbox);
    storage_.withLock([&](Storage& s) {
        s.pointer = ring;
        s.scratch.assign(kScratchSamples, 0.0f);
    });
}

RealtimeSystemAudioHandoff::~RealtimeSystemAudioHandoff() {
    storage_.withLock([](Storage& s) {
        if (s.pointer != nullptr) {
            NBRealtimeAudioRingClose(s.pointer);
            // A callback still in flight may touch the ring: then it stays
            // allocated for good rather than be freed under it.
            if (NBRealtimeAudioRingDestroy(s.pointer)) s.pointer = nullptr;
        }
        zero(s.scratch);
    });
}

NBRealtimeAudioRing* RealtimeSystemAudioHandoff::ringForIOProc() const {
    return storage_.withLock([](const Storage& s) { return s.pointer; });
}

void RealtimeSystemAudioHandoff::drainNow() {
    storage_.withLock([&](Storage& s) {
        if (s.pointer != nullptr) drain(s);
    });
}

void RealtimeSystemAudioHandoff::closeRing() {
    storage_.withLock([](Storage& s) { NBRealtimeAudioRingClose(s.pointer); });
}

void RealtimeSystemAudioHandoff::failRing(std::int32_t code) {
    storage_.withLock([&](Storage& s) { NBRealtimeAudioRingFail(s.pointer, code); });
}

NBRealtimeAudioFailure RealtimeSystemAudioHandoff::ringFailure() const {
    return storage_.withLock([](const Storage& s) { return NBRealtimeAudioRingFailure(s.pointer); });
}

bool RealtimeSystemAudioHandoff::callbacksDrained() const {
    return storage_.withLock([](const Storage& s) { return NBRealtimeAudioRingCallbacksDrained(s.pointer); });
}

bool RealtimeSystemAudioHandoff::release() {
    return storage_.withLock([](Storage& s) {
        if (s.pointer == nullptr) return true;
        // The order matters: once the ring is closed with no callback in flight, nothing can add
        // frames, so the queue count read next cannot grow again.
        if (!NBRealtimeAudioRingCallbacksDrained(s.pointer) || NBRealtimeAudioRingQueuedFrames(s.pointer) != 0 ||
            !NBRealtimeAudioRingDestroy(s.pointer))
            return false;
        s.pointer = nullptr;
        return true;
    });
}

// Runs with the storage lock held.
void RealtimeSystemAudioHandoff::drain(Storage& s) {
    NBRealtimeAudioRing* ring = s.pointer;
    // The bound keeps one drain finite even while the producer goes on filling slots; what remains
    // waits for the next drain.
    for (int i = 0; i < NBRealtimeAudioSlotCount; ++i) {
        NBRealtimeAudioChunk chunk{};
        if (!NBRealtimeAudioRingPop(ring, s.scratch.data(), NBRealtimeAudioMaximumFrames, &chunk)) break;

        std::optional<std::int64_t> start;
        // Equal host times pass; only a step backwards is refused.
        const bool inOrder = !s.lastHostTime || chunk.hostTime >= *s.lastHostTime;
        if (chunk.frameCount >= 1 && chunk.frameCount <= NBRealtimeAudioMaximumFrames && inOrder) {
            start = clock_.offset(hostSeconds(chunk.hostTime));
        }
        // A slot with a bad frame count, a backward time or no place on the timeline is dropped
        // and ends the run as an invalid format. The loop goes on, so later slots are still
        // popped.
        if (!start) {
            zero(s.scratch);
            NBRealtimeAudioRingFail(ring, NBRealtimeAudioFailureInvalidFormat);
            continue;
        }
        s.lastHostTime = chunk.hostTime;
        const float* left = s.scratch.data();
        // The right channel starts at a fixed distance, whatever the frame count: with 480 frames,
        // left is samples 0 to 479 and right is 8,192 to 8,671.
        const float* right = left + NBRealtimeAudioMaximumFrames;
        std::vector<float> leftSamples(left, left + chunk.frameCount);
        std::vector<float> rightSamples(right, right + chunk.frameCount);
        zero(s.scratch);
        auto finite = [](const std::vector<float>& v) {
            return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
        };
        // One NaN or infinite sample in either channel drops the whole slot, so the mailbox never
        // gets half a packet.
        if (!finite(leftSamples) || !finite(rightSamples)) {
            NBRealtimeAudioRingFail(ring, NBRealtimeAudioFailureInvalidFormat);
            continue;
        }
        // After the mailbox has its failure, slots are still popped but thrown away, which lets
        // the ring run empty for release.
        if (s.failureDelivered) continue;
        AudioPacket packet;
        packet.samples.push_back(std::move(leftSamples));
        packet.samples.push_back(std::move(rightSamples));
        packet.sampleRate = sampleRate_;
        packet.startMicroseconds = *start;
        // A refused packet closes the ring; slots already queued are still popped here.
        if (!mailbox_->offer(std::move(packet))) NBRealtimeAudioRingClose(ring);
    }

    if (s.failureDelivered || NBRealtimeAudioRingQueuedFrames(ring) != 0) return;
    const NBRealtimeAudioFailure failure = NBRealtimeAudioRingFailure(ring);
    std::optional<AudioMailboxFailure> mapped;
    switch (failure.code) {
    case NBRealtimeAudioFailureSourceStopped: mapped = AudioMailboxFailure::sourceStopped(); break;
    case NBRealtimeAudioFailureInvalidFormat: mapped = AudioMailboxFailure::invalidFormat(); break;
    case NBRealtimeAudioFailureOverflow: {
        // The gap starts at the failure's host time, or now if that has no place on the timeline,
        // or else at the session start. 480 lost frames at 48,000 Hz last 10,000 microseconds.
        std::optional<std::int64_t> start = clock_.offset(hostSeconds(failure.hostTime));
        if (!start) start = clock_.offset(hostSecondsNow());
        mapped = AudioMailboxFailure::overflow(start.value_or(clock_.sessionStartMicroseconds),
                                               durationMicrosecondsRoundedUp(failure.frameCount, sampleRate_));
        break;
    }
    default: return;
    }
    s.failureDelivered = true;
    mailbox_->finish(mapped);
}

} // namespace nimbra
