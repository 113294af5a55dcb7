#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/async/detail/ParkedWaiter.hpp"

namespace nimbra {

// The executor of one actor: its operations run one at a time on it.
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// How an actor's async work is written, for every actor in Nimbra:
//
// - The actor's state lives in one struct beside its strand and is touched
//   only by code running on the strand.
// - Each async member is an `awaitable` that runs on the strand; callers on
//   other executors reach it through `callOnActor`, which brings them back
//   to their own executor afterwards.
// - The actor is re-entrant at every `co_await`: other operations may run
//   while one is suspended. After EVERY `co_await`, re-check what the step
//   depends on: the cancellation token (`token.throwIfCancelled()`), the
//   owner's epoch or command token, and any state read before the suspension.
// - A coroutine that may outlive the call that started it (spawned work,
//   the loser of a deadline race) holds `shared_from_this()` or a `weak_ptr`,
//   never a raw `this`.
// - An awaitable may be made now and started later (stored, co_spawned,
//   handed to withDeadline). So every function that returns an awaitable
//   copies what it needs before it returns: shared state by shared_ptr,
//   tokens and arguments by value. No lazy coroutine takes a reference
//   parameter, and a member never reads `this` once it has returned.
// - One cancellation model: a CancellationToken passed explicitly, and Asio's
//   per-operation cancellation slot. Every wait of the kit (timers, OneShot,
//   joins, locks, stream reads) listens to both and ends with
//   CancellationError, so `a || b`, `withDeadline` and a token all stop it.
// - Compiler trap (g++ 12): a lambda or brace-initialised aggregate created
//   inside a full-expression that contains `co_await` is destroyed TWICE
//   when it has a non-trivial destructor (captured shared_ptr, string...).
//   Name it first, then await:
//       auto step = [self]() -> awaitable<void> { ... };     // not inline
//       co_await co_spawn(strand, std::move(step), use_awaitable);
//   Plain class temporaries (std::string("x"), awaitables) are not affected.
//
//     class Recorder : public Actor, public std::enable_shared_from_this<Recorder> {
//     public:
//         awaitable<int> count() {
//             return callOnActor(strand(), [self = shared_from_this()]() -> awaitable<int> {
//                 co_return self->state_.count;        // on the strand
//             });
//         }
//     };
//
// Thread-safety: `strand()` and `isOnActor()` may be called from any thread.
class Actor {
public:
    explicit Actor(const boost::asio::any_io_executor& executor) : strand_(boost::asio::make_strand(executor)) {}

    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    const Strand& strand() const noexcept { return strand_; }

    // True while the calling thread runs on this actor's strand.
    bool isOnActor() const noexcept { return strand_.running_in_this_thread(); }

protected:
    ~Actor() = default;

private:
    Strand strand_;
};

// Runs `operation()` (a callable returning an awaitable) on `strand`, waits
// for it, and returns its value or rethrows its failure, back on the caller's
// own executor.
//
// Why the extra hop: the callee's completion is dispatched back inline, so
// the caller would otherwise resume nested inside the strand's invoker, with
// the actor's strand still held until the caller next suspends (blocking the
// actor and confusing `isOnActor()`). Re-posting to the caller's executor
// ends that before the caller sees the result.
//
// The callable is kept alive in this call's frame until the operation ends,
// so lambda captures are safe to use from the operation.
template <class Operation>
auto callOnActor(Strand strand, Operation operation)
    -> boost::asio::awaitable<typename detail::AwaitableValue<std::invoke_result_t<Operation&>>::type> {
    using T = typename detail::AwaitableValue<std::invoke_result_t<Operation&>>::type;
    const auto callerExecutor = co_await boost::asio::this_coro::executor;

    // Shared with the spawned coroutine, so that even if this frame were
    // destroyed first (shutdown), the callee never touches freed memory. One
    // allocation for both: every call between actors pays for it.
    struct Call {
        Operation operation;
        std::optional<detail::ValueOrUnit<T>> result;
    };
    auto call = std::make_shared<Call>(Call{std::move(operation), std::nullopt});
    std::exception_ptr failure;
    try {
        auto onActor = [call]() -> boost::asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await (call->operation)();
                call->result.emplace();
            } else {
                call->result.emplace(co_await (call->operation)());
            }
        };
        co_await boost::asio::co_spawn(strand, std::move(onActor), boost::asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }

    co_await boost::asio::post(callerExecutor, boost::asio::use_awaitable);

    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*call->result);
}

// The same for an awaitable made beforehand (for example a member coroutine
// of an actor kept alive by the caller). The awaitable is lazy: nothing of it
// runs before it reaches the strand.
template <class T>
boost::asio::awaitable<T> callOnActor(Strand strand, boost::asio::awaitable<T> operation) {
    return callOnActor(std::move(strand),
                       [op = std::move(operation)]() mutable -> boost::asio::awaitable<T> { return std::move(op); });
}

// The same for a member coroutine of the actor, kept alive by `self` until it
// ends. This form needs no lambda, so it is also safe to write inline in a
// `co_await` expression (see the compiler trap above):
//
//     int n = co_await callOnActor(recorder->strand(), recorder, &Recorder::countOnStrand, 5);
template <class Object, class R, class... Params, class... Args>
boost::asio::awaitable<R> callOnActor(Strand strand, std::shared_ptr<Object> self,
                                      boost::asio::awaitable<R> (Object::*member)(Params...), Args... args) {
    auto call = [self = std::move(self), member, ... args = std::move(args)]() mutable {
        return ((*self).*member)(std::move(args)...);
    };
    co_return co_await callOnActor(std::move(strand), std::move(call));
}

} // namespace nimbra
