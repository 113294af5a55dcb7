#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "adapters/audio/AudioMailbox.hpp"
#include "adapters/audio/CaptureClock.hpp"
#include "adapters/audio/CaptureStopPoint.hpp"
#include "adapters/audio/MicrophonePolicies.hpp"
#include "adapters/audio/NativeCallbackDrain.hpp"
#include "adapters/audio/PulseRecordStream.hpp"

namespace nimbra {

// Records one input of the sound server (`chooseInput`: never a sink's
// monitor; at its own rate, at most 8 channels, 2,048-frame fragments, pinned
// to that source) into the microphone's mailbox: each fragment is placed on
// the meeting timeline, folded to one channel when it has three or more, and
// offered. A fragment that cannot be stamped or copied ends the mailbox with
// invalidFormat.
//
// A failed stream, the source's removal or a new default source is a
// configuration change: `onConfigurationChange` runs (on the sound server's
// thread; it must only schedule the restart) and the owner replaces this
// stream with one on the input chosen then.
//
//     auto input = PulseMicrophoneStream::chooseInput(*connection);   // none: no microphone
//     auto mic = std::make_unique<PulseMicrophoneStream>(connection, *input, mailbox, clock, drain, onChange);
//     ...
//     drain->closeAdmission(); mic->stop();
//
// Thread-safety: construct and stop from any thread except the sound
// server's; every callback enters `drain` first, so closing its admission
// silences them.
class PulseMicrophoneStream {
public:
    // The input the microphone records now (MicrophoneInputPolicy), or none
    // while the server has only sinks' monitors; throws PulseAudioError when
    // the server cannot be asked.
    static std::optional<PulseDeviceInfo> chooseInput(PulseAudioConnection& connection);

    // Throws PulseAudioError when the source cannot be recorded, and
    // CaptureFailure "The selected microphone has no usable input format."
    // when it is below 8 kHz or has no channel.
    PulseMicrophoneStream(std::shared_ptr<PulseAudioConnection> connection, PulseDeviceInfo source,
                          std::shared_ptr<AudioMailbox> mailbox, CaptureClock clock,
                          std::shared_ptr<NativeCallbackDrain> drain, std::function<void()> onConfigurationChange);
    ~PulseMicrophoneStream();
    PulseMicrophoneStream(const PulseMicrophoneStream&) = delete;
    PulseMicrophoneStream& operator=(const PulseMicrophoneStream&) = delete;

    // Stops now, or at a capture's stop: what was heard after it is not
    // handed on.
    void stop();
    void stop(const CaptureStopPoint& at);
    const std::string& sourceName() const noexcept { return sourceName_; }
    // True while this stream records `input` and has reported no change of
    // its own: a restart onto it would only cut a hole in the audio.
    bool keepsRecording(const PulseDeviceInfo& input) const noexcept;
    // Where on the meeting timeline the audio this stream handed on ends, or
    // none before its first fragment.
    std::optional<std::int64_t> capturedUntil() const noexcept;

private:
    static void onFragment(void* context, const float* samples, std::uint32_t frames, std::uint8_t channels,
                           std::uint64_t hostTime);
    void configurationChanged();
    void connectionLost();

    std::shared_ptr<PulseAudioConnection> connection_;
    std::shared_ptr<AudioMailbox> mailbox_;
    CaptureClock clock_;
    std::shared_ptr<NativeCallbackDrain> drain_;
    std::function<void()> onConfigurationChange_;
    MicrophoneCallDownmix downmix_;
    std::string sourceName_;
    double sampleRate_ = 0;
    std::uint64_t listenerToken_ = 0;
    std::uint32_t sourceIndex_ = 0;
    std::atomic<bool> changeReported_{false}; // written on the sound server thread
    std::atomic<std::int64_t> capturedUntil_{-1};
    std::unique_ptr<PulseRecordStream> stream_;
};

} // namespace nimbra
