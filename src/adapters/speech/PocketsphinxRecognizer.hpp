#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// "Quiet" is measured against the source's own noise floor (the quietest
// 10 ms frames of the last few seconds), not a fixed level: a fan or music
// under the speech would otherwise keep one utterance open for as long as it
// plays. Digital silence (a stream's start, a device switch, a muted source)
// says nothing about the background and never lowers the floor: after it the
// floor is learnt again, as at a stream's start. An utterance that never reaches a turn is finalised anyway, so no
// final waits on the decoder for long, but never inside a word: at
// `utteranceSoftBoundSeconds` it ends at the quietest real pause (at least
// `boundPauseSeconds` of quiet frames) of the last `boundLookBackSeconds`,
// or else at the next such pause; by `utteranceHardBoundSeconds` it ends at
// the quietest dip of the last `boundLookBackSeconds`, moved back to the
// start of a word the decoder heard across it. What follows the cut is
// decoded again as the opening of the next utterance, so the words after a
// cut chosen in the past are not lost nor split.
//
// Only speech is searched: quiet frames between utterances go no further
// than a short pre-roll that opens the next utterance, so its first word
// keeps its soft onset.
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
    // True when every file a decoder loads can be read: readiness without
    // building a decoder (tens of megabytes and a second of work).
    static bool isModelReadable(const std::filesystem::path& modelDirectory = defaultModelDirectory());

    // Loads the model and starts the decoder; throws SpeechRecognizerError.
    static std::unique_ptr<PocketsphinxRecognizer> create(const Options& options);
    ~PocketsphinxRecognizer() override;

    double sampleRate() const override { return 16000.0; }
    std::vector<SpeechHypothesis> feed(const float* samples, std::size_t count, double startSeconds) override;
    std::vector<SpeechHypothesis> endOfInput() override;

    // Samples handed to the decoder's search since creation.
    std::uint64_t searchedSamples() const noexcept { return searchedSamples_; }

#if defined(NIMBRA_TESTING_SEAMS)
    // Decoders built since the process started, and those not yet freed.
    static std::uint64_t decodersBuiltForTesting() noexcept;
    static std::uint64_t decodersAliveForTesting() noexcept;
#endif

    // A gap longer than this between fed samples ends the utterance.
    static constexpr double timelineGapSeconds = 0.05;
    // This much quiet after the last loud frame ends the utterance.
    static constexpr double turnSilenceSeconds = 0.5;
    // A 10 ms frame is never speech at or below this RMS (about -46 dBFS).
    static constexpr float speechLevel = 0.005f;
    // ... nor unless it is this many times louder than the noise floor (10 dB).
    static constexpr float speechOverFloor = 3.16f;
    // The floor is the quietest frame of about this much recent audio ...
    static constexpr double noiseFloorWindowSeconds = 5.0;
    // ... leaving out frames with a run of this many exact zeros (1 ms of
    // digital silence, or a frame half in it): no microphone or mix is that
    // quiet, and a floor of nothing would make any steady sound speech.
    static constexpr std::size_t digitalSilenceSamples = 16;
    // Quiet audio kept to open an utterance with.
    static constexpr double preRollSeconds = 0.3;
    // An utterance this long ends at a real pause ...
    static constexpr double utteranceSoftBoundSeconds = 15.0;
    // ... this much quiet against the floor ...
    static constexpr double boundPauseSeconds = 0.15;
    // ... the quietest of those this far before the bound, or the next one;
    static constexpr double boundLookBackSeconds = 3.0;
    // and one this long ends at its quietest dip, between two words.
    static constexpr double utteranceHardBoundSeconds = 25.0;

private:
    static constexpr std::size_t kFrameSamples = 160; // 10 ms at 16 kHz
    static constexpr std::size_t kFloorBlocks = 10;

    PocketsphinxRecognizer() = default;
    // The hypothesis so far, from the segment iterator; empty text when none.
    SpeechHypothesis currentHypothesis(bool isFinal);
    void startUtterance(double originSeconds);
    std::optional<SpeechHypothesis> endUtterance();
    // Ends the utterance at its frame `cutFrame` (or earlier, at the start of
    // a word heard across it) and decodes what followed again as a new one.
    std::optional<SpeechHypothesis> cutUtterance(std::size_t cutFrame);
    // The words of the decoder's best path, on the input timeline.
    std::vector<SpeechWord> currentWords();
    // Hands a whole frame of the utterance to the decoder's queue.
    void appendFrame(const short* samples, std::size_t count, float level, bool quiet);
    // One whole 10 ms frame at `frameStart`, in `frame_`.
    void takeFrame(double frameStart, std::vector<SpeechHypothesis>& out);
    // Whether the frame in `frame_` is speech; updates the noise floor.
    bool classifyFrame(float& level);
    float noiseFloor() const noexcept;
    // Hands the buffered utterance audio to the decoder.
    void search();
    void forgetStream();

    ps_decoder_s* decoder_ = nullptr;
    cmd_ln_s* config_ = nullptr;
    std::size_t partialIntervalSamples_ = 4000;

    // The input timeline: where the next fed sample is expected.
    bool streamKnown_ = false;
    double streamOriginSeconds_ = 0;
    std::uint64_t streamSamples_ = 0;
    std::array<short, kFrameSamples> frame_{}; // the frame being filled
    std::size_t frameFill_ = 0;
    float frameEnergy_ = 0;                    // sum of squares of the frame so far
    std::size_t frameZeroRun_ = 0;             // exact zeros just before the next sample
    bool frameTouchesSilence_ = false;         // the frame holds a run of digital silence

    // Noise floor: the quietest frame RMS of each of the last blocks of
    // frames (infinite: the block held only digital silence).
    std::array<float, kFloorBlocks> blockFloors_{};
    std::size_t floorBlocksFilled_ = 0;
    std::size_t nextFloorBlock_ = 0;
    float currentBlockFloor_ = 0;
    std::size_t currentBlockFrames_ = 0;

    // Quiet frames before an utterance, oldest first (a ring).
    std::vector<short> preRoll_;
    std::size_t preRollFrames_ = 0;
    std::size_t preRollNext_ = 0;

    bool inUtterance_ = false;
    double originSeconds_ = 0;        // timeline time of the utterance's first sample
    std::size_t quietFrames_ = 0;     // quiet frames since the last loud one
    std::size_t utteranceSamples_ = 0;
    std::size_t sinceLastPartial_ = 0;
    std::string lastPartialText_;
    std::optional<double> reportedStart_;
    std::vector<short> pending_;      // utterance audio not yet searched
    // The utterance's audio and, per whole frame, its level and quietness:
    // where a long one may be cut, and what is decoded again after a cut.
    // Bounded by the hard bound.
    std::vector<short> utteranceAudio_;
    std::vector<float> frameLevels_;
    std::vector<std::uint8_t> frameQuiet_;
    bool boundPassed_ = false;        // the soft bound has been looked back from
    std::uint64_t searchedSamples_ = 0;
};

} // namespace nimbra
