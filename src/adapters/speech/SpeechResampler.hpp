#pragma once

#include <cstddef>
#include <vector>

struct soxr;

namespace nimbra {

// Turns planar audio of any rate and channel count into the recogniser's
// mono stream: channels are averaged, then libsoxr resamples. Output keeps
// its place on the timeline: `outputStartSeconds` of each result is the
// input origin plus the output samples produced before it.
//
//     SpeechResampler resampler(48000.0, 16000.0);
//     auto out = resampler.process(channels, frames, packetStartSeconds);
//     auto tail = resampler.flush();
//
// Not thread-safe: one owner.
class SpeechResampler {
public:
    struct Output {
        std::vector<float> samples;
        double startSeconds = 0;
    };

    // Throws SpeechRecognizerError when libsoxr refuses the rates.
    SpeechResampler(double inputRate, double outputRate);
    ~SpeechResampler();
    SpeechResampler(const SpeechResampler&) = delete;
    SpeechResampler& operator=(const SpeechResampler&) = delete;

    // The first call fixes the origin; later inputs continue it.
    Output process(const std::vector<std::vector<float>>& channels, double startSeconds);
    // The resampler's tail at the end of input.
    Output flush();

    double inputRate() const noexcept { return inputRate_; }

private:
    Output run(const float* input, std::size_t frames);

    soxr* soxr_ = nullptr;
    double inputRate_;
    double outputRate_;
    bool started_ = false;
    double originSeconds_ = 0;
    std::size_t produced_ = 0;
    std::vector<float> mono_;
};

} // namespace nimbra
