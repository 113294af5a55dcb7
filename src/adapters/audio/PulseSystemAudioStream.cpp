/*
 * Feeds the computer's sound output into a realtime ring and empties that ring from a separate
 * thread. The record stream on the sink's monitor calls back on the main loop thread, where each
 * slice is wrapped as an audio buffer list and written to the ring. Every 5 ms the drain timer's
 * thread has the shared handoff drain what has gathered. Failures reach the same handoff through a
 * callback drain.
 */
#include "adapters/audio/PulseSystemAudioStream.hpp"

#include "adapters/audio/SystemAudioTapAPI.hpp"

#include <chrono>

namespace nimbra {

#if defined(NIMBRA_TESTING_SEAMS)
std::atomic<bool> RealtimeDrainTimer::heldForTesting{false};
#endif

SystemAudioTap PulseSystemAudioStream::resolveDefaultTap(PulseAudioConnection& connection) {
    const std::string sinkName = connection.defaults().sinkName;
    std::optional<PulseDeviceInfo> sink = connection.sink(sinkName);
    if (!sink || sink->monitorSourceName.empty()) throw PulseAudioError("The sound server has no output device.");
    return {sink->name, sink->index, sink->monitorSourceName, sink->sampleRate, sink->channels, sink->sampleFormat};
}

PulseSystemAudioStream::PulseSystemAudioStream(std::shared_ptr<PulseAudioConnection> connection, SystemAudioTap tap,
                                               std::shared_ptr<RealtimeSystemAudioHandoff> handoff,
                                               std::shared_ptr<NativeCallbackDrain> notifications)
    : connection_(std::move(connection)), tap_(std::move(tap)), handoff_(std::move(handoff)),
      notifications_(std::move(notifications)) {
    ring_ = handoff_->ringForIOProc();
    if (ring_ == nullptr) throw PulseAudioError("The computer audio buffer is gone.");
    for (const SystemAudioWatch& watch : SystemAudioWatch::forTap(tap_))
        listeners_.push_back(std::make_unique<SystemAudioWatchListener>(connection_, watch, tap_, handoff_, notifications_));
    // Two channels are asked for whatever the sink has, so the server does the remixing. The sink
    // index lets the stream correct its times for the sink's latency. At 48 kHz, 2,048 frames are
    // about 43 ms.
    PulseRecordStream::Options options{tap_.monitorSourceName, tap_.sampleRate, 2, 2048, "Nimbra computer audio",
                                       tap_.sinkIndex};
    try {
        stream_ = std::make_unique<PulseRecordStream>(
            connection_, options, &PulseSystemAudioStream::onFragment, ring_,
            [this](PulseRecordStream::StateChange change) {
                // Suspension is a pause: the monitor simply delivers nothing.
                if (change == PulseRecordStream::StateChange::failed) fail(NBRealtimeAudioFailureSourceStopped);
            },
            &PulseSystemAudioStream::onFlush);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the listeners are dropped
        // here, while the other members still exist.
        listeners_.clear();
        throw;
    }
}

PulseSystemAudioStream::~PulseSystemAudioStream() { stop(); }

// Stopping the stream can still write to the ring, as it hands on held audio and then flushes. A
// second call finds nothing left to do.
void PulseSystemAudioStream::stop() {
    listeners_.clear();
    if (stream_) stream_->stop();
}

void PulseSystemAudioStream::handOnHeld(const CaptureStopPoint& at) {
    if (stream_) stream_->handOnHeldNow(at);
}

// Runs with the main loop lock held, so no read callback (the ring's other
// producer call) runs beside it.
void PulseSystemAudioStream::onFlush(void* context) {
    NBRealtimeAudioRingFlush(static_cast<NBRealtimeAudioRing*>(context));
}

// Once admission to the drain is closed, a late failure is dropped.
void PulseSystemAudioStream::fail(std::int32_t code) {
    if (!notifications_->enter()) return;
    handoff_->failRing(code);
    notifications_->leave();
}

// The IO procedure's caller: only the ring is touched, with no lock and no
// allocation.
void PulseSystemAudioStream::onFragment(void* context, const float* samples, std::uint32_t frames,
                                        std::uint8_t channels, std::uint64_t hostTime) {
    // The size is in bytes: 2,048 stereo frames give 16,384. List and samples are valid only
    // during this call.
    NBAudioBuffer buffer{channels, static_cast<std::uint32_t>(std::size_t{frames} * channels * sizeof(float)), samples};
    NBAudioBufferList list{1, &buffer};
    NBAudioTimeStamp stamp{hostTime, NBAudioTimeStampHostTimeValid};
    NBRealtimeAudioIOProc(nullptr, &list, &stamp, context);
}

RealtimeDrainTimer::RealtimeDrainTimer(std::shared_ptr<RealtimeSystemAudioHandoff> handoff,
                                       std::shared_ptr<NativeCallbackDrain> consumer)
    : handoff_(std::move(handoff)), consumer_(std::move(consumer)) {
    thread_ = std::thread([this] {
        auto next = std::chrono::steady_clock::now();
        while (!cancelled_.load(std::memory_order_acquire)) {
            if (consumer_->enter()) {
#if defined(NIMBRA_TESTING_SEAMS)
                if (!heldForTesting.load(std::memory_order_acquire))
#endif
                    handoff_->drainNow();
                consumer_->leave();
            }
            // The deadline advances from the last one, not from now, so delays do not add up:
            // after a 7 ms drain the next starts at once, and the one after returns to the 10 ms
            // mark.
            next += std::chrono::milliseconds(5);
            std::this_thread::sleep_until(next);
        }
    });
}

RealtimeDrainTimer::~RealtimeDrainTimer() { cancel(); }

// A thread cannot join itself, so a call from the timer's own thread only sets the flag.
void RealtimeDrainTimer::cancel() {
    cancelled_.store(true, std::memory_order_release);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

} // namespace nimbra
