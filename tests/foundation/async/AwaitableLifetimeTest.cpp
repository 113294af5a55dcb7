// Awaitables of the kit made now and started later: each holds what it needs
// (shared state, tokens by value) from the moment it is made, so it neither
// follows a handle reassigned meanwhile nor reads an object that is gone.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/async/AsyncFifoMutex.hpp"
#include "foundation/async/AsyncStream.hpp"
#include "foundation/async/AsyncTestSupport.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {
namespace {

using boost::asio::awaitable;
using testing::spawnRecorded;

auto returning(int value) {
    return [value](CancellationToken) -> awaitable<int> { co_return value; };
}

// A join made from a task member, which is then reassigned: the join still
// joins the task it was made from.
TEST(AwaitableLifetime, JoinFollowsTheTaskItWasMadeFrom) {
    ManualMainExecutor main;
    struct Owner {
        Task<int> current;
    } owner{spawnTask(main.executor(), CancellationToken(), returning(1))};
    auto join = owner.current.join();
    owner.current = spawnTask(main.executor(), CancellationToken(), returning(2));
    auto result = spawnRecorded(main.executor(), std::move(join));
    main.runUntilIdle();
    EXPECT_EQ(result->get(), 1);
}

// A wait made from a shot that is then reassigned and whose other copies
// are gone but the completer's.
TEST(AwaitableLifetime, WaitFollowsTheShotItWasMadeFrom) {
    ManualMainExecutor main;
    auto shot = std::make_unique<OneShot<std::string>>();
    OneShot<std::string> completer = *shot;
    auto wait = shot->wait();
    *shot = OneShot<std::string>();
    shot.reset();
    auto result = spawnRecorded(main.executor(), std::move(wait));
    main.runUntilIdle();
    completer.resume("from the first shot");
    main.runUntilIdle();
    EXPECT_EQ(result->get(), "from the first shot");
}

// next() with a temporary child token, started after the temporary is gone:
// the token still works, and so does the parent's cancel through it.
TEST(AwaitableLifetime, NextKeepsATemporaryTokenAndItsLink) {
    ManualMainExecutor main;
    auto [stream, continuation] = AsyncStream<int>::make();
    CancellationToken parent;
    auto first = stream.next(parent.child());
    auto second = stream.next(parent.child());

    auto one = spawnRecorded(main.executor(), std::move(first));
    main.runUntilIdle();
    continuation.yield(7);
    main.runUntilIdle();
    EXPECT_EQ(one->get(), std::optional<int>(7));

    auto two = spawnRecorded(main.executor(), std::move(second));
    main.runUntilIdle();
    EXPECT_FALSE(two->done);
    parent.cancel();
    main.runUntilIdle();
    EXPECT_EQ(two->get(), std::nullopt);
    EXPECT_TRUE(continuation.yield(8).isTerminated());
}

// lock() made while the mutex lives and started after it is gone.
TEST(AwaitableLifetime, LockStartedAfterTheMutexIsGone) {
    ManualMainExecutor main;
    auto mutex = std::make_unique<AsyncFifoMutex>(4);
    auto lock = mutex->lock();
    mutex.reset();
    auto result = spawnRecorded(main.executor(), std::move(lock));
    main.runUntilIdle();
    auto guard = result->get();
    EXPECT_TRUE(guard.ownsLock());
}

// A Task whose token descends from a root through intermediate tokens that
// are gone: cancelling the root cancels the task.
TEST(AwaitableLifetime, TaskOnAGrandchildTokenIsCancelledByTheRoot) {
    ManualMainExecutor main;
    CancellationToken root;
    auto body = [](CancellationToken token) -> awaitable<int> {
        co_await OneShot<>(token).wait();
        co_return 1;
    };
    auto task = spawnTask(main.executor(), root.child().child(), body);
    auto joined = spawnRecorded(main.executor(), task.join());
    main.runUntilIdle();
    EXPECT_FALSE(joined->done);
    root.cancel();
    main.runUntilIdle();
    EXPECT_THROW(joined->get(), CancellationError);
}

// An empty task handle and a moved-from stream refuse use instead of
// dereferencing null: an assertion stops a debug build, a release build (no
// assertions) throws.
#ifdef NDEBUG
#define EXPECT_REFUSED(statement, text) EXPECT_THROW(statement, std::logic_error)
#else
#define EXPECT_REFUSED(statement, text) EXPECT_DEATH(statement, text)
#endif

TEST(AwaitableLifetimeDeathTest, EmptyHandlesAssert) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Task<int> empty;
    EXPECT_REFUSED((void)empty.join(), "empty Task");
    EXPECT_REFUSED(empty.cancel(), "empty Task");
    auto [stream, continuation] = AsyncStream<int>::make();
    AsyncStream<int> taken = std::move(stream);
    EXPECT_REFUSED((void)stream.next(), "moved-from AsyncStream");
}

#undef EXPECT_REFUSED

} // namespace
} // namespace nimbra
