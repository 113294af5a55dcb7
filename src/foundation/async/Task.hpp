#pragma once

#include <algorithm>
#include <cassert>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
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
// - A join ends early, with `CancellationError`, when the token given to
//   `join(token)` is cancelled or the await is cancelled the Asio way
//   (`task.join() || sleepFor(...)`, `withDeadline`); the task runs on.
// - The awaitable `join()` returns holds the task's state itself: made now and
//   started later, it joins this task even if the handle has been reassigned.
//
// Copies share one state. An empty handle asserts (and throws
// std::logic_error in release builds) on every member but `isValid()`.
// Thread-safety: every member may be called from any thread.
template <class T>
class Task {
    static_assert(std::is_void_v<T> || std::is_copy_constructible_v<T>,
                  "Task<T> hands every joiner its own copy of the result, so T must be copyable; "
                  "return a std::shared_ptr to a move-only result instead");

public:
    // The empty handle: not a task. Only assignment and `isValid()` apply.
    Task() = default;

    bool isValid() const noexcept { return state_ != nullptr; }

    // Waits for the body to end; returns its value or rethrows its failure.
    boost::asio::awaitable<T> join() const { return joinOn(checkedState(), std::nullopt); }

    // The same; cancelling `token` ends this join (not the task).
    boost::asio::awaitable<T> join(CancellationToken token) const { return joinOn(checkedState(), std::move(token)); }

    // Requests cancellation through the task's token.
    void cancel() const { checkedState()->token.cancel(); }

    bool isFinished() const {
        const auto& state = checkedState();
        std::lock_guard lock(state->mutex);
        return state->outcome.has_value();
    }

    const CancellationToken& token() const { return checkedState()->token; }

    template <class Executor, class Body>
    friend auto spawnTask(const Executor& executor, CancellationToken token, Body body);

private:
    struct State {
        explicit State(CancellationToken t) : token(std::move(t)) {}

        const CancellationToken token;
        std::mutex mutex;
        std::optional<detail::Outcome<T>> outcome;                   // guarded by mutex
        std::vector<std::shared_ptr<detail::Waiting<T>>> joiners;    // guarded by mutex

        void finish(detail::Outcome<T> result) {
            std::vector<std::shared_ptr<detail::Waiting<T>>> waiting;
            {
                std::lock_guard lock(mutex);
                outcome = result;
                waiting.swap(joiners);
            }
            for (auto& joiner : waiting) {
                detail::Outcome<T> copy = result;
                joiner->settle(copy); // a join that was cancelled meanwhile drops its copy
            }
        }

        // A cancelled join leaves the list, so that many short joins of a
        // long task do not pile up.
        void forget(const std::shared_ptr<detail::Waiting<T>>& joiner) {
            std::shared_ptr<detail::Waiting<T>> removed; // destroyed after the lock
            std::lock_guard lock(mutex);
            auto it = std::find(joiners.begin(), joiners.end(), joiner);
            if (it != joiners.end()) {
                removed = std::move(*it);
                joiners.erase(it);
            }
        }

        static void addJoiner(const std::shared_ptr<State>& state, std::shared_ptr<detail::Waiting<T>> joiner) {
            std::weak_ptr<State> weakState = state;
            std::weak_ptr<detail::Waiting<T>> weakJoiner = joiner;
            joiner->onAbandon([weakState, weakJoiner] {
                auto s = weakState.lock();
                auto j = weakJoiner.lock();
                if (s && j) s->forget(j);
            });
            std::optional<detail::Outcome<T>> ready;
            {
                std::lock_guard lock(state->mutex);
                if (!state->outcome) {
                    state->joiners.push_back(std::move(joiner));
                    return;
                }
                ready = state->outcome;
            }
            joiner->settle(*ready);
        }
    };

    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    const std::shared_ptr<State>& checkedState() const {
        assert(state_ && "empty Task handle");
        if (!state_) throw std::logic_error("empty Task handle");
        return state_;
    }

    static boost::asio::awaitable<T> joinOn(std::shared_ptr<State> state, std::optional<CancellationToken> token) {
        auto park = [state = std::move(state)](std::shared_ptr<detail::Waiting<T>> joiner) {
            State::addJoiner(state, std::move(joiner));
        };
        return detail::awaitSettled<T>(std::move(park), std::move(token));
    }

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
