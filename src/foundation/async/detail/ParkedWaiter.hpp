#pragma once

// Internal building blocks of the async kit: how a coroutine parks until some
// other thread hands it a result, and how that result travels. Not for use
// outside src/foundation/async.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/async/CancellationToken.hpp"

namespace nimbra::detail {

// `void` cannot be stored; it travels as std::monostate.
template <class T>
using ValueOrUnit = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The result of an asynchronous step: a failure or a value. A null failure
// never travels.
template <class T>
using Outcome = std::variant<std::exception_ptr, ValueOrUnit<T>>;

template <class T>
Outcome<T> failureOutcome(std::exception_ptr failure) {
    return Outcome<T>(std::in_place_index<0>, std::move(failure));
}

template <class T>
Outcome<T> valueOutcome(ValueOrUnit<T> value) {
    return Outcome<T>(std::in_place_index<1>, std::move(value));
}

template <class T>
T unwrap(Outcome<T>&& outcome) {
    if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(outcome));
}

// The value type an awaitable produces.
template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
    using type = T;
};

// A parked coroutine: its completion handler and the executor it resumes on.
// `resume` always posts to that executor, never runs the handler inline, so a
// completer on any thread (holding any lock of its own, even) never runs the
// waiter's code. While parked, the waiter counts as outstanding work of its
// executor, as any pending Asio operation does.
//
// Thread-safety: move-only; one owner at a time.
template <class Arg>
class ParkedWaiter {
public:
    template <class Handler>
    explicit ParkedWaiter(Handler handler)
        : executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked)),
          handler_(std::make_unique<Erased<Handler>>(std::move(handler))) {}

    ParkedWaiter(ParkedWaiter&&) noexcept = default;
    ParkedWaiter& operator=(ParkedWaiter&&) noexcept = default;

    void resume(Arg arg) && {
        // The moment the handler is queued, the executor's thread may run it
        // and its owner may destroy the io_context. So nothing left on this
        // thread may still count as the context's work: the post goes through
        // an untracked copy, and the tracked one travels with the handler, to
        // be released on the executor's own thread.
        //
        // The untracked copy must not outlive the context either: a strand's
        // last copy unlinks itself from the context's strand service. So the
        // handler waits (for the few instructions left of this call) until
        // that copy is gone before it runs and lets its owner go on.
        auto handoff = std::make_shared<std::mutex>();
        std::unique_lock posting(*handoff);
        {
            const auto untracked = boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.untracked);
            boost::asio::post(untracked, [handoff, work = std::move(executor_), handler = std::move(handler_),
                                          arg = std::move(arg)]() mutable {
                { std::lock_guard posted(*handoff); }
                handler->invoke(std::move(arg));
            });
        }
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void invoke(Arg arg) = 0;
    };
    template <class Handler>
    struct Erased final : Base {
        explicit Erased(Handler h) : handler(std::move(h)) {}
        void invoke(Arg arg) override { std::move(handler)(std::move(arg)); }
        Handler handler;
    };

    boost::asio::any_io_executor executor_;
    std::unique_ptr<Base> handler_;
};

// A parked wait that ends once, by whichever comes first: the owner settling
// it with a result (`settle`), or cancellation (`cancel`): the wait's
// CancellationToken, or Asio cancellation of the await (`a || b`,
// `withDeadline`, a cancellation slot bound by the caller). Cancellation
// resumes the waiter with `CancellationError` and runs the owner's abandon
// hook, so that the owner can forget the wait.
//
// Thread-safety: every member may be called from any thread. The waiter is
// always resumed by a post, after the lock is released.
template <class T>
class Waiting {
public:
    explicit Waiting(ParkedWaiter<Outcome<T>> waiter) : waiter_(std::move(waiter)) {}

    // Hands `outcome` to the waiter. Returns false, leaving `outcome` as it
    // was, when the wait has already ended (cancelled).
    bool settle(Outcome<T>& outcome) {
        std::optional<ParkedWaiter<Outcome<T>>> parked;
        {
            std::lock_guard lock(mutex_);
            if (!waiter_) return false;
            parked.swap(waiter_);
            abandon_ = nullptr;
        }
        std::move(*parked).resume(std::move(outcome));
        return true;
    }
    bool settle(Outcome<T>&& outcome) { return settle(outcome); }

    // Ends the wait with CancellationError, unless it has already ended.
    void cancel() {
        std::optional<ParkedWaiter<Outcome<T>>> parked;
        std::function<void()> abandon;
        {
            std::lock_guard lock(mutex_);
            if (!waiter_) return;
            parked.swap(waiter_);
            abandon.swap(abandon_);
            cancelled_ = true;
        }
        std::move(*parked).resume(failureOutcome<T>(std::make_exception_ptr(CancellationError())));
        if (abandon) abandon();
    }

    // The owner's hook, run once (no lock held) if cancellation ends the wait;
    // at once if it already has.
    void onAbandon(std::function<void()> hook) {
        {
            std::lock_guard lock(mutex_);
            if (waiter_ || !cancelled_) {
                if (waiter_) abandon_.swap(hook);
                return;
            }
        }
        if (cancelled_) hook();
    }

    bool hasEnded() const {
        std::lock_guard lock(mutex_);
        return !waiter_;
    }

    // Watches `token` for as long as this wait lives (the registration goes
    // with it, never removed under another lock).
    static void watch(const std::shared_ptr<Waiting>& self, const CancellationToken& token) {
        std::weak_ptr<Waiting> weak = self;
        CancellationRegistration registration = token.onCancel([weak] {
            if (auto waiting = weak.lock()) waiting->cancel();
        });
        std::lock_guard lock(self->mutex_);
        self->registration_ = std::move(registration);
    }

    // Listens to the Asio cancellation slot of the await.
    struct SlotHandler {
        std::weak_ptr<Waiting> weak;
        void operator()(boost::asio::cancellation_type_t) const {
            if (auto waiting = weak.lock()) waiting->cancel();
        }
    };

private:
    mutable std::mutex mutex_;
    std::optional<ParkedWaiter<Outcome<T>>> waiter_; // guarded by mutex_; empty once ended
    std::function<void()> abandon_;                  // guarded by mutex_
    bool cancelled_ = false;                         // guarded by mutex_
    CancellationRegistration registration_;          // guarded by mutex_
};

// Suspends the calling coroutine and hands `park` the Waiting for it. `park`
// runs after the coroutine has suspended; it stores the waiting somewhere
// (and may set its abandon hook) or settles it at once (still by post). With
// a token, cancelling it ends the wait; Asio cancellation of the await always
// does. Pass `park` as a named local moved in, never a lambda written inside
// the co_await expression (g++ 12 destroys such temporaries twice; see
// Actor.hpp).
template <class T, class Park>
boost::asio::awaitable<Outcome<T>> parkUntilSettled(Park park, std::optional<CancellationToken> token = std::nullopt) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome<T>)>(
        [park = std::move(park), token = std::move(token)](auto handler) mutable {
            // This object lives in the awaiting coroutine's frame, which may
            // be gone as soon as the wait is settled (on another thread): move
            // everything used from here on into locals first.
            auto parkHere = std::move(park);
            auto tokenHere = std::move(token);
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto waiting = std::make_shared<Waiting<T>>(ParkedWaiter<Outcome<T>>(std::move(handler)));
            if (slot.is_connected()) slot.template emplace<typename Waiting<T>::SlotHandler>(waiting);
            parkHere(waiting);
            if (tokenHere) Waiting<T>::watch(waiting, *tokenHere);
        },
        boost::asio::use_awaitable);
}

// Parks and returns the settled value, or throws the failure.
template <class T, class Park>
boost::asio::awaitable<T> awaitSettled(Park park, std::optional<CancellationToken> token = std::nullopt) {
    auto outcome = co_await parkUntilSettled<T>(std::move(park), std::move(token));
    co_return unwrap<T>(std::move(outcome));
}

} // namespace nimbra::detail
