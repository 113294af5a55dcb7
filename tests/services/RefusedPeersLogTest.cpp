// The log line that says another user's connections are being refused:
// once per interval, with the connections counted per uid since the line
// before.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Clock.hpp"
#include "foundation/log/Log.hpp"
#include "services/http/RefusedPeersLog.hpp"

namespace nimbra::services::refusedpeerslogtest {
namespace {

using namespace std::chrono_literals;

TEST(RefusedPeersLogTest, SaysOncePerIntervalWhoWasRefusedAndHowOften) {
    auto sink = std::make_shared<log::RecordingSink>();
    const log::ScopedSink scoped(sink);
    const auto lines = [&] { return sink->lines("com.tolvane.Nimbra", "LocalServices"); };
    ManualClock clock;
    {
        RefusedPeersLog refusals("identity", &clock, 60s);
        EXPECT_TRUE(lines().empty());

        // The first refusal at once.
        refusals.refused(65534u);
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], "another_user_refused service=identity seconds=0 refused=1 by_uid=65534:1");

        // A flood within the interval: counted, not written.
        for (int i = 0; i < 1000; ++i) refusals.refused(65534u);
        clock.advance(30s);
        for (int i = 0; i < 5; ++i) refusals.refused(1001u);
        refusals.refused(std::nullopt);
        clock.advance(29s);
        refusals.refused(65534u);
        EXPECT_EQ(lines().size(), 1u);

        // The interval over: the next refusal brings everything since the
        // last line, this one included.
        clock.advance(1s);
        refusals.refused(1001u);
        ASSERT_EQ(lines().size(), 2u);
        EXPECT_EQ(lines()[1],
                  "another_user_refused service=identity seconds=60 refused=1008 by_uid=unknown:1,1001:6,65534:1001");

        // Quiet for long: the next one is said at once, alone.
        clock.advance(3600s);
        refusals.refused(65534u);
        ASSERT_EQ(lines().size(), 3u);
        EXPECT_EQ(lines()[2], "another_user_refused service=identity seconds=3600 refused=1 by_uid=65534:1");

        // Counted when the log ends.
        clock.advance(10s);
        refusals.refused(65534u);
        refusals.refused(65534u);
        EXPECT_EQ(lines().size(), 3u);
    }
    ASSERT_EQ(lines().size(), 4u);
    EXPECT_EQ(lines()[3], "another_user_refused service=identity seconds=10 refused=2 by_uid=65534:2");
}

TEST(RefusedPeersLogTest, ALogWithNothingRefusedSaysNothing) {
    auto sink = std::make_shared<log::RecordingSink>();
    const log::ScopedSink scoped(sink);
    ManualClock clock;
    { RefusedPeersLog refusals("api", &clock); }
    EXPECT_TRUE(sink->records().empty());
}

} // namespace
} // namespace nimbra::services::refusedpeerslogtest
