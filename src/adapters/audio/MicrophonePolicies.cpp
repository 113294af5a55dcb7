/*
 * Turns interleaved samples into planar packets, folds packets of three or more channels into one
 * levelled channel, limits how often restarts are admitted and picks the source to record. The
 * gain and the restart attempts sit behind locks and carry over from call to call; the other two
 * functions keep no state. A restart goes through `request`, then `begin` or `withdraw`, and
 * either of these lets a later `request` return true again.
 */
#include "adapters/audio/MicrophonePolicies.hpp"

#include <algorithm>
#include <cmath>

namespace nimbra {

AudioPacket MicrophoneCallDownmix::process(AudioPacket packet) {
    const std::size_t channels = packet.samples.size();
    if (channels < 3) return packet;
    const std::size_t frames = packet.samples.front().size();
    const float share = 1.0f / static_cast<float>(channels);
    std::vector<float> mono(frames, 0.0f);
    for (const auto& channel : packet.samples) {
        if (channel.size() != frames) continue; // still counted in the divisor
        for (std::size_t i = 0; i < frames; ++i) mono[i] += channel[i] * share;
    }
    float sumOfSquares = 0.0f;
    // Measured on the fold before any gain, so the gain never feeds back into its own target.
    for (float s : mono) sumOfSquares += s * s;
    const float rms = frames == 0 ? 0.0f : std::sqrt(sumOfSquares / static_cast<float>(frames));
    const float gain = gain_.withLock([&](float& g) {
        // Near silence or a non-finite level must not touch the stored gain: one NaN would stay in
        // it for every later packet.
        if (std::isfinite(rms) && rms > 0.0003f) {
            const float target = std::clamp(0.05f / rms, 1.0f, 31.6f);
            // At RMS 0.01 the target is 5: a gain of 1 rises to 1.4 with this packet. At RMS 0.05
            // the target is 1: a gain of 5 falls to 3.
            const float coefficient = g > target ? 0.5f : 0.1f;
            g = g + coefficient * (target - g);
        }
        return g;
    });
    // The gain follows the RMS, so peaks can overshoot: 0.3 at gain 5 gives 1.5 and is cut to 1.
    for (float& s : mono) {
        const float scaled = gain * s;
        s = std::isfinite(scaled) ? std::clamp(scaled, -1.0f, 1.0f) : 0.0f;
    }
    AudioPacket result;
    result.samples.push_back(std::move(mono));
    result.sampleRate = packet.sampleRate;
    result.startMicroseconds = packet.startMicroseconds;
    return result;
}

float MicrophoneCallDownmix::gain() const {
    return gain_.withLock([](const float& g) { return g; });
}

bool MicrophoneRestartPolicy::request() {
    return state_.withLock([](State& s) { return !std::exchange(s.pending, true); });
}

void MicrophoneRestartPolicy::withdraw() {
    state_.withLock([](State& s) { s.pending = false; });
}

bool MicrophoneRestartPolicy::begin(double now) {
    return state_.withLock([&](State& s) {
        // Cleared even when the budget then refuses, or no later `request` could schedule another
        // try.
        s.pending = false;
        // An attempt exactly one window old no longer counts; `allowedAt` uses the same boundary,
        // so the time it returns is admitted.
        std::erase_if(s.attempts, [&](double attempt) { return now - attempt >= budget_.windowSeconds; });
        if (s.attempts.size() >= budget_.restarts) return false;
        s.attempts.push_back(now);
        return true;
    });
}

double MicrophoneRestartPolicy::allowedAt(double now) const {
    return state_.withLock([&](const State& s) {
        std::vector<double> recent;
        for (double attempt : s.attempts)
            if (now - attempt < budget_.windowSeconds) recent.push_back(attempt);
        if (recent.size() < budget_.restarts) return now;
        // With no budget the index below would run past the end.
        if (budget_.restarts == 0) return now + budget_.windowSeconds;
        // The window must let go of enough of the oldest attempts.
        std::sort(recent.begin(), recent.end());
        // With 4 restarts per 60 s and attempts at 0, 10, 20 and 30, index 0 is taken, giving 60.
        return recent[recent.size() - budget_.restarts] + budget_.windowSeconds;
    });
}

namespace NativePCM {

std::optional<AudioPacket> copyInterleaved(const float* samples, std::uint32_t frames, std::uint32_t channels,
                                           double sampleRate, std::int64_t startMicroseconds) {
    if (samples == nullptr || frames < 1 || frames > 8192 || channels < 1 || channels > 8) return std::nullopt;
    if (!std::isfinite(sampleRate) || sampleRate < 8000.0 || sampleRate > 192000.0) return std::nullopt;
    AudioPacket packet;
    packet.samples.assign(channels, std::vector<float>(frames));
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* out = packet.samples[c].data();
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = samples[std::size_t{i} * channels + c];
    }
    packet.sampleRate = sampleRate;
    packet.startMicroseconds = startMicroseconds;
    return packet;
}

} // namespace NativePCM

std::optional<PulseDeviceInfo> MicrophoneInputPolicy::choose(const std::string& defaultSource,
                                                             const std::vector<PulseDeviceInfo>& sources) {
    const auto isInput = [](const PulseDeviceInfo& source) { return !source.monitorOfSink.has_value(); };
    // A default source that is a monitor fails this test and falls through to the first real
    // input.
    for (const auto& source : sources)
        if (source.name == defaultSource && isInput(source)) return source;
    for (const auto& source : sources)
        if (isInput(source)) return source;
    return std::nullopt;
}

} // namespace nimbra
