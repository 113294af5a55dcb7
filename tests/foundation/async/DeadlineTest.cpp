#include "foundation/async/Deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/async/AsyncTestSupport.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::spawnRecorded;

awaitable<std::string> operationOn(OneShot<std::string> shot) { co_return co_await shot.wait(); }
awaitable<void> deadlineOn(OneShot<> shot) { co_await shot.wait(); }

enum class First { operation, operationFails, deadline };

struct RaceCase {
    const char* name;
    First first;
    DeadlineWinner winner;
    bool throws;
};

// Both sides are resolved by hand, so each race is decided deterministically;
// the side resolved second changes nothing.
TEST(WithDeadline, FirstResolutionWins) {
    const std::vector<RaceCase> cases = {
        {"operation first", First::operation, DeadlineWinner::operation, false},
        {"operation fails first", First::operationFails, DeadlineWinner::operation, true},
        {"deadline first", First::deadline, DeadlineWinner::deadline, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualMainExecutor main;
        OneShot<std::string> operation;
        OneShot<> deadline;
        auto result = spawnRecorded(main.executor(), withDeadline(operationOn(operation), deadlineOn(deadline)));
        main.runUntilIdle();
        EXPECT_FALSE(result->done);

        if (c.first == First::deadline) {
            deadline.resume();
        } else if (c.first == First::operation) {
            operation.resume("done");
        } else {
            operation.fail(std::make_exception_ptr(std::runtime_error("refused")));
        }
        main.runUntilIdle();
        ASSERT_TRUE(result->done);
        // The loser resolves later: ignored.
        if (c.first == First::deadline) {
            operation.resume("too late");
        } else {
            deadline.resume();
        }
        main.runUntilIdle();

        if (c.throws) {
            EXPECT_THROW(result->get(), std::runtime_error);
            continue;
        }
        const auto r = result->get();
        EXPECT_EQ(r.winner, c.winner);
        EXPECT_EQ(r.value, c.winner == DeadlineWinner::operation ? std::optional<std::string>("done") : std::nullopt);
    }
}

// The losing operation is cancelled and ends after its caller has returned
// and its frame is gone; it touches only what it owns (clean under
// AddressSanitizer).
TEST(WithDeadline, LosingOperationIsCancelledAndEndsSafelyAfterTheCallerReturned) {
    ManualMainExecutor main;
    OneShot<> operationGate, deadline;
    auto log = std::make_shared<std::vector<std::string>>();

    auto caller = spawnRecorded(main.executor(), [](OneShot<> gate, OneShot<> dl, std::shared_ptr<std::vector<std::string>> lg)
                                                     -> awaitable<bool> {
        std::vector<int> callerLocal(64, 1); // gone when this frame ends
        auto loser = [](OneShot<> g, std::shared_ptr<std::vector<std::string>> l) -> awaitable<int> {
            try {
                co_await g.wait();
            } catch (const CancellationError&) {
                l->push_back("operation cancelled");
                throw;
            }
            l->push_back("operation finished");
            co_return 1;
        };
        auto r = co_await withDeadline(loser(gate, lg), deadlineOn(dl));
        lg->push_back("caller returned");
        co_return r.deadlineWon() && callerLocal.size() == 64;
    }(operationGate, deadline, log));
    main.runUntilIdle();
    deadline.resume();
    main.runUntilIdle();
    EXPECT_TRUE(caller->get());
    EXPECT_EQ(*log, (std::vector<std::string>{"caller returned", "operation cancelled"}));

    operationGate.resume(); // too late: ignored
    main.runUntilIdle();
    EXPECT_EQ(log->size(), 2u);
}

// When the operation wins, a timer deadline is stopped at once rather than
// left pending on the executor.
TEST(WithDeadline, OperationWinStopsATimerDeadline) {
    ManualMainExecutor main;
    auto deadlineEnd = std::make_shared<std::string>("running");
    auto timedDeadline = [](std::shared_ptr<std::string> end) -> awaitable<void> {
        try {
            co_await sleepFor(1h);
            *end = "expired";
        } catch (const CancellationError&) {
            *end = "stopped";
            throw;
        }
    };
    auto quick = []() -> awaitable<int> { co_return 3; };
    auto result = spawnRecorded(main.executor(), withDeadline(quick(), timedDeadline(deadlineEnd)));
    main.runUntilIdle();
    EXPECT_EQ(result->get().value, std::optional<int>(3));
    EXPECT_EQ(*deadlineEnd, "stopped");
}

// The duration form, with a real (short) timer against an operation that
// never finishes.
TEST(WithDeadline, DurationDeadlineExpires) {
    ManualMainExecutor main;
    OneShot<> never;
    auto result = spawnRecorded(main.executor(), withDeadline([](OneShot<> n) -> awaitable<void> { co_await n.wait(); }(never), 1ms));
    ASSERT_TRUE(main.runUntil([&] { return result->done.load(); }));
    EXPECT_TRUE(result->get().deadlineWon());
    never.resume(); // let the loser end before the executor goes
    main.runUntilIdle();
}

} // namespace
} // namespace nimbra
