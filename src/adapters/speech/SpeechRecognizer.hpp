#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/Error.hpp"

namespace nimbra {

// One recognised word with its place on the input timeline.
struct SpeechWord {
    std::string text;
    double startSeconds = 0;
    double endSeconds = 0;
    bool operator==(const SpeechWord&) const = default;
};

// A partial or final hypothesis of one utterance: its real words (no fillers,
// no pronunciation variants), from the first word's start to the last one's end.
struct SpeechHypothesis {
    std::string text;
    double startSeconds = 0;
    double endSeconds = 0;
    bool isFinal = false;
    std::vector<SpeechWord> words;
    bool operator==(const SpeechHypothesis&) const = default;
};

// A recogniser failure, with a developer text.
class SpeechRecognizerError final : public Error {
public:
    explicit SpeechRecognizerError(std::string message) : message_(std::move(message)) {}
    std::string description() const override { return message_; }

private:
    std::string message_;
};

// The narrow engine port under the local speech driver: one decoder that
// takes mono samples at its own rate, placed on a timeline in seconds, and
// answers with hypotheses. A better engine replaces the implementation
// without touching capture.
//
//     auto hypotheses = recognizer.feed(samples, count, startSeconds);
//     auto last = recognizer.endOfInput();
//
// A final ends each utterance (at a turn from speech to silence, at a gap in
// the timeline, and at the end of input); partials come in between, one start
// per utterance. Not thread-safe: one worker thread owns a decoder.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;

    // The rate the samples must have (mono, 32-bit float).
    virtual double sampleRate() const = 0;
    // Feeds samples whose first one is at `startSeconds`; throws SpeechRecognizerError.
    virtual std::vector<SpeechHypothesis> feed(const float* samples, std::size_t count, double startSeconds) = 0;
    // Ends the input: the final of an utterance in progress, if any.
    virtual std::vector<SpeechHypothesis> endOfInput() = 0;
};

} // namespace nimbra
