#pragma once

// The awaitable key-removal wait of the work gate, kept apart from
// ApplicationWorkGate.hpp so that components that only admit and finish work
// do not pull in Asio.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// Waits until no assistant work other than `reservation` (a live key removal)
// may still use the personal key: at once when none is left, otherwise when
// the last key user's record goes. The caller resumes on its own executor.
//
//     co_await waitForAssistantKeyRemovalReady(gate, removal, token);
//
// Fails with AssistantWorkError(unavailable) when `reservation` is not a
// live, open key removal (also when it closes while waiting),
// capacityExceeded(waiters) when too many wait, and CancellationError when
// `token` is cancelled, from any thread, before readiness arrives.
boost::asio::awaitable<void> waitForAssistantKeyRemovalReady(std::shared_ptr<ApplicationWorkGate> gate,
                                                             AssistantGateReservation reservation,
                                                             CancellationToken token);

} // namespace nimbra
