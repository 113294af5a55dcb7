#pragma once

#include <cassert>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/detail/ParkedWaiter.hpp"

namespace nimbra {

// A one-time hand-over of a result from any thread to one waiting coroutine
// (a checked continuation).
//
//     OneShot<Lease> shot(token);                       // token optional
//     table.withLock([&](auto& t) { t.waiters.push_back(shot); });
//     Lease lease = co_await shot.wait();               // the waiter
//     ...
//     // elsewhere, after releasing the table's lock:
//     shot.resume(lease);
//
// Rules:
// - `resume` or `fail` is called exactly once. A second call is a programming
//   error: it asserts in debug builds and is ignored in release builds.
// - The waiter is always resumed by a post to its own executor (its strand, or
//   the main executor), never inline on the completing thread, so the
//   completer may call from anywhere, even holding a lock. Still, hand the
//   shot out of a locked table and resume it after the lock is gone.
// - A result that arrives before the waiter awaits is kept; the await then
//   completes at once (still by post).
// - Cancellation: the shot's own token, the token given to `wait(token)`, or
//   Asio cancellation of the await (`shot.wait() || sleepFor(...)`, a
//   `withDeadline` that the other side won) ends the wait with
//   `CancellationError`, exactly once; a `resume` or `fail` after that is
//   expected and ignored.
// - Only one `wait()` per shot.
// - Destroying every copy without resuming releases nothing and leaves a
//   parked waiter parked: the completing side must always resume or fail.
//
// Copies share one state, so the completing side can be stored in a table by
// value. The awaitable `wait()` returns holds the shared state itself, so it
// may be stored and started later, after every other copy is gone.
// Thread-safety: every member may be called from any thread.
template <class T = void>
class OneShot {
public:
    using Value = detail::ValueOrUnit<T>;

    OneShot() : state_(std::make_shared<State>()) {}

    explicit OneShot(const CancellationToken& token) : OneShot() {
        std::weak_ptr<State> weak = state_;
        // Registering may run the handler at once (token already cancelled),
        // and the handler takes the state's lock: register with no lock held.
        CancellationRegistration registration = token.onCancel([weak] {
            if (auto state = weak.lock()) state->deliver(detail::failureOutcome<T>(std::make_exception_ptr(CancellationError())), true);
        });
        std::lock_guard lock(state_->mutex);
        if (!state_->resolved) state_->registration = std::move(registration);
        // Otherwise `registration` is dropped at the end of this scope, after
        // the lock (declared later) is released.
    }

    void resume(Value value) const requires(!std::is_void_v<T>) {
        state_->deliver(detail::valueOutcome<T>(std::move(value)), false);
    }
    void resume() const requires std::is_void_v<T> { state_->deliver(detail::valueOutcome<T>({}), false); }

    void fail(std::exception_ptr error) const {
        assert(error && "OneShot::fail needs an exception");
        if (!error) error = std::make_exception_ptr(std::logic_error("OneShot failed without an error"));
        state_->deliver(detail::failureOutcome<T>(std::move(error)), false);
    }

    // True once a value, failure or cancellation is in place.
    bool isResolved() const {
        std::lock_guard lock(state_->mutex);
        return state_->resolved;
    }

    // Parks until the shot is resolved; returns the value or throws the
    // failure (`CancellationError` when cancelled).
    boost::asio::awaitable<T> wait() const { return waitOn(state_, std::nullopt); }

    // The same; cancelling `token` also ends the wait (and the shot).
    boost::asio::awaitable<T> wait(CancellationToken token) const { return waitOn(state_, std::move(token)); }

    // Copies of one shot compare equal.
    friend bool operator==(const OneShot& a, const OneShot& b) noexcept { return a.state_ == b.state_; }

private:
    using Waiting = detail::Waiting<T>;

    struct State {
        std::mutex mutex;
        bool resolved = false;                             // guarded by mutex
        bool resolvedByCancellation = false;               // guarded by mutex
        bool awaited = false;                              // guarded by mutex
        std::optional<detail::Outcome<T>> pending;         // guarded by mutex; the result nobody waits for yet
        std::shared_ptr<Waiting> waiter;                   // guarded by mutex
        CancellationRegistration registration;             // guarded by mutex

        void deliver(detail::Outcome<T> outcome, bool byCancellation) {
            // Released after the lock: removing the registration may wait for
            // a handler that takes this lock.
            CancellationRegistration finishedRegistration;
            std::lock_guard lock(mutex);
            if (resolved) {
                // A completion racing with (or after) a cancellation is
                // expected; anything else resolving twice is a bug.
                assert((byCancellation || resolvedByCancellation) && "OneShot resolved twice");
                return;
            }
            resolved = true;
            resolvedByCancellation = byCancellation;
            finishedRegistration = std::move(registration);
            if (waiter) {
                // Settling only posts the waiter's resumption. A wait that
                // ended by cancellation just now has already been told.
                std::exchange(waiter, nullptr)->settle(outcome);
            } else {
                pending = std::move(outcome);
            }
        }

        // The wait ended by cancellation: the shot is resolved that way.
        void abandon() {
            CancellationRegistration finishedRegistration;
            std::lock_guard lock(mutex);
            waiter = nullptr;
            if (resolved) return;
            resolved = true;
            resolvedByCancellation = true;
            finishedRegistration = std::move(registration);
        }

        static void park(const std::shared_ptr<State>& state, std::shared_ptr<Waiting> waiting) {
            std::weak_ptr<State> weak = state;
            waiting->onAbandon([weak] {
                if (auto s = weak.lock()) s->abandon();
            });
            std::lock_guard lock(state->mutex);
            if (state->awaited) {
                assert(!"OneShot awaited twice");
                waiting->settle(detail::failureOutcome<T>(std::make_exception_ptr(std::logic_error("OneShot awaited twice"))));
                return;
            }
            state->awaited = true;
            if (state->pending) {
                waiting->settle(*state->pending);
                state->pending.reset();
                return;
            }
            state->waiter = std::move(waiting);
        }
    };

    static boost::asio::awaitable<T> waitOn(std::shared_ptr<State> state, std::optional<CancellationToken> token) {
        auto park = [state = std::move(state)](std::shared_ptr<Waiting> waiting) { State::park(state, std::move(waiting)); };
        return detail::awaitSettled<T>(std::move(park), std::move(token));
    }

    std::shared_ptr<State> state_;
};

} // namespace nimbra
