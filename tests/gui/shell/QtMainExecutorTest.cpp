// The Qt main executor: ordering of posts from other threads, coroutines
// that leave for a worker pool and come back, inline dispatch, and work that
// arrives after shutdown.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "gui/shell/QtMainExecutor.hpp"

namespace nimbra::gui::qtmainexecutortest {

using namespace std::chrono_literals;

// Runs the Qt event loop until `done` holds or `limit` passes.
template <class Done>
bool pumpUntil(Done done, std::chrono::milliseconds limit = 10s) {
    // qWaitFor handles events between checks of the condition, which it calls on this thread, and
    // returns false on a timeout. Callers therefore assert the result before they read what the
    // handlers wrote.
    return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

TEST(QtMainExecutor, PostsFromOtherThreadsRunOnTheGuiThreadInTheirOrder) {
    QtMainExecutor main;
    constexpr int threads = 4;
    constexpr int perThread = 200;
    // Touched only on the GUI thread, by the posted handlers.
    std::map<int, std::vector<int>> seen;
    int ranElsewhere = 0;
    int ran = 0;
    const auto guiThread = std::this_thread::get_id();

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        // The loop variable t is copied because it changes while the threads run, and each thread
        // gets its own copy of the executor.
        posters.emplace_back([&, t, executor = main.executor()] {
            for (int i = 0; i < perThread; ++i) {
                // t and i are copied since the poster's loop is over by the time the handler runs.
                // The counters are taken by reference and belong to the test, which waits for all
                // handlers.
                boost::asio::post(executor, [&, t, i] {
                    if (std::this_thread::get_id() != guiThread) ++ranElsewhere;
                    seen[t].push_back(i);
                    ++ran;
                });
            }
        });
    }
    // The GUI thread blocks here without handling events, so all 4 * 200 = 800 handlers are queued
    // before the first may run.
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(pumpUntil([&] { return ran == threads * perThread; }));

    EXPECT_EQ(ranElsewhere, 0);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(perThread));
        // Order is promised per posting thread only; how the four sequences interleave is left
        // open.
        for (int i = 0; i < perThread; ++i) EXPECT_EQ(seen[t][static_cast<std::size_t>(i)], i) << "thread " << t;
    }
}

TEST(QtMainExecutor, PostQueuesWhileDispatchRunsInlineOnlyOnTheGuiThread) {
    QtMainExecutor main;
    EXPECT_TRUE(main.isCurrent());

    std::vector<std::string> order;
    boost::asio::post(main.executor(), [&] { order.push_back("posted"); });
    boost::asio::dispatch(main.executor(), [&] { order.push_back("dispatched"); });
    order.push_back("returned");
    // Until the loop turns, order holds just "dispatched" and "returned"; the posted handler adds
    // the third entry from the event loop.
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "returned", "posted"}));

    // From another thread a dispatch cannot run inline: it is queued.
    std::atomic<bool> ranOnCaller = false;
    std::atomic<bool> ran = false;
    // Starts as true so that the check below passes only if the thread really wrote false. A plain
    // bool will do, because join() comes before the read.
    bool currentElsewhere = true;
    std::thread other([&, executor = main.executor()] {
        currentElsewhere = main.isCurrent();
        const auto caller = std::this_thread::get_id();
        boost::asio::dispatch(executor, [&, caller] {
            ranOnCaller = std::this_thread::get_id() == caller;
            ran = true;
        });
    });
    other.join();
    EXPECT_FALSE(currentElsewhere);
    ASSERT_TRUE(pumpUntil([&] { return ran.load(); }));
    EXPECT_FALSE(ranOnCaller.load());
}

// Leaves for the pool and comes back several times, the way the model awaits
// its services' actors.
boost::asio::awaitable<int> roundTrips(boost::asio::thread_pool& pool, std::thread::id gui, int rounds,
                                       std::shared_ptr<int> wrongThreads) {
    int sum = 0;
    for (int i = 0; i < rounds; ++i) {
        // A lambda coroutine keeps its captures in the closure, not in its own frame. As a named
        // local, the closure lives until the co_await below has ended.
        auto onPool = [gui, wrongThreads, i]() -> boost::asio::awaitable<int> {
            // The plain counter is shared by pool and GUI thread but never touched by both at
            // once: the outer coroutine is suspended while this part runs.
            if (std::this_thread::get_id() == gui) ++*wrongThreads;
            co_return i;
        };
        sum += co_await boost::asio::co_spawn(pool, onPool, boost::asio::use_awaitable);
        // The co_await resumes on the executor this coroutine was spawned on, not on the pool
        // thread that produced the value.
        if (std::this_thread::get_id() != gui) ++*wrongThreads;
    }
    co_return sum;
}

TEST(QtMainExecutor, ACoroutineSpawnedOnItRunsToItsEndBackOnTheGuiThread) {
    QtMainExecutor main;
    boost::asio::thread_pool pool(2);
    auto wrongThreads = std::make_shared<int>(0);
    std::optional<int> result;
    bool resultOnGui = false;
    boost::asio::co_spawn(main.executor(), roundTrips(pool, std::this_thread::get_id(), 20, wrongThreads),
                          [&](std::exception_ptr error, int sum) {
                              // A failed ASSERT leaves only this handler; result then stays empty
                              // and the wait below times out, which ends the test.
                              ASSERT_FALSE(error);
                              resultOnGui = main.isCurrent();
                              result = sum;
                          });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    // The sum of the rounds 0 to 19 is 19 * 20 / 2 = 190, so no round was lost or run twice.
    EXPECT_EQ(*result, 190);
    EXPECT_TRUE(resultOnGui);
    EXPECT_EQ(*wrongThreads, 0);
    pool.join();
}

TEST(QtMainExecutor, WorkQueuedAtShutdownOrPostedAfterItIsDroppedWithoutRunning) {
    // Held by pointer so that the test can destroy it midway while the executor copy below lives
    // on.
    auto main = std::make_unique<QtMainExecutor>();
    const auto executor = main->executor();
    // Each token is captured by a handler, so a use count back at 1 proves that the handler was
    // destroyed and not merely left unrun.
    auto queuedToken = std::make_shared<int>(0);
    auto lateToken = std::make_shared<int>(0);
    bool queuedRan = false;
    bool lateRan = false;

    // A coroutine parked on the pool's answer when the executor goes.
    boost::asio::thread_pool pool(1);
    std::atomic<bool> release = false;
    bool coroutineFinished = false;
    auto parked = [&]() -> boost::asio::awaitable<void> {
        auto block = [&]() -> boost::asio::awaitable<void> {
            while (!release) std::this_thread::sleep_for(1ms);
            co_return;
        };
        co_await boost::asio::co_spawn(pool, block, boost::asio::use_awaitable);
        coroutineFinished = true;
    };
    boost::asio::co_spawn(executor, parked, boost::asio::detached);
    QCoreApplication::processEvents(); // the coroutine starts and parks on the pool
    // Posted after the events were handled, so it is still waiting when shutdown comes; posted
    // earlier, it would have run.
    boost::asio::post(executor, [&queuedRan, token = queuedToken] { queuedRan = true; });

    main->shutdown();
    EXPECT_EQ(queuedToken.use_count(), 1) << "the queued handler is destroyed at shutdown";
    EXPECT_FALSE(queuedRan);

    // The thread's own closure holds a token copy too. It is gone once the thread is joined and
    // this statement ends, so the count below reflects the posted handler alone.
    std::thread([executor, &lateRan, token = lateToken] {
        boost::asio::post(executor, [&lateRan, token] { lateRan = true; });
    }).join();
    EXPECT_EQ(lateToken.use_count(), 1) << "a late post is dropped where it is made";

    // The pool's answer arrives after shutdown: the coroutine is dropped.
    release = true;
    // Waits until the pool has finished its work and handed its answer back, so that this happens
    // while the main executor is shut down but not yet destroyed.
    pool.join();
    main.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(lateRan);
    EXPECT_FALSE(coroutineFinished);
    EXPECT_FALSE(main);
    // The executor copy outlives its owner and stays safe to use.
    boost::asio::post(executor, [&lateRan] { lateRan = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(lateRan);
}

} // namespace nimbra::gui::qtmainexecutortest
