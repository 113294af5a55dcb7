// The ring's life cycle and queries. The real-time path (offer, pop, IO
// procedure) lives in RealtimeAudioRingHotPath.cpp.

#include "realtime/audio/RealtimeAudioRingLayout.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

using nimbra::realtime::detail::recordFailure;

extern "C" NBRealtimeAudioRing* NBRealtimeAudioRingCreate(bool interleaved, std::uint32_t capacityFrames,
                                                          double sampleRate) {
    if (capacityFrames == 0 || capacityFrames > NBRealtimeAudioMaximumCapacityFrames) return nullptr;
    if (!std::isfinite(sampleRate) || sampleRate < 8000.0 || sampleRate > 192000.0) return nullptr;
    if (static_cast<double>(capacityFrames) > 4.0 * sampleRate) return nullptr;
    // calloc gives the zero-filled memory the atomics start from (all of them
    // are lock-free, so zero bytes are a valid zero value).
    auto* ring = static_cast<NBRealtimeAudioRing*>(std::calloc(1, sizeof(NBRealtimeAudioRing)));
    if (ring == nullptr) return nullptr;
    ring->capacityFrames = capacityFrames;
    ring->sampleRate = sampleRate;
    ring->interleaved = interleaved ? 1 : 0;
    ring->writerBusy.store(0, std::memory_order_release);
    return ring;
}

extern "C" void NBRealtimeAudioRingClose(NBRealtimeAudioRing* ring) {
    if (ring != nullptr) ring->closed.store(1, std::memory_order_release);
}

extern "C" void NBRealtimeAudioRingFail(NBRealtimeAudioRing* ring, std::int32_t code) {
    if (ring == nullptr || code == 0) return;
    recordFailure(ring, code, 0, 0);
}

extern "C" NBRealtimeAudioFailure NBRealtimeAudioRingFailure(const NBRealtimeAudioRing* ring) {
    NBRealtimeAudioFailure failure{0, 0, 0};
    if (ring == nullptr) return failure;
    const std::int32_t code = ring->failureCode.load(std::memory_order_acquire);
    if (code <= 0) return failure; // -1: still being recorded
    failure.code = code;
    failure.hostTime = ring->failureHostTime;
    failure.frameCount = ring->failureFrameCount;
    return failure;
}

extern "C" std::uint32_t NBRealtimeAudioRingQueuedFrames(const NBRealtimeAudioRing* ring) {
    if (ring == nullptr) return 0;
    const std::uint64_t written = ring->framesWritten.load(std::memory_order_acquire);
    const std::uint64_t read = ring->framesRead.load(std::memory_order_acquire);
    return written > read ? static_cast<std::uint32_t>(written - read) : 0;
}

extern "C" std::uint64_t NBRealtimeAudioRingDroppedFrames(const NBRealtimeAudioRing* ring) {
    if (ring == nullptr) return 0;
    return ring->framesDropped.load(std::memory_order_acquire);
}

extern "C" bool NBRealtimeAudioRingCallbacksDrained(const NBRealtimeAudioRing* ring) {
    if (ring == nullptr) return true;
    return ring->closed.load(std::memory_order_acquire) == 1 &&
           ring->callbacksInFlight.load(std::memory_order_acquire) == 0;
}

extern "C" bool NBRealtimeAudioRingDestroy(NBRealtimeAudioRing* ring) {
    if (ring == nullptr) return true;
    if (ring->closed.load(std::memory_order_acquire) == 0 ||
        ring->callbacksInFlight.load(std::memory_order_acquire) != 0)
        return false;
    // No audio outlives the ring. The barrier keeps the optimiser from
    // dropping the zeroing as a dead store before the free.
    for (auto& slot : ring->slots) {
        std::memset(&slot, 0, sizeof slot);
    }
    __asm__ __volatile__("" : : "r"(ring->slots) : "memory");
    std::free(ring);
    return true;
}
