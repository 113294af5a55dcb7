#include "foundation/async/AsyncFifoMutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "foundation/async/AsyncTestSupport.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {
namespace {

using boost::asio::awaitable;
using testing::spawnRecorded;

// Takes the lock, records `id`, holds it until `release` resolves.
awaitable<void> holdFor(AsyncFifoMutex& mutex, int id, std::vector<int>& order, OneShot<> release) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await release.wait();
}

awaitable<void> takeAndRecord(AsyncFifoMutex& mutex, int id, std::vector<int>& order) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
}

TEST(AsyncFifoMutex, WaitersGetTheLockInArrivalOrder) {
    ManualMainExecutor main;
    AsyncFifoMutex mutex(32);
    std::vector<int> order;
    OneShot<> release;
    auto holder = spawnRecorded(main.executor(), holdFor(mutex, 0, order, release));
    main.runUntilIdle();
    std::vector<std::shared_ptr<testing::Spawned<void>>> waiters;
    for (int id = 1; id <= 5; ++id) {
        waiters.push_back(spawnRecorded(main.executor(), takeAndRecord(mutex, id, order)));
        main.runUntilIdle(); // each arrives (and queues) before the next
    }
    EXPECT_EQ(mutex.waiterCount(), 5u);

    release.resume();
    main.runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(mutex.isLocked());
    for (auto& w : waiters) EXPECT_TRUE(w->done);
}

// Unlocking hands the lock to the first waiter before it runs: a caller that
// arrives in between must queue behind it.
TEST(AsyncFifoMutex, NewcomerCannotJumpAHandedOffLock) {
    ManualMainExecutor main;
    AsyncFifoMutex mutex(32);
    std::vector<int> order;
    auto first = spawnRecorded(main.executor(), [](AsyncFifoMutex& m, std::vector<int>& o, boost::asio::any_io_executor ex) -> awaitable<void> {
        auto guard = co_await m.lock();
        o.push_back(0);
        co_await boost::asio::post(ex, boost::asio::use_awaitable); // let the waiter queue
        guard.unlock();
        // Arrives after the hand-off, before the waiter has resumed.
        boost::asio::co_spawn(ex, takeAndRecord(m, 2, o), boost::asio::detached);
    }(mutex, order, main.executor()));
    auto waiter = spawnRecorded(main.executor(), takeAndRecord(mutex, 1, order));
    main.runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncFifoMutex, LockBeyondTheWaiterCapFailsAtOnce) {
    ManualMainExecutor main;
    AsyncFifoMutex mutex(2);
    std::vector<int> order;
    OneShot<> release;
    spawnRecorded(main.executor(), holdFor(mutex, 0, order, release));
    auto a = spawnRecorded(main.executor(), takeAndRecord(mutex, 1, order));
    auto b = spawnRecorded(main.executor(), takeAndRecord(mutex, 2, order));
    main.runUntilIdle();
    EXPECT_EQ(mutex.waiterCount(), 2u);

    auto refused = spawnRecorded(main.executor(), takeAndRecord(mutex, 3, order));
    main.runUntilIdle();
    EXPECT_THROW(refused->get(), FifoMutexBusyError);
    EXPECT_EQ(mutex.waiterCount(), 2u);

    release.resume();
    main.runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Room again once the queue has drained.
    auto later = spawnRecorded(main.executor(), takeAndRecord(mutex, 4, order));
    main.runUntilIdle();
    EXPECT_NO_THROW(later->get());
}

// A free lock is taken without suspending: nothing queued on the executor
// before the call runs before the caller holds the lock.
TEST(AsyncFifoMutex, FreeLockIsTakenWithoutSuspending) {
    ManualMainExecutor main;
    AsyncFifoMutex mutex(32);
    auto result = spawnRecorded(main.executor(), [](AsyncFifoMutex& m, boost::asio::any_io_executor ex) -> awaitable<bool> {
        bool interleaved = false;
        boost::asio::post(ex, [&interleaved] { interleaved = true; });
        auto guard = co_await m.lock();
        const bool sawInterleave = interleaved;
        co_await boost::asio::post(ex, boost::asio::use_awaitable); // let the posted handler run before returning
        co_return !sawInterleave;
    }(mutex, main.executor()));
    main.runUntilIdle();
    EXPECT_TRUE(result->get());
}

TEST(AsyncFifoMutex, GuardUnlocksOnceWhenMovedOrReleasedEarly) {
    ManualMainExecutor main;
    AsyncFifoMutex mutex(32);
    auto result = spawnRecorded(main.executor(), [](AsyncFifoMutex& m) -> awaitable<void> {
        auto guard = co_await m.lock();
        AsyncFifoMutex::Guard moved = std::move(guard);
        EXPECT_FALSE(guard.ownsLock());
        EXPECT_TRUE(moved.ownsLock());
        EXPECT_TRUE(m.isLocked());
        moved.unlock();
        moved.unlock();
        EXPECT_FALSE(m.isLocked());
    }(mutex));
    main.runUntilIdle();
    EXPECT_NO_THROW(result->get());
}

// Holders on a real pool, suspending while they hold the lock: never two
// holders at once, and no update is lost.
TEST(AsyncFifoMutex, ExcludesHoldersAcrossSuspensionsOnAPool) {
    testing::ThreadPoolContext pool(4);
    AsyncFifoMutex mutex(64);
    std::atomic<int> inside{0}, overlaps{0};
    long counter = 0; // guarded by mutex
    constexpr int workers = 16, rounds = 50;
    std::vector<std::shared_ptr<testing::Spawned<void>>> results;
    for (int w = 0; w < workers; ++w) {
        results.push_back(spawnRecorded(pool.executor(), [](AsyncFifoMutex& m, std::atomic<int>& in, std::atomic<int>& ov, long& c)
                                                             -> awaitable<void> {
            for (int r = 0; r < rounds; ++r) {
                auto guard = co_await m.lock();
                if (++in != 1) ++ov;
                const long before = c;
                co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
                c = before + 1;
                --in;
            }
        }(mutex, inside, overlaps, counter)));
    }
    for (auto& r : results) {
        while (!r->done) std::this_thread::yield();
        EXPECT_NO_THROW(r->get());
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long{workers} * rounds);
}

} // namespace
} // namespace nimbra
