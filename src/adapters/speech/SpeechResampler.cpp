/*
 * Averages the input channels to mono and streams the result through one soxr resampler, stamping
 * each block of output with its own time. `process` may be called repeatedly and `flush` once at
 * the end; both go through `run`, which counts the samples produced.
 */
#include "adapters/speech/SpeechResampler.hpp"

#include <soxr.h>

#include <cmath>

#include "adapters/speech/SpeechRecognizer.hpp"

namespace nimbra {

SpeechResampler::SpeechResampler(double inputRate, double outputRate) : inputRate_(inputRate), outputRate_(outputRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, nullptr);
    if (soxr_ == nullptr || error != nullptr) throw SpeechRecognizerError("Local audio conversion failed.");
}

SpeechResampler::~SpeechResampler() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
}

SpeechResampler::Output SpeechResampler::process(const std::vector<std::vector<float>>& channels,
                                                 double startSeconds) {
    const std::size_t frames = channels.empty() ? 0 : channels.front().size();
    // Only the first start time is used; later ones are ignored.
    if (!started_) {
        started_ = true;
        originSeconds_ = startSeconds;
    }
    mono_.assign(frames, 0.0f);
    // A shorter channel adds silence for its missing frames, and frames beyond the first channel's
    // length are dropped.
    const float share = channels.empty() ? 0.0f : 1.0f / static_cast<float>(channels.size());
    for (const auto& channel : channels) {
        for (std::size_t i = 0; i < frames && i < channel.size(); ++i) mono_[i] += channel[i] * share;
    }
    return run(mono_.data(), frames);
}

SpeechResampler::Output SpeechResampler::flush() { return run(nullptr, 0); }

SpeechResampler::Output SpeechResampler::run(const float* input, std::size_t frames) {
    Output output;
    // soxr holds samples back, so the time comes from the output count, not from the packet:
    // origin 2.0 s plus 16000 samples at 16 kHz gives 3.0 s.
    output.startSeconds = originSeconds_ + static_cast<double>(produced_) / outputRate_;
    // Expected output plus headroom for samples held back earlier: 480 frames from 48 to 16 kHz
    // give 160 + 256 = 416.
    const std::size_t capacity =
        static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * outputRate_ / inputRate_)) + 256;
    output.samples.resize(capacity);
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_error_t error = soxr_process(soxr_, input, frames, &used, output.samples.data(), capacity, &made);
    if (error != nullptr) throw SpeechRecognizerError("Local audio conversion failed.");
    if (input == nullptr) {
        // Flushing may take several rounds for a long tail.
        std::size_t more = 0;
        do {
            output.samples.resize(made + 4096);
            more = 0;
            error = soxr_process(soxr_, nullptr, 0, nullptr, output.samples.data() + made, 4096, &more);
            if (error != nullptr) throw SpeechRecognizerError("Final audio conversion failed.");
            made += more;
        } while (more > 0);
    }
    output.samples.resize(made);
    produced_ += made;
    return output;
}

} // namespace nimbra
