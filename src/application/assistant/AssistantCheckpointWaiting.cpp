/*
 * Suspends the awaiting coroutine on the clock's host time base by handing the clock, the span and
 * the token to the shared timer.
 */
#include "application/assistant/AssistantCheckpointWaiting.hpp"

#include <chrono>

#include "foundation/async/Timer.hpp"

namespace nimbra::AssistantCheckpointWaiting {

boost::asio::awaitable<void> waitForCheckpoint(SessionClock clock, std::uint64_t microseconds,
                                               CancellationToken cancellation) {
    co_await sleepFor(clock.clock(), std::chrono::microseconds(microseconds), std::move(cancellation),
                      TimeBase::host);
}

} // namespace nimbra::AssistantCheckpointWaiting
