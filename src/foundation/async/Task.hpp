#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/detail/ParkedWaiter.hpp"

namespace nimbra {

// A coroutine started on an executor, with a result that any number of
// awaiters may join. The task carries the cancellation token it was started
// with; the body receives it as its parameter and checks it after every
// suspension.
//
//     Task<Summary> task = spawnTask(actor.strand(), token,
//         [self = shared_from_this()](CancellationToken token) -> awaitable<Summary> {
//             auto text = co_await self->load();
//             token.throwIfCancelled();
//             co_return summarise(text);
//         });
//     Summary s = co_await task.join();      // from any executor, by any number of joiners
//     task.cancel();                         // asks the body to stop, through the token
//
// - Every joiner gets the result (a copy) or the failure, and resumes by a post
//   to its own executor. Joining a finished task still completes by post.
// - `cancel()` only requests: the body decides when to stop (it usually throws
//   `CancellationError`, which joiners then receive).
// - Dropping every copy of the handle neither cancels nor stops the body; it
//   runs to its end. The body owns what it touches.
//
// Copies share one state. Thread-safety: every member may be called from any
// thread.
template <class T>
class Task {
public:
    // The empty handle: not a task. Only assignment and `isValid()` apply.
    Task() = default;

    bool isValid() const noexcept { return state_ != nullptr; }

    // Waits for the body to end; returns its value or rethrows its failure.
    boost::asio::awaitable<T> join() const {
        auto state = state_;
        auto park = [state](detail::ParkedWaiter<detail::Outcome<T>> joiner) { state->addJoiner(std::move(joiner)); };
        auto outcome = co_await detail::parkUntilResumed<detail::Outcome<T>>(std::move(park));
        co_return detail::unwrap<T>(std::move(outcome));
    }

    // Requests cancellation through the task's token.
    void cancel() const noexcept { state_->token.cancel(); }

    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcome.has_value();
    }

    const CancellationToken& token() const noexcept { return state_->token; }

    template <class Executor, class Body>
    friend auto spawnTask(const Executor& executor, CancellationToken token, Body body);

private:
    struct State {
        explicit State(CancellationToken t) : token(std::move(t)) {}

        const CancellationToken token;
        std::mutex mutex;
        std::optional<detail::Outcome<T>> outcome;                  // guarded by mutex
        std::vector<detail::ParkedWaiter<detail::Outcome<T>>> joiners; // guarded by mutex

        void finish(detail::Outcome<T> result) {
            std::vector<detail::ParkedWaiter<detail::Outcome<T>>> waiting;
            {
                std::lock_guard lock(mutex);
                outcome = result;
                waiting.swap(joiners);
            }
            for (auto& joiner : waiting) std::move(joiner).resume(result);
        }

        void addJoiner(detail::ParkedWaiter<detail::Outcome<T>> joiner) {
            std::optional<detail::Outcome<T>> ready;
            {
                std::lock_guard lock(mutex);
                if (!outcome) {
                    joiners.push_back(std::move(joiner));
                    return;
                }
                ready = outcome;
            }
            std::move(joiner).resume(std::move(*ready));
        }
    };

    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The frame owns the body (and so the lambda's captures) for as long as
    // the body's coroutine runs.
    template <class Body>
    static boost::asio::awaitable<void> run(std::shared_ptr<State> state, Body body) {
        // co_spawn may start this frame inline on the spawning thread; the
        // body must not run before spawnTask has returned (an actor spawning
        // from its strand is not re-entered).
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        std::optional<detail::Outcome<T>> result;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await body(state->token);
                result.emplace(detail::valueOutcome<T>({}));
            } else {
                result.emplace(detail::valueOutcome<T>(co_await body(state->token)));
            }
        } catch (...) {
            result.emplace(detail::failureOutcome<T>(std::current_exception()));
        }
        state->finish(std::move(*result));
    }

    std::shared_ptr<State> state_;
};

// Starts `body(token)` on `executor` (usually an actor's strand) and returns
// the task. `body` is a callable taking a CancellationToken and returning an
// awaitable. The body starts by a post: never before spawnTask returns.
template <class Executor, class Body>
auto spawnTask(const Executor& executor, CancellationToken token, Body body) {
    using T = typename detail::AwaitableValue<std::invoke_result_t<Body&, CancellationToken>>::type;
    auto state = std::make_shared<typename Task<T>::State>(std::move(token));
    boost::asio::co_spawn(executor, Task<T>::run(state, std::move(body)), boost::asio::detached);
    return Task<T>(std::move(state));
}

} // namespace nimbra
