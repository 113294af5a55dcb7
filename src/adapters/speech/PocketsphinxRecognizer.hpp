#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "adapters/speech/SpeechRecognizer.hpp"

struct ps_decoder_s;
struct cmd_ln_s;

namespace nimbra {

// The on-device recogniser: pocketsphinx with the US English acoustic model
// and its general language model, or, for tests, a JSGF grammar of fixed
// phrases (exact, repeatable results). Partials come about every 250 ms of
// audio (100 ms with fast results) while speech goes on; half a second of
// quiet after speech is the turn that makes an utterance final.
//
//     auto recognizer = PocketsphinxRecognizer::create({});   // throws when the model is missing
//
// Not thread-safe: one worker thread per decoder.
class PocketsphinxRecognizer final : public SpeechRecognizer {
public:
    struct Options {
        std::filesystem::path modelDirectory = defaultModelDirectory();
        // A JSGF grammar in place of the general language model.
        std::optional<std::filesystem::path> grammar;
        bool fastResults = false;
    };

    static std::filesystem::path defaultModelDirectory();
    // True when the model's files are installed.
    static bool isModelInstalled(const std::filesystem::path& modelDirectory = defaultModelDirectory());

    // Loads the model and starts the decoder; throws SpeechRecognizerError.
    static std::unique_ptr<PocketsphinxRecognizer> create(const Options& options);
    ~PocketsphinxRecognizer() override;

    double sampleRate() const override { return 16000.0; }
    std::vector<SpeechHypothesis> feed(const float* samples, std::size_t count, double startSeconds) override;
    std::vector<SpeechHypothesis> endOfInput() override;

    // A gap longer than this between fed samples ends the utterance.
    static constexpr double timelineGapSeconds = 0.05;
    // This much silence after the last word ends the utterance.
    static constexpr double turnSilenceSeconds = 0.5;
    // A 10 ms frame louder than this RMS (about -46 dBFS) is speech.
    static constexpr float speechLevel = 0.005f;

private:
    PocketsphinxRecognizer() = default;
    // The hypothesis so far, from the segment iterator; empty text when none.
    SpeechHypothesis currentHypothesis(bool isFinal);
    void startUtterance(double originSeconds);
    void noteLoudness(const float* samples, std::size_t count);
    std::optional<SpeechHypothesis> endUtterance();

    ps_decoder_s* decoder_ = nullptr;
    cmd_ln_s* config_ = nullptr;
    std::size_t partialIntervalSamples_ = 4000;
    bool inUtterance_ = false;
    double originSeconds_ = 0;        // timeline time of the utterance's first sample
    bool heardSpeech_ = false;         // this utterance had a loud frame
    std::size_t silentSamples_ = 0;    // quiet samples since the last loud frame
    std::size_t utteranceSamples_ = 0;
    long baseFrame_ = 0;              // the decoder's frame count at the utterance's start
    long framesBefore_ = 0;           // frames of every ended utterance
    std::size_t sinceLastPartial_ = 0;
    std::string lastPartialText_;
    std::optional<double> reportedStart_;
    std::vector<short> buffer_;
};

} // namespace nimbra
