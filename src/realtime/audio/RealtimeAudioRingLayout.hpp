#pragma once

// The ring's memory layout, shared by its two translation units. Not part of
// the interface: callers see only the opaque NBRealtimeAudioRing.

#include "realtime/audio/RealtimeAudioRing.h"

#include <atomic>
#include <cstdint>

struct NBRealtimeAudioSlot {
    std::uint64_t hostTime;
    std::uint32_t frameCount;
    float left[NBRealtimeAudioMaximumFrames];
    float right[NBRealtimeAudioMaximumFrames];
};

struct NBRealtimeAudioRing {
    std::atomic<std::uint64_t> writeIndex;        // producer writes
    std::atomic<std::uint64_t> readIndex;         // consumer writes
    std::atomic<std::uint64_t> framesWritten;     // producer writes
    std::atomic<std::uint64_t> framesRead;        // consumer writes
    std::atomic<std::uint32_t> closed;            // 0 or 1; never back to 0
    std::atomic<std::int32_t> failureCode;        // 0, -1 while recording, then 1..3
    std::uint64_t failureHostTime;                // written by the failure's one winner
    std::uint32_t failureFrameCount;              // written by the failure's one winner
    std::atomic<std::uint64_t> callbacksInFlight; // IO procedure calls running now
    std::atomic<std::uint8_t> writerBusy;         // set while one offer runs
    std::atomic<std::uint64_t> framesDropped;     // producer writes
    std::uint32_t pendingFrames;                  // producer only: frames in the slot at writeIndex, unpublished
    std::uint32_t capacityFrames;                 // constant after create
    double sampleRate;                            // constant after create
    std::uint8_t interleaved;                     // constant after create
    NBRealtimeAudioSlot slots[NBRealtimeAudioSlotCount];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

namespace nimbra::realtime::detail {

// The first failure wins; every caller closes the ring.
inline void recordFailure(NBRealtimeAudioRing* ring, std::int32_t code, std::uint64_t hostTime,
                          std::uint32_t frameCount) noexcept {
    std::int32_t expected = 0;
    if (ring->failureCode.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
        ring->failureHostTime = hostTime;
        ring->failureFrameCount = frameCount;
        ring->failureCode.store(code, std::memory_order_release);
    }
    ring->closed.store(1, std::memory_order_release);
}

} // namespace nimbra::realtime::detail
