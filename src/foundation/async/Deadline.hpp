#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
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
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Timer.hpp"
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
// is up: `sleepFor`/`sleepUntil` on a Clock, or in tests a OneShot the test
// resolves by hand, which makes races deterministic).
//
//     auto send = [self, request](CancellationToken t) { return self->client_->send(request, t); };
//     auto result = co_await withDeadline(std::move(send), sleepFor(self->clock_, 5s), token);
//     if (result.deadlineWon()) throw TimeoutError();
//
// - The first side to resolve wins: its value, or its failure (rethrown here),
//   is the result. The caller resumes by a post to its own executor.
// - Both sides start by a post, each on its own strand over the caller's
//   executor (so an operation made on an actor's strand still runs within
//   it); nothing of either runs before this call suspends.
// - The loser is cancelled and left to end on its own: never awaited, it must
//   own what it touches (`shared_from_this`, values by copy) because the
//   caller may be long gone. Both sides receive Asio cancellation, which ends
//   every wait of this kit (timers, OneShot, joins, locks, stream reads) at
//   once. The callable form also hands the operation a child of `token` and
//   cancels that child when the operation loses.
// - A loser that fails with anything but a cancellation is reported to the
//   hook set by `setDeadlineLoserFailureHook`, never dropped silently.
// - With a token: cancelling it cancels both sides and ends this call with
//   `CancellationError`.
template <class T>
boost::asio::awaitable<DeadlineResult<T>> withDeadline(boost::asio::awaitable<T> operation,
                                                       boost::asio::awaitable<void> deadline);

// The callable form: `operation(CancellationToken)` returns the awaitable.
template <class Operation>
    requires std::invocable<Operation&, CancellationToken>
auto withDeadline(Operation operation, boost::asio::awaitable<void> deadline, CancellationToken token);

// The same with a system-clock timer as the deadline.
template <class T, class Rep, class Period>
boost::asio::awaitable<DeadlineResult<T>> withDeadline(boost::asio::awaitable<T> operation,
                                                       std::chrono::duration<Rep, Period> timeout);

// Where the failure of a losing side goes (the program logs it). Until set,
// a short line goes to standard error. Thread-safe; the hook may be called on
// any thread and must not throw.
void setDeadlineLoserFailureHook(std::function<void(std::exception_ptr)> hook);

// ---------------------------------------------------------------------------

namespace detail {

// Tells the hook about a loser's failure; cancellations are what losers are
// expected to end with and are not reported.
void reportDeadlineLoserFailure(std::exception_ptr failure) noexcept;

using RaceStrand = boost::asio::strand<boost::asio::any_io_executor>;

// What both sides of one race share; it lives as long as the longer side.
template <class T>
struct DeadlineRace {
    explicit DeadlineRace(const boost::asio::any_io_executor& executor)
        : operationStrand(boost::asio::make_strand(executor)), deadlineStrand(boost::asio::make_strand(executor)) {}

    std::atomic<bool> decided{false};
    OneShot<DeadlineResult<T>> verdict;
    // Each side runs on its own strand so that its cancellation signal is
    // only ever touched from that strand.
    RaceStrand operationStrand;
    RaceStrand deadlineStrand;
    boost::asio::cancellation_signal stopOperation; // operation strand only
    boost::asio::cancellation_signal stopDeadline;  // deadline strand only
    std::optional<CancellationToken> operationToken; // the callable form's child token

    // True for the first side only.
    bool claim() { return !decided.exchange(true, std::memory_order_acq_rel); }

    static void stopOperationSide(const std::shared_ptr<DeadlineRace>& race) {
        if (race->operationToken) race->operationToken->cancel();
        boost::asio::post(race->operationStrand, [race] { race->stopOperation.emit(boost::asio::cancellation_type::all); });
    }
    static void stopDeadlineSide(const std::shared_ptr<DeadlineRace>& race) {
        boost::asio::post(race->deadlineStrand, [race] { race->stopDeadline.emit(boost::asio::cancellation_type::all); });
    }
};

// `start()` makes the operation's awaitable. The frame owns `start` (and so a
// coroutine lambda's captures) until the operation has ended.
template <class T, class Start>
boost::asio::awaitable<void> runRacedOperation(std::shared_ptr<DeadlineRace<T>> race, Start start) {
    std::optional<DeadlineResult<T>> won;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await start();
            won.emplace(DeadlineResult<T>{DeadlineWinner::operation});
        } else {
            T value = co_await start();
            won.emplace(DeadlineResult<T>{DeadlineWinner::operation, std::optional<T>(std::move(value))});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!race->claim()) {
        if (failure) reportDeadlineLoserFailure(failure);
        co_return;
    }
    if (failure) {
        race->verdict.fail(failure);
    } else {
        race->verdict.resume(std::move(*won));
    }
    DeadlineRace<T>::stopDeadlineSide(race);
}

template <class T>
boost::asio::awaitable<void> runRacedDeadline(std::shared_ptr<DeadlineRace<T>> race, boost::asio::awaitable<void> deadline) {
    std::exception_ptr failure;
    try {
        co_await std::move(deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!race->claim()) {
        if (failure) reportDeadlineLoserFailure(failure);
        co_return;
    }
    if (failure) {
        race->verdict.fail(failure);
    } else {
        DeadlineResult<T> result{};
        result.winner = DeadlineWinner::deadline;
        race->verdict.resume(std::move(result));
    }
    DeadlineRace<T>::stopOperationSide(race);
}

template <class T, class Start>
boost::asio::awaitable<DeadlineResult<T>> runDeadlineRace(Start operation, boost::asio::awaitable<void> deadline,
                                                          std::optional<CancellationToken> operationToken,
                                                          std::optional<CancellationToken> callerToken) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto race = std::make_shared<DeadlineRace<T>>(executor);
    race->operationToken = std::move(operationToken);
    // Spawning connects each side's cancellation slot before either side can
    // run (both start by post on strands this coroutine is not running on)
    // and emit on the other's.
    boost::asio::co_spawn(race->deadlineStrand, runRacedDeadline<T>(race, std::move(deadline)),
                          boost::asio::bind_cancellation_slot(race->stopDeadline.slot(), boost::asio::detached));
    boost::asio::co_spawn(race->operationStrand, runRacedOperation<T>(race, std::move(operation)),
                          boost::asio::bind_cancellation_slot(race->stopOperation.slot(), boost::asio::detached));
    if (!callerToken) co_return co_await race->verdict.wait();
    try {
        co_return co_await race->verdict.wait(*callerToken);
    } catch (const CancellationError&) {
        // The caller gave up: neither side is wanted any more.
        if (race->claim()) {
            DeadlineRace<T>::stopOperationSide(race);
            DeadlineRace<T>::stopDeadlineSide(race);
        }
        throw;
    }
}

} // namespace detail

template <class T>
boost::asio::awaitable<DeadlineResult<T>> withDeadline(boost::asio::awaitable<T> operation,
                                                       boost::asio::awaitable<void> deadline) {
    auto start = [operation = std::move(operation)]() mutable { return std::move(operation); };
    return detail::runDeadlineRace<T>(std::move(start), std::move(deadline), std::nullopt, std::nullopt);
}

template <class Operation>
    requires std::invocable<Operation&, CancellationToken>
auto withDeadline(Operation operation, boost::asio::awaitable<void> deadline, CancellationToken token) {
    using T = typename detail::AwaitableValue<std::invoke_result_t<Operation&, CancellationToken>>::type;
    CancellationToken operationToken = token.child();
    auto start = [operation = std::move(operation), operationToken]() mutable { return operation(operationToken); };
    return detail::runDeadlineRace<T>(std::move(start), std::move(deadline), std::move(operationToken), std::move(token));
}

template <class T, class Rep, class Period>
boost::asio::awaitable<DeadlineResult<T>> withDeadline(boost::asio::awaitable<T> operation,
                                                       std::chrono::duration<Rep, Period> timeout) {
    return withDeadline(std::move(operation), sleepFor(timeout));
}

} // namespace nimbra
