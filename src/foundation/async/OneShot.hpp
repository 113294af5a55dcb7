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
// - With a token: cancelling it resumes the waiter with `CancellationError`,
//   exactly once; a `resume` or `fail` after that is expected and ignored.
// - Only one `wait()` per shot.
// - Destroying every copy without resuming releases nothing and leaves a
//   parked waiter parked: the completing side must always resume or fail.
//
// Copies share one state, so the completing side can be stored in a table by
// value. Thread-safety: every member may be called from any thread.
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
    boost::asio::awaitable<T> wait() const {
        auto state = state_;
        auto park = [state](detail::ParkedWaiter<detail::Outcome<T>> waiter) { state->park(std::move(waiter)); };
        auto outcome = co_await detail::parkUntilResumed<detail::Outcome<T>>(std::move(park));
        co_return detail::unwrap<T>(std::move(outcome));
    }

    // Copies of one shot compare equal.
    friend bool operator==(const OneShot& a, const OneShot& b) noexcept { return a.state_ == b.state_; }

private:
    struct State {
        std::mutex mutex;
        bool resolved = false;                             // guarded by mutex
        bool resolvedByCancellation = false;               // guarded by mutex
        bool awaited = false;                              // guarded by mutex
        std::optional<detail::Outcome<T>> pending;         // guarded by mutex; the result nobody waits for yet
        std::optional<detail::ParkedWaiter<detail::Outcome<T>>> waiter; // guarded by mutex
        CancellationRegistration registration;             // guarded by mutex

        void deliver(detail::Outcome<T> outcome, bool byCancellation) {
            // Both are released after the lock: removing the registration may
            // wait for a handler that takes this lock.
            CancellationRegistration finishedRegistration;
            std::optional<detail::ParkedWaiter<detail::Outcome<T>>> parked;
            {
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
                    parked = std::move(waiter);
                    waiter.reset();
                } else {
                    pending = std::move(outcome);
                }
            }
            if (parked) std::move(*parked).resume(std::move(outcome));
        }

        void park(detail::ParkedWaiter<detail::Outcome<T>> parkedWaiter) {
            std::optional<detail::Outcome<T>> ready;
            {
                std::lock_guard lock(mutex);
                if (awaited) {
                    assert(!"OneShot awaited twice");
                    ready = detail::failureOutcome<T>(std::make_exception_ptr(std::logic_error("OneShot awaited twice")));
                } else {
                    awaited = true;
                    if (pending) {
                        ready = std::move(pending);
                        pending.reset();
                    } else {
                        waiter.emplace(std::move(parkedWaiter));
                        return;
                    }
                }
            }
            std::move(parkedWaiter).resume(std::move(*ready));
        }
    };

    std::shared_ptr<State> state_;
};

} // namespace nimbra
