#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "adapters/audio/AudioMailbox.hpp"
#include "adapters/audio/AudioStreamDescription.hpp"
#include "adapters/audio/CaptureClock.hpp"
#include "foundation/Locked.hpp"
#include "realtime/audio/RealtimeAudioRing.h"

namespace nimbra {

// Owns the real-time ring of one computer-audio capture run and moves its
// audio to the source's mailbox. The sound server's read callback is the
// ring's one producer (NBRealtimeAudioIOProc with `ringForIOProc()` as client
// data); every 5 ms the capture asks `drainNow()` to pop up to 32 slots, place
// each on the meeting timeline and offer it to the mailbox. Once the ring is
// empty a recorded ring failure reaches the mailbox, exactly once, after all
// audio published before it.
//
//     RealtimeSystemAudioHandoff handoff(format, clock, mailbox);
//     pa_stream_set_read_callback(stream, onRead, handoff.ringForIOProc());
//     handoff.drainNow();                          // on the drain timer
//     handoff.closeRing(); ... handoff.release();  // at teardown
//
// Thread-safety: every member may be called from any thread. Every use of the
// ring except the IO procedure holds the storage lock, so fail, close, drain
// and release never overlap; the mailbox's lock is taken only inside that
// lock, never the other way round. Destruction frees the ring only when no
// IO procedure call is in flight; otherwise the ring is left allocated.
class RealtimeSystemAudioHandoff {
public:
    // Throws SystemAudioCaptureError invalidFormat or handoffUnavailable.
    RealtimeSystemAudioHandoff(const AudioStreamDescription& format, CaptureClock clock,
                               std::shared_ptr<AudioMailbox> mailbox);
    ~RealtimeSystemAudioHandoff();
    RealtimeSystemAudioHandoff(const RealtimeSystemAudioHandoff&) = delete;
    RealtimeSystemAudioHandoff& operator=(const RealtimeSystemAudioHandoff&) = delete;

    // The ring, for registering the IO procedure; none once released.
    NBRealtimeAudioRing* ringForIOProc() const;
    // One drain step, when the ring exists.
    void drainNow();
    void closeRing();
    void failRing(std::int32_t code);
    NBRealtimeAudioFailure ringFailure() const;
    // True when the ring is closed with no IO procedure call in flight (or gone).
    bool callbacksDrained() const;
    // Frees the ring when its callbacks are drained and it holds no frames;
    // false when it is still held.
    bool release();

    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t capacityFrames() const noexcept { return capacityFrames_; }

private:
    struct Storage {
        NBRealtimeAudioRing* pointer = nullptr;
        bool failureDelivered = false;
        std::optional<std::uint64_t> lastHostTime;
        std::vector<float> scratch; // 2 × 8,192 samples: left, then right
    };

    void drain(Storage& storage);

    double sampleRate_ = 0;
    std::uint32_t capacityFrames_ = 0;
    CaptureClock clock_;
    std::shared_ptr<AudioMailbox> mailbox_;
    Locked<Storage> storage_;
};

} // namespace nimbra
