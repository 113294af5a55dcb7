// One cancellation model: every parked wait of the kit ends with
// CancellationError when its token is cancelled or when Asio cancels the
// await (the `||` operator, withDeadline), and the owner forgets the wait.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "foundation/Locked.hpp"
#include "foundation/async/AsyncFifoMutex.hpp"
#include "foundation/async/AsyncStream.hpp"
#include "foundation/async/AsyncTestSupport.hpp"
#include "foundation/async/Deadline.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"
#include "foundation/async/Timer.hpp"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing::spawnRecorded;

// The kit's parked waits, each with a way to see that its owner forgot it.
struct Parked {
    OneShot<int> shot;
    OneShot<int> gate; // the task's body waits on it
    Task<int> task;
    AsyncFifoMutex mutex{4};
    std::optional<AsyncFifoMutex::Guard> held;
    AsyncStream<int> stream;
    AsyncStream<int>::Continuation continuation;

    explicit Parked(ManualMainExecutor& main, std::pair<AsyncStream<int>, AsyncStream<int>::Continuation> made =
                                                  AsyncStream<int>::make())
        : stream(std::move(made.first)), continuation(std::move(made.second)) {
        auto body = [g = gate](CancellationToken) -> awaitable<int> { co_return co_await g.wait(); };
        task = spawnTask(main.executor(), CancellationToken(), body);
        held.emplace(testing::runToEnd(main, mutex.lock()));
    }
    // The body's frame holds the gate that holds the body: end it (the
    // executor, destroyed after this, drops the resumption).
    ~Parked() {
        if (!gate.isResolved()) gate.resume(0);
    }
};

struct WaitCase {
    const char* name;
    // The wait, optionally with a token.
    std::function<awaitable<void>(Parked&, std::optional<CancellationToken>)> wait;
    // After the wait was cancelled: the owner still works and forgot it.
    std::function<void(Parked&, ManualMainExecutor&)> checkForgotten;
};

awaitable<void> discard(awaitable<int> a) { (void)co_await std::move(a); }
awaitable<void> discardGuard(awaitable<AsyncFifoMutex::Guard> a) { (void)co_await std::move(a); }
awaitable<void> discardNext(awaitable<std::optional<int>> a) { (void)co_await std::move(a); }

std::vector<WaitCase> waitCases() {
    return {
        {"OneShot::wait",
         [](Parked& p, std::optional<CancellationToken> t) { return discard(t ? p.shot.wait(*t) : p.shot.wait()); },
         [](Parked& p, ManualMainExecutor& main) {
             EXPECT_TRUE(p.shot.isResolved()); // resolved by the cancellation
             p.shot.resume(1);                 // expected and ignored
             main.runUntilIdle();
         }},
        {"Task::join",
         [](Parked& p, std::optional<CancellationToken> t) { return discard(t ? p.task.join(*t) : p.task.join()); },
         [](Parked& p, ManualMainExecutor& main) {
             EXPECT_FALSE(p.task.isFinished()); // the task runs on
             p.gate.resume(5);
             EXPECT_EQ(testing::runToEnd(main, p.task.join()), 5);
         }},
        {"AsyncFifoMutex::lock",
         [](Parked& p, std::optional<CancellationToken> t) { return discardGuard(t ? p.mutex.lock(*t) : p.mutex.lock()); },
         [](Parked& p, ManualMainExecutor& main) {
             EXPECT_EQ(p.mutex.waiterCount(), 0u); // left the queue
             p.held.reset();
             EXPECT_FALSE(p.mutex.isLocked()); // not handed to the cancelled waiter
             EXPECT_TRUE(testing::runToEnd(main, p.mutex.lock()).ownsLock());
         }},
        {"AsyncStream::next",
         [](Parked& p, std::optional<CancellationToken>) { return discardNext(p.stream.next()); },
         [](Parked& p, ManualMainExecutor& main) {
             // The stream lives on; a value yielded now is kept for the next read.
             EXPECT_TRUE(p.continuation.yield(9).isEnqueued());
             EXPECT_EQ(testing::runToEnd(main, p.stream.next()), std::optional<int>(9));
         }},
    };
}

// `wait || timer`: the timer wins, the wait ends at once, and the call
// returns (it used to stay parked for ever).
TEST(CancellationBridge, EveryParkedWaitEndsWhenTheOtherSideOfOrWins) {
    for (const auto& c : waitCases()) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ManualMainExecutor main;
        Parked parked(main);
        auto race = [](awaitable<void> wait, const ManualClock& clk) -> awaitable<std::size_t> {
            auto winner = co_await (std::move(wait) || sleepFor(clk, 1s));
            co_return winner.index();
        };
        auto result = spawnRecorded(main.executor(), race(c.wait(parked, std::nullopt), clock));
        main.runUntilIdle();
        EXPECT_FALSE(result->done);
        clock.advance(1s);
        main.runUntilIdle();
        ASSERT_TRUE(result->done);
        EXPECT_EQ(result->get(), 1u);
        c.checkForgotten(parked, main);
    }
}

// The token forms: cancelling from another thread ends the wait with
// CancellationError.
TEST(CancellationBridge, TokenFormsEndTheWait) {
    for (const auto& c : waitCases()) {
        if (std::string(c.name) == "AsyncStream::next") continue; // its token ends the stream: see AsyncStreamTest
        SCOPED_TRACE(c.name);
        ManualMainExecutor main;
        Parked parked(main);
        CancellationToken token;
        auto result = spawnRecorded(main.executor(), c.wait(parked, token));
        main.runUntilIdle();
        EXPECT_FALSE(result->done);
        std::thread([token] { token.cancel(); }).join();
        main.runUntilIdle();
        ASSERT_TRUE(result->done);
        EXPECT_THROW(result->get(), CancellationError);
        c.checkForgotten(parked, main);
    }
}

awaitable<std::string> operationOn(OneShot<std::string> shot) { co_return co_await shot.wait(); }

// A OneShot used as a deadline that loses is cancelled, not left parked
// holding its executor's work.
TEST(CancellationBridge, LosingOneShotDeadlineIsReleased) {
    ManualMainExecutor main;
    OneShot<std::string> operation;
    OneShot<> deadline;
    auto result = spawnRecorded(main.executor(), withDeadline(operationOn(operation), deadline.wait()));
    main.runUntilIdle();
    operation.resume("done");
    main.runUntilIdle();
    EXPECT_EQ(result->get().value, std::optional<std::string>("done"));
    EXPECT_TRUE(deadline.isResolved());
    EXPECT_EQ(main.context().get_executor().running_in_this_thread(), false);
    // Nothing is left parked on the executor: it runs dry.
    main.context().restart();
    EXPECT_EQ(main.context().run_for(std::chrono::milliseconds(1)), 0u);
    EXPECT_TRUE(main.context().stopped());
}

// withDeadline on a task's join: the join made from the handle is safe, and
// a lost join leaves the task running.
TEST(CancellationBridge, DeadlineOnATaskJoin) {
    ManualClock clock;
    ManualMainExecutor main;
    OneShot<int> gate;
    auto body = [gate](CancellationToken) -> awaitable<int> { co_return co_await gate.wait(); };
    auto task = spawnTask(main.executor(), CancellationToken(), body);
    auto result = spawnRecorded(main.executor(), withDeadline(task.join(), sleepFor(clock, 5s)));
    main.runUntilIdle();
    clock.advance(5s);
    main.runUntilIdle();
    EXPECT_TRUE(result->get().deadlineWon());
    EXPECT_FALSE(task.isFinished());
    gate.resume(3);
    EXPECT_EQ(testing::runToEnd(main, task.join()), 3);
}

// The callable form: the operation gets a child of the caller's token, which
// is cancelled when the deadline wins; the caller's cancel ends the call
// and both sides.
TEST(CancellationBridge, DeadlineWithATokenCancelsTheLoserThroughAChild) {
    ManualClock clock;
    ManualMainExecutor main;
    CancellationToken caller;
    auto seen = std::make_shared<std::optional<CancellationToken>>();
    auto operation = [seen](CancellationToken token) -> awaitable<int> {
        *seen = token;
        co_await sleepFor(SystemClock::shared(), 1h, token);
        co_return 1;
    };
    auto result = spawnRecorded(main.executor(), withDeadline(operation, sleepFor(clock, 2s), caller));
    main.runUntilIdle();
    ASSERT_TRUE(seen->has_value());
    EXPECT_FALSE(**seen == caller);
    clock.advance(2s);
    main.runUntilIdle();
    EXPECT_TRUE(result->get().deadlineWon());
    EXPECT_TRUE((*seen)->isCancelled());
    EXPECT_FALSE(caller.isCancelled());

    // The caller's own cancel.
    auto second = spawnRecorded(main.executor(), withDeadline(operation, sleepFor(clock, 1h), caller));
    main.runUntilIdle();
    caller.cancel();
    main.runUntilIdle();
    EXPECT_THROW(second->get(), CancellationError);
    EXPECT_TRUE((*seen)->isCancelled());
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 0u); // the deadline's alarm is gone too
}

// A loser that fails with anything but a cancellation is reported to the
// hook; a cancelled loser is not.
TEST(CancellationBridge, LoserFailureGoesToTheHook) {
    ManualMainExecutor main;
    auto reported = std::make_shared<Locked<std::vector<std::string>>>();
    setDeadlineLoserFailureHook([reported](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            reported->withLock([&](auto& r) { r.push_back(e.what()); });
        }
    });
    auto failsLate = [](OneShot<> gate) -> awaitable<int> {
        try {
            co_await gate.wait();
        } catch (const CancellationError&) {
        }
        throw std::runtime_error("write failed after the deadline");
    };
    auto cancelledQuietly = [](OneShot<> gate) -> awaitable<int> {
        co_await gate.wait();
        co_return 0;
    };
    OneShot<> deadline1, deadline2;
    auto first = spawnRecorded(main.executor(), withDeadline(failsLate(OneShot<>()), deadline1.wait()));
    auto second = spawnRecorded(main.executor(), withDeadline(cancelledQuietly(OneShot<>()), deadline2.wait()));
    main.runUntilIdle();
    deadline1.resume();
    deadline2.resume();
    main.runUntilIdle();
    EXPECT_TRUE(first->get().deadlineWon());
    EXPECT_TRUE(second->get().deadlineWon());
    setDeadlineLoserFailureHook(nullptr);
    EXPECT_EQ(reported->snapshot(), std::vector<std::string>{"write failed after the deadline"});
}

} // namespace
} // namespace nimbra
