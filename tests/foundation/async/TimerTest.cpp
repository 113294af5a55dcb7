#include "foundation/async/Timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "foundation/Locked.hpp"
#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::spawnRecorded;

using Log = std::shared_ptr<Locked<std::vector<std::string>>>;

awaitable<void> sleepThenLog(const ManualClock& clock, std::chrono::nanoseconds d, TimeBase base, Log log, std::string name) {
    co_await sleepFor(clock, d, CancellationToken(), base);
    log->withLock([&](auto& l) { l.push_back(name); });
}

std::vector<std::string> entries(const Log& log) { return log->snapshot(); }

// The clock is declared before the executor in every test, so that it goes
// last: a parked timer is owned by its alarm.
class ManualClockTimers : public ::testing::Test {
protected:
    ManualClock clock{Date{0}, HostInstant{100s}, ContinuousInstant{500s}};
    ManualMainExecutor main;
    Log log = std::make_shared<Locked<std::vector<std::string>>>();
};

// Alarms ring in the order they fall due within one step, however they were
// set, and only once time reaches them; a suspend moves continuous time only.
TEST_F(ManualClockTimers, RingInDueOrderAndOnlyOnTheirOwnTime) {
    spawnRecorded(main.executor(), sleepThenLog(clock, 30s, TimeBase::host, log, "host 30s"));
    spawnRecorded(main.executor(), sleepThenLog(clock, 10s, TimeBase::host, log, "host 10s"));
    spawnRecorded(main.executor(), sleepThenLog(clock, 20s, TimeBase::continuous, log, "continuous 20s"));
    spawnRecorded(main.executor(), sleepThenLog(clock, 10s, TimeBase::continuous, log, "continuous 10s"));
    spawnRecorded(main.executor(), sleepThenLog(clock, 45s, TimeBase::continuous, log, "continuous 45s"));
    main.runUntilIdle();
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 5u);

    clock.advance(9s);
    main.runUntilIdle();
    EXPECT_TRUE(entries(log).empty());

    clock.advance(16s); // 25 s in
    main.runUntilIdle();
    EXPECT_EQ(entries(log), (std::vector<std::string>{"host 10s", "continuous 10s", "continuous 20s"}));

    clock.suspend(1h); // host time stands still
    main.runUntilIdle();
    EXPECT_EQ(entries(log).back(), "continuous 45s");
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 1u);

    clock.setHostTime(clock.hostTime() + 5s);
    main.runUntilIdle();
    EXPECT_EQ(entries(log).back(), "host 30s");
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 0u);
}

// sleepUntil on either time; a deadline already reached completes at once,
// by a post.
TEST_F(ManualClockTimers, SleepUntilAnInstantAndPastDeadlines) {
    auto host = spawnRecorded(main.executor(), sleepUntil(clock, HostInstant{130s}));
    auto continuous = spawnRecorded(main.executor(), sleepUntil(clock, ContinuousInstant{530s}));
    auto past = spawnRecorded(main.executor(), sleepUntil(clock, HostInstant{1s}));
    EXPECT_FALSE(past->done);
    main.runUntilIdle();
    EXPECT_TRUE(past->done);
    EXPECT_FALSE(host->done);

    clock.advance(30s);
    EXPECT_FALSE(host->done); // rung, but resumed only by the executor
    main.runUntilIdle();
    EXPECT_TRUE(host->done);
    EXPECT_TRUE(continuous->done);
}

// A sleepFor counts from when it starts, not from when it was made.
TEST_F(ManualClockTimers, SleepForCountsFromItsStart) {
    auto made = sleepFor(clock, 10s);
    clock.advance(8s);
    auto result = spawnRecorded(main.executor(), std::move(made));
    main.runUntilIdle();
    clock.advance(8s);
    main.runUntilIdle();
    EXPECT_FALSE(result->done);
    clock.advance(2s);
    main.runUntilIdle();
    EXPECT_TRUE(result->done);
}

// Cancelling from another thread ends the wait with CancellationError at
// once and takes the alarm off the clock; a token cancelled beforehand never
// sets one.
TEST_F(ManualClockTimers, CancelledFromAnotherThreadEndsTheWaitAndTheAlarm) {
    CancellationToken token;
    auto result = spawnRecorded(main.executor(), sleepFor(clock, 1h, token));
    main.runUntilIdle();
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 1u);
    std::thread([token] { token.cancel(); }).join();
    main.runUntilIdle();
    ASSERT_TRUE(result->done);
    EXPECT_THROW(result->get(), CancellationError);
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 0u);

    auto early = spawnRecorded(main.executor(), sleepFor(clock, 1h, token));
    main.runUntilIdle();
    EXPECT_THROW(early->get(), CancellationError);
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 0u);
}

// The clock rings on the test's thread; every waiter resumes on its own strand
// of a pool, never inline on the ringing thread.
TEST(ManualClockTimersOnAPool, ResumeOnEachWaitersOwnStrand) {
    ManualClock clock;
    testing::ThreadPoolContext pool(4);
    constexpr int waiters = 16;
    std::vector<std::shared_ptr<testing::Spawned<bool>>> results;
    for (int i = 0; i < waiters; ++i) {
        auto strand = boost::asio::make_strand(pool.executor());
        auto wait = [](const ManualClock& c, boost::asio::strand<boost::asio::any_io_executor> s, int n) -> awaitable<bool> {
            co_await sleepFor(c, std::chrono::seconds(1 + n % 3));
            co_return s.running_in_this_thread();
        };
        results.push_back(spawnRecorded(strand, wait(clock, strand, i)));
    }
    // Let every waiter park before the clock moves.
    for (int spins = 0; clock.pendingAlarmCountForTesting() < waiters && spins < 10000; ++spins) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.pendingAlarmCountForTesting(), static_cast<std::size_t>(waiters));
    clock.advance(3s);
    for (auto& r : results) {
        for (int spins = 0; !r->done && spins < 10000; ++spins) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(r->get());
    }
}

// The system clock's timers: short real waits on both times, and a long one
// ended by its token (the process-wide alarm thread).
TEST(SystemClockTimers, RingAndCancel) {
    ManualMainExecutor main;
    const Clock& clock = SystemClock::shared();
    const auto start = clock.hostTime();
    auto host = spawnRecorded(main.executor(), sleepFor(clock, 5ms));
    auto continuous = spawnRecorded(main.executor(), sleepFor(clock, 5ms, CancellationToken(), TimeBase::continuous));
    ASSERT_TRUE(main.runUntil([&] { return host->done && continuous->done; }));
    EXPECT_GE(clock.hostTime() - start, 5ms);
    EXPECT_NO_THROW(host->get());
    EXPECT_NO_THROW(continuous->get());

    CancellationToken token;
    auto longWait = spawnRecorded(main.executor(), sleepFor(1h, token));
    main.runUntilIdle();
    token.cancel();
    ASSERT_TRUE(main.runUntil([&] { return longWait->done.load(); }));
    EXPECT_THROW(longWait->get(), CancellationError);
}

// At a program's end its pools stop before they go; a sleep still parked on
// one must not ring into it afterwards. Dropping the pending alarms destroys
// their handlers at once, while the pool is still there, and they never ring.
TEST(SystemClockTimers, DroppedAlarmsNeverRingIntoAPoolThatIsGone) {
    const SystemClock& clock = SystemClock::shared();
    auto pool = std::make_unique<boost::asio::thread_pool>(1);
    auto rang = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByTheAlarm = held;
    const auto due = clock.hostTime().sinceOrigin + 1s;
    clock.scheduleAlarm(TimeBase::host, due,
                        [rang, held = std::move(held),
                         work = boost::asio::prefer(pool->get_executor(),
                                                    boost::asio::execution::outstanding_work.tracked)] {
                            rang->store(true);
                            boost::asio::post(work, [] {});
                        });
    pool->stop();
    pool->join();
    SystemClock::dropPendingAlarms();
    EXPECT_TRUE(heldByTheAlarm.expired()) << "the dropped alarm's handler still exists";
    pool.reset();

    // An alarm set after the drop rings as usual, after the dropped one's time.
    std::promise<void> later;
    clock.scheduleAlarm(TimeBase::host, due + 100ms, [&later] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(rang->load()) << "a dropped alarm rang";
}

// The alarm thread may already be ringing a handler it took before the drop
// (a sleep's wake-up posting into a pool the program destroys next): the
// drop waits until that handler has returned, and the alarms taken with it
// but not yet rung are dropped, not rung after it.
TEST(SystemClockTimers, ADropWaitsForAnAlarmAlreadyRinging) {
    const SystemClock& clock = SystemClock::shared();
    struct Race {
        std::promise<void> ringing;
        std::atomic<bool> dropping{false};
        std::atomic<bool> finished{false};
        std::atomic<bool> nextRang{false};
    };
    auto race = std::make_shared<Race>();
    auto ringing = race->ringing.get_future();
    // Both alarms are due at one instant, so the thread takes them together.
    const auto due = clock.hostTime().sinceOrigin + 50ms;
    clock.scheduleAlarm(TimeBase::host, due, [race] {
        race->ringing.set_value();
        while (!race->dropping.load()) std::this_thread::yield();
        // Still busy well after the drop began: the stimulus of the race,
        // not a wait for anything.
        std::this_thread::sleep_for(50ms);
        race->finished.store(true);
    });
    clock.scheduleAlarm(TimeBase::host, due, [race] { race->nextRang.store(true); });
    ASSERT_EQ(ringing.wait_for(30s), std::future_status::ready);
    race->dropping.store(true);
    SystemClock::dropPendingAlarms();
    EXPECT_TRUE(race->finished.load()) << "the drop returned while an alarm still rang";

    // Alarms ring in order: once a later one has rung, the dropped one
    // would have rung before it.
    std::promise<void> later;
    clock.scheduleAlarm(TimeBase::host, clock.hostTime().sinceOrigin + 10ms, [&later] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(race->nextRang.load()) << "an alarm taken before the drop rang after it";
}

} // namespace
} // namespace nimbra
