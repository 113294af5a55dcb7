/*
 * Lets a test decide when input flows, which results appear and which step fails. On the speech
 * side, start() detaches a loop that stores the analyzer inputs, while push() feeds a result
 * stream that consumeResults() drains; finalize() joins the two by waiting for the loop to end
 * before it closes the stream. On the audio side, start() keeps the mailboxes for the test to
 * fetch and stop() ends them. Each driver guards its recorded containers with its own mutex and
 * counts calls in atomics, so a test can look from another thread.
 */
#pragma once

// Scripted speech and audio drivers for the capture service and pipeline
// tests: a speech driver that pulls its input only when told and publishes
// the results a test pushes, and an audio driver that records its calls.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/capture/NativeMeetingCaptureService.hpp"
#include "adapters/speech/LocalSpeechDriver.hpp"
#include "foundation/async/AsyncStream.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra::testing {

// Suspends only the calling coroutine: the timer runs on its executor, where other coroutines go
// on meanwhile.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// A speech driver whose input loop starts when `releaseInput()` is called
// (at once with `pullAtOnce`) and whose results are pushed by the test.
class ScriptedSpeechDriver final : public LocalSpeechDriver, public std::enable_shared_from_this<ScriptedSpeechDriver> {
public:
    struct Script {
        bool pullAtOnce = true;
        bool failPrepare = false;
        bool failFinalize = false;
        // Finalize never returns until `releaseFinalize()`.
        bool holdFinalize = false;
        double sampleRate = 16000;
    };

    explicit ScriptedSpeechDriver(Script script) : script_(script) {
        auto [stream, continuation] = AsyncStream<LocalSpeechResult>::make();
        results_.emplace(std::move(stream));
        continuation_ = continuation;
    }

    boost::asio::awaitable<LocalSpeechAudioFormat> prepare() override {
        prepared_ = true;
        if (script_.failPrepare) throw CaptureFailure("scripted prepare failure");
        co_return LocalSpeechAudioFormat{script_.sampleRate};
    }

    boost::asio::awaitable<void> start(LocalSpeechInputSequence sequence) override {
        auto executor = co_await boost::asio::this_coro::executor;
        // The lambda itself goes to co_spawn, which keeps it alive while its coroutine runs.
        // Spawning loop() instead would leave the coroutine with captures that die when start()
        // returns. The captured self also keeps the driver alive until the input ends.
        auto loop = [self = shared_from_this(), sequence]() -> boost::asio::awaitable<void> {
            if (!self->script_.pullAtOnce) co_await self->inputGate_.wait();
            try {
                while (auto input = co_await sequence.nextInput()) {
                    // Held for one push and released before the next co_await, so a loop waiting
                    // for input does not block inputs().
                    std::lock_guard lock(self->mutex_);
                    self->inputs_.push_back(std::move(*input));
                }
            } catch (...) {
                std::lock_guard lock(self->mutex_);
                self->inputFailed_ = true;
            }
            // Reached after a normal end and after a caught failure alike; without it finalize()
            // would wait forever.
            self->inputEnded_.resume();
        };
        boost::asio::co_spawn(executor, std::move(loop), boost::asio::detached);
    }

    boost::asio::awaitable<void> consumeResults(LocalSpeechEmit emit, CancellationToken cancellation) override {
        // Takes the stream out of the member, so one call consumes it and a later call finds
        // nothing and returns at once.
        auto results = std::exchange(results_, std::nullopt);
        if (!results) co_return;
        while (auto result = co_await results->next(cancellation)) {
            if (cancellation.isCancelled()) co_return;
            co_await emit(std::move(*result));
        }
    }

    boost::asio::awaitable<void> finalize() override {
        finalizeCalls_.fetch_add(1);
        // Skipped when prepare() was never called, as then no input loop is expected to end. With
        // pullAtOnce false, this wait also needs releaseInput().
        if (prepared_) co_await inputEnded_.wait();
        if (script_.holdFinalize) co_await finalizeGate_.wait();
        // Throws before finish(), so after a scripted failure the result stream stays open until
        // cancel() or failResults() closes it.
        if (script_.failFinalize) throw CaptureFailure("scripted finalize failure");
        continuation_.finish();
    }

    boost::asio::awaitable<void> cancel() override {
        cancelCalls_.fetch_add(1);
        continuation_.finish();
        co_return;
    }

    void push(LocalSpeechResult result) { continuation_.yield(std::move(result)); }
    void failResults() { continuation_.finish(std::make_exception_ptr(CaptureFailure("scripted recognition failure"))); }
    void releaseInput() { inputGate_.resume(); }
    void releaseFinalize() { finalizeGate_.resume(); }

    std::vector<AnalyzerInput> inputs() const {
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    bool inputFailed() const {
        std::lock_guard lock(mutex_);
        return inputFailed_;
    }
    int finalizeCalls() const { return finalizeCalls_.load(); }
    int cancelCalls() const { return cancelCalls_.load(); }

private:
    const Script script_;
    std::optional<AsyncStream<LocalSpeechResult>> results_;
    // Starts with the continuation of a throwaway stream; the constructor body replaces it with
    // the one that feeds results_.
    AsyncStream<LocalSpeechResult>::Continuation continuation_{AsyncStream<LocalSpeechResult>::make().second};
    OneShot<void> inputGate_;
    OneShot<void> inputEnded_;
    OneShot<void> finalizeGate_;
    std::atomic<bool> prepared_{false};
    mutable std::mutex mutex_;
    std::vector<AnalyzerInput> inputs_;
    bool inputFailed_ = false;
    std::atomic<int> finalizeCalls_{0};
    std::atomic<int> cancelCalls_{0};
};

// An audio driver that keeps the mailboxes it was given and counts its calls.
class ScriptedAudioDriver final : public NativeAudioCaptureDriver {
public:
    bool failStart = false;
    bool failStop = false;

    void setAvailabilityHandler(AvailabilityHandler handler) override {
        std::lock_guard lock(mutex_);
        availability_ = std::move(handler);
    }
    // Reports the source gone (with where its audio ended), or back.
    void reportAvailability(AudioSourceKind source, std::optional<SourceAway> away) {
        // Copied under the lock and called after its release: the mutex is not recursive, so a
        // handler that calls back into this driver would otherwise deadlock.
        AvailabilityHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = availability_;
        }
        if (handler) handler(source, away);
    }

    boost::asio::awaitable<void> start(std::set<AudioSourceKind> sources,
                                       std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes) override {
        {
            std::lock_guard lock(mutex_);
            sources_ = std::move(sources);
            mailboxes_ = std::move(mailboxes);
        }
        // The mailboxes are stored and the call is counted before the scripted failure, so a test
        // can inspect both after a failed start.
        starts_.fetch_add(1);
        if (failStart) throw CaptureFailure("scripted audio start failure");
        co_return;
    }

    boost::asio::awaitable<void> stop() override {
        stops_.fetch_add(1);
        std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes;
        {
            std::lock_guard lock(mutex_);
            mailboxes = mailboxes_;
        }
        // Finished before the scripted failure, so the mailboxes are ended even when stop()
        // throws. They stay in the map, and mailbox() still returns them afterwards.
        for (auto& [source, mailbox] : mailboxes) mailbox->finish(std::nullopt);
        if (failStop) throw CaptureFailure("scripted audio stop failure");
        co_return;
    }

    // Null for a source that the latest start() brought no mailbox for, and for any source before
    // the first start().
    std::shared_ptr<AudioMailbox> mailbox(AudioSourceKind source) const {
        std::lock_guard lock(mutex_);
        auto found = mailboxes_.find(source);
        return found == mailboxes_.end() ? nullptr : found->second;
    }
    int starts() const { return starts_.load(); }
    int stops() const { return stops_.load(); }

private:
    mutable std::mutex mutex_;
    std::set<AudioSourceKind> sources_;
    std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes_;
    AvailabilityHandler availability_;
    std::atomic<int> starts_{0};
    std::atomic<int> stops_{0};
};

} // namespace nimbra::testing
