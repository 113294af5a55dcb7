// The stall watch of a drain on a manual clock: one line and the stalled
// hook when a step reaches the limit, not before; the cleared hook when that
// step ends by any way; each step timed from its own start.

#include "appcore/app/DrainStallWatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "appcore/app/AccountMutationTracking.hpp"
#include "foundation/Clock.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra::stallwatchtest {
namespace {

using namespace std::chrono_literals;
using Scope = AccountMutationTracking::Scope;

const std::string waitingNotice = "Signing out is waiting for running work to finish.";
static_assert(signOutStallNotice == "Signing out is waiting for running work to finish.");

class DrainStallWatchTest : public ::testing::Test {
protected:
    DrainStallWatch::Hooks hooks() {
        return {.openWork = [this] { return AccountMutationTracking::describe(tracking.openAccountWork()); },
                .stalled = [this] {
                    ++stalledCalls;
                    notice = std::string(signOutStallNotice);
                },
                .cleared = [this] {
                    ++clearedCalls;
                    if (notice == waitingNotice) notice.reset();
                }};
    }

    // Lets the clock run `d` and the main executor handle what it posted.
    void pass(std::chrono::nanoseconds d) {
        clock.advance(d);
        main.runUntilIdle();
    }

    std::vector<std::string> lines() const {
        return sink->lines(DrainStallWatch::standardLogger.subsystem(), DrainStallWatch::standardLogger.category());
    }

    std::shared_ptr<log::RecordingSink> sink = std::make_shared<log::RecordingSink>();
    log::ScopedSink installed{sink};
    ManualClock clock;
    ManualMainExecutor main;
    AccountMutationTracking tracking;
    std::optional<std::string> notice;
    int stalledCalls = 0;
    int clearedCalls = 0;
    DrainStallWatch watch{clock, main.executor(), "signOut", hooks()};
};

TEST_F(DrainStallWatchTest, AStepThatReachesTheLimitSaysSoOnceAndClearsWhenItEnds) {
    auto refresh = tracking.begin("refreshHistory", Scope::accountAndQuit);
    auto capture = tracking.begin("performSessionStop", Scope::account);
    auto step = watch.begin("accountMutations");
    pass(9'999ms);
    EXPECT_EQ(stalledCalls, 0);
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(watch.isStalled());

    // The work open at that moment is what the line names.
    capture.end();
    pass(1ms);
    EXPECT_EQ(stalledCalls, 1);
    EXPECT_EQ(notice, waitingNotice);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "drain_waiting drain=signOut step=accountMutations waited_ms=10000 open=refreshHistory"});
    // A step that goes on much longer writes nothing more.
    pass(60s);
    EXPECT_EQ(stalledCalls, 1);
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(clearedCalls, 0);

    step.end();
    EXPECT_EQ(clearedCalls, 1);
    EXPECT_EQ(notice, std::nullopt);
    step.end(); // once only
    EXPECT_EQ(clearedCalls, 1);
    EXPECT_EQ(watch.currentStep(), "");
}

TEST_F(DrainStallWatchTest, EachStepIsTimedFromItsOwnStart) {
    {
        auto first = watch.begin("captureStop");
        pass(8s);
    } // ended in time: no trace
    pass(5s);
    EXPECT_EQ(stalledCalls, 0);
    EXPECT_EQ(clearedCalls, 0);

    auto second = watch.begin("assistantDisconnect");
    pass(9s);
    EXPECT_EQ(stalledCalls, 0);
    pass(1s);
    EXPECT_EQ(stalledCalls, 1);

    // Moving on ends the stalled step and starts the next one's count.
    auto third = watch.begin("notesSaves");
    EXPECT_EQ(clearedCalls, 1);
    EXPECT_EQ(notice, std::nullopt);
    EXPECT_EQ(watch.currentStep(), "notesSaves");
    second.end(); // an old step ending does not touch the new one
    pass(9s);
    EXPECT_EQ(stalledCalls, 1);
    pass(1s);
    EXPECT_EQ(stalledCalls, 2);
    EXPECT_EQ(notice, waitingNotice);
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "drain_waiting drain=signOut step=assistantDisconnect waited_ms=10000 open=none");
    EXPECT_EQ(written[1], "drain_waiting drain=signOut step=notesSaves waited_ms=10000 open=none");
}

TEST_F(DrainStallWatchTest, TheLimitCountsThroughASuspend) {
    auto step = watch.begin("cloudClientIdle");
    clock.suspend(10s); // continuous time moves, host time stands still
    main.runUntilIdle();
    EXPECT_EQ(stalledCalls, 1);
}

TEST_F(DrainStallWatchTest, AStepThatEndsBeforeThePostedAlarmRunsIsNotReported) {
    auto step = watch.begin("audioSetup");
    clock.advance(10s); // the alarm has posted, the main executor has not run yet
    step.end();
    main.runUntilIdle();
    EXPECT_EQ(stalledCalls, 0);
    EXPECT_EQ(clearedCalls, 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(DrainStallWatchTest, AWrappedStepEndsHoweverItsWorkEnds) {
    struct Row {
        const char* name;
        bool fails;
    };
    for (const Row row : {Row{"returns", false}, Row{"throws", true}}) {
        SCOPED_TRACE(row.name);
        stalledCalls = clearedCalls = 0;
        OneShot<int> result;
        bool done = false;
        auto drain = [this, result, &done]() -> boost::asio::awaitable<void> {
            try {
                const int value = co_await watch.around("accountMutations", result.wait());
                EXPECT_EQ(value, 7);
            } catch (const std::runtime_error&) {
            }
            done = true;
        };
        boost::asio::co_spawn(main.executor(), drain, boost::asio::detached);
        main.runUntilIdle();
        EXPECT_EQ(watch.currentStep(), "accountMutations");
        pass(10s);
        EXPECT_EQ(stalledCalls, 1);
        if (row.fails) {
            result.fail(std::make_exception_ptr(std::runtime_error("drain step failed")));
        } else {
            result.resume(7);
        }
        main.runUntilIdle();
        EXPECT_TRUE(done);
        EXPECT_EQ(clearedCalls, 1);
        EXPECT_EQ(watch.currentStep(), "");
    }
}

TEST_F(DrainStallWatchTest, DestroyingTheWatchClearsAStalledStepAndLeavesNoAlarm) {
    std::optional<DrainStallWatch> local;
    local.emplace(clock, main.executor(), "signOut", hooks());
    auto step = local->begin("modeLibrary");
    pass(10s);
    EXPECT_EQ(stalledCalls, 1);
    local.reset();
    EXPECT_EQ(clearedCalls, 1);
    step.end(); // the watch is gone: nothing happens
    EXPECT_EQ(clearedCalls, 1);

    local.emplace(clock, main.executor(), "signOut", hooks());
    auto unfinished = local->begin("modeLibrary");
    local.reset();
    EXPECT_EQ(clock.pendingAlarmCountForTesting(), 0u);
    pass(10s);
    EXPECT_EQ(stalledCalls, 1);
}

} // namespace
} // namespace nimbra::stallwatchtest
