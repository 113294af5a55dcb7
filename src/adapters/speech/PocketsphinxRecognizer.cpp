#include "adapters/speech/PocketsphinxRecognizer.hpp"

#include "adapters/speech/UtteranceBoundPolicy.hpp"

#include <pocketsphinx.h>

#include <sphinxbase/err.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>

namespace nimbra {

namespace {

constexpr double kFramesPerSecond = 100.0; // the decoder's default frame rate
// Half the decoder's default analysis window (25.625 ms).
constexpr double kFrameCentreSeconds = 0.0128125;
constexpr std::size_t kSearchChunkSamples = 1600; // 100 ms at 16 kHz
constexpr std::size_t kFloorBlockFrames = 50;     // 0.5 s

// Fillers, silences and sentence marks are not words; "word(2)" is the
// second pronunciation of "word".
std::optional<std::string> realWord(const char* raw) {
    if (raw == nullptr || raw[0] == '\0') return std::nullopt;
    std::string word(raw);
    // "(NULL)" is a grammar's empty transition.
    if (word.front() == '<' || word.front() == '[' || word.front() == '(' || word.rfind("++", 0) == 0)
        return std::nullopt;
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

std::atomic<std::uint64_t> decodersBuilt{0};
std::atomic<std::uint64_t> decodersAlive{0};

// The acoustic model's files a decoder reads ("sendump" or
// "mixture_weights" holds the mixture weights).
constexpr const char* kAcousticModelFiles[] = {"mdef", "means", "variances", "transition_matrices", "noisedict",
                                                   "feat.params"};

bool isReadable(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char first = 0;
    return in && in.read(&first, 1) && in.gcount() == 1;
}

} // namespace

#if defined(NIMBRA_TESTING_SEAMS)
std::uint64_t PocketsphinxRecognizer::decodersBuiltForTesting() noexcept { return decodersBuilt.load(); }
std::uint64_t PocketsphinxRecognizer::decodersAliveForTesting() noexcept { return decodersAlive.load(); }
#endif

std::filesystem::path PocketsphinxRecognizer::defaultModelDirectory() { return "/usr/share/pocketsphinx/model/en-us"; }

bool PocketsphinxRecognizer::isModelInstalled(const std::filesystem::path& directory) {
    std::error_code error;
    return std::filesystem::is_directory(directory / "en-us", error) &&
           std::filesystem::is_regular_file(directory / "en-us.lm.bin", error) &&
           std::filesystem::is_regular_file(directory / "cmudict-en-us.dict", error);
}

bool PocketsphinxRecognizer::isModelReadable(const std::filesystem::path& directory) {
    if (!isModelInstalled(directory)) return false;
    const std::filesystem::path acoustic = directory / "en-us";
    for (const char* name : kAcousticModelFiles)
        if (!isReadable(acoustic / name)) return false;
    if (!isReadable(acoustic / "sendump") && !isReadable(acoustic / "mixture_weights")) return false;
    return isReadable(directory / "en-us.lm.bin") && isReadable(directory / "cmudict-en-us.dict");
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
                                      "-remove_silence", "no",
                                      // The search, bounded: the flat second pass rescored our short
                                      // utterances no better and cost a fifth; the best path stays.
                                      // Capped active HMMs and words per frame trim the rest. The
                                      // four best Gaussians of each frame stay (the default): with
                                      // two, speech over a steady hum lost up to two points of word
                                      // error against the bare decoder, for a sixth less CPU.
                                      "-fwdflat", "no", "-maxhmmpf", "5000", "-maxwpf", "20",
                                      nullptr);
    if (recognizer->config_ == nullptr) throw SpeechRecognizerError("The local speech model could not be configured.");
    recognizer->decoder_ = ps_init(recognizer->config_);
    if (recognizer->decoder_ == nullptr) throw SpeechRecognizerError("The local speech model could not be loaded.");
    decodersBuilt.fetch_add(1);
    decodersAlive.fetch_add(1);
    recognizer->partialIntervalSamples_ = options.fastResults ? 1600 : 4000;
    recognizer->preRoll_.assign(static_cast<std::size_t>(preRollSeconds * kFramesPerSecond) * kFrameSamples, 0);
    recognizer->pending_.reserve(2 * kSearchChunkSamples);
    const auto boundFrames = static_cast<std::size_t>((utteranceHardBoundSeconds + 1.0) * kFramesPerSecond);
    recognizer->utteranceAudio_.reserve(boundFrames * kFrameSamples);
    recognizer->frameLevels_.reserve(boundFrames);
    recognizer->frameQuiet_.reserve(boundFrames);
    return recognizer;
}

PocketsphinxRecognizer::~PocketsphinxRecognizer() {
    std::lock_guard lifecycle(decoderLifecycleMutex());
    if (decoder_ != nullptr) {
        if (inUtterance_) ps_end_utt(decoder_);
        ps_free(decoder_);
        decodersAlive.fetch_sub(1);
    }
    if (config_ != nullptr) cmd_ln_free_r(config_);
}

void PocketsphinxRecognizer::startUtterance(double originSeconds) {
    // Within one stream the decoder numbers word frames from an offset its
    // front end guesses per utterance, which neither the samples fed nor the
    // frames it reports add up to: summed over a meeting, times slipped by
    // about a frame an utterance. A stream of its own numbers each
    // utterance's frames from its first sample, whose time is known from
    // the samples fed. (The front end's noise estimate starts again with
    // it, from the pre-roll.)
    ps_start_stream(decoder_);
    if (ps_start_utt(decoder_) < 0) throw SpeechRecognizerError("The local speech decoder could not start.");
    inUtterance_ = true;
    quietFrames_ = 0;
    originSeconds_ = originSeconds;
    utteranceSamples_ = 0;
    sinceLastPartial_ = 0;
    lastPartialText_.clear();
    reportedStart_.reset();
    utteranceAudio_.clear();
    frameLevels_.clear();
    frameQuiet_.clear();
    boundPassed_ = false;
}

void PocketsphinxRecognizer::appendFrame(const short* samples, std::size_t count, float level, bool quiet) {
    pending_.insert(pending_.end(), samples, samples + count);
    utteranceAudio_.insert(utteranceAudio_.end(), samples, samples + count);
    utteranceSamples_ += count;
    frameLevels_.push_back(level);
    frameQuiet_.push_back(quiet ? 1 : 0);
    quietFrames_ = quiet ? quietFrames_ + 1 : 0;
}

std::optional<SpeechHypothesis> PocketsphinxRecognizer::endUtterance() {
    search();
    // Talk cut off inside a word (the end of input, a break in the stream)
    // has no complete path through a grammar: the best path so far stands in,
    // or what was said before the cut would never be final.
    SpeechHypothesis soFar = currentHypothesis(true);
    inUtterance_ = false;
    if (ps_end_utt(decoder_) < 0) throw SpeechRecognizerError("The local speech decoder failed.");
    SpeechHypothesis final = currentHypothesis(true);
    if (final.text.empty()) final = std::move(soFar);
    if (final.text.empty()) return std::nullopt;
    return final;
}

void PocketsphinxRecognizer::search() {
    if (pending_.empty()) return;
    if (ps_process_raw(decoder_, pending_.data(), pending_.size(), FALSE, FALSE) < 0)
        throw SpeechRecognizerError("The local speech decoder failed.");
    searchedSamples_ += pending_.size();
    sinceLastPartial_ += pending_.size();
    pending_.clear();
}

std::optional<SpeechHypothesis> PocketsphinxRecognizer::cutUtterance(std::size_t cutFrame) {
    search();
    // A grammar has no complete path through a word cut off at the end, so
    // the best path so far stands in when the ended utterance has none.
    std::vector<SpeechWord> soFar = currentWords();
    inUtterance_ = false;
    if (ps_end_utt(decoder_) < 0) throw SpeechRecognizerError("The local speech decoder failed.");
    std::vector<SpeechWord> words = currentWords();
    if (words.empty()) words = std::move(soFar);
    // A word the decoder heard across the cut moves the cut back to its
    // start: it is decoded again, whole, in the next utterance. (Not a word
    // that opens the utterance: that cut would leave nothing behind.)
    const auto frameOf = [this](double seconds) {
        return static_cast<std::size_t>(
            std::max(0.0, std::round((seconds - originSeconds_ - kFrameCentreSeconds) * kFramesPerSecond)));
    };
    for (const SpeechWord& w : words) {
        const std::size_t first = frameOf(w.startSeconds);
        if (first > 0 && first < cutFrame && frameOf(w.endSeconds) > cutFrame) cutFrame = first;
    }
    const double cutSeconds = originSeconds_ + static_cast<double>(cutFrame) / kFramesPerSecond;
    std::erase_if(words, [&](const SpeechWord& w) { return w.startSeconds >= cutSeconds; });
    std::optional<SpeechHypothesis> final;
    if (!words.empty()) {
        final.emplace();
        final->isFinal = true;
        for (const SpeechWord& w : words) {
            if (!final->text.empty()) final->text += ' ';
            final->text += w.text;
        }
        final->startSeconds = reportedStart_.value_or(words.front().startSeconds);
        final->endSeconds = std::max(std::min(words.back().endSeconds, cutSeconds), final->startSeconds);
        final->words = std::move(words);
    }
    // The rest is the opening of the next utterance: decoded again from the cut.
    cutFrame = std::min(cutFrame, frameLevels_.size());
    const auto cutAt = static_cast<std::ptrdiff_t>(cutFrame);
    std::vector<short> audio(utteranceAudio_.begin() + cutAt * static_cast<std::ptrdiff_t>(kFrameSamples),
                             utteranceAudio_.end());
    std::vector<float> levels(frameLevels_.begin() + cutAt, frameLevels_.end());
    std::vector<std::uint8_t> quiet(frameQuiet_.begin() + cutAt, frameQuiet_.end());
    startUtterance(cutSeconds);
    for (std::size_t i = 0; i < levels.size(); ++i)
        appendFrame(audio.data() + i * kFrameSamples, kFrameSamples, levels[i], quiet[i] != 0);
    // A frame begun before the cut's end (a timeline break) rides along.
    if (audio.size() > levels.size() * kFrameSamples) {
        const std::size_t tail = audio.size() - levels.size() * kFrameSamples;
        pending_.insert(pending_.end(), audio.end() - static_cast<std::ptrdiff_t>(tail), audio.end());
        utteranceAudio_.insert(utteranceAudio_.end(), audio.end() - static_cast<std::ptrdiff_t>(tail), audio.end());
        utteranceSamples_ += tail;
    }
    search();
    return final;
}

std::vector<SpeechWord> PocketsphinxRecognizer::currentWords() {
    std::vector<SpeechWord> words;
    for (ps_seg_t* seg = ps_seg_iter(decoder_); seg != nullptr; seg = ps_seg_next(seg)) {
        std::optional<std::string> word = realWord(ps_seg_word(seg));
        if (!word) continue;
        int first = 0;
        int last = 0;
        ps_seg_frames(seg, &first, &last);
        // A frame stands for the middle of its window. No word starts
        // before the utterance's first sample, whatever the alignment says.
        const double at = originSeconds_ + kFrameCentreSeconds;
        double start = std::max(originSeconds_, at + static_cast<double>(first) / kFramesPerSecond);
        const double end = std::max(start, at + static_cast<double>(last + 1) / kFramesPerSecond);
        // A word that opens with a stop ("please") opens with its closure:
        // silence, which the alignment counts as the word's, 50 ms and more
        // before anything is heard. The word starts where the detector first
        // hears it.
        auto heard = static_cast<std::size_t>(std::max(0.0, (start - originSeconds_) * kFramesPerSecond));
        while (heard < frameQuiet_.size() && frameQuiet_[heard] != 0 &&
               originSeconds_ + static_cast<double>(heard + 1) / kFramesPerSecond < end)
            ++heard;
        start = std::max(start, originSeconds_ + static_cast<double>(heard) / kFramesPerSecond);
        words.push_back({*word, start, end});
    }
    return words;
}

SpeechHypothesis PocketsphinxRecognizer::currentHypothesis(bool isFinal) {
    SpeechHypothesis hypothesis;
    hypothesis.isFinal = isFinal;
    hypothesis.words = currentWords();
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

float PocketsphinxRecognizer::noiseFloor() const noexcept {
    float floor = currentBlockFrames_ > 0 ? currentBlockFloor_ : std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < floorBlocksFilled_; ++i) floor = std::min(floor, blockFloors_[i]);
    return std::isfinite(floor) ? floor : 0.0f;
}

// A plain energy detector per 10 ms frame against a tracked noise floor: the
// decoder's own one drops the silent frames, which would put its word times
// off the audio's. The floor is the quietest frame of the last few seconds,
// so a steady hum raises it and a pause over the hum is still a pause.
// Digital silence is no background: a frame that holds some is left out of
// the floor (else 10 ms of it would make a hum speech for seconds); it is
// judged against the floor as if it were in it, like a stream's first frame,
// so the edge where a sound begins after it opens no utterance by itself.
bool PocketsphinxRecognizer::classifyFrame(float& level) {
    const float rms = std::sqrt(frameEnergy_ / static_cast<float>(kFrameSamples));
    level = rms;
    if (currentBlockFrames_ == 0) currentBlockFloor_ = std::numeric_limits<float>::infinity();
    if (!frameTouchesSilence_) currentBlockFloor_ = std::min(currentBlockFloor_, rms);
    const float floor = frameTouchesSilence_ ? std::min(rms, noiseFloor() > 0 ? noiseFloor() : rms) : noiseFloor();
    if (++currentBlockFrames_ == kFloorBlockFrames) {
        blockFloors_[nextFloorBlock_] = currentBlockFloor_;
        nextFloorBlock_ = (nextFloorBlock_ + 1) % kFloorBlocks;
        floorBlocksFilled_ = std::min(floorBlocksFilled_ + 1, kFloorBlocks);
        currentBlockFrames_ = 0;
    }
    return rms > speechLevel && rms > floor * speechOverFloor;
}

void PocketsphinxRecognizer::takeFrame(double frameStart, std::vector<SpeechHypothesis>& out) {
    float level = 0;
    const bool loud = classifyFrame(level);
    const std::size_t preRollCapacity = preRoll_.size() / kFrameSamples;
    if (!inUtterance_) {
        if (!loud) {
            // Quiet between utterances is not searched; the last of it is
            // kept to open the next utterance with.
            std::copy(frame_.begin(), frame_.end(), preRoll_.begin() + static_cast<std::ptrdiff_t>(preRollNext_ * kFrameSamples));
            preRollNext_ = (preRollNext_ + 1) % preRollCapacity;
            preRollFrames_ = std::min(preRollFrames_ + 1, preRollCapacity);
            return;
        }
        startUtterance(frameStart - static_cast<double>(preRollFrames_ * kFrameSamples) / sampleRate());
        std::size_t at = (preRollNext_ + preRollCapacity - preRollFrames_) % preRollCapacity;
        for (std::size_t i = 0; i < preRollFrames_; ++i, at = (at + 1) % preRollCapacity) {
            const short* first = preRoll_.data() + at * kFrameSamples;
            float energy = 0;
            for (std::size_t k = 0; k < kFrameSamples; ++k) energy += static_cast<float>(first[k]) * first[k];
            appendFrame(first, kFrameSamples, std::sqrt(energy / kFrameSamples) / 32767.0f, true);
        }
        preRollFrames_ = 0;
        // The first partial fixes the utterance's start: it waits for a
        // partial's worth of speech, not of the quiet before it, or its
        // alignment takes in some of that quiet.
        search();
        sinceLastPartial_ = 0;
    }
    appendFrame(frame_.data(), kFrameSamples, level, !loud);
    const double length = static_cast<double>(utteranceSamples_) / sampleRate();
    if (static_cast<double>(quietFrames_ * kFrameSamples) >= turnSilenceSeconds * sampleRate()) {
        // Speech turned to silence: the utterance is final.
        if (auto final = endUtterance()) out.push_back(std::move(*final));
        return;
    }
    if (length >= utteranceSoftBoundSeconds) {
        // Too long: end it between words. A pause found in the past is cut
        // at its middle, and what followed is decoded again.
        const auto pauseFrames = static_cast<std::size_t>(std::lround(boundPauseSeconds * kFramesPerSecond));
        const auto lookBack = static_cast<std::size_t>(std::lround(boundLookBackSeconds * kFramesPerSecond));
        const std::size_t frames = frameLevels_.size();
        const std::size_t from = frames > lookBack ? frames - lookBack : 0;
        std::optional<std::size_t> cut;
        if (!boundPassed_) {
            boundPassed_ = true;
            cut = UtteranceBoundPolicy::quietestStretch(frameLevels_, frameQuiet_, from, frames, pauseFrames, true);
        } else if (quietFrames_ >= pauseFrames) {
            // The first real pause after the bound: the utterance ends here.
            if (auto final = endUtterance()) out.push_back(std::move(*final));
            return;
        }
        if (!cut && length >= utteranceHardBoundSeconds)
            cut = UtteranceBoundPolicy::quietestStretch(frameLevels_, frameQuiet_, from, frames, pauseFrames, false);
        if (cut) {
            if (auto final = cutUtterance(*cut + pauseFrames / 2)) out.push_back(std::move(*final));
            return;
        }
    }
    if (pending_.size() < kSearchChunkSamples) return;
    search();
    if (sinceLastPartial_ >= partialIntervalSamples_) {
        sinceLastPartial_ = 0;
        SpeechHypothesis partial = currentHypothesis(false);
        if (!partial.text.empty() && partial.text != lastPartialText_) {
            lastPartialText_ = partial.text;
            out.push_back(std::move(partial));
        }
    }
}

// Called at a break in the timeline: an utterance in progress takes the
// frame begun so far and ends; nothing before the break opens the next one.
void PocketsphinxRecognizer::forgetStream() {
    streamKnown_ = false;
    if (inUtterance_) {
        const auto begun = frame_.begin() + static_cast<std::ptrdiff_t>(frameFill_);
        pending_.insert(pending_.end(), frame_.begin(), begun);
        utteranceAudio_.insert(utteranceAudio_.end(), frame_.begin(), begun);
        utteranceSamples_ += frameFill_;
    }
    frameFill_ = 0;
    frameEnergy_ = 0;
    frameZeroRun_ = 0;
    frameTouchesSilence_ = false;
    preRollFrames_ = 0;
}

std::vector<SpeechHypothesis> PocketsphinxRecognizer::feed(const float* samples, std::size_t count,
                                                           double startSeconds) {
    std::vector<SpeechHypothesis> out;
    if (count == 0) return out;
    if (!std::isfinite(startSeconds)) throw SpeechRecognizerError("Audio arrived without a usable time.");
    if (streamKnown_) {
        const double expected = streamOriginSeconds_ + static_cast<double>(streamSamples_) / sampleRate();
        // A gap (or overlap) in the timeline ends the utterance: its words
        // cannot be placed across it.
        if (std::fabs(startSeconds - expected) > timelineGapSeconds) {
            forgetStream();
            if (inUtterance_) {
                if (auto final = endUtterance()) out.push_back(std::move(*final));
            }
        }
    }
    if (!streamKnown_) {
        streamKnown_ = true;
        streamOriginSeconds_ = startSeconds;
        streamSamples_ = 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const float s = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
        const auto sample = static_cast<short>(std::lrint(s * 32767.0f));
        frame_[frameFill_++] = sample;
        frameEnergy_ += s * s;
        frameZeroRun_ = sample == 0 ? frameZeroRun_ + 1 : 0;
        if (frameZeroRun_ >= digitalSilenceSamples) frameTouchesSilence_ = true;
        ++streamSamples_;
        if (frameFill_ == kFrameSamples) {
            const double frameStart =
                streamOriginSeconds_ + static_cast<double>(streamSamples_ - kFrameSamples) / sampleRate();
            takeFrame(frameStart, out);
            frameFill_ = 0;
            frameEnergy_ = 0;
            frameTouchesSilence_ = frameZeroRun_ >= digitalSilenceSamples;
        }
    }
    return out;
}

std::vector<SpeechHypothesis> PocketsphinxRecognizer::endOfInput() {
    std::vector<SpeechHypothesis> out;
    forgetStream();
    if (inUtterance_) {
        if (auto final = endUtterance()) out.push_back(std::move(*final));
    }
    return out;
}

} // namespace nimbra
