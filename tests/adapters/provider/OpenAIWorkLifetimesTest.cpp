// The stop, callback-drain and retirement signals: the first stop decides how
// the stream ends, waiters wake exactly once whichever thread signals, and an
// uncertain callback group never reports drained.

#include "adapters/provider/OpenAIWorkLifetimes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ProviderTransportTestSupport.hpp"

namespace nimbra::openaiworklifetimestest {
namespace {

using namespace std::chrono_literals;
using providertest::IoThread;
using providertest::spawn;

// How a provider event stream ended, read to its end.
std::optional<AssistantFailureCode> endOf(IoThread& thread, AssistantProviderEventStream& stream) {
    // Events are read and thrown away; only the end matters. The get() rethrows on the test's
    // thread whatever ended the read, and a normal end comes back as nullopt.
    return providertest::failureOf([&] {
        auto read = [&stream]() -> boost::asio::awaitable<void> {
            while (co_await stream.next()) {
            }
        };
        spawn(thread.io(), read()).get();
    });
}

TEST(OpenAIFinishSignal, TheFirstRequestDecidesAndLaterOnesChangeNothing) {
    IoThread thread;
    struct Row {
        std::optional<AssistantFailureCode> first;
        std::optional<AssistantFailureCode> second;
    };
    // The rows pair a clean end with a later failure, a failure with a later clean end, and two
    // different failures. The first row matters most: nullopt is itself a decision, so the timeout
    // after it must not be taken as the first real answer.
    for (const Row& row : {Row{std::nullopt, AssistantFailureCode::timeout},
                           Row{AssistantFailureCode::cancelled, std::nullopt},
                           Row{AssistantFailureCode::timeout, AssistantFailureCode::cancelled}}) {
        // The signal never returns to its unfinished state, so each row needs a stream and a
        // signal of its own.
        auto [stream, continuation] = AssistantProviderEventStream::make();
        OpenAIFinishSignal signal(continuation);
        EXPECT_FALSE(signal.isFinished());
        signal.request(row.first);
        signal.request(row.second);
        EXPECT_TRUE(signal.isFinished());
        // The stream is read only after both requests, so this also shows that the end is kept for
        // a reader who arrives late.
        EXPECT_EQ(endOf(thread, stream), row.first);
    }
}

TEST(OpenAIFinishSignal, AWaitAfterTheRequestReturnsAtOnce) {
    IoThread thread;
    OpenAIFinishSignal signal(std::nullopt);
    signal.request(AssistantFailureCode::cancelled);
    // Five seconds is only an upper bound; wait_for returns as soon as the future is ready. The
    // outcome of the wait is not looked at.
    EXPECT_EQ(spawn(thread.io(), signal.wait()).wait_for(5s), std::future_status::ready);
}

TEST(OpenAIFinishSignal, AWaiterResumesOnceWhenAnotherThreadRequests) {
    IoThread thread;
    OpenAIFinishSignal signal(std::nullopt);
    auto waiting = spawn(thread.io(), signal.wait());
    // A timeout here shows that nothing has released the waiter yet. If the coroutine is slow to
    // start, the test still holds, because a wait that begins after the request returns at once.
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    std::thread other([&] { signal.request(std::nullopt); });
    other.join();
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    signal.request(AssistantFailureCode::timeout); // nothing left to wake
}

TEST(OpenAIFinishSignal, TheContinuationIsTakenOnce) {
    auto [stream, continuation] = AssistantProviderEventStream::make();
    OpenAIFinishSignal signal(continuation);
    // Ending the stream leaves the continuation inside the signal, so it can still be taken
    // afterwards.
    signal.request(std::nullopt);
    auto taken = signal.takeContinuation();
    // Fatal, because the value is dereferenced below.
    ASSERT_TRUE(taken);
    // The stream was ended already: a later value is refused.
    EXPECT_TRUE(taken->yield(AssistantProviderEvent{AssistantProviderEvent::Delta{"late", 1}}).isTerminated());
    EXPECT_FALSE(signal.takeContinuation());
}

TEST(OpenAICallbackGroup, ABodyAfterCloseIsRefused) {
    OpenAICallbackGroup group;
    group.close();
    EXPECT_FALSE(group.enter());
    // A body refused because of the close leaves the group certain, unlike one refused for
    // overlapping.
    EXPECT_FALSE(group.snapshot().uncertain);
}

TEST(OpenAICallbackGroup, CloseWhileABodyRunsDrainsOnlyAtItsLeave) {
    IoThread thread;
    OpenAICallbackGroup group;
    ASSERT_TRUE(group.enter());
    group.close();
    auto drained = spawn(thread.io(), group.waitUntilDrained());
    EXPECT_EQ(drained.wait_for(20ms), std::future_status::timeout);
    group.leave();
    EXPECT_EQ(drained.wait_for(5s), std::future_status::ready);
}

TEST(OpenAICallbackGroup, AWaiterBeforeCloseWakesAtClose) {
    IoThread thread;
    OpenAICallbackGroup group;
    // No body has entered, yet the group is not drained: as long as it accepts bodies, one could
    // still come.
    auto drained = spawn(thread.io(), group.waitUntilDrained());
    EXPECT_EQ(drained.wait_for(20ms), std::future_status::timeout);
    group.close();
    EXPECT_EQ(drained.wait_for(5s), std::future_status::ready);
}

TEST(OpenAICallbackGroup, AnOverlappingBodyMakesTheGroupUncertainForGood) {
    IoThread thread;
    OpenAICallbackGroup group;
    ASSERT_TRUE(group.enter());
    EXPECT_FALSE(group.enter()); // would overlap the running body
    // This pairs with the first enter. The refused one counted nothing and needs no leave, which
    // is why active is 0 below.
    group.leave();
    group.close();
    const auto state = group.snapshot();
    EXPECT_TRUE(state.uncertain);
    EXPECT_FALSE(state.accepting);
    EXPECT_EQ(state.active, 0);
    // A waiter stays parked: only the timer ends the race.
    auto race = [&group]() -> boost::asio::awaitable<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
        // The operator cancels the loser and waits for it to finish. Index 0 would mean the group
        // drained, index 1 that the timer expired, so the race returns false here.
        auto winner = co_await (group.waitUntilDrained() || timer.async_wait(boost::asio::use_awaitable));
        co_return winner.index() == 0;
    };
    EXPECT_FALSE(spawn(thread.io(), race()).get());
}

TEST(OpenAIRetirementSignal, FinishTwiceIsHarmlessAndLateWaitsReturnAtOnce) {
    IoThread thread;
    OpenAIRetirementSignal signal;
    auto first = spawn(thread.io(), signal.wait());
    auto second = spawn(thread.io(), signal.wait()); // a second cancel of the same exchange
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
    std::thread other([&] { signal.finish(); });
    other.join();
    // The waiters were already released by the other thread's call; this one must neither fail nor
    // undo the finished state.
    signal.finish();
    EXPECT_TRUE(signal.isFinished());
    EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(spawn(thread.io(), signal.wait()).wait_for(5s), std::future_status::ready);
}

} // namespace
} // namespace nimbra::openaiworklifetimestest
