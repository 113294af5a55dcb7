// The ring's real-time path: offer, pop and the IO procedure. This file is
// built on its own and checked to call nothing but memcpy and memset: no
// lock, no allocation, no exception, no system call.

#include "realtime/audio/RealtimeAudioRingLayout.hpp"

#include <cstring>

using nimbra::realtime::detail::recordFailure;

namespace {

// Clears the writer flag on every exit from an offer that owns it.
struct WriterRelease {
    NBRealtimeAudioRing* ring;
    ~WriterRelease() { ring->writerBusy.store(0, std::memory_order_release); }
};

void deinterleave(const float* source, std::uint32_t frames, float* left, float* right) noexcept {
    for (std::uint32_t i = 0; i < frames; ++i) {
        left[i] = source[2 * i];
        right[i] = source[2 * i + 1];
    }
}

// Whether a buffer at this host time continues the slot being filled: it
// starts where that slot's audio ends, give or take the rounding of the
// stamps. Audio after a break keeps its own slot and its own time.
bool continuesPending(const NBRealtimeAudioRing* ring, std::uint64_t hostTime) noexcept {
    constexpr double toleranceNanoseconds = 1'000'000.0;
    const NBRealtimeAudioSlot& slot = ring->slots[ring->writeIndex.load(std::memory_order_relaxed) %
                                                  NBRealtimeAudioSlotCount];
    const double end = static_cast<double>(slot.hostTime) +
                       static_cast<double>(ring->pendingFrames) * 1e9 / ring->sampleRate;
    const double difference = static_cast<double>(hostTime) - end;
    return difference <= toleranceNanoseconds && difference >= -toleranceNanoseconds;
}

// Publishes the slot being filled; the caller owns the writer flag. False
// when the ring closed meanwhile: the slot then stays unpublished.
bool publishPending(NBRealtimeAudioRing* ring) noexcept {
    const std::uint32_t frames = ring->pendingFrames;
    ring->pendingFrames = 0;
    if (ring->closed.load(std::memory_order_acquire) != 0) return false;
    const std::uint64_t writeIndex = ring->writeIndex.load(std::memory_order_relaxed);
    const std::uint64_t framesWritten = ring->framesWritten.load(std::memory_order_relaxed);
    ring->framesWritten.store(framesWritten + frames, std::memory_order_release);
    ring->writeIndex.store(writeIndex + 1, std::memory_order_release);
    return true;
}

} // namespace

extern "C" bool NBRealtimeAudioRingOffer(NBRealtimeAudioRing* ring, const NBAudioBufferList* input,
                                         std::uint64_t hostTime) {
    if (ring == nullptr) return false;
    if (ring->closed.load(std::memory_order_acquire) != 0) return false;
    if (ring->writerBusy.exchange(1, std::memory_order_acquire) != 0) {
        // A second producer: the ring's single-writer promise is broken, so
        // nothing it holds can be trusted any more. The flag stays its owner's.
        recordFailure(ring, NBRealtimeAudioFailureInvalidFormat, hostTime, 0);
        return false;
    }
    WriterRelease release{ring};

    const bool interleaved = ring->interleaved != 0;
    std::uint32_t frames = 0;
    bool valid = input != nullptr && input->buffers != nullptr &&
                 input->numberBuffers == (interleaved ? 1u : 2u);
    const NBAudioBuffer* first = valid ? &input->buffers[0] : nullptr;
    if (valid) {
        const std::uint32_t bytesPerFrame = interleaved ? 8u : 4u;
        valid = first->numberChannels == (interleaved ? 2u : 1u) && first->dataByteSize % bytesPerFrame == 0;
        if (valid) {
            frames = first->dataByteSize / bytesPerFrame;
            if (frames == 0) return false; // an empty buffer is no failure
        }
    }
    const NBAudioBuffer* second = (valid && !interleaved) ? &input->buffers[1] : nullptr;
    if (valid) {
        valid = frames <= NBRealtimeAudioMaximumFrames && first->data != nullptr &&
                (interleaved || (second->numberChannels == 1 && second->dataByteSize == first->dataByteSize &&
                                 second->data != nullptr));
    }
    if (!valid) {
        recordFailure(ring, NBRealtimeAudioFailureInvalidFormat, hostTime, frames);
        return false;
    }

    std::uint64_t writeIndex = ring->writeIndex.load(std::memory_order_relaxed);
    std::uint64_t framesWritten = ring->framesWritten.load(std::memory_order_relaxed);
    const std::uint64_t readIndex = ring->readIndex.load(std::memory_order_acquire);
    const std::uint64_t framesRead = ring->framesRead.load(std::memory_order_acquire);
    if (ring->pendingFrames != 0 &&
        (ring->pendingFrames + frames > NBRealtimeAudioMaximumFrames || !continuesPending(ring, hostTime))) {
        // The slot being filled ends here: what follows goes to a new one.
        if (!publishPending(ring)) return false;
        writeIndex += 1;
        framesWritten = ring->framesWritten.load(std::memory_order_relaxed);
    }
    const std::uint32_t pending = ring->pendingFrames;
    if ((pending == 0 && writeIndex - readIndex >= NBRealtimeAudioSlotCount) ||
        framesWritten + pending + frames - framesRead > ring->capacityFrames) {
        // No room even for gathered audio: this buffer is lost, and the
        // timeline shows the hole. The recording goes on.
        ring->framesDropped.store(ring->framesDropped.load(std::memory_order_relaxed) + frames,
                                  std::memory_order_release);
        return false;
    }

    NBRealtimeAudioSlot& slot = ring->slots[writeIndex % NBRealtimeAudioSlotCount];
    if (pending == 0) slot.hostTime = hostTime;
    if (interleaved) {
        deinterleave(static_cast<const float*>(first->data), frames, slot.left + pending, slot.right + pending);
    } else {
        std::memcpy(slot.left + pending, first->data, std::size_t{frames} * sizeof(float));
        std::memcpy(slot.right + pending, second->data, std::size_t{frames} * sizeof(float));
    }
    ring->pendingFrames = pending + frames;
    slot.frameCount = ring->pendingFrames;
    // A consumer that keeps up sees every buffer at once; one that fell
    // behind finds full slots.
    if (ring->pendingFrames == NBRealtimeAudioMaximumFrames ||
        writeIndex - readIndex < NBRealtimeAudioCoalescingBacklogSlots)
        return publishPending(ring);
    // A close that raced with the copy wins: the slot stays unpublished.
    return ring->closed.load(std::memory_order_acquire) == 0;
}

extern "C" bool NBRealtimeAudioRingFlush(NBRealtimeAudioRing* ring) {
    if (ring == nullptr) return false;
    if (ring->closed.load(std::memory_order_acquire) != 0) return false;
    if (ring->writerBusy.exchange(1, std::memory_order_acquire) != 0) {
        recordFailure(ring, NBRealtimeAudioFailureInvalidFormat, 0, 0);
        return false;
    }
    WriterRelease release{ring};
    if (ring->pendingFrames == 0) return false;
    return publishPending(ring);
}

extern "C" bool NBRealtimeAudioRingPop(NBRealtimeAudioRing* ring, float* destination,
                                       std::uint32_t destinationCapacityFrames, NBRealtimeAudioChunk* chunk) {
    if (ring == nullptr) return false;
    const std::uint64_t readIndex = ring->readIndex.load(std::memory_order_relaxed);
    const std::uint64_t writeIndex = ring->writeIndex.load(std::memory_order_acquire);
    if (readIndex == writeIndex) return false;
    if (destinationCapacityFrames < NBRealtimeAudioMaximumFrames || destination == nullptr || chunk == nullptr)
        return false;

    NBRealtimeAudioSlot& slot = ring->slots[readIndex % NBRealtimeAudioSlotCount];
    std::uint32_t frames = slot.frameCount;
    if (frames > NBRealtimeAudioMaximumFrames) frames = NBRealtimeAudioMaximumFrames;
    const std::size_t bytes = std::size_t{frames} * sizeof(float);
    std::memcpy(destination, slot.left, bytes);
    std::memcpy(destination + NBRealtimeAudioMaximumFrames, slot.right, bytes);
    chunk->hostTime = slot.hostTime;
    chunk->frameCount = frames;
    // Audio never lingers in memory once it has been handed on.
    std::memset(slot.left, 0, bytes);
    std::memset(slot.right, 0, bytes);
    const std::uint64_t framesRead = ring->framesRead.load(std::memory_order_relaxed);
    ring->framesRead.store(framesRead + frames, std::memory_order_release);
    ring->readIndex.store(readIndex + 1, std::memory_order_release);
    return true;
}

extern "C" std::int32_t NBRealtimeAudioIOProc(const NBAudioTimeStamp* now, const NBAudioBufferList* input,
                                              const NBAudioTimeStamp* inputTime, void* clientData) {
    auto* ring = static_cast<NBRealtimeAudioRing*>(clientData);
    if (ring == nullptr) return 0;
    ring->callbacksInFlight.fetch_add(1, std::memory_order_acq_rel);
    const NBAudioTimeStamp* stamp = nullptr;
    if (inputTime != nullptr && (inputTime->flags & NBAudioTimeStampHostTimeValid) != 0) {
        stamp = inputTime;
    } else if (now != nullptr && (now->flags & NBAudioTimeStampHostTimeValid) != 0) {
        stamp = now;
    }
    if (stamp != nullptr) {
        NBRealtimeAudioRingOffer(ring, input, stamp->hostTime);
    } else {
        recordFailure(ring, NBRealtimeAudioFailureInvalidFormat, 0, 0);
    }
    ring->callbacksInFlight.fetch_sub(1, std::memory_order_release);
    return 0;
}
