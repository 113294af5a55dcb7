#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "adapters/speech/LocalSpeechDriver.hpp"
#include "adapters/speech/SpeechRecognizer.hpp"
#include "application/session/CaptureOwnership.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

// Makes the recogniser of one source: `fastResults` asks for partials about
// every 100 ms instead of 250 ms. Throws SpeechRecognizerError.
using SpeechRecognizerFactory = std::function<std::unique_ptr<SpeechRecognizer>(bool fastResults)>;

// The live recogniser: the US English model with its general language model.
SpeechRecognizerFactory liveSpeechRecognizerFactory();

// The local speech driver on an engine behind SpeechRecognizer. Its analyzer
// is one worker thread per decoder: it loads the model, pulls input from the
// pipeline's sequence, feeds the decoder and publishes every hypothesis as a
// result (partials while speech goes on, a final at each turn and at the end
// of input).
//
//     auto driver = NativeLocalSpeechDriver::make(executor, "en-US", resource, fastResults, factory);
//
// Thread-safety: an actor; every member may be awaited from any executor.
// The decoder is touched only on the worker thread.
class NativeLocalSpeechDriver final : public LocalSpeechDriver,
                                      public Actor,
                                      public std::enable_shared_from_this<NativeLocalSpeechDriver> {
public:
    static std::shared_ptr<NativeLocalSpeechDriver> make(const boost::asio::any_io_executor& executor,
                                                         std::string locale,
                                                         std::shared_ptr<NativeCaptureWorkScope> resource,
                                                         bool fastResults, SpeechRecognizerFactory factory);
    ~NativeLocalSpeechDriver() override;

    boost::asio::awaitable<LocalSpeechAudioFormat> prepare() override;
    boost::asio::awaitable<void> start(LocalSpeechInputSequence inputSequence) override;
    boost::asio::awaitable<void> consumeResults(LocalSpeechEmit emit, CancellationToken cancellation) override;
    boost::asio::awaitable<void> finalize() override;
    boost::asio::awaitable<void> cancel() override;

    const std::string& locale() const noexcept { return locale_; }
    bool fastResults() const noexcept { return fastResults_; }

    NativeLocalSpeechDriver(const boost::asio::any_io_executor& executor, std::string locale,
                            std::shared_ptr<NativeCaptureWorkScope> resource, bool fastResults,
                            SpeechRecognizerFactory factory);

    class Analyzer;

private:
    struct State {
        std::shared_ptr<Analyzer> transcriber; // made when preparation begins: the results
        std::shared_ptr<Analyzer> analyzer;    // set once its decoder is loaded
        bool preparationStarted = false;
        bool cancelled = false;
        bool finished = false;
        bool cancellationStarted = false;
        bool cancellationFinished = false;
        std::vector<OneShot<void>> cancellationWaiters;
    };

    boost::asio::awaitable<LocalSpeechAudioFormat> prepareOnActor();
    boost::asio::awaitable<void> startOnActor(LocalSpeechInputSequence inputSequence);
    boost::asio::awaitable<void> consumeOnActor(LocalSpeechEmit emit, CancellationToken cancellation);
    boost::asio::awaitable<void> finalizeOnActor();
    boost::asio::awaitable<void> cancelOnActor();

    const std::string locale_;
    const std::shared_ptr<NativeCaptureWorkScope> resource_;
    const bool fastResults_;
    const SpeechRecognizerFactory factory_;
    State state_;
};

} // namespace nimbra
