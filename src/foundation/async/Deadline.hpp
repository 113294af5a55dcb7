#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/async/OneShot.hpp"
#include "foundation/async/detail/ParkedWaiter.hpp"

namespace nimbra {

enum class DeadlineWinner { operation, deadline };

// The result of a deadline race: who won, and the operation's value when the
// operation won.
template <class T>
struct DeadlineResult {
    DeadlineWinner winner = DeadlineWinner::deadline;
    std::optional<T> value; // present exactly when the operation won

    bool operationWon() const { return winner == DeadlineWinner::operation; }
    bool deadlineWon() const { return winner == DeadlineWinner::deadline; }
};

template <>
struct DeadlineResult<void> {
    DeadlineWinner winner = DeadlineWinner::deadline;

    bool operationWon() const { return winner == DeadlineWinner::operation; }
    bool deadlineWon() const { return winner == DeadlineWinner::deadline; }
};

// Races `operation` against `deadline` (any awaitable that completes when time
// is up: a timer from `sleepFor`, a clock-driven wait, or in tests a OneShot the
// test resolves by hand, which makes races deterministic).
//
//     auto result = co_await withDeadline(self->client_->send(request), sleepFor(5s));
//     if (result.deadlineWon()) throw TimeoutError();
//
// - The first side to resolve wins: its value, or its failure (rethrown here),
//   is the result. The caller resumes by a post to its own executor.
// - The losing operation keeps running, unobserved: it is never awaited, its
//   result and failure are discarded, and it must own what it touches
//   (`shared_from_this`, values by copy) because the caller may be long gone.
//   To make it stop, give it a CancellationToken and cancel that.
// - A losing deadline receives an Asio cancellation request, so a timer stops
//   at once instead of holding its executor open.
// - Both sides start by post on the caller's executor (the deadline on a
//   strand of it).
template <class T>
boost::asio::awaitable<DeadlineResult<T>> withDeadline(boost::asio::awaitable<T> operation,
                                                       boost::asio::awaitable<void> deadline);

// The same with a steady-clock timer as the deadline.
template <class T, class Rep, class Period>
boost::asio::awaitable<DeadlineResult<T>> withDeadline(boost::asio::awaitable<T> operation,
                                                       std::chrono::duration<Rep, Period> timeout);

// Completes after `duration` on a steady-clock timer of the caller's executor;
// throws on Asio cancellation.
template <class Rep, class Period>
boost::asio::awaitable<void> sleepFor(std::chrono::duration<Rep, Period> duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// ---------------------------------------------------------------------------

namespace detail {

// What both sides of one race share; it lives as long as the longer side.
template <class T>
struct DeadlineRace {
    explicit DeadlineRace(boost::asio::any_io_executor deadlineExecutor) : deadlineStrand(std::move(deadlineExecutor)) {}

    std::atomic<bool> decided{false};
    OneShot<DeadlineResult<T>> verdict;
    // The deadline runs on its own strand so that its cancellation signal is
    // only ever touched from that strand.
    boost::asio::strand<boost::asio::any_io_executor> deadlineStrand;
    boost::asio::cancellation_signal stopDeadline; // deadline strand only

    // True for the first side only.
    bool claim() { return !decided.exchange(true, std::memory_order_acq_rel); }
};

template <class T>
boost::asio::awaitable<void> runRacedOperation(std::shared_ptr<DeadlineRace<T>> race, boost::asio::awaitable<T> operation) {
    std::optional<DeadlineResult<T>> won;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            won.emplace(DeadlineResult<T>{DeadlineWinner::operation});
        } else {
            T value = co_await std::move(operation);
            won.emplace(DeadlineResult<T>{DeadlineWinner::operation, std::optional<T>(std::move(value))});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!race->claim()) co_return; // lost: the result is nobody's
    if (failure) {
        race->verdict.fail(failure);
    } else {
        race->verdict.resume(std::move(*won));
    }
    // Stop a still-running deadline (a timer) instead of leaving it pending.
    boost::asio::post(race->deadlineStrand, [race] { race->stopDeadline.emit(boost::asio::cancellation_type::all); });
}

template <class T>
boost::asio::awaitable<void> runRacedDeadline(std::shared_ptr<DeadlineRace<T>> race, boost::asio::awaitable<void> deadline) {
    std::exception_ptr failure;
    try {
        co_await std::move(deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!race->claim()) co_return;
    if (failure) {
        race->verdict.fail(failure);
    } else {
        DeadlineResult<T> result{};
        result.winner = DeadlineWinner::deadline;
        race->verdict.resume(std::move(result));
    }
}

} // namespace detail

template <class T>
boost::asio::awaitable<DeadlineResult<T>> withDeadline(boost::asio::awaitable<T> operation,
                                                       boost::asio::awaitable<void> deadline) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto race = std::make_shared<detail::DeadlineRace<T>>(executor);
    // The deadline first: spawning it connects its cancellation slot, which
    // must be in place before the operation can finish and emit on it.
    boost::asio::co_spawn(race->deadlineStrand, detail::runRacedDeadline<T>(race, std::move(deadline)),
                          boost::asio::bind_cancellation_slot(race->stopDeadline.slot(), boost::asio::detached));
    boost::asio::co_spawn(executor, detail::runRacedOperation<T>(race, std::move(operation)), boost::asio::detached);
    co_return co_await race->verdict.wait();
}

template <class T, class Rep, class Period>
boost::asio::awaitable<DeadlineResult<T>> withDeadline(boost::asio::awaitable<T> operation,
                                                       std::chrono::duration<Rep, Period> timeout) {
    return withDeadline(std::move(operation), sleepFor(timeout));
}

} // namespace nimbra
