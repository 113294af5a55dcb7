/*
 * Races native work against a deadline and checks which side ends the call: the work, the timer or
 * a cancelled caller. The fixture builds a capture run and keeps one scope borrowed as the parent;
 * the deadline call is spawned on a main executor pumped by the test and is also given a pool's
 * executor. Because the call can end before its work does, the tests read the run's lent count as
 * well as the call's result.
 */
#include "adapters/audio/NativeDeadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>

#include "adapters/capture/CaptureTestFailures.hpp"
#include "application/session/CaptureCommands.hpp"
#include "application/session/SessionPorts.hpp"
#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra::nativedeadlinetest {
namespace {

using testing::spawnRecorded;
using testing::errorOf;
using Role = NativeCaptureDeadlineRole;

// A real capture run on a real gate, and the parent scope deadlines fork from.
class NativeDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        command = PreparedCaptureCommand::prepareStart(
            gate, CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 1.0}, "A", std::nullopt);
        call = command->claim(gate);
        run = command->ownership()->makeRun(CaptureIdentity{command->authority()->sessionID, GenerationID::make(), 0});
        // This borrow stays out for the whole test, so a lent count of 1 means the deadline call
        // holds no scope any more.
        parent = run->borrow(NativeCaptureWorkRole::stopWorker());
    }
    void TearDown() override {
        // Undoes the set-up from the inside out: the borrowed scope first, then the run it came
        // from, then the command's ownership and the claimed call.
        parent->finish();
        run->retire();
        command->ownership()->close();
        call->finish();
    }

    // Runs the deadline call on the pumped main executor until it ends.
    std::exception_ptr race(double seconds, Role role, NativeDeadlineOperation operation,
                            CancellationToken cancellation = {}) {
        auto result = spawnRecorded(main.executor(), withNativeDeadline(seconds, parent, role, std::move(operation),
                                                                        cancellation, pool.executor()));
        EXPECT_TRUE(main.runUntil([&] { return result->done.load(); }));
        try {
            result->get();
        } catch (...) {
            // The failure is returned as a value so that tests can compare it through errorOf;
            // nullptr stands for success.
            return std::current_exception();
        }
        return nullptr;
    }

    // Pumps while it waits, since scopes may come back after the call has ended. The count must
    // match exactly, and the result is false if it has not within five seconds.
    bool waitForLent(std::size_t count) {
        return main.runUntil([&] { return run->lentCount() == count; }, std::chrono::seconds(5));
    }

    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<PreparedCaptureCommand> command;
    std::shared_ptr<CaptureCall> call;
    std::shared_ptr<NativeCaptureRunScope> run;
    std::shared_ptr<NativeCaptureWorkScope> parent;
    // Members are destroyed in reverse order, so the pool and this executor go before the scopes,
    // run and gate declared above them.
    ManualMainExecutor main;
    testing::ThreadPoolContext pool{2};
};

boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    // The timer uses the awaiting coroutine's own executor, so a wait suspends the coroutine and
    // does not block its thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

NativeDeadlineOperation succeedAfter(std::chrono::milliseconds duration, std::atomic<bool>* ended = nullptr) {
    // The coroutine reads its captures through this closure, so the operation object must outlive
    // the coroutine, and so must the flag that ended points to.
    return [duration, ended](std::shared_ptr<NativeCaptureWorkScope>, CancellationToken) -> boost::asio::awaitable<void> {
        co_await sleepFor(duration);
        if (ended) ended->store(true);
    };
}

TEST_F(NativeDeadlineTest, UnusableDurationsBorrowNothing) {
    const double durations[] = {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")};
    for (double seconds : durations) {
        auto failure = race(seconds, Role::finalization, succeedAfter(std::chrono::milliseconds(0)));
        EXPECT_EQ(errorOf<NativeDeadlineError>(failure), NativeDeadlineError(NativeDeadlineError::Code::invalidDuration))
            << seconds;
        // Read without further pumping: only the parent is out as soon as the refusal is reported.
        EXPECT_EQ(run->lentCount(), 1u) << seconds;
    }
}

TEST_F(NativeDeadlineTest, TheOperationWinsOrFailsBeforeTheDeadline) {
    EXPECT_EQ(race(5.0, Role::finalization, succeedAfter(std::chrono::milliseconds(1))), nullptr);
    EXPECT_TRUE(waitForLent(1)) << "the timer ends without reporting and returns its scope";

    auto failing = [](std::shared_ptr<NativeCaptureWorkScope>, CancellationToken) -> boost::asio::awaitable<void> {
        // The co_return after the throw is never reached but makes the lambda a coroutine, so the
        // exception arises when the operation is awaited, not when it is called.
        throw CaptureFailure("native call failed");
        co_return;
    };
    EXPECT_EQ(errorOf<CaptureFailure>(race(5.0, Role::systemShutdown, failing)), CaptureFailure("native call failed"));
    EXPECT_TRUE(waitForLent(1));
}

TEST_F(NativeDeadlineTest, ALateOperationKeepsItsScopeUntilItEnds) {
    // The native work ends only when the test lets it, so a slow machine
    // cannot let it finish before the counts are read.
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
    // Both parameters are ignored, so neither the deadline nor a cancellation can stop this loop;
    // only release can.
    auto late = [&](std::shared_ptr<NativeCaptureWorkScope>, CancellationToken) -> boost::asio::awaitable<void> {
        while (!release.load()) co_await sleepFor(std::chrono::milliseconds(2));
        ended.store(true);
    };
    // The deadline is 50 ms. Counting the parent, the worker and the timer, the lent count goes
    // from 3 during the race to 2 once the timer is done, and to 1 after the release.
    auto failure = race(0.05, Role::systemShutdown, late);
    EXPECT_EQ(errorOf<NativeDeadlineError>(failure), NativeDeadlineError(NativeDeadlineError::Code::timedOut));
    // The timer gives its scope back a moment after the race; the worker's
    // stays out while the native work runs.
    EXPECT_TRUE(waitForLent(2)) << "the worker scope is still out while native work runs";
    EXPECT_FALSE(ended.load());
    release.store(true);
    // The work holds release and ended by reference, so it has to finish before the test returns.
    EXPECT_TRUE(waitForLent(1));
    EXPECT_TRUE(ended.load());
}

TEST_F(NativeDeadlineTest, ACancelledCaller) {
    CancellationToken cancelled;
    // Cancelled before either call is made, so the two roles below differ only in whether the work
    // still runs.
    cancelled.cancel();
    // A start gives up before borrowing anything.
    std::atomic<bool> started{false};
    auto mark = [&](std::shared_ptr<NativeCaptureWorkScope>, CancellationToken) -> boost::asio::awaitable<void> {
        started = true;
        co_return;
    };
    EXPECT_TRUE(errorOf<CancellationError>(race(5.0, Role::systemStartup, mark, cancelled)));
    EXPECT_EQ(run->lentCount(), 1u);
    EXPECT_FALSE(started.load());
    // Teardown work still runs, while the caller hears of its cancellation at once.
    EXPECT_TRUE(errorOf<CancellationError>(race(5.0, Role::finalization, mark, cancelled)));
    // The caller's error can arrive before the work has begun, so the flag is pumped for and not
    // read at once.
    EXPECT_TRUE(main.runUntil([&] { return started.load(); }));
    EXPECT_TRUE(waitForLent(1));
}

TEST_F(NativeDeadlineTest, CancellingTheCallerMidRaceEndsIt) {
    // The work is held until after the cancel: on a loaded machine a timed
    // one could end before the cancel is even sent.
    CancellationToken token;
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
    auto held = [&](std::shared_ptr<NativeCaptureWorkScope>, CancellationToken) -> boost::asio::awaitable<void> {
        while (!release.load()) co_await sleepFor(std::chrono::milliseconds(2));
        ended.store(true);
    };
    auto result = spawnRecorded(main.executor(),
                                withNativeDeadline(5.0, parent, Role::finalization, held, token, pool.executor()));
    // The condition is never true, so this simply pumps for 20 ms to get the race under way; the 5
    // s deadline is still far off when the cancel comes.
    main.runUntil([] { return false; }, std::chrono::milliseconds(20));
    token.cancel();
    ASSERT_TRUE(main.runUntil([&] { return result->done.load(); }));
    EXPECT_THROW(result->get(), CancellationError);
    // Must be read before release is set, as the work can end at any time after that.
    EXPECT_FALSE(ended.load()) << "the caller hears of its cancellation before the teardown work ends";
    release.store(true);
    EXPECT_TRUE(waitForLent(1));
    EXPECT_TRUE(ended.load());
}

} // namespace
} // namespace nimbra::nativedeadlinetest
