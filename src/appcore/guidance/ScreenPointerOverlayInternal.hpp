/*
 * Gives the controller's coroutines a rest that reports cancellation as false instead of throwing,
 * and the one way to fill a task slot, which cancels the slot's earlier task before spawning the
 * next.
 */
#pragma once

// Shared by the controller's source files only.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "appcore/guidance/ScreenPointerOverlayController.hpp"
#include "foundation/Clock.hpp"
#include "foundation/async/Timer.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra::guidance {

inline constexpr log::Logger overlayLog("com.tolvane.Nimbra", "ScreenPointer");

// Sleeps `seconds` on `clock`; false when the token was cancelled meanwhile.
inline boost::asio::awaitable<bool> restFor(const Clock& clock, double seconds, CancellationToken token) {
    // A negative wait counts as zero.
    const auto duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    try {
        co_await sleepFor(clock, duration, token);
    } catch (const CancellationError&) {
        co_return false;
    }
    // Checked again because a cancellation may arrive without the sleep having thrown.
    co_return !token.isCancelled();
}

template <class Body>
void ScreenPointerOverlayController::start(Slot& slot, Body body) {
    cancel(slot);
    slot = spawnTask(main_.executor(), CancellationToken(), std::move(body));
}

} // namespace nimbra::guidance
