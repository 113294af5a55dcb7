#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapters/audio/AudioStreamDescription.hpp"
#include "adapters/audio/NativeCallbackDrain.hpp"
#include "adapters/audio/PulseRecordStream.hpp"
#include "adapters/audio/RealtimeSystemAudioHandoff.hpp"

namespace nimbra {

class SystemAudioWatchListener;

// The computer audio the sound server plays: the default sink's monitor.
struct SystemAudioTap {
    std::string sinkName;
    std::uint32_t sinkIndex = 0;
    std::string monitorSourceName;
    std::uint32_t sampleRate = 0;
    std::uint8_t sinkChannels = 0;
    int sinkSampleFormat = 0;

    // What the record stream delivers: interleaved stereo float at the sink's rate.
    AudioStreamDescription format() const {
        return AudioStreamDescription::float32Interleaved(static_cast<double>(sampleRate), 2);
    }
    bool operator==(const SystemAudioTap&) const = default;
};

// Records the tap's monitor as a stereo stream pinned to it; its read
// callback is the ring's IO procedure (fragments sliced to at most 8,192
// frames). The server's changes end the recording through the ring:
// a change of the sink's format records code 2 (invalid format); the sink's
// removal, a failed stream, a lost connection or a new default sink record
// code 3 (source stopped). A suspended sink is a pause, not a failure.
// A monitor hears everything the sink plays, Nimbra's own sounds included.
//
// Thread-safety: construct and stop from any thread except the sound
// server's. Listener callbacks enter `notifications` first.
class PulseSystemAudioStream {
public:
    // The default sink and its monitor; throws PulseAudioError.
    static SystemAudioTap resolveDefaultTap(PulseAudioConnection& connection);

    PulseSystemAudioStream(std::shared_ptr<PulseAudioConnection> connection, SystemAudioTap tap,
                           std::shared_ptr<RealtimeSystemAudioHandoff> handoff,
                           std::shared_ptr<NativeCallbackDrain> notifications);
    ~PulseSystemAudioStream();
    PulseSystemAudioStream(const PulseSystemAudioStream&) = delete;
    PulseSystemAudioStream& operator=(const PulseSystemAudioStream&) = delete;

    void stop();
    // Hands on the settling audio the stream holds that was heard before
    // the stop, and publishes what the ring gathers, so a stop that closes
    // the ring next loses none of it; nothing heard after the stop follows.
    void handOnHeld(const CaptureStopPoint& at);

private:
    static void onFlush(void* context);
    static void onFragment(void* context, const float* samples, std::uint32_t frames, std::uint8_t channels,
                           std::uint64_t hostTime);
    void fail(std::int32_t code);

    std::shared_ptr<PulseAudioConnection> connection_;
    SystemAudioTap tap_;
    std::shared_ptr<RealtimeSystemAudioHandoff> handoff_;
    std::shared_ptr<NativeCallbackDrain> notifications_;
    NBRealtimeAudioRing* ring_ = nullptr; // the IO procedure's client data
    std::vector<std::unique_ptr<SystemAudioWatchListener>> listeners_;
    std::unique_ptr<PulseRecordStream> stream_;
};

// Drains a hand-off every 5 ms on its own thread until stopped; each tick
// enters `consumer` first.
class RealtimeDrainTimer {
public:
    RealtimeDrainTimer(std::shared_ptr<RealtimeSystemAudioHandoff> handoff, std::shared_ptr<NativeCallbackDrain> consumer);
    ~RealtimeDrainTimer();
    RealtimeDrainTimer(const RealtimeDrainTimer&) = delete;
    RealtimeDrainTimer& operator=(const RealtimeDrainTimer&) = delete;

    // Stops ticking and joins the thread; a tick in progress finishes first.
    void cancel();

#if defined(NIMBRA_TESTING_SEAMS)
    // While set, the ticks drain nothing: the consumer held still, as in a
    // process the system stopped for a while.
    static std::atomic<bool> heldForTesting;
#endif

private:
    std::shared_ptr<RealtimeSystemAudioHandoff> handoff_;
    std::shared_ptr<NativeCallbackDrain> consumer_;
    std::atomic<bool> cancelled_{false};
    std::thread thread_;
};

} // namespace nimbra
