#include "adapters/speech/PocketsphinxRecognizer.hpp"

#include <pocketsphinx.h>

#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace nimbra {

namespace {

constexpr double kFramesPerSecond = 100.0; // the decoder's default frame rate
constexpr std::size_t kChunkSamples = 1600; // 100 ms at 16 kHz
constexpr std::size_t kSamplesPerFrame = 160;

// Fillers, silences and sentence marks are not words; "word(2)" is the
// second pronunciation of "word".
std::optional<std::string> realWord(const char* raw) {
    if (raw == nullptr || raw[0] == '\0') return std::nullopt;
    std::string word(raw);
    if (word.front() == '<' || word.front() == '[' || word.rfind("++", 0) == 0) return std::nullopt;
    const std::size_t paren = word.find('(');
    if (paren != std::string::npos && paren > 0 && word.back() == ')') word.erase(paren);
    return word;
}

// The library logs through one process-wide file handle, and a decoder made
// with "-logfn" closes and replaces it: two decoders made at once (one per
// source) corrupt the heap. Logging is switched off once, for the process,
// and decoders are made and freed one at a time.
std::mutex& decoderLifecycleMutex() {
    static std::mutex mutex;
    static std::once_flag silenced;
    std::call_once(silenced, [] { err_set_logfp(nullptr); });
    return mutex;
}

} // namespace

std::filesystem::path PocketsphinxRecognizer::defaultModelDirectory() { return "/usr/share/pocketsphinx/model/en-us"; }

bool PocketsphinxRecognizer::isModelInstalled(const std::filesystem::path& directory) {
    std::error_code error;
    return std::filesystem::is_directory(directory / "en-us", error) &&
           std::filesystem::is_regular_file(directory / "en-us.lm.bin", error) &&
           std::filesystem::is_regular_file(directory / "cmudict-en-us.dict", error);
}

std::unique_ptr<PocketsphinxRecognizer> PocketsphinxRecognizer::create(const Options& options) {
    if (!isModelInstalled(options.modelDirectory))
        throw SpeechRecognizerError("The local speech model is not installed.");
    std::unique_ptr<PocketsphinxRecognizer> recognizer(new PocketsphinxRecognizer());
    const std::string hmm = (options.modelDirectory / "en-us").string();
    const std::string dict = (options.modelDirectory / "cmudict-en-us.dict").string();
    const std::string lm = (options.modelDirectory / "en-us.lm.bin").string();
    const std::string grammar = options.grammar ? options.grammar->string() : std::string();
    std::lock_guard lifecycle(decoderLifecycleMutex());
    recognizer->config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(),
                                      options.grammar ? "-jsgf" : "-lm", options.grammar ? grammar.c_str() : lm.c_str(),
                                      "-samprate", "16000",
                                      // Every frame counts, so word times are audio times.
                                      "-remove_silence", "no", nullptr);
    if (recognizer->config_ == nullptr) throw SpeechRecognizerError("The local speech model could not be configured.");
    recognizer->decoder_ = ps_init(recognizer->config_);
    if (recognizer->decoder_ == nullptr) throw SpeechRecognizerError("The local speech model could not be loaded.");
    recognizer->partialIntervalSamples_ = options.fastResults ? 1600 : 4000;
    recognizer->buffer_.resize(kChunkSamples);
    return recognizer;
}

PocketsphinxRecognizer::~PocketsphinxRecognizer() {
    std::lock_guard lifecycle(decoderLifecycleMutex());
    if (decoder_ != nullptr) {
        if (inUtterance_) ps_end_utt(decoder_);
        ps_free(decoder_);
    }
    if (config_ != nullptr) cmd_ln_free_r(config_);
}

void PocketsphinxRecognizer::startUtterance(double originSeconds) {
    if (ps_start_utt(decoder_) < 0) throw SpeechRecognizerError("The local speech decoder could not start.");
    inUtterance_ = true;
    heardSpeech_ = false;
    silentSamples_ = 0;
    originSeconds_ = originSeconds;
    // Word frames count on across the decoder's utterances: measure them
    // from the frames of every earlier utterance.
    baseFrame_ = framesBefore_;
    utteranceSamples_ = 0;
    sinceLastPartial_ = 0;
    lastPartialText_.clear();
    reportedStart_.reset();
}

std::optional<SpeechHypothesis> PocketsphinxRecognizer::endUtterance() {
    inUtterance_ = false;
    if (ps_end_utt(decoder_) < 0) throw SpeechRecognizerError("The local speech decoder failed.");
    framesBefore_ += ps_get_n_frames(decoder_);
    SpeechHypothesis final = currentHypothesis(true);
    if (final.text.empty()) return std::nullopt;
    return final;
}

SpeechHypothesis PocketsphinxRecognizer::currentHypothesis(bool isFinal) {
    SpeechHypothesis hypothesis;
    hypothesis.isFinal = isFinal;
    for (ps_seg_t* seg = ps_seg_iter(decoder_); seg != nullptr; seg = ps_seg_next(seg)) {
        std::optional<std::string> word = realWord(ps_seg_word(seg));
        if (!word) continue;
        int first = 0;
        int last = 0;
        ps_seg_frames(seg, &first, &last);
        // No word starts before the utterance's first sample, whatever the
        // decoder's alignment says.
        const double start = std::max(originSeconds_, originSeconds_ + static_cast<double>(first - baseFrame_) / kFramesPerSecond);
        const double end = std::max(start, originSeconds_ + static_cast<double>(last + 1 - baseFrame_) / kFramesPerSecond);
        hypothesis.words.push_back({*word, start, end});
    }
    if (hypothesis.words.empty()) return hypothesis;
    for (const SpeechWord& w : hypothesis.words) {
        if (!hypothesis.text.empty()) hypothesis.text += ' ';
        hypothesis.text += w.text;
    }
    // Every hypothesis of one utterance keeps the start it was first reported with.
    if (!reportedStart_) reportedStart_ = hypothesis.words.front().startSeconds;
    hypothesis.startSeconds = *reportedStart_;
    hypothesis.endSeconds = std::max(hypothesis.words.back().endSeconds, hypothesis.startSeconds);
    return hypothesis;
}

// A plain energy detector per 10 ms frame: the decoder's own one drops the
// silent frames, which would put its word times off the audio's.
void PocketsphinxRecognizer::noteLoudness(const float* samples, std::size_t count) {
    for (std::size_t at = 0; at < count; at += kSamplesPerFrame) {
        const std::size_t n = std::min(kSamplesPerFrame, count - at);
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float s = std::isfinite(samples[at + i]) ? samples[at + i] : 0.0f;
            sum += s * s;
        }
        if (std::sqrt(sum / static_cast<float>(n)) > speechLevel) {
            heardSpeech_ = true;
            silentSamples_ = 0;
        } else {
            silentSamples_ += n;
        }
    }
}

std::vector<SpeechHypothesis> PocketsphinxRecognizer::feed(const float* samples, std::size_t count,
                                                           double startSeconds) {
    std::vector<SpeechHypothesis> out;
    if (count == 0) return out;
    if (!std::isfinite(startSeconds)) throw SpeechRecognizerError("Audio arrived without a usable time.");
    if (inUtterance_) {
        const double expected = originSeconds_ + static_cast<double>(utteranceSamples_) / sampleRate();
        // A gap (or overlap) in the timeline ends the utterance: its words
        // cannot be placed across it.
        if (std::fabs(startSeconds - expected) > timelineGapSeconds) {
            if (auto final = endUtterance()) out.push_back(std::move(*final));
        }
    }
    if (!inUtterance_) startUtterance(startSeconds);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = std::min(kChunkSamples, count - done);
        for (std::size_t i = 0; i < n; ++i) {
            const float s = std::isfinite(samples[done + i]) ? std::clamp(samples[done + i], -1.0f, 1.0f) : 0.0f;
            buffer_[i] = static_cast<short>(std::lrint(s * 32767.0f));
        }
        noteLoudness(samples + done, n);
        if (ps_process_raw(decoder_, buffer_.data(), n, FALSE, FALSE) < 0)
            throw SpeechRecognizerError("The local speech decoder failed.");
        done += n;
        utteranceSamples_ += n;
        sinceLastPartial_ += n;
        const double position = originSeconds_ + static_cast<double>(utteranceSamples_) / sampleRate();
        if (heardSpeech_ && silentSamples_ >= static_cast<std::size_t>(turnSilenceSeconds * sampleRate())) {
            // Speech turned to silence: the utterance is final.
            if (auto final = endUtterance()) out.push_back(std::move(*final));
            startUtterance(position);
        } else if (heardSpeech_ && sinceLastPartial_ >= partialIntervalSamples_) {
            sinceLastPartial_ = 0;
            SpeechHypothesis partial = currentHypothesis(false);
            if (!partial.text.empty() && partial.text != lastPartialText_) {
                lastPartialText_ = partial.text;
                out.push_back(std::move(partial));
            }
        }
    }
    return out;
}

std::vector<SpeechHypothesis> PocketsphinxRecognizer::endOfInput() {
    std::vector<SpeechHypothesis> out;
    if (inUtterance_) {
        if (auto final = endUtterance()) out.push_back(std::move(*final));
    }
    return out;
}

} // namespace nimbra
