#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// A point on the recogniser's timeline as a whole number of ticks at a
// timescale, so that adding a buffer's frames never drifts. A sum that cannot
// be held exactly is rounded and says so.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1'000'000;
    bool rounded = false;

    static MediaTime microseconds(std::int64_t value) { return {value, 1'000'000, false}; }

    double seconds() const noexcept { return static_cast<double>(value) / static_cast<double>(timescale); }
    bool isValid() const noexcept { return timescale > 0; }
    // -1, 0 or 1, exact across timescales.
    int compare(const MediaTime& other) const noexcept;
    // `frames` ticks of `timescale` added: the common timescale when it fits
    // in 32 bits, otherwise the larger one with `rounded` set. Invalid (zero
    // timescale) on overflow.
    MediaTime adding(std::int64_t frames, std::int32_t timescale) const noexcept;

    bool operator==(const MediaTime&) const = default;
};

// The audio the recogniser takes: mono 32-bit float at `sampleRate`.
struct LocalSpeechAudioFormat {
    double sampleRate = 16000.0;
    bool operator==(const LocalSpeechAudioFormat&) const = default;
};

// One buffer of recogniser input, in the recogniser's format, placed on the
// meeting timeline.
struct AnalyzerInput {
    std::vector<float> samples;
    MediaTime start;
};

// One recognised stretch of text, in seconds on the meeting timeline.
struct LocalSpeechResult {
    std::string text;
    double startSeconds = 0;
    double endSeconds = 0;
    bool isFinal = false;
    bool operator==(const LocalSpeechResult&) const = default;
};

// The recogniser's input: each call of `nextInput` returns the next buffer,
// none at the end, or throws. Copies share nothing but the closure.
struct LocalSpeechInputSequence {
    std::function<boost::asio::awaitable<std::optional<AnalyzerInput>>()> nextInput;
};

using LocalSpeechEmit = std::function<boost::asio::awaitable<void>(LocalSpeechResult)>;

// The recogniser of one source of one capture run, driven only by its speech
// pipeline, in this order: `prepare`, `start` with results read concurrently
// through `consumeResults`, and at the end `finalize`, `cancel` or both.
//
// - `prepare` returns the format every input must have (a whole number of
//   hertz).
// - `start` returns once the recogniser pulls input; it pulls until the
//   sequence ends or fails.
// - `consumeResults` awaits `emit` for each result in recognition order and
//   returns when the results end (or `cancellation` fires), or throws their
//   failure.
// - `finalize` returns once everything up to the end of input is recognised;
//   the results then end. `cancel` stops at once and never fails.
//
// Thread-safety: implementations are actors; every member may be awaited
// from any executor.
class LocalSpeechDriver {
public:
    virtual ~LocalSpeechDriver() = default;

    virtual boost::asio::awaitable<LocalSpeechAudioFormat> prepare() = 0;
    virtual boost::asio::awaitable<void> start(LocalSpeechInputSequence inputSequence) = 0;
    virtual boost::asio::awaitable<void> consumeResults(LocalSpeechEmit emit, CancellationToken cancellation) = 0;
    virtual boost::asio::awaitable<void> finalize() = 0;
    virtual boost::asio::awaitable<void> cancel() = 0;
};

} // namespace nimbra
