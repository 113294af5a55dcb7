#pragma once

#include <algorithm>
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
#include <vector>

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
// - Asio cancellation of a parked `next()` (`stream.next() || sleepFor(...)`)
//   ends that call with `CancellationError` and leaves the stream as it was:
//   a value yielded afterwards waits in the buffer for the next call.
// - The awaitable `next()` returns holds the stream's state (and its token)
//   itself, so it may be made now and started later.
//
// Thread-safety: the continuation is copyable and every member of it may be
// called from any thread. The stream (consumer side) is move-only; one
// `next()` at a time, from any executor; `cancel()` from any thread. A
// moved-from stream asserts (throws std::logic_error in release builds) on
// `next()` and `cancel()`.
template <class T>
class AsyncStream {
    struct State;

public:
    // The producing side.
    class Continuation {
    public:
        YieldResult<T> yield(T value) const { return state_->yield(std::move(value), nullptr); }

        // The same, but a value that finds a full buffer (of the kind keeping
        // the oldest values) is first offered to
        // `merge`, which may fold it into the newest buffered value (and then
        // returns true): the value counts as enqueued with no room left. For
        // a producer of pieces of one whole, such as byte chunks, so that a
        // burst of small pieces costs places only as their sizes require.
        using Merge = bool (*)(T& newest, T& value);
        YieldResult<T> yield(T value, Merge merge) const { return state_->yield(std::move(value), merge); }

        // Ends the stream after the values already buffered. Later calls do
        // nothing.
        void finish() const { state_->finish(nullptr); }
        void finish(std::exception_ptr error) const { state_->finish(std::move(error)); }

        // Values buffered and not yet taken by the consumer. Only the
        // consumer lowers it, so a producer that alone yields may rely on
        // the room it leaves.
        std::size_t bufferedCount() const {
            std::lock_guard lock(state_->mutex);
            return state_->buffer.size();
        }

        // Whether a yield now would be enqueued (or the stream has ended).
        bool hasRoom() const {
            std::lock_guard lock(state_->mutex);
            return state_->hasRoomLocked();
        }

        // Returns once the buffer has a free place, or the stream has ended
        // (a yield then reports `terminated`): a producer with a burst to
        // deliver waits for a slow consumer instead of dropping. Cancelling
        // `token` (or Asio cancellation of the await) ends it with
        // `CancellationError`. An unbounded buffer always has room.
        boost::asio::awaitable<void> waitForRoom(CancellationToken token = {}) const {
            return State::waitForRoom(state_, std::move(token));
        }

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
    boost::asio::awaitable<std::optional<T>> next() { return nextOn(checkedState(), std::nullopt); }

    // The same, but cancelling `token` while parked (or before the call)
    // ends the whole stream (cancelled) and this call returns std::nullopt.
    boost::asio::awaitable<std::optional<T>> next(CancellationToken token) {
        return nextOn(checkedState(), std::move(token));
    }

    // Ends the stream from the consumer's side (cancelled); a parked `next()`
    // returns std::nullopt. Nothing happens if it has already ended.
    void cancel() { checkedState()->cancel(); }

private:
    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    using Consumer = std::shared_ptr<detail::Waiting<std::optional<T>>>;
    using RoomWaiter = std::shared_ptr<detail::Waiting<void>>;

    const std::shared_ptr<State>& checkedState() const {
        assert(state_ && "moved-from AsyncStream");
        if (!state_) throw std::logic_error("moved-from AsyncStream");
        return state_;
    }

    static boost::asio::awaitable<std::optional<T>> nextOn(std::shared_ptr<State> state,
                                                           std::optional<CancellationToken> token) {
        if (token && token->isCancelled()) {
            state->cancel();
            co_return std::nullopt;
        }
        if (auto value = state->takeBuffered()) co_return value;
        auto park = [state, token](Consumer consumer) { State::park(state, std::move(consumer), token); };
        try {
            co_return co_await detail::awaitSettled<std::optional<T>>(std::move(park), token);
        } catch (const CancellationError&) {
            // The token ended the stream: that is the end, not a failure.
            if (!token || !token->isCancelled()) throw;
        }
        co_return std::nullopt;
    }

    struct State {
        explicit State(StreamBuffering b) : buffering(b) {}

        const StreamBuffering buffering;
        std::mutex mutex;
        std::deque<T> buffer;                                  // guarded by mutex
        bool finished = false;                                 // guarded by mutex; producer finished
        bool cancelled = false;                                // guarded by mutex; consumer gave up
        std::exception_ptr finishError;                        // guarded by mutex; until delivered
        Consumer consumer;                                     // guarded by mutex
        std::function<void(StreamTermination)> onTermination;  // guarded by mutex
        std::optional<StreamTermination> termination;          // guarded by mutex; set once
        std::vector<RoomWaiter> roomWaiters;                   // guarded by mutex; producers waiting for room

        std::size_t remainingLocked() const {
            if (buffering.kind == StreamBuffering::Kind::unbounded) return std::numeric_limits<std::size_t>::max();
            return buffering.limit > buffer.size() ? buffering.limit - buffer.size() : 0;
        }

        bool hasRoomLocked() const { return termination.has_value() || remainingLocked() > 0; }

        // Producers waiting for room go on once a value is taken or the
        // stream ends. Settling only posts, so it is safe under the lock.
        void wakeRoomWaitersLocked() {
            for (RoomWaiter& waiter : roomWaiters) waiter->settle(detail::valueOutcome<void>(std::monostate{}));
            roomWaiters.clear();
        }

        static boost::asio::awaitable<void> waitForRoom(std::shared_ptr<State> state, CancellationToken token) {
            token.throwIfCancelled();
            {
                std::lock_guard lock(state->mutex);
                if (state->hasRoomLocked()) co_return;
            }
            auto park = [state](RoomWaiter waiter) {
                std::weak_ptr<State> weakState = state;
                std::weak_ptr<detail::Waiting<void>> weakWaiter = waiter;
                waiter->onAbandon([weakState, weakWaiter] {
                    auto s = weakState.lock();
                    auto w = weakWaiter.lock();
                    if (!s || !w) return;
                    RoomWaiter removed; // destroyed after the lock
                    std::lock_guard lock(s->mutex);
                    auto found = std::find(s->roomWaiters.begin(), s->roomWaiters.end(), w);
                    if (found != s->roomWaiters.end()) {
                        removed = std::move(*found);
                        s->roomWaiters.erase(found);
                    }
                });
                std::lock_guard lock(state->mutex);
                if (state->hasRoomLocked()) {
                    waiter->settle(detail::valueOutcome<void>(std::monostate{}));
                    return;
                }
                state->roomWaiters.push_back(std::move(waiter));
            };
            co_await detail::awaitSettled<void>(std::move(park), std::move(token));
        }

        YieldResult<T> yield(T value, bool (*merge)(T&, T&)) {
            {
                std::lock_guard lock(mutex);
                if (termination) return {YieldResult<T>::Kind::terminated, 0, std::nullopt};
                if (consumer) {
                    // A parked consumer means the buffer is empty: hand over
                    // (settling only posts). A consumer whose wait was
                    // cancelled just now refuses it: then it is buffered.
                    detail::Outcome<std::optional<T>> handed =
                        detail::valueOutcome<std::optional<T>>(std::optional<T>(std::move(value)));
                    const bool taken = std::exchange(consumer, nullptr)->settle(handed);
                    if (taken) return {YieldResult<T>::Kind::enqueued, remainingLocked(), std::nullopt};
                    value = std::move(*std::get<1>(handed));
                }
                {
                    switch (buffering.kind) {
                    case StreamBuffering::Kind::unbounded:
                        buffer.push_back(std::move(value));
                        return {YieldResult<T>::Kind::enqueued, remainingLocked(), std::nullopt};
                    case StreamBuffering::Kind::oldest:
                        if (buffer.size() >= buffering.limit) {
                            if (merge && !buffer.empty() && merge(buffer.back(), value)) {
                                return {YieldResult<T>::Kind::enqueued, 0, std::nullopt};
                            }
                            return {YieldResult<T>::Kind::dropped, 0, std::move(value)};
                        }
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
            return {YieldResult<T>::Kind::terminated, 0, std::nullopt}; // not reached: every kind returns
        }

        void finish(std::exception_ptr error) {
            std::function<void(StreamTermination)> handler;
            {
                std::lock_guard lock(mutex);
                if (termination) return;
                finished = true;
                termination = StreamTermination::finished;
                wakeRoomWaitersLocked();
                handler = std::move(onTermination);
                onTermination = nullptr;
                bool told = false;
                if (consumer) {
                    // Parked means nothing is buffered: the error (or the end)
                    // goes straight to the consumer.
                    detail::Outcome<std::optional<T>> end =
                        error ? detail::failureOutcome<std::optional<T>>(error)
                              : detail::valueOutcome<std::optional<T>>(std::nullopt);
                    told = std::exchange(consumer, nullptr)->settle(end);
                }
                if (!told) finishError = std::move(error);
            }
            if (handler) handler(StreamTermination::finished);
        }

        void cancel() {
            std::function<void(StreamTermination)> handler;
            std::deque<T> discarded; // destroyed after the lock is released
            {
                std::lock_guard lock(mutex);
                if (termination) return;
                cancelled = true;
                termination = StreamTermination::cancelled;
                wakeRoomWaitersLocked();
                handler = std::move(onTermination);
                onTermination = nullptr;
                discarded.swap(buffer);
                if (consumer) std::exchange(consumer, nullptr)->settle(detail::valueOutcome<std::optional<T>>(std::nullopt));
            }
            if (handler) handler(StreamTermination::cancelled);
        }

        // A parked next() ended by cancellation: with its token cancelled
        // the stream ends; otherwise only that call is over.
        void abandon(const Consumer& gone, const std::optional<CancellationToken>& token) {
            if (token && token->isCancelled()) {
                cancel();
                return;
            }
            Consumer removed; // destroyed after the lock
            std::lock_guard lock(mutex);
            if (consumer == gone) removed = std::exchange(consumer, nullptr);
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
            wakeRoomWaitersLocked();
            return value;
        }

        static void park(const std::shared_ptr<State>& state, Consumer parkedConsumer,
                         std::optional<CancellationToken> token) {
            std::weak_ptr<State> weakState = state;
            std::weak_ptr<detail::Waiting<std::optional<T>>> weakConsumer = parkedConsumer;
            parkedConsumer->onAbandon([weakState, weakConsumer, token = std::move(token)] {
                auto s = weakState.lock();
                auto c = weakConsumer.lock();
                if (s && c) s->abandon(c, token);
            });
            state->parkLocked(std::move(parkedConsumer));
        }

        void parkLocked(Consumer parkedConsumer) {
            detail::Outcome<std::optional<T>> ready = detail::valueOutcome<std::optional<T>>(std::nullopt);
            {
                std::lock_guard lock(mutex);
                if (!buffer.empty()) {
                    ready = detail::valueOutcome<std::optional<T>>(std::optional<T>(std::move(buffer.front())));
                    buffer.pop_front();
                    wakeRoomWaitersLocked();
                } else if (finished && finishError) {
                    ready = detail::failureOutcome<std::optional<T>>(std::exchange(finishError, nullptr));
                } else if (!finished && !cancelled) {
                    assert(!consumer && "AsyncStream: next() awaited by two consumers at once");
                    if (!consumer) {
                        consumer = std::move(parkedConsumer);
                        return;
                    }
                    ready = detail::failureOutcome<std::optional<T>>(
                        std::make_exception_ptr(std::logic_error("AsyncStream: next() awaited twice at once")));
                }
            }
            parkedConsumer->settle(ready);
        }
    };

    std::shared_ptr<State> state_;
};

} // namespace nimbra
