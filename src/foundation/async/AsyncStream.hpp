#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/detail/ParkedWaiter.hpp"

namespace nimbra {

// How many values a stream keeps while its consumer is not waiting, and which
// ones it gives up when full.
struct StreamBuffering {
    enum class Kind { unbounded, newest, oldest };
    Kind kind = Kind::unbounded;
    std::size_t limit = 0; // for newest/oldest

    // Keeps every value.
    static StreamBuffering unbounded() { return {Kind::unbounded, 0}; }
    // Keeps the last `n` values: a new value pushes out the oldest one.
    static StreamBuffering bufferingNewest(std::size_t n) { return {Kind::newest, n}; }
    // Keeps the first `n` values: a new value is refused while full.
    static StreamBuffering bufferingOldest(std::size_t n) { return {Kind::oldest, n}; }

    bool operator==(const StreamBuffering&) const = default;
};

// Why a stream ended, as told to its `onTermination` handler.
enum class StreamTermination {
    finished,  // the producer called finish()
    cancelled, // the consumer cancelled or was destroyed first
};

// What happened to one yielded value.
template <class T>
struct YieldResult {
    enum class Kind {
        enqueued,   // delivered to the waiting consumer or buffered
        dropped,    // the buffer was full: `dropped` holds the value given up
        terminated, // the stream has ended; the value was discarded
    };
    Kind kind = Kind::enqueued;
    // For `enqueued`: free buffer places left (max for an unbounded buffer).
    std::size_t remaining = 0;
    // For `dropped`: the value given up — the new one (oldest policy, or a
    // zero-sized buffer) or the oldest buffered one (newest policy).
    std::optional<T> dropped;

    bool isEnqueued() const { return kind == Kind::enqueued; }
    bool isDropped() const { return kind == Kind::dropped; }
    bool isTerminated() const { return kind == Kind::terminated; }
};

// A sequence of values from producers on any thread to one consuming
// coroutine.
//
//     auto [stream, continuation] = AsyncStream<Snapshot>::make(StreamBuffering::bufferingNewest(1));
//     continuation.onTermination([weak](StreamTermination) { ...remove observer... });
//     continuation.yield(snapshot);          // any thread
//     continuation.finish();                 // or finish(error)
//     while (auto s = co_await stream.next()) { ... }   // the consumer
//
// - `next()` returns the next value, std::nullopt at the end, or throws the
//   error given to `finish(error)` (once, after the buffered values; then
//   std::nullopt). A parked consumer is resumed by a post to its own executor;
//   when a value is already buffered `next()` returns it without suspending.
// - `onTermination` runs exactly once: at `finish()` (finished), or when the
//   consumer cancels or is destroyed before that (cancelled) — even while a
//   value is buffered or the consumer is parked. It runs on the thread that
//   caused the end, with no lock held; set after the end, it runs at once.
// - After the end, `yield` reports `terminated` and buffered values of a
//   cancelled stream are discarded.
// - Dropping every continuation without `finish()` does not end the stream.
//
// Thread-safety: the continuation is copyable and every member of it may be
// called from any thread. The stream (consumer side) is move-only; one
// `next()` at a time, from any executor; `cancel()` from any thread.
template <class T>
class AsyncStream {
    struct State;

public:
    // The producing side.
    class Continuation {
    public:
        YieldResult<T> yield(T value) const { return state_->yield(std::move(value)); }

        // Ends the stream after the values already buffered. Later calls do
        // nothing.
        void finish() const { state_->finish(nullptr); }
        void finish(std::exception_ptr error) const { state_->finish(std::move(error)); }

        // Installs the handler told when the stream ends (replacing any
        // earlier one that has not run yet).
        void onTermination(std::function<void(StreamTermination)> handler) const {
            state_->setOnTermination(std::move(handler));
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<AsyncStream, Continuation> make(StreamBuffering buffering = StreamBuffering::unbounded()) {
        auto state = std::make_shared<State>(buffering);
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream(AsyncStream&& other) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            if (state_) state_->cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;

    // Destroying the consumer ends the stream as cancelled.
    ~AsyncStream() {
        if (state_) state_->cancel();
    }

    // The next value, or std::nullopt at the end.
    boost::asio::awaitable<std::optional<T>> next() {
        auto state = state_;
        if (auto value = state->takeBuffered()) co_return value;
        auto park = [state](Consumer consumer) { state->park(std::move(consumer)); };
        auto outcome = co_await detail::parkUntilResumed<detail::Outcome<std::optional<T>>>(std::move(park));
        co_return detail::unwrap<std::optional<T>>(std::move(outcome));
    }

    // The same, but cancelling `token` while parked ends the whole stream
    // (cancelled) and this call returns std::nullopt.
    boost::asio::awaitable<std::optional<T>> next(const CancellationToken& token) {
        auto state = state_;
        std::weak_ptr<State> weak = state;
        CancellationRegistration registration = token.onCancel([weak] {
            if (auto s = weak.lock()) s->cancel();
        });
        co_return co_await next();
    }

    // Ends the stream from the consumer's side (cancelled); a parked `next()`
    // returns std::nullopt. Nothing happens if it has already ended.
    void cancel() { state_->cancel(); }

private:
    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    using Consumer = detail::ParkedWaiter<detail::Outcome<std::optional<T>>>;

    struct State {
        explicit State(StreamBuffering b) : buffering(b) {}

        const StreamBuffering buffering;
        std::mutex mutex;
        std::deque<T> buffer;                                  // guarded by mutex
        bool finished = false;                                 // guarded by mutex; producer finished
        bool cancelled = false;                                // guarded by mutex; consumer gave up
        std::exception_ptr finishError;                        // guarded by mutex; until delivered
        std::optional<Consumer> consumer;                      // guarded by mutex
        std::function<void(StreamTermination)> onTermination;  // guarded by mutex
        std::optional<StreamTermination> termination;          // guarded by mutex; set once

        std::size_t remainingLocked() const {
            if (buffering.kind == StreamBuffering::Kind::unbounded) return std::numeric_limits<std::size_t>::max();
            return buffering.limit > buffer.size() ? buffering.limit - buffer.size() : 0;
        }

        YieldResult<T> yield(T value) {
            std::optional<Consumer> parked;
            YieldResult<T> result;
            {
                std::lock_guard lock(mutex);
                if (termination) return {YieldResult<T>::Kind::terminated, 0, std::nullopt};
                if (consumer) {
                    // A parked consumer means the buffer is empty: hand over.
                    parked = std::move(consumer);
                    consumer.reset();
                    result = {YieldResult<T>::Kind::enqueued, remainingLocked(), std::nullopt};
                } else {
                    switch (buffering.kind) {
                    case StreamBuffering::Kind::unbounded:
                        buffer.push_back(std::move(value));
                        return {YieldResult<T>::Kind::enqueued, remainingLocked(), std::nullopt};
                    case StreamBuffering::Kind::oldest:
                        if (buffer.size() >= buffering.limit) return {YieldResult<T>::Kind::dropped, 0, std::move(value)};
                        buffer.push_back(std::move(value));
                        return {YieldResult<T>::Kind::enqueued, remainingLocked(), std::nullopt};
                    case StreamBuffering::Kind::newest:
                        if (buffering.limit == 0) return {YieldResult<T>::Kind::dropped, 0, std::move(value)};
                        if (buffer.size() >= buffering.limit) {
                            std::optional<T> oldest(std::move(buffer.front()));
                            buffer.pop_front();
                            buffer.push_back(std::move(value));
                            return {YieldResult<T>::Kind::dropped, 0, std::move(oldest)};
                        }
                        buffer.push_back(std::move(value));
                        return {YieldResult<T>::Kind::enqueued, remainingLocked(), std::nullopt};
                    }
                }
            }
            std::move(*parked).resume(detail::valueOutcome<std::optional<T>>(std::optional<T>(std::move(value))));
            return result;
        }

        void finish(std::exception_ptr error) {
            std::optional<Consumer> parked;
            std::function<void(StreamTermination)> handler;
            detail::Outcome<std::optional<T>> end = detail::valueOutcome<std::optional<T>>(std::nullopt);
            {
                std::lock_guard lock(mutex);
                if (termination) return;
                finished = true;
                termination = StreamTermination::finished;
                handler = std::move(onTermination);
                onTermination = nullptr;
                if (consumer) {
                    // Parked means nothing is buffered: the error (or the end)
                    // goes straight to the consumer.
                    parked = std::move(consumer);
                    consumer.reset();
                    if (error) end = detail::failureOutcome<std::optional<T>>(std::move(error));
                } else {
                    finishError = std::move(error);
                }
            }
            if (parked) std::move(*parked).resume(std::move(end));
            if (handler) handler(StreamTermination::finished);
        }

        void cancel() {
            std::optional<Consumer> parked;
            std::function<void(StreamTermination)> handler;
            std::deque<T> discarded; // destroyed after the lock is released
            {
                std::lock_guard lock(mutex);
                if (termination) return;
                cancelled = true;
                termination = StreamTermination::cancelled;
                handler = std::move(onTermination);
                onTermination = nullptr;
                discarded.swap(buffer);
                if (consumer) {
                    parked = std::move(consumer);
                    consumer.reset();
                }
            }
            if (parked) std::move(*parked).resume(detail::valueOutcome<std::optional<T>>(std::nullopt));
            if (handler) handler(StreamTermination::cancelled);
        }

        void setOnTermination(std::function<void(StreamTermination)> handler) {
            StreamTermination reason;
            {
                std::lock_guard lock(mutex);
                if (!termination) {
                    // The replaced handler is destroyed after the lock.
                    onTermination.swap(handler);
                    return;
                }
                reason = *termination;
                // A handler installed after the end still hears about it, once.
            }
            if (handler) handler(reason);
        }

        std::optional<T> takeBuffered() {
            std::lock_guard lock(mutex);
            if (buffer.empty()) return std::nullopt;
            std::optional<T> value(std::move(buffer.front()));
            buffer.pop_front();
            return value;
        }

        void park(Consumer parkedConsumer) {
            detail::Outcome<std::optional<T>> ready = detail::valueOutcome<std::optional<T>>(std::nullopt);
            {
                std::lock_guard lock(mutex);
                if (!buffer.empty()) {
                    ready = detail::valueOutcome<std::optional<T>>(std::optional<T>(std::move(buffer.front())));
                    buffer.pop_front();
                } else if (finished && finishError) {
                    ready = detail::failureOutcome<std::optional<T>>(std::exchange(finishError, nullptr));
                } else if (!finished && !cancelled) {
                    assert(!consumer && "AsyncStream: next() awaited by two consumers at once");
                    if (!consumer) {
                        consumer.emplace(std::move(parkedConsumer));
                        return;
                    }
                    ready = detail::failureOutcome<std::optional<T>>(
                        std::make_exception_ptr(std::logic_error("AsyncStream: next() awaited twice at once")));
                }
            }
            std::move(parkedConsumer).resume(std::move(ready));
        }
    };

    std::shared_ptr<State> state_;
};

} // namespace nimbra
