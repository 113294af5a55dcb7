/*
 * Pins how a capture clock maps host times in seconds to session offsets in microseconds, adding
 * the time since the run's host start to its session start and giving no value when the result
 * cannot be represented.
 */
#include "adapters/audio/CaptureClock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbra::captureclocktest {
namespace {

TEST(CaptureClockTest, OffsetsOfHostTimes) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Row {
        double hostStart;
        std::int64_t sessionStart;
        double host;
        std::optional<std::int64_t> expected;
    };
    // In the second row 101.5 is 1.5 s after the host start, so 7,000,000 + 1,500,000 gives
    // 8,500,000.
    const Row rows[] = {
        {100.0, 7'000'000, 99.0, 7'000'000},          // before the run: its start
        {100.0, 7'000'000, 101.5, 8'500'000},
        {0.0, 0, 0.0000005, 1},                        // a half rounds away from zero
        {0.0, 0, 0.0000004, 0},
        {100.0, 0, nan, std::nullopt},
        {inf, 0, 100.0, std::nullopt},
        {100.0, max - 10, 101.0, std::nullopt},        // the sum overflows
        {0.0, 0, 1e13, std::nullopt},                  // 10^19 µs is past 2^63
    };
    for (const Row& row : rows) {
        CaptureClock clock{row.hostStart, row.sessionStart};
        EXPECT_EQ(clock.offset(row.host), row.expected) << row.host;
    }
}

TEST(CaptureClockTest, HostTimeStampsAreMonotonicSeconds) {
    // The input is in nanoseconds.
    EXPECT_DOUBLE_EQ(hostSeconds(1'500'000'000u), 1.5);
    const double a = hostSecondsNow();
    const double b = hostSecondsNow();
    // Two readings in a row may be equal, so only going backwards fails.
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0.0);
}

} // namespace
} // namespace nimbra::captureclocktest
