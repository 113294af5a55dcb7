#include "application/notes/MeetingRecapStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using testing::spawnRecorded;

// The clock outlives the executor: a parked timer is owned by its alarm.
class MeetingRecapStoreTest : public ::testing::Test {
protected:
    ManualClock clock{Date{0}, HostInstant{100s}, ContinuousInstant{1000s}};
    ManualMainExecutor main;
    std::shared_ptr<MeetingRecapStore> store = MeetingRecapStore::make(2s, 15s, clock);

    ContinuousInstant at(std::chrono::milliseconds offset) const { return ContinuousInstant{1000s} + offset; }
};

// The hold-off restarts with each user request and Assist press, counts as
// whole while a request is in flight, and is over at exactly zero.
TEST_F(MeetingRecapStoreTest, HoldOffAfterUserActivity) {
    EXPECT_EQ(store->holdOffRemaining(at(0ms)), std::nullopt);
    EXPECT_TRUE(store->beginRecap(at(0ms)));
    store->endRecap();

    store->realRequestBegan(at(0ms));
    EXPECT_EQ(store->holdOffRemaining(at(60'000ms)), std::optional<MeetingRecapStore::Duration>(15s));
    EXPECT_FALSE(store->beginRecap(at(60'000ms)));
    store->realRequestEnded(at(1'000ms));

    struct Case {
        std::chrono::milliseconds since;
        std::optional<MeetingRecapStore::Duration> remaining;
        bool begins;
    };
    for (const Case& c : {Case{10'000ms, 5s, false}, Case{14'900ms, 100ms, false}, Case{15'000ms, std::nullopt, true}}) {
        SCOPED_TRACE(c.since.count());
        EXPECT_EQ(store->holdOffRemaining(at(1'000ms + c.since)), c.remaining);
        const bool began = store->beginRecap(at(1'000ms + c.since));
        EXPECT_EQ(began, c.begins);
        if (began) store->endRecap();
    }

    store->noteAssistPress(at(20'000ms));
    EXPECT_EQ(store->holdOffRemaining(at(25'000ms)), std::optional<MeetingRecapStore::Duration>(10s));
}

TEST_F(MeetingRecapStoreTest, OneBackgroundSlotAndCountsNeverBelowZero) {
    int began = 0;
    int idle = 0;
    store->setHandlers([&] { ++began; }, [&] { ++idle; });
    EXPECT_TRUE(store->beginRecap(at(0ms)));
    EXPECT_TRUE(store->isRecapInFlight());
    EXPECT_FALSE(store->beginRecap(at(0ms)));
    store->endRecap();
    EXPECT_FALSE(store->isRecapInFlight());

    store->realRequestEnded(at(0ms)); // no matching begin: stays at zero, still idle
    EXPECT_FALSE(store->realRequestActive());
    EXPECT_EQ(idle, 1);
    store->realRequestBegan(at(0ms));
    store->realRequestBegan(at(0ms));
    store->realRequestEnded(at(0ms));
    EXPECT_TRUE(store->realRequestActive());
    EXPECT_EQ(idle, 1);
    store->realRequestEnded(at(0ms));
    EXPECT_FALSE(store->realRequestActive());
    EXPECT_EQ(began, 2);
    EXPECT_EQ(idle, 2);
}

// A handler may call the store again: it runs after the lock is released.
TEST_F(MeetingRecapStoreTest, HandlersMayReenterTheStore) {
    bool sawActive = false;
    store->setHandlers([&] { sawActive = store->realRequestActive(); }, [&] { (void)store->beginRecap(at(0ms)); });
    store->realRequestBegan(at(0ms));
    EXPECT_TRUE(sawActive);
    store->realRequestEnded(at(0ms));
    EXPECT_FALSE(store->isRecapInFlight()); // refused: the hold-off has just restarted
}

TEST_F(MeetingRecapStoreTest, WaitingForARunningRecap) {
    // No recap: at once.
    auto idle = spawnRecorded(main.executor(), store->waitForRecapIdle());
    main.runUntilIdle();
    EXPECT_EQ(idle->get(), MeetingRecapStore::Duration::zero());

    // A recap that ends after 0.5 s wakes both of its waiters.
    ASSERT_TRUE(store->beginRecap(at(0ms)));
    auto first = spawnRecorded(main.executor(), store->waitForRecapIdle());
    auto second = spawnRecorded(main.executor(), store->waitForRecapIdle());
    main.runUntilIdle();
    clock.advance(500ms);
    main.runUntilIdle();
    EXPECT_FALSE(first->done.load());
    store->endRecap();
    main.runUntilIdle();
    EXPECT_EQ(first->get(), MeetingRecapStore::Duration(500ms));
    EXPECT_EQ(second->get(), MeetingRecapStore::Duration(500ms));

    // One that never ends: the wait gives up after 2 s.
    ASSERT_TRUE(store->beginRecap(at(0ms)));
    auto capped = spawnRecorded(main.executor(), store->waitForRecapIdle());
    main.runUntilIdle();
    clock.advance(1'999ms);
    main.runUntilIdle();
    EXPECT_FALSE(capped->done.load());
    clock.advance(1ms);
    main.runUntilIdle();
    EXPECT_EQ(capped->get(), MeetingRecapStore::Duration(2s));
    EXPECT_TRUE(store->isRecapInFlight());
    store->endRecap(); // nobody left to wake
}

} // namespace
} // namespace nimbra
