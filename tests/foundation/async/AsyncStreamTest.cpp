#include "foundation/async/AsyncStream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra {
namespace {

using boost::asio::awaitable;
using testing::runToEnd;
using testing::spawnRecorded;
using Kind = YieldResult<int>::Kind;

// Reads until the end (or `limit` values).
awaitable<std::vector<int>> drain(AsyncStream<int>& stream, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::vector<int> seen;
    while (seen.size() < limit) {
        auto value = co_await stream.next();
        if (!value) break;
        seen.push_back(*value);
    }
    co_return seen;
}

// Counts terminations by reason.
struct TerminationLog {
    std::atomic<int> finished{0}, cancelled{0};
    std::function<void(StreamTermination)> handler() {
        return [this](StreamTermination r) { ++(r == StreamTermination::finished ? finished : cancelled); };
    }
    int total() const { return finished + cancelled; }
};

struct ExpectedYield {
    Kind kind;
    std::size_t remaining;
    std::optional<int> dropped;
};

struct BufferingCase {
    const char* name;
    StreamBuffering buffering;
    std::vector<ExpectedYield> yields; // for values 1, 2, 3, ...
    std::vector<int> consumed;
};

// With no consumer waiting, each policy keeps and gives up the right values
// and says so in the yield result.
TEST(AsyncStream, BufferingPoliciesKeepAndDropTheRightValues) {
    const std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    const std::vector<BufferingCase> cases = {
        {"unbounded", StreamBuffering::unbounded(),
         {{Kind::enqueued, unlimited, {}}, {Kind::enqueued, unlimited, {}}, {Kind::enqueued, unlimited, {}}},
         {1, 2, 3}},
        {"newest(2)", StreamBuffering::bufferingNewest(2),
         {{Kind::enqueued, 1, {}}, {Kind::enqueued, 0, {}}, {Kind::dropped, 0, 1}, {Kind::dropped, 0, 2}},
         {3, 4}},
        {"oldest(2)", StreamBuffering::bufferingOldest(2),
         {{Kind::enqueued, 1, {}}, {Kind::enqueued, 0, {}}, {Kind::dropped, 0, 3}, {Kind::dropped, 0, 4}},
         {1, 2}},
        {"newest(0)", StreamBuffering::bufferingNewest(0), {{Kind::dropped, 0, 1}, {Kind::dropped, 0, 2}}, {}},
        {"oldest(0)", StreamBuffering::bufferingOldest(0), {{Kind::dropped, 0, 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualMainExecutor main;
        auto [stream, continuation] = AsyncStream<int>::make(c.buffering);
        for (std::size_t i = 0; i < c.yields.size(); ++i) {
            const auto result = continuation.yield(static_cast<int>(i + 1));
            EXPECT_EQ(result.kind, c.yields[i].kind) << "yield " << i + 1;
            EXPECT_EQ(result.remaining, c.yields[i].remaining) << "yield " << i + 1;
            EXPECT_EQ(result.dropped, c.yields[i].dropped) << "yield " << i + 1;
        }
        continuation.finish();
        EXPECT_EQ(runToEnd(main, drain(stream)), c.consumed);
    }
}

// A consumer already waiting takes a value even from a zero-sized buffer.
TEST(AsyncStream, WaitingConsumerTakesTheValueDirectly) {
    ManualMainExecutor main;
    auto [stream, continuation] = AsyncStream<int>::make(StreamBuffering::bufferingNewest(0));
    auto result = spawnRecorded(main.executor(), drain(stream, 1));
    main.runUntilIdle();
    EXPECT_EQ(continuation.yield(5).kind, Kind::enqueued);
    EXPECT_FALSE(result->done); // resumed by post, not inline
    main.runUntilIdle();
    EXPECT_EQ(result->get(), std::vector<int>{5});
}

TEST(AsyncStream, FinishWithErrorDeliversBufferedValuesThenTheErrorOnce) {
    ManualMainExecutor main;
    TerminationLog log;
    auto [stream, continuation] = AsyncStream<int>::make();
    continuation.onTermination(log.handler());
    continuation.yield(1);
    continuation.finish(std::make_exception_ptr(std::runtime_error("capture failed")));
    EXPECT_EQ(log.finished, 1);
    EXPECT_EQ(continuation.yield(2).kind, Kind::terminated);

    EXPECT_EQ(runToEnd(main, stream.next()), std::optional<int>(1));
    EXPECT_THROW(runToEnd(main, stream.next()), std::runtime_error);
    EXPECT_EQ(runToEnd(main, stream.next()), std::nullopt);

    continuation.finish(); // no second termination
    EXPECT_EQ(log.total(), 1);
}

TEST(AsyncStream, ParkedConsumerSeesTheFinishError) {
    ManualMainExecutor main;
    auto [stream, continuation] = AsyncStream<int>::make();
    auto result = spawnRecorded(main.executor(), stream.next());
    main.runUntilIdle();
    continuation.finish(std::make_exception_ptr(std::runtime_error("gone")));
    main.runUntilIdle();
    EXPECT_THROW(result->get(), std::runtime_error);
}

// A producer waiting for room goes on when the consumer takes a value, when
// the stream ends either way, or fails when its own token is cancelled; a
// buffer with room never makes it wait.
TEST(AsyncStream, WaitForRoomEndsWhenAValueIsTakenOrTheStreamEnds) {
    enum class Release { take, parkedTake, finish, consumerCancel, tokenCancel };
    const std::vector<std::pair<const char*, Release>> cases{
        {"consumer takes a buffered value", Release::take},
        {"consumer drains the buffer", Release::parkedTake},
        {"producer finishes", Release::finish},
        {"consumer cancels", Release::consumerCancel},
        {"the waiter's token is cancelled", Release::tokenCancel},
    };
    for (const auto& [why, release] : cases) {
        SCOPED_TRACE(why);
        ManualMainExecutor main;
        auto [stream, continuation] = AsyncStream<int>::make(StreamBuffering::bufferingOldest(2));
        CancellationToken token;
        // Room: no wait.
        EXPECT_TRUE(continuation.hasRoom());
        auto at = spawnRecorded(main.executor(), continuation.waitForRoom(token));
        main.runUntilIdle();
        EXPECT_TRUE(at->done);
        continuation.yield(1);
        continuation.yield(2);
        EXPECT_FALSE(continuation.hasRoom());
        auto waited = spawnRecorded(main.executor(), continuation.waitForRoom(token));
        main.runUntilIdle();
        EXPECT_FALSE(waited->done);
        switch (release) {
        case Release::take:
            EXPECT_EQ(runToEnd(main, stream.next()), std::optional<int>(1));
            break;
        case Release::parkedTake:
            EXPECT_EQ(runToEnd(main, drain(stream, 2)), (std::vector<int>{1, 2}));
            break;
        case Release::finish: continuation.finish(); break;
        case Release::consumerCancel: stream.cancel(); break;
        case Release::tokenCancel: token.cancel(); break;
        }
        main.runUntilIdle();
        ASSERT_TRUE(waited->done);
        if (release == Release::tokenCancel) {
            EXPECT_THROW(waited->get(), CancellationError);
            EXPECT_FALSE(continuation.hasRoom()); // nothing changed for the stream
        } else {
            EXPECT_NO_THROW(waited->get());
            EXPECT_TRUE(continuation.hasRoom());
        }
    }
}

// The consumer going away mid-stream (values still buffered) ends the stream
// as cancelled, exactly once, whatever the producer does afterwards.
TEST(AsyncStream, ConsumerDestroyedMidStreamTerminatesOnce) {
    TerminationLog log;
    auto made = AsyncStream<int>::make();
    auto stream = std::make_unique<AsyncStream<int>>(std::move(made.first));
    auto continuation = made.second;
    continuation.onTermination(log.handler());
    continuation.yield(1);
    continuation.yield(2);

    stream.reset();
    EXPECT_EQ(log.cancelled, 1);
    EXPECT_EQ(continuation.yield(3).kind, Kind::terminated);
    continuation.finish();
    EXPECT_EQ(log.total(), 1);

    // A handler set after the end hears about it at once.
    TerminationLog late;
    continuation.onTermination(late.handler());
    EXPECT_EQ(late.cancelled, 1);
}

// Destroying the consumer object while its next() is parked resumes that
// next() with the end, and terminates once.
TEST(AsyncStream, ConsumerDestroyedWhileParkedEndsTheWait) {
    ManualMainExecutor main;
    TerminationLog log;
    auto made = AsyncStream<int>::make();
    auto stream = std::make_unique<AsyncStream<int>>(std::move(made.first));
    made.second.onTermination(log.handler());
    auto result = spawnRecorded(main.executor(), stream->next());
    main.runUntilIdle();

    stream.reset();
    main.runUntilIdle();
    EXPECT_EQ(result->get(), std::nullopt);
    EXPECT_EQ(log.cancelled, 1);
    EXPECT_EQ(log.total(), 1);
}

TEST(AsyncStream, CancellingTheTokenOfAParkedNextEndsTheStream) {
    ManualMainExecutor main;
    TerminationLog log;
    CancellationToken token;
    auto [stream, continuation] = AsyncStream<int>::make();
    continuation.onTermination(log.handler());
    auto result = spawnRecorded(main.executor(), stream.next(token));
    main.runUntilIdle();

    std::thread canceller([&] { token.cancel(); });
    canceller.join();
    ASSERT_TRUE(main.runUntil([&] { return result->done.load(); }));
    EXPECT_EQ(result->get(), std::nullopt);
    EXPECT_EQ(log.cancelled, 1);
    EXPECT_EQ(continuation.yield(1).kind, Kind::terminated);
}

// Producers on four threads, the consumer on a strand of a real pool: every
// value arrives once, in each producer's order, and the consumer always runs
// on its strand.
TEST(AsyncStream, ConcurrentProducersReachAConsumerOnItsStrand) {
    testing::ThreadPoolContext pool(3);
    auto strand = boost::asio::make_strand(pool.executor());
    auto [stream, continuation] = AsyncStream<int>::make();
    constexpr int producers = 4, perProducer = 500;

    auto result = spawnRecorded(strand, [](AsyncStream<int>& s, decltype(strand) st) -> awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (auto value = co_await s.next()) {
            if (!st.running_in_this_thread()) throw std::logic_error("consumer off its strand");
            seen.push_back(*value);
        }
        co_return seen;
    }(stream, strand));

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p, c = continuation] {
            for (int i = 0; i < perProducer; ++i) EXPECT_TRUE(c.yield(p * perProducer + i).isEnqueued());
        });
    }
    for (auto& t : threads) t.join();
    continuation.finish();
    while (!result->done) std::this_thread::yield();

    const auto seen = result->get();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(producers * perProducer));
    std::vector<int> lastOf(producers, -1);
    for (int v : seen) {
        EXPECT_GT(v, lastOf[v / perProducer]);
        lastOf[v / perProducer] = v;
    }
}

} // namespace
} // namespace nimbra
