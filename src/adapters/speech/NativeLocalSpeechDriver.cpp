/*
 * Runs a speech decoder on a worker thread and exposes it as an awaitable driver. The driver's
 * methods check their state flags on its own strand and pass decoder work to an Analyzer, whose
 * strand runs on that thread. There a loop pulls audio from the input sequence, feeds the
 * recognizer and publishes hypotheses to a stream that consumeResults reads. Call prepare first,
 * then start; finalize waits for the loop that start launches, then flushes the last words. A
 * cancel sets a shared flag and ends the stream without waiting for the loop.
 */
#include "adapters/speech/NativeLocalSpeechDriver.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/speech/LocalSpeechPipeline.hpp"
#include "adapters/speech/PocketsphinxRecognizer.hpp"
#include "application/session/SessionPorts.hpp"
#include "foundation/async/AsyncStream.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

// Nothing is loaded here: the returned function does the work when it is called, which
// Analyzer::load does on the worker thread.
SpeechRecognizerFactory liveSpeechRecognizerFactory() {
    return [](bool fastResults) -> std::unique_ptr<SpeechRecognizer> {
        PocketsphinxRecognizer::Options options;
        options.fastResults = fastResults;
        return PocketsphinxRecognizer::create(options);
    };
}

// The decoder's worker thread, its input loop and its result stream.
class NativeLocalSpeechDriver::Analyzer {
public:
    // What the input loop shares with the driver; the loop never holds the
    // analyzer itself, so the thread is never joined from inside its loop.
    struct Shared {
        // Null until load succeeds, and null again once finalizing has released it.
        std::unique_ptr<SpeechRecognizer> recognizer; // worker thread only
        AsyncStream<LocalSpeechResult>::Continuation continuation;
        // Atomic because the driver sets it from outside while the worker reads it between inputs.
        std::atomic<bool> cancelled{false};
        OneShot<void> inputEnded;
        std::exception_ptr inputFailure; // written before inputEnded resumes

        explicit Shared(AsyncStream<LocalSpeechResult>::Continuation c) : continuation(std::move(c)) {}

        void publish(const std::vector<SpeechHypothesis>& hypotheses) const {
            for (const auto& h : hypotheses)
                continuation.yield(LocalSpeechResult{h.text, h.startSeconds, h.endSeconds, h.isFinal});
        }
    };

    // The work guard keeps run() from returning while nothing is queued, so the thread lives until
    // the destructor. The thread starts last and captures only the context, not the analyzer.
    Analyzer()
        : io_(std::make_shared<boost::asio::io_context>()), work_(boost::asio::make_work_guard(*io_)),
          strand_(boost::asio::make_strand(boost::asio::any_io_executor(io_->get_executor()))) {
        auto [stream, continuation] = AsyncStream<LocalSpeechResult>::make();
        results_.emplace(std::move(stream));
        shared_ = std::make_shared<Shared>(std::move(continuation));
        thread_ = std::thread([io = io_] { io->run(); });
    }

    // Stopping drops handlers that are still queued, but join waits for the one now running, such
    // as a model load or a feed.
    ~Analyzer() {
        shared_->cancelled.store(true);
        shared_->continuation.finish();
        work_.reset();
        io_->stop();
        // A thread cannot join itself. When the last reference goes away on the worker, the thread
        // is detached instead, and its own copy of the context keeps run() valid until it returns.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    const Strand& strand() const noexcept { return strand_; }
    const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
    // The result stream, once.
    std::optional<AsyncStream<LocalSpeechResult>> takeResults() { return std::exchange(results_, std::nullopt); }

    // Loads the decoder on the worker thread (a blocking load there).
    boost::asio::awaitable<void> load(SpeechRecognizerFactory factory, bool fastResults) {
        auto step = [shared = shared_, factory = std::move(factory), fastResults]() -> boost::asio::awaitable<void> {
            shared->recognizer = factory(fastResults);
            co_return;
        };
        // A recognizer error thrown by the factory comes out of this await, where prepareOnActor
        // catches it.
        co_await callOnActor(strand_, std::move(step));
    }

    // Returns without waiting for the loop. Since the coroutine is detached, its failures reach
    // the driver through Shared rather than through this call.
    void start(LocalSpeechInputSequence sequence) {
        boost::asio::co_spawn(strand_, analyze(shared_, std::move(sequence)), boost::asio::detached);
    }

    // Waits for the end of input, then lets the decoder end its utterance.
    boost::asio::awaitable<void> finalizeThroughEndOfInput() {
        auto shared = shared_;
        co_await shared->inputEnded.wait();
        // Failed input skips the flush below; the loop has already ended the stream with the same
        // error.
        if (shared->inputFailure) std::rethrow_exception(shared->inputFailure);
        auto step = [shared]() -> boost::asio::awaitable<void> {
            // A repeated finalize finds the recognizer already released and has nothing to flush.
            if (!shared->recognizer) co_return;
            if (!shared->cancelled.load()) shared->publish(shared->recognizer->endOfInput());
            // Its last words are out: the decoder (tens of megabytes) goes
            // now, not when the run that holds this driver is let go.
            shared->recognizer.reset();
            co_return;
        };
        co_await callOnActor(strand_, std::move(step));
        // Closed only after the step above has published the final words, so that readers receive
        // them before the end.
        shared->continuation.finish();
    }

    // Leaves the recognizer alone, because the worker may be inside a feed; the loop sees the flag
    // when that feed or the pending input returns.
    void cancelAndFinishNow() {
        shared_->cancelled.store(true);
        shared_->continuation.finish();
    }

private:
    static boost::asio::awaitable<void> analyze(std::shared_ptr<Shared> shared, LocalSpeechInputSequence sequence) {
        std::exception_ptr failure;
        try {
            while (!shared->cancelled.load()) {
                auto input = co_await sequence.nextInput();
                // The flag is read again because a cancel may arrive during the wait for input;
                // that audio is then dropped.
                if (!input || shared->cancelled.load()) break;
                shared->publish(shared->recognizer->feed(input->samples.data(), input->samples.size(),
                                                         input->start.seconds()));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        shared->inputFailure = failure;
        // Only a failure ends the stream here. After a normal end it stays open, because the
        // decoder's last words are still to come from finalizeThroughEndOfInput.
        if (failure) shared->continuation.finish(failure);
        // Reached on end of input, cancel and failure alike, so a waiting finalize is released in
        // each case.
        shared->inputEnded.resume();
    }

    std::shared_ptr<boost::asio::io_context> io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    Strand strand_;
    std::thread thread_;
    std::shared_ptr<Shared> shared_;
    std::optional<AsyncStream<LocalSpeechResult>> results_;
};

std::shared_ptr<NativeLocalSpeechDriver> NativeLocalSpeechDriver::make(const boost::asio::any_io_executor& executor,
                                                                       std::string locale,
                                                                       std::shared_ptr<NativeCaptureWorkScope> resource,
                                                                       bool fastResults,
                                                                       SpeechRecognizerFactory factory) {
    return std::make_shared<NativeLocalSpeechDriver>(executor, std::move(locale), std::move(resource), fastResults,
                                                     std::move(factory));
}

NativeLocalSpeechDriver::NativeLocalSpeechDriver(const boost::asio::any_io_executor& executor, std::string locale,
                                                 std::shared_ptr<NativeCaptureWorkScope> resource, bool fastResults,
                                                 SpeechRecognizerFactory factory)
    : Actor(executor), locale_(std::move(locale)), resource_(std::move(resource)), fastResults_(fastResults),
      factory_(std::move(factory)) {}

NativeLocalSpeechDriver::~NativeLocalSpeechDriver() = default;

// The public calls use shared_from_this, so the driver must be owned by a shared_ptr, as make
// arranges.
boost::asio::awaitable<LocalSpeechAudioFormat> NativeLocalSpeechDriver::prepare() {
    return callOnActor(strand(), shared_from_this(), &NativeLocalSpeechDriver::prepareOnActor);
}
boost::asio::awaitable<void> NativeLocalSpeechDriver::start(LocalSpeechInputSequence inputSequence) {
    return callOnActor(strand(), shared_from_this(), &NativeLocalSpeechDriver::startOnActor, std::move(inputSequence));
}
boost::asio::awaitable<void> NativeLocalSpeechDriver::consumeResults(LocalSpeechEmit emit,
                                                                     CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &NativeLocalSpeechDriver::consumeOnActor, std::move(emit),
                       std::move(cancellation));
}
boost::asio::awaitable<void> NativeLocalSpeechDriver::finalize() {
    return callOnActor(strand(), shared_from_this(), &NativeLocalSpeechDriver::finalizeOnActor);
}
boost::asio::awaitable<void> NativeLocalSpeechDriver::cancel() {
    return callOnActor(strand(), shared_from_this(), &NativeLocalSpeechDriver::cancelOnActor);
}

boost::asio::awaitable<LocalSpeechAudioFormat> NativeLocalSpeechDriver::prepareOnActor() {
    auto& s = state_;
    resource_->validateAcquisition();
    if (s.cancelled || s.finished) throw CancellationError();
    if (s.preparationStarted) throw CaptureFailure("Local speech preparation is already owned by this generation.");
    // Set before the first await and never cleared, so an overlapping or later prepare is refused,
    // even after a failed one.
    s.preparationStarted = true;
    auto analyzer = std::make_shared<Analyzer>();
    // Stored before the load so that results can already be taken, and a cancel during the load
    // can end the stream.
    s.transcriber = analyzer;

    bool loaded = true;
    try {
        co_await analyzer->load(factory_, fastResults_);
    } catch (const SpeechRecognizerError&) {
        // Only noted here, so that a failed validation below takes precedence over the load error.
        loaded = false;
    }
    resource_->validateAcquisition();
    if (!loaded) throw CaptureFailure("Local speech has no compatible installed audio format.");
    // Other calls may have run during the load, so the flags are checked again. Throwing here
    // leaves s.analyzer empty, and start then refuses to run.
    if (s.cancelled || s.finished) throw CancellationError();
    s.analyzer = analyzer;
    const LocalSpeechAudioFormat format{analyzer->shared()->recognizer->sampleRate()};

    std::exception_ptr failure;
    try {
        resource_->validateAcquisition();
        if (s.cancelled || s.finished) throw CancellationError();
    } catch (...) {
        failure = std::current_exception();
    }
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block.
    if (failure) {
        co_await cancelOnActor();
        std::rethrow_exception(failure);
    }
    co_return format;
}

boost::asio::awaitable<void> NativeLocalSpeechDriver::startOnActor(LocalSpeechInputSequence inputSequence) {
    resource_->validateAcquisition();
    if (state_.cancelled || state_.finished) throw CancellationError();
    if (!state_.analyzer) throw CaptureFailure("Local speech has not prepared its analyzer.");
    state_.analyzer->start(std::move(inputSequence));
    resource_->validateAcquisition();
    co_return;
}

boost::asio::awaitable<void> NativeLocalSpeechDriver::consumeOnActor(LocalSpeechEmit emit,
                                                                     CancellationToken cancellation) {
    // Needs only that prepare has begun; results may be awaited while the model is still loading.
    if (!state_.transcriber) throw CaptureFailure("Local speech has not prepared its transcription module.");
    auto results = state_.transcriber->takeResults();
    if (!results) co_return; // another reader had them
    while (auto result = co_await results->next(cancellation)) {
        if (cancellation.isCancelled()) co_return;
        // Awaited before the next result is taken, so results are emitted one at a time and in
        // stream order.
        co_await emit(std::move(*result));
    }
}

boost::asio::awaitable<void> NativeLocalSpeechDriver::finalizeOnActor() {
    resource_->validate();
    // The local copy keeps the analyzer alive across the wait. If input failed, the error leaves
    // here and finished stays unset.
    if (auto analyzer = state_.analyzer) co_await analyzer->finalizeThroughEndOfInput();
    state_.finished = true;
}

boost::asio::awaitable<void> NativeLocalSpeechDriver::cancelOnActor() {
    auto& s = state_;
    s.cancelled = true;
    if (s.cancellationStarted) {
        if (s.cancellationFinished) co_return;
        OneShot<void> waiter;
        s.cancellationWaiters.push_back(waiter);
        co_await waiter.wait();
        co_return;
    }
    s.cancellationStarted = true;
    if (s.analyzer) s.analyzer->cancelAndFinishNow();
    // Covers a cancel while the decoder is loading, when only transcriber is set; afterwards both
    // pointers name the same analyzer.
    if (s.transcriber && !s.analyzer) s.transcriber->cancelAndFinishNow();
    s.finished = true;
    s.cancellationFinished = true;
    for (auto& waiter : std::exchange(s.cancellationWaiters, {})) waiter.resume();
}

} // namespace nimbra
