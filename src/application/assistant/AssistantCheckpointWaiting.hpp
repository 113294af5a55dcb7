#pragma once

// The wait between two streaming checkpoint writes of a request, on the host
// time of the coordinator's session clock, so a test drives it with a manual
// clock and never sleeps.
//
//     co_await AssistantCheckpointWaiting::waitForCheckpoint(clock, 1'000'000 - elapsed, token);
//
// Thread-safety: may be awaited from any executor; the clock must outlive
// the wait.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "application/session/SessionClock.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra::AssistantCheckpointWaiting {

// Returns after `microseconds` of host time; CancellationError when
// `cancellation` trips first.
boost::asio::awaitable<void> waitForCheckpoint(SessionClock clock, std::uint64_t microseconds,
                                               CancellationToken cancellation);

} // namespace nimbra::AssistantCheckpointWaiting
