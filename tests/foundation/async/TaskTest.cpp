#include "foundation/async/Task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/async/OneShot.hpp"
#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra {
namespace {

using boost::asio::awaitable;
using testing::spawnRecorded;
using ExecStrand = boost::asio::strand<boost::asio::any_io_executor>;

// A body that parks on `gate` (cancellable through its token) and then
// returns or throws what the gate delivered.
auto gatedBody(OneShot<std::string> gate) {
    return [gate](CancellationToken) -> awaitable<std::string> { co_return co_await gate.wait(); };
}

template <class T>
awaitable<std::pair<T, bool>> joinOn(Task<T> task, ExecStrand strand) {
    T value = co_await task.join();
    co_return std::pair<T, bool>{std::move(value), strand.running_in_this_thread()};
}

// Two joiners on two different strands of a real pool: both receive the
// result, each on its own strand.
TEST(Task, EveryJoinerGetsTheResultOnItsOwnStrand) {
    testing::ThreadPoolContext pool(4);
    ExecStrand first = boost::asio::make_strand(pool.executor());
    ExecStrand second = boost::asio::make_strand(pool.executor());
    OneShot<std::string> gate;
    Task<std::string> task = spawnTask(pool.executor(), CancellationToken(), gatedBody(gate));

    auto a = spawnRecorded(first, joinOn(task, first));
    auto b = spawnRecorded(second, joinOn(task, second));
    std::thread completer([&] { gate.resume("summary"); });
    completer.join();
    while (!a->done || !b->done) std::this_thread::yield();

    EXPECT_EQ(a->get(), std::make_pair(std::string("summary"), true));
    EXPECT_EQ(b->get(), std::make_pair(std::string("summary"), true));
    EXPECT_TRUE(task.isFinished());
}

TEST(Task, EveryJoinerGetsTheFailure) {
    ManualMainExecutor main;
    OneShot<std::string> gate;
    Task<std::string> task = spawnTask(main.executor(), CancellationToken(), gatedBody(gate));
    auto a = spawnRecorded(main.executor(), task.join());
    auto b = spawnRecorded(main.executor(), task.join());
    main.runUntilIdle();
    EXPECT_FALSE(a->done);

    gate.fail(std::make_exception_ptr(std::runtime_error("no network")));
    main.runUntilIdle();
    EXPECT_THROW(a->get(), std::runtime_error);
    EXPECT_THROW(b->get(), std::runtime_error);
    // A joiner that arrives after the end gets the same failure.
    auto late = spawnRecorded(main.executor(), task.join());
    main.runUntilIdle();
    EXPECT_THROW(late->get(), std::runtime_error);
}

// cancel() goes through the token the body was given: a body parked on a
// cancellable wait ends with CancellationError, which every joiner sees.
TEST(Task, CancelFromAnotherThreadReachesTheParkedBody) {
    ManualMainExecutor main;
    CancellationToken token;
    Task<int> task = spawnTask(main.executor(), token, [](CancellationToken t) -> awaitable<int> {
        OneShot<int> never(t);
        co_return co_await never.wait();
    });
    auto joined = spawnRecorded(main.executor(), task.join());
    main.runUntilIdle();
    EXPECT_FALSE(task.isFinished());

    std::thread canceller([&] { task.cancel(); });
    canceller.join();
    EXPECT_TRUE(token.isCancelled());
    ASSERT_TRUE(main.runUntil([&] { return joined->done.load(); }));
    EXPECT_THROW(joined->get(), CancellationError);
}

// The body never runs inside spawnTask, even when spawned from the executor
// it runs on: an actor spawning work from its strand is not re-entered.
TEST(Task, BodyStartsOnlyAfterSpawnReturns) {
    ManualMainExecutor main;
    bool bodyRan = false, ranBeforeReturn = true;
    boost::asio::post(main.executor(), [&] {
        Task<void> task = spawnTask(main.executor(), CancellationToken(), [&](CancellationToken) -> awaitable<void> {
            bodyRan = true;
            co_return;
        });
        ranBeforeReturn = bodyRan;
    });
    main.runUntilIdle();
    EXPECT_FALSE(ranBeforeReturn);
    EXPECT_TRUE(bodyRan);
}

TEST(Task, DroppedHandleLeavesTheBodyRunning) {
    ManualMainExecutor main;
    auto finished = std::make_shared<bool>(false);
    OneShot<> gate;
    {
        Task<void> dropped = spawnTask(main.executor(), CancellationToken(), [gate, finished](CancellationToken) -> awaitable<void> {
            co_await gate.wait();
            *finished = true;
        });
    }
    main.runUntilIdle();
    gate.resume();
    main.runUntilIdle();
    EXPECT_TRUE(*finished);
}

} // namespace
} // namespace nimbra
