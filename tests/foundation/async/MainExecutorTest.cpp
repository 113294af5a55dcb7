/*
 * These tests pin how ManualMainExecutor runs posted handlers: on the thread that drives it, and
 * only while a run call is in progress. Plain Asio posts supply the work, and runUntilIdle's
 * return value counts the handlers that ran.
 */
#include "foundation/async/MainExecutor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace nimbra {
namespace {

// Handlers posted by handlers run in the same call; the call returns when
// nothing is ready and can be used again afterwards.
TEST(ManualMainExecutor, RunUntilIdleRunsChainsAndReturnsWhenIdle) {
    ManualMainExecutor main;
    std::vector<int> order;
    boost::asio::post(main.executor(), [&] {
        order.push_back(1);
        boost::asio::post(main.executor(), [&] {
            order.push_back(2);
            boost::asio::post(main.executor(), [&] { order.push_back(3); });
        });
    });
    EXPECT_EQ(main.runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(main.runUntilIdle(), 0u);

    boost::asio::post(main.executor(), [&] { order.push_back(4); });
    EXPECT_EQ(main.runUntilIdle(), 1u);
    EXPECT_EQ(order.back(), 4);
}

TEST(ManualMainExecutor, IsCurrentOnlyInsideItsHandlers) {
    ManualMainExecutor main;
    bool inside = false;
    // The handler captures locals by reference, so it has to run before the test returns; the
    // runUntilIdle below sees to that.
    boost::asio::post(main.executor(), [&] { inside = main.isCurrent(); });
    main.runUntilIdle();
    EXPECT_TRUE(inside);
    EXPECT_FALSE(main.isCurrent());
}

TEST(ManualMainExecutor, RunUntilWaitsForAPostFromAnotherThread) {
    ManualMainExecutor main;
    std::atomic<bool> ran{false};
    // The flag stores isCurrent() rather than true, so a handler run on the posting thread would
    // leave the wait below unsatisfied.
    std::thread poster([&] { boost::asio::post(main.executor(), [&] { ran = main.isCurrent(); }); });
    EXPECT_TRUE(main.runUntil([&] { return ran.load(); }));
    poster.join();

    EXPECT_FALSE(main.runUntil([] { return false; }, std::chrono::milliseconds(1)));
}

} // namespace
} // namespace nimbra
