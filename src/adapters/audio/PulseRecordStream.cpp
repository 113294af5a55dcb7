#include "adapters/audio/PulseRecordStream.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <ctime>

#include "adapters/audio/CaptureClock.hpp"

namespace nimbra {

#if defined(NIMBRA_TESTING_SEAMS)
void (*PulseRecordStream::readCallbackProbeForTesting)(bool entering) = nullptr;
#endif

namespace {
constexpr std::uint32_t kMaximumSliceFrames = 8192;
// A source latency beyond this is not believed (a stale or broken reply).
constexpr pa_usec_t kLargestSourceLatencyMicroseconds = 1'000'000;
// The most a stream holds while it settles: twelve slices, which the
// computer-audio ring (32 slots, 4 s) takes at once beside what it queues.
// At 48 kHz this is the whole settling window; a faster source settles for
// less of it.
constexpr std::uint64_t kMaximumHeldFrames = 12 * std::uint64_t{kMaximumSliceFrames};
// How often a stream that runs a server buffer behind asks for the server's
// timing.
constexpr std::uint64_t kLaggingTimingIntervalNanoseconds = 50'000'000;

// When the frame at a timing reply's write index was heard, on the host
// clock: the reply's time (on the wall clock) less what the source still held
// of it, plus what a monitored sink had rendered ahead of playback.
std::uint64_t heardAtReply(const pa_timing_info& timing, std::uint64_t hostNow) {
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t wallNow = std::int64_t{wall.tv_sec} * 1'000'000'000 + wall.tv_nsec;
    const std::int64_t replied =
        std::int64_t{timing.timestamp.tv_sec} * 1'000'000'000 + std::int64_t{timing.timestamp.tv_usec} * 1000;
    const std::int64_t heard = static_cast<std::int64_t>(hostNow) - (wallNow - replied) -
                               static_cast<std::int64_t>(timing.source_usec) * 1000 +
                               static_cast<std::int64_t>(timing.sink_usec) * 1000;
    return heard > 0 ? static_cast<std::uint64_t>(heard) : 0;
}
}

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseAudioConnection> connection, Options options,
                                     FragmentHandler onFragment, void* fragmentContext, StateHandler onState,
                                     FlushHandler onFlush)
    : connection_(std::move(connection)), options_(std::move(options)), onFragment_(onFragment),
      fragmentContext_(fragmentContext), onState_(std::move(onState)), onFlush_(onFlush),
      fragmentClock_(options_.sampleRate) {
    pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, options_.sampleRate, options_.channels};
    if (!pa_sample_spec_valid(&sampleFormat)) throw PulseAudioError("The audio source has an unusable format.");
    pa_channel_map map;
    pa_channel_map_init_extend(&map, options_.channels, PA_CHANNEL_MAP_DEFAULT);
    // The hold is made here: the read callback never allocates.
    fragmentClock_.setHoldCapacity(kMaximumHeldFrames);
    held_.assign(fragmentClock_.holdLimitFrames() * options_.channels, 0.0f);
    fragmentClock_.setHoldCapacity(fragmentClock_.holdLimitFrames());

    PulseMainloopLock lock(connection_->mainloop());
    if (!connection_->isConnected()) throw PulseAudioError("The sound server connection was lost.");
    stream_ = pa_stream_new(connection_->context(), options_.streamName.c_str(), &sampleFormat, &map);
    if (stream_ == nullptr) throw PulseAudioError("The sound server refused the record stream.");
    pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_stream_set_read_callback(stream_, onRead, this);
    pa_stream_set_suspended_callback(stream_, onSuspended, this);
    pa_stream_set_overflow_callback(stream_, onOverflow, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = options_.fragmentFrames * static_cast<std::uint32_t>(pa_frame_size(&sampleFormat));
    // The server's timing replies give the source's own latency (see onRead).
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream_, options_.sourceName.c_str(), &attributes, flags) < 0) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        throw PulseAudioError("The sound server refused the record stream.");
    }
    connected_ = true;
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
            pa_stream_unref(stream_);
            stream_ = nullptr;
            connected_ = false;
            throw PulseAudioError("The audio source could not be recorded.");
        }
        pa_threaded_mainloop_wait(connection_->mainloop());
    }
    deviceIndex_ = pa_stream_get_device_index(stream_);
    ready_ = true;
    if (options_.monitoredSink) placeByMonitoredSink();
    placing_ = true;
}

void PulseRecordStream::placeByMonitoredSink() {
    struct Query {
        pa_threaded_mainloop* mainloop;
        std::optional<pa_usec_t> latency;
        bool done = false;
    } query{connection_->mainloop(), std::nullopt, false};
    const auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* q = static_cast<Query*>(userdata);
        if (eol == 0 && info != nullptr) q->latency = info->configured_latency;
        if (eol != 0) q->done = true;
        pa_threaded_mainloop_signal(q->mainloop, 0);
    };
    pa_operation* operation = pa_context_get_sink_info_by_index(connection_->context(), *options_.monitoredSink, onSink, &query);
    if (operation == nullptr) return;
    while (!query.done && pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(connection_->mainloop());
    pa_operation_unref(operation);
    // Audio the stream delivered meanwhile waited in its buffer: its first
    // reading is placed with the lead like every later one.
    if (query.latency && *query.latency < kLargestSourceLatencyMicroseconds)
        fragmentClock_.setPlaybackLead(static_cast<std::uint64_t>(*query.latency) * 1000u);
}

PulseRecordStream::~PulseRecordStream() { stop(); }

void PulseRecordStream::stop() {
    PulseMainloopLock lock(connection_->mainloop());
    if (stream_ == nullptr) return;
    stopLocked(stopPoint_.value_or(CaptureStopPoint::startingNow()));
}

void PulseRecordStream::stop(const CaptureStopPoint& at) {
    PulseMainloopLock lock(connection_->mainloop());
    if (stream_ == nullptr) return;
    stopLocked(at);
}

// The lock is taken once only: a wait for fragments releases it once.
void PulseRecordStream::stopLocked(const CaptureStopPoint& at) {
    if (!stopPoint_) stopPoint_ = at;
    // What was heard before the stop is handed on, not lost: first what the
    // server still has on its way, then what is held.
    catchUp(*stopPoint_);
    handOnHeld(fragmentClock_.release());
    if (onFlush_ != nullptr) onFlush_(fragmentContext_);
    // Callbacks run only with this lock held, so once they are cleared here
    // none can still be running or start later.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    if (connected_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    connected_ = false;
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseRecordStream::handOnHeldNow(const CaptureStopPoint& at) {
    PulseMainloopLock lock(connection_->mainloop());
    if (stream_ == nullptr) return;
    if (!stopPoint_) stopPoint_ = at;
    catchUp(*stopPoint_);
    handOnHeld(fragmentClock_.release());
    if (onFlush_ != nullptr) onFlush_(fragmentContext_);
}

void PulseRecordStream::catchUp(const CaptureStopPoint& at) {
    const auto recording = [&] {
        return connection_->isConnected() && connected_ && pa_stream_get_state(stream_) == PA_STREAM_READY &&
               pa_stream_is_suspended(stream_) != 1;
    };
    const std::uint64_t now = hostTimeNow();
    if (now >= at.waitUntil || !recording() || fragmentClock_.end() >= at.heardUntil) return;
    // The read callback signals each fragment; a timer ends the wait at the
    // limit, should the server deliver nothing.
    struct Limit {
        pa_threaded_mainloop* mainloop;
        bool passed = false;
    } limit{connection_->mainloop()};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(limit.mainloop);
    pa_time_event* timer = pa_context_rttime_new(
        connection_->context(), pa_rtclock_now() + (at.waitUntil - now) / 1000,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* l = static_cast<Limit*>(userdata);
            l->passed = true;
            pa_threaded_mainloop_signal(l->mainloop, 0);
        },
        &limit);
    if (timer == nullptr) return;
    catchingUp_ = true;
    while (!limit.passed && recording() && fragmentClock_.end() < at.heardUntil)
        pa_threaded_mainloop_wait(limit.mainloop);
    catchingUp_ = false;
    api->time_free(timer);
}

void PulseRecordStream::handOn(const float* samples, std::uint64_t frames, std::uint64_t start) {
    // What is heard from the stop on is not the meeting's: a server held
    // still at the stop delivers it with what was heard before.
    if (stopPoint_) {
        if (start >= stopPoint_->heardUntil) return;
        const std::uint64_t before =
            ((stopPoint_->heardUntil - start) * options_.sampleRate + 999'999'999u) / 1'000'000'000u;
        frames = std::min(frames, before);
    }
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t slice = std::min<std::uint64_t>(frames - done, kMaximumSliceFrames);
        const std::uint64_t offset = static_cast<std::uint64_t>(static_cast<double>(done) * 1e9 / options_.sampleRate + 0.5);
        onFragment_(fragmentContext_, samples + done * options_.channels, static_cast<std::uint32_t>(slice),
                    options_.channels, start + offset);
        done += slice;
    }
}

void PulseRecordStream::handOnHeld(FragmentClock::Release released) {
    if (released.frames > 0) handOn(held_.data(), released.frames, released.start);
}

void PulseRecordStream::onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    // Before its placement is known the audio waits in the stream's buffer,
    // counted by the first reading after.
    if (!self->placing_) return;
#if defined(NIMBRA_TESTING_SEAMS)
    if (readCallbackProbeForTesting != nullptr) readCallbackProbeForTesting(true);
#endif
    const std::uint64_t now = hostTimeNow();
    const std::size_t frameBytes = std::size_t{self->options_.channels} * sizeof(float);
    // The server may change the buffer it keeps for us at any time; reading
    // its cached attributes neither blocks nor allocates.
    if (const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream))
        self->fragmentClock_.setServerBufferFrames(attributes->maxlength / frameBytes);
    // How long the source held audio before the server had it (a device's
    // buffer), once per timing reply: the clock places its base by their
    // median. The interpolated stream latency is no help there: on an idle
    // monitor it swings by tens of milliseconds and goes negative.
    if (const pa_timing_info* timing = pa_stream_get_timing_info(stream); timing != nullptr) {
        const std::uint64_t replied = static_cast<std::uint64_t>(timing->timestamp.tv_sec) * 1'000'000u +
                                      static_cast<std::uint64_t>(timing->timestamp.tv_usec);
        if (replied != self->lastTimingReply_) {
            self->lastTimingReply_ = replied;
            if (timing->source_usec < kLargestSourceLatencyMicroseconds)
                self->fragmentClock_.noteSourceLatency(static_cast<std::uint64_t>(timing->source_usec) * 1000u);
            // Which frame the server had written when: the stream's own
            // timing, which shows audio the server dropped (see FragmentClock).
            if (!timing->write_index_corrupt && timing->write_index > 0)
                self->fragmentClock_.noteStreamTiming(heardAtReply(*timing, now),
                                                      static_cast<std::uint64_t>(timing->write_index) / frameBytes);
        }
    }
    for (;;) {
        const std::size_t readable = pa_stream_readable_size(stream);
        if (readable == 0 || readable == static_cast<std::size_t>(-1)) break;
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        if (data == nullptr) {
            // A hole of known length: the clock moves on by it.
            self->handOnHeld(self->fragmentClock_.skip(bytes / frameBytes));
            pa_stream_drop(stream);
            continue;
        }
        const std::uint64_t frames = bytes / frameBytes;
        if (frames == 0) {
            pa_stream_drop(stream);
            continue;
        }
        const FragmentClock::Placement placed = self->fragmentClock_.stamp(now, readable / frameBytes, frames);
        self->handOnHeld(placed.released);
        const auto* samples = static_cast<const float*>(data);
        if (placed.held) {
            // It joins the held audio, which ends with it.
            const std::uint64_t at = self->fragmentClock_.heldFrames() - frames;
            std::copy_n(samples, frames * self->options_.channels, self->held_.data() + at * self->options_.channels);
        } else {
            self->handOn(samples, frames, placed.start);
        }
        pa_stream_drop(stream);
    }
    // Behind by a whole server buffer, the server may be dropping audio: its
    // timing is asked for now, not at the next automatic update (up to 1.5 s
    // away), so the loss is placed where it happened rather than wherever
    // the stream has been read to by then. Only then does a callback allocate.
    if (self->fragmentClock_.lagging() && now >= self->lastTimingRequest_ + kLaggingTimingIntervalNanoseconds) {
        self->lastTimingRequest_ = now;
        if (pa_operation* asked = pa_stream_update_timing_info(stream, nullptr, nullptr)) pa_operation_unref(asked);
    }
    // A stop waiting for the audio heard before it looks again.
    if (self->catchingUp_) pa_threaded_mainloop_signal(self->connection_->mainloop(), 0);
#if defined(NIMBRA_TESTING_SEAMS)
    if (readCallbackProbeForTesting != nullptr) readCallbackProbeForTesting(false);
#endif
}

void PulseRecordStream::onStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->ready_ && self->onState_) {
        self->onState_(StateChange::failed);
    }
    pa_threaded_mainloop_signal(self->connection_->mainloop(), 0);
}

void PulseRecordStream::onOverflow(pa_stream*, void* userdata) {
    // The server dropped audio it held for us, how much it does not say.
    auto* self = static_cast<PulseRecordStream*>(userdata);
    self->handOnHeld(self->fragmentClock_.markDiscontinuity());
}

void PulseRecordStream::onSuspended(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    // A suspended source hears nothing, however long it stays suspended: the
    // first fragment after it is placed by its own time, not laid against
    // the last one before (which would close the pause up).
    self->handOnHeld(self->fragmentClock_.markDiscontinuity());
    // Nothing may come for a long while: what the receiver gathers goes on now.
    if (self->onFlush_ != nullptr) self->onFlush_(self->fragmentContext_);
    if (self->onState_) self->onState_(pa_stream_is_suspended(stream) == 1 ? StateChange::suspended : StateChange::resumed);
    // A stop waiting for audio stops waiting for a suspended source.
    pa_threaded_mainloop_signal(self->connection_->mainloop(), 0);
}

} // namespace nimbra
