#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/audio/CaptureStopPoint.hpp"
#include "adapters/audio/FragmentClock.hpp"
#include "adapters/audio/PulseAudioConnection.hpp"

struct pa_stream;

namespace nimbra {

// One FLOAT32LE record stream on a named source of the sound server, pinned
// to it (it never follows the user to another device). Its read callback
// stamps each fragment with a host time and hands it on in slices of at most
// 8,192 frames, interleaved, without allocating. While the stream settles
// after each base (about two seconds) its audio is held in a buffer made
// beforehand and handed on once the base is sure (see FragmentClock), so a
// late first read moves no audio off its time and loses none.
//
//     PulseRecordStream stream(connection, options, &onFragment, this, onState);
//     ...   // onFragment(context, samples, frames, channels, hostTime) on the main loop thread
//     stream.stop();
//
// Thread-safety: construct and stop from any thread but the main loop's. The
// fragment and state handlers run on the main loop thread with its lock held;
// they must not block. After `stop()` (or destruction) neither is called again.
class PulseRecordStream {
public:
    struct Options {
        std::string sourceName;
        std::uint32_t sampleRate = 48000;
        std::uint8_t channels = 2;
        std::uint32_t fragmentFrames = 2048;
        std::string streamName = "Nimbra capture";
        // The sink whose monitor this source is: its audio is heard that
        // sink's latency after the monitor hands it over.
        std::optional<std::uint32_t> monitoredSink;
    };
    enum class StateChange { failed, suspended, resumed };
    // Plain function pointer: the real-time path makes no type-erased call.
    using FragmentHandler = void (*)(void* context, const float* interleaved, std::uint32_t frames,
                                     std::uint8_t channels, std::uint64_t hostTime);
    using StateHandler = std::function<void(StateChange)>;
    // Called with the fragment context, with the main loop lock held, when
    // no fragment may follow for a while (`handOnHeldNow`, `stop`, a
    // suspension): the receiver publishes whatever it still gathers.
    using FlushHandler = void (*)(void* context);

    // Connects and waits until the stream records; throws PulseAudioError.
    PulseRecordStream(std::shared_ptr<PulseAudioConnection> connection, Options options, FragmentHandler onFragment,
                      void* fragmentContext, StateHandler onState, FlushHandler onFlush = nullptr);
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Hands on the audio still held that was heard before the stop, then
    // stops: at the stop point of an earlier `handOnHeldNow`, or else now.
    void stop();
    void stop(const CaptureStopPoint& at);
    // Hands on the audio still held that was heard before the stop (a stop
    // is coming and its receiver closes before the stream stops); the
    // stream records on, handing on nothing heard after the stop.
    void handOnHeldNow(const CaptureStopPoint& at);
    // The index of the source the stream records from.
    std::uint32_t deviceIndex() const noexcept { return deviceIndex_; }
    const Options& options() const noexcept { return options_; }

#if defined(NIMBRA_TESTING_SEAMS)
    // Called on entry (true) and exit (false) of every read callback, so a
    // test can count what the callback allocates.
    static void (*readCallbackProbeForTesting)(bool entering);
#endif

private:
    static void onRead(pa_stream* stream, std::size_t bytes, void* userdata);
    static void onStreamState(pa_stream* stream, void* userdata);
    static void onSuspended(pa_stream* stream, void* userdata);
    static void onOverflow(pa_stream* stream, void* userdata);
    // The monitored sink's configured latency, asked once the stream records
    // (the sink has then taken the latency the stream asked for).
    void placeByMonitoredSink();
    // Hands on `frames` interleaved frames, the first at `start`, in slices;
    // none heard after a stop.
    void handOn(const float* samples, std::uint64_t frames, std::uint64_t start);
    void handOnHeld(FragmentClock::Release released);
    void stopLocked(const CaptureStopPoint& at);
    // Waits, the lock released meanwhile, until the stream has stamped the
    // audio heard until the stop, while it records and until the stop's
    // common time for such waits.
    void catchUp(const CaptureStopPoint& at);

    std::shared_ptr<PulseAudioConnection> connection_;
    Options options_;
    FragmentHandler onFragment_;
    void* fragmentContext_;
    StateHandler onState_;
    FlushHandler onFlush_;
    FragmentClock fragmentClock_;              // main loop lock
    std::vector<float> held_;                  // main loop lock; settling audio, interleaved, sized at construction
    std::uint64_t lastTimingReply_ = 0;        // main loop thread: the last reply's time, in microseconds
    std::uint64_t lastTimingRequest_ = 0;      // main loop thread: host time of the last timing asked while behind
    pa_stream* stream_ = nullptr; // main loop lock
    std::uint32_t deviceIndex_ = 0;
    bool connected_ = false;      // main loop lock
    bool ready_ = false;          // main loop lock; failures are reported once recording
    bool placing_ = false;        // main loop lock; until then fragments wait in the stream's buffer
    bool catchingUp_ = false;     // main loop lock; a stop waits for fragments
    std::optional<CaptureStopPoint> stopPoint_; // main loop lock; once a stop is coming
};

} // namespace nimbra
