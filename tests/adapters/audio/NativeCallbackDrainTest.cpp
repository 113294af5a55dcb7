/*
 * Checks how a callback drain counts work in progress: each successful enter() is paired with a
 * leave(), closing admission makes later enter() calls return false, and waitUntilDrained()
 * completes once the count is back at zero. The wait is a coroutine on a main executor that the
 * test pumps by hand, so its progress is read only after a pump.
 */
#include "adapters/audio/NativeCallbackDrain.hpp"

#include <gtest/gtest.h>

#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra::nativecallbackdraintest {
namespace {

using testing::spawnRecorded;

TEST(NativeCallbackDrainTest, ClosedDrainRefusesAndAnEmptyOneIsDrainedAtOnce) {
    ManualMainExecutor main;
    NativeCallbackDrain drain;
    EXPECT_TRUE(drain.enter());
    drain.leave();
    drain.closeAdmission();
    drain.closeAdmission(); // harmless
    EXPECT_FALSE(drain.enter());
    auto waited = spawnRecorded(main.executor(), drain.waitUntilDrained());
    main.runUntilIdle();
    EXPECT_TRUE(waited->done.load());
}

TEST(NativeCallbackDrainTest, WaiterResumesOnlyAfterTheLastLeave) {
    ManualMainExecutor main;
    NativeCallbackDrain drain;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(drain.enter());
    drain.closeAdmission();
    auto waited = spawnRecorded(main.executor(), drain.waitUntilDrained());
    main.runUntilIdle();
    for (int i = 0; i < 2; ++i) {
        // Three entries were made, so these two leaves bring the count to 2 and then 1; the pump
        // gives a waiter woken too early its chance to show.
        drain.leave();
        main.runUntilIdle();
        EXPECT_FALSE(waited->done.load()) << "after leave " << i + 1;
    }
    drain.leave();
    main.runUntilIdle();
    EXPECT_TRUE(waited->done.load());
    EXPECT_EQ(drain.activeCount(), 0);
}

TEST(NativeCallbackDrainTest, CallbacksOnOtherThreadsAreWaitedFor) {
    ManualMainExecutor main;
    NativeCallbackDrain drain;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // Admission may close at any round; a refused enter() took no place, so it gets no
                // leave().
                if (!drain.enter()) return;
                ran.fetch_add(1);
                drain.leave();
            }
        });
    }
    drain.closeAdmission();
    auto waited = spawnRecorded(main.executor(), drain.waitUntilDrained());
    ASSERT_TRUE(main.runUntil([&] { return waited->done.load(); }));
    EXPECT_EQ(drain.activeCount(), 0);
    for (auto& t : threads) t.join();
}

} // namespace
} // namespace nimbra::nativecallbackdraintest
