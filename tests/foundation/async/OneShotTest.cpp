#include "foundation/async/OneShot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Locked.hpp"
#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra {
namespace {

using boost::asio::awaitable;
using testing::runToEnd;
using testing::spawnRecorded;

awaitable<int> waitFor(OneShot<int> shot) { co_return co_await shot.wait(); }

// The completer never runs the waiter's code: after resume() returns, the
// waiter is still parked until its own executor runs.
TEST(OneShot, ResumeNeverRunsTheWaiterInline) {
    ManualMainExecutor main;
    OneShot<int> shot;
    auto result = spawnRecorded(main.executor(), waitFor(shot));
    main.runUntilIdle();
    EXPECT_FALSE(result->done);

    shot.resume(7);
    EXPECT_FALSE(result->done);
    EXPECT_TRUE(shot.isResolved());
    main.runUntilIdle();
    EXPECT_EQ(result->get(), 7);
}

TEST(OneShot, ResultThatArrivesBeforeTheWaiterIsKept) {
    ManualMainExecutor main;
    OneShot<std::string> valueFirst;
    valueFirst.resume("early");
    EXPECT_EQ(runToEnd(main, valueFirst.wait()), "early");

    OneShot<> failureFirst;
    failureFirst.fail(std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_THROW(runToEnd(main, failureFirst.wait()), std::runtime_error);
}

// A real race: the waiter lives on a strand of a 4-thread pool and is resumed
// from a foreign thread; it must come back on its own strand.
TEST(OneShot, ForeignThreadResumeLandsOnTheWaitersStrand) {
    testing::ThreadPoolContext pool(4);
    for (int round = 0; round < 50; ++round) {
        auto strand = boost::asio::make_strand(pool.executor());
        OneShot<int> shot;
        std::atomic<bool> parked{false};
        auto result = spawnRecorded(strand, [](OneShot<int> s, boost::asio::strand<boost::asio::any_io_executor> st,
                                                                std::atomic<bool>& p) -> awaitable<bool> {
            p = true;
            const int v = co_await s.wait();
            co_return v == 42 && st.running_in_this_thread();
        }(shot, strand, parked));
        while (!parked.load()) std::this_thread::yield();

        std::thread resumer([&] { shot.resume(42); });
        resumer.join();
        while (!result->done.load()) std::this_thread::yield();
        EXPECT_TRUE(result->get()) << "round " << round;
    }
}

// The waiter's owner may destroy its io_context as soon as the resumed waiter
// has run. The resuming thread must be done with that context by then: under
// the address sanitizer, a resumer still releasing its hold on the context
// shows up here as a use after free within a few hundred rounds. A waiter
// on a strand of the context is the harder case (a deadline race's timer
// resumes its waiter that way): the strand's last copy unlinks itself from
// the context's strand service, so the resumer's copy must be gone too.
TEST(OneShot, ContextMayBeDestroyedAsSoonAsTheForeignResumeHasLanded) {
    for (int round = 0; round < 600; ++round) {
        const bool onStrand = round % 2 == 1;
        auto main = std::make_unique<ManualMainExecutor>();
        OneShot<int> shot;
        boost::asio::any_io_executor executor = main->executor();
        if (onStrand) executor = boost::asio::make_strand(executor);
        auto result = spawnRecorded(executor, waitFor(shot));
        main->runUntilIdle();
        std::thread resumer([shot, round] { shot.resume(round); });
        ASSERT_TRUE(main->runUntil([&] { return result->done.load(); }));
        executor = {};
        main.reset(); // while the resumer may still be returning from resume()
        resumer.join();
        EXPECT_EQ(result->get(), round);
    }
}

TEST(OneShot, CancellationFromAnotherThreadResumesTheParkedWaiterOnce) {
    ManualMainExecutor main;
    CancellationToken token;
    OneShot<int> shot(token);
    auto result = spawnRecorded(main.executor(), waitFor(shot));
    main.runUntilIdle();

    std::thread canceller([&] { token.cancel(); });
    canceller.join();
    ASSERT_TRUE(main.runUntil([&] { return result->done.load(); }));
    EXPECT_THROW(result->get(), CancellationError);

    // The completing side may still answer later; that is expected and ignored.
    shot.resume(1);
    shot.fail(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_EQ(main.runUntilIdle(), 0u);
}

TEST(OneShot, AlreadyCancelledTokenFailsTheWait) {
    ManualMainExecutor main;
    CancellationToken token;
    token.cancel();
    OneShot<int> shot(token);
    EXPECT_TRUE(shot.isResolved());
    EXPECT_THROW(runToEnd(main, waitFor(shot)), CancellationError);
}

// Cancel and resume racing from two threads: the waiter gets exactly one of
// them, and exactly once.
TEST(OneShot, CancelRacingResumeDeliversExactlyOneOutcome) {
    testing::ThreadPoolContext pool(2);
    int values = 0, cancellations = 0;
    for (int round = 0; round < 200; ++round) {
        CancellationToken token;
        OneShot<int> shot(token);
        auto result = spawnRecorded(pool.executor(), waitFor(shot));
        std::atomic<bool> go{false};
        std::thread a([&] { while (!go) std::this_thread::yield(); token.cancel(); });
        std::thread b([&] { while (!go) std::this_thread::yield(); shot.resume(round); });
        go = true;
        a.join();
        b.join();
        while (!result->done.load()) std::this_thread::yield();
        try {
            EXPECT_EQ(result->get(), round);
            ++values;
        } catch (const CancellationError&) {
            ++cancellations;
        }
    }
    EXPECT_EQ(values + cancellations, 200);
}

// The shape a lock-based component uses: park a shot in a locked table, take
// it out under the lock, resume after the lock is gone.
TEST(OneShot, WaitersParkedInALockedTableAreAllResumed) {
    ManualMainExecutor main;
    Locked<std::vector<OneShot<int>>> table;
    std::vector<std::shared_ptr<testing::Spawned<int>>> results;
    for (int i = 0; i < 3; ++i) {
        OneShot<int> shot;
        table.withLock([&](auto& t) { t.push_back(shot); });
        results.push_back(spawnRecorded(main.executor(), waitFor(shot)));
    }
    main.runUntilIdle();

    std::thread completer([&] {
        auto taken = table.withLock([](auto& t) { return std::exchange(t, {}); });
        for (std::size_t i = 0; i < taken.size(); ++i) taken[i].resume(static_cast<int>(i * 10));
    });
    completer.join();
    main.runUntilIdle();
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i]->get(), static_cast<int>(i * 10));
}

#ifndef NDEBUG
TEST(OneShotDeathTest, ResolvingTwiceIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            OneShot<int> shot;
            shot.resume(1);
            shot.resume(2);
        },
        "resolved twice");
}
#endif

} // namespace
} // namespace nimbra
