/*
 * Checks instant arithmetic, the manually driven clock and the operating system's clocks. The
 * manual clock keeps a wall date, a host time and a continuous time, which advance together, part
 * during a suspension and can be set singly. Its tests start from the same three values and
 * compare all three after a change, so a time that moved by mistake is noticed too. The system
 * clock can only be checked by bounds and order.
 */
#include "foundation/Clock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nimbra {
namespace {

using namespace std::chrono_literals;

TEST(ClockInstant, ArithmeticAndSeconds) {
    const HostInstant start{2s};
    const HostInstant later = start + 1500ms;
    EXPECT_EQ(later - start, 1500ms);
    // 2 s plus 1.5 s is 3.5 s, and half a second less is 3 s.
    EXPECT_EQ(later - 500ms, HostInstant{3s});
    EXPECT_DOUBLE_EQ(later.seconds(), 3.5);
    EXPECT_LT(start, later);
    ContinuousInstant c{};
    c += 250ms;
    EXPECT_EQ(c, ContinuousInstant{250ms});
}

class ManualClockTest : public ::testing::Test {
protected:
    // Three different starting values, so that mixing up two of the times cannot pass.
    ManualClock clock{Date{1000}, HostInstant{10s}, ContinuousInstant{20s}};

    void expectTimes(double wall, std::chrono::nanoseconds host, std::chrono::nanoseconds continuous) {
        EXPECT_EQ(clock.now(), Date{wall});
        EXPECT_EQ(clock.hostTime(), HostInstant{host});
        EXPECT_EQ(clock.continuousTime(), ContinuousInstant{continuous});
    }
};

TEST_F(ManualClockTest, StartsWhereItIsTold) { expectTimes(1000, 10s, 20s); }

TEST_F(ManualClockTest, AdvanceMovesAllThreeTimes) {
    clock.advance(1500ms);
    expectTimes(1001.5, 11500ms, 21500ms);
}

TEST_F(ManualClockTest, SuspendStopsHostTimeButNotContinuousTime) {
    // Ten minutes are 600 s: the wall date goes from 1000 to 1600 and continuous time from 20 s to
    // 620 s.
    clock.suspend(10min);
    expectTimes(1600, 10s, 620s);
}

TEST_F(ManualClockTest, WallDateMayJumpEitherWaySteadyTimesStay) {
    clock.setNow(Date{-5});
    expectTimes(-5, 10s, 20s);
    clock.setNow(Date{1e6});
    expectTimes(1e6, 10s, 20s);
}

TEST_F(ManualClockTest, SteadyTimesCanBeSetForwardButNeverBack) {
    clock.setHostTime(HostInstant{15s});
    clock.setContinuousTime(ContinuousInstant{30s});
    expectTimes(1000, 15s, 30s);

    // Each value lies one second before the current one, 15 s and 30 s.
    EXPECT_THROW(clock.setHostTime(HostInstant{14s}), std::invalid_argument);
    EXPECT_THROW(clock.setContinuousTime(ContinuousInstant{29s}), std::invalid_argument);
    EXPECT_THROW(clock.advance(-1ns), std::invalid_argument);
    EXPECT_THROW(clock.suspend(-1s), std::invalid_argument);
    // A refused change leaves every time as it was.
    expectTimes(1000, 15s, 30s);
}

TEST_F(ManualClockTest, ConcurrentAdvancesAreNotLost) {
    constexpr int threads = 8, perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this] {
            for (int i = 0; i < perThread; ++i) {
                clock.advance(1ms);
                (void)clock.hostTime();
            }
        });
    }
    for (auto& w : workers) w.join();
    // 8 threads times 2000 steps of 1 ms make 16 s; one lost update would leave the total short.
    const auto total = std::chrono::milliseconds(threads * perThread);
    EXPECT_EQ(clock.hostTime(), HostInstant{10s + total});
    EXPECT_EQ(clock.continuousTime(), ContinuousInstant{20s + total});
    // The wall date is a floating-point number of seconds, and 0.001 has no exact binary form, so
    // 16,000 additions need a tolerance. The steady times are compared exactly.
    EXPECT_NEAR(clock.now().secondsSinceReferenceDate, 1016.0, 1e-6);
}

// The system clock is read, not waited on: these checks hold at any speed.
TEST(SystemClock, ReadsTheOperatingSystemClocks) {
    const Clock& clock = SystemClock::shared();
    const double unixBefore = static_cast<double>(std::time(nullptr));
    const Date now = clock.now();
    const double unixAfter = static_cast<double>(std::time(nullptr));
    EXPECT_GE(now.unixSeconds(), unixBefore);
    // std::time drops the fraction: a reading of 100 may mean 100.9, hence the extra second.
    EXPECT_LE(now.unixSeconds(), unixAfter + 1);

    // Boot time is monotonic time plus time spent suspended, so read after
    // it, it is never smaller.
    const HostInstant host = clock.hostTime();
    const ContinuousInstant continuous = clock.continuousTime();
    EXPECT_GE(continuous.sinceOrigin, host.sinceOrigin);
    EXPECT_GT(host.sinceOrigin, 0ns);

    HostInstant previousHost = clock.hostTime();
    ContinuousInstant previousContinuous = clock.continuousTime();
    for (int i = 0; i < 1000; ++i) {
        const HostInstant h = clock.hostTime();
        const ContinuousInstant c = clock.continuousTime();
        // Equal readings are allowed, as two calls may fall on the same tick.
        ASSERT_GE(h, previousHost);
        ASSERT_GE(c, previousContinuous);
        previousHost = h;
        previousContinuous = c;
    }
}

} // namespace
} // namespace nimbra
