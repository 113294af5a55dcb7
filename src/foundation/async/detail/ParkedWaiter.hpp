#pragma once

// Internal building blocks of the async kit: how a coroutine parks until some
// other thread hands it a result, and how that result travels. Not for use
// outside src/foundation/async.

#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
        auto executor = std::move(executor_);
        boost::asio::post(executor, [handler = std::move(handler_), arg = std::move(arg)]() mutable {
            handler->invoke(std::move(arg));
        });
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

// Suspends the calling coroutine and hands `park` a ParkedWaiter for it. `park`
// runs after the coroutine has suspended; it stores the waiter somewhere or
// resumes it at once (still by post). Pass `park` as a named local moved in,
// never a lambda written inside the co_await expression (g++ 12 destroys such
// temporaries twice; see Actor.hpp).
template <class Arg, class Park>
boost::asio::awaitable<Arg> parkUntilResumed(Park park) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Arg)>(
        [park = std::move(park)](auto handler) mutable { park(ParkedWaiter<Arg>(std::move(handler))); },
        boost::asio::use_awaitable);
}

} // namespace nimbra::detail
