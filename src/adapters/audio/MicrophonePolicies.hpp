#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapters/audio/AudioMailbox.hpp"
#include "adapters/audio/PulseAudioConnection.hpp"
#include "foundation/Locked.hpp"

namespace nimbra {

// Folds microphones of three or more channels into one channel with an
// automatic gain: the gain falls quickly towards 0.05 / RMS and rises slowly,
// never attenuates and amplifies at most 31.6 times (about 30 dB); silence
// leaves it alone. Mono and stereo pass unchanged. A new downmix (gain 1.0)
// is made for each recording stream.
//
// Thread-safety: `process` may be called from any thread; the gain sits
// behind its own lock, held only for the update.
class MicrophoneCallDownmix {
public:
    AudioPacket process(AudioPacket packet);
    float gain() const;

private:
    Locked<float> gain_{1.0f};
};

// Admits at most 4 microphone restarts within any 60 seconds and coalesces
// requests: `request()` is true only for the first request since the last
// `begin`. The budget stops a flapping device from restarting the stream in
// a storm; a refused restart is only postponed until `allowedAt`.
//
// Thread-safety: every member may be called from any thread.
class MicrophoneRestartPolicy {
public:
    struct Budget {
        std::size_t restarts = 4;
        double windowSeconds = 60.0;
    };

    MicrophoneRestartPolicy() = default;
    explicit MicrophoneRestartPolicy(Budget budget) : budget_(budget) {}

    // True when this request should schedule a restart (none pending).
    bool request();
    // Clears the pending request; true when one more restart is allowed at
    // `now` (seconds of system uptime).
    bool begin(double now);
    // The earliest time from `now` on at which `begin` admits a restart.
    double allowedAt(double now) const;
    // Clears the pending request without counting a restart: the change
    // asked for none (no input to record came).
    void withdraw();

private:
    struct State {
        bool pending = false;
        std::vector<double> attempts;
    };
    const Budget budget_;
    Locked<State> state_;
};

namespace MicrophoneInputPolicy {
// The source the microphone records: the default source when it is an input
// of its own, else the server's first such input; none while the server has
// only sinks' monitors. A monitor is what the speakers play: recorded as the
// microphone it would store the other side's words as the user's.
std::optional<PulseDeviceInfo> choose(const std::string& defaultSource, const std::vector<PulseDeviceInfo>& sources);
} // namespace MicrophoneInputPolicy

namespace NativePCM {
// Copies interleaved 32-bit float frames into a planar packet; none unless
// 1 to 8,192 frames, 1 to 8 channels and 8 to 192 kHz.
std::optional<AudioPacket> copyInterleaved(const float* samples, std::uint32_t frames, std::uint32_t channels,
                                           double sampleRate, std::int64_t startMicroseconds);
} // namespace NativePCM

} // namespace nimbra
