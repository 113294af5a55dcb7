#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "foundation/Clock.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/detail/ParkedWaiter.hpp"

namespace nimbra {

// Timers on a `Clock`: host time (CLOCK_MONOTONIC, stands still while the
// machine sleeps) or continuous time (CLOCK_BOOTTIME, counts through sleep).
// Heartbeats, throttles, spacing delays, re-reads and deadlines wait through
// these, so that a test drives them with a ManualClock and never sleeps.
//
//     co_await sleepFor(clock, 30s, token);                                  // host time
//     co_await sleepUntil(clock, lease.expiresAt, token);                    // a ContinuousInstant
//     co_await sleepFor(clock, 5min, token, TimeBase::continuous);
//     ...
//     clock.advance(30s);      // in a test: rings the alarm; then run the executor
//
// - The waiter resumes by a post to its own executor, never on the clock's
//   thread.
// - The wait ends with `CancellationError` when `token` is cancelled (from any
//   thread) or when the await is cancelled the Asio way (`a || b`,
//   `withDeadline`); its alarm is then taken off the clock.
// - A `sleepFor` counts from when the awaitable starts, not from when it was
//   made. A deadline already reached completes at once (still by post).
// - The clock must outlive the wait (clocks live as long as the program, or
//   as the test that made them). The token is copied: a temporary is fine.
//
// Thread-safety: the functions may be called from any thread; each awaitable
// is awaited once.
boost::asio::awaitable<void> sleepUntil(const Clock& clock, HostInstant deadline, CancellationToken token = {});
boost::asio::awaitable<void> sleepUntil(const Clock& clock, ContinuousInstant deadline, CancellationToken token = {});
boost::asio::awaitable<void> sleepFor(const Clock& clock, std::chrono::nanoseconds duration, CancellationToken token = {},
                                      TimeBase base = TimeBase::host);

// The same on the system clock's host time: for product code that has no
// clock to hand and for waits no test needs to drive.
template <class Rep, class Period>
boost::asio::awaitable<void> sleepFor(std::chrono::duration<Rep, Period> duration, CancellationToken token = {}) {
    return sleepFor(SystemClock::shared(), std::chrono::duration_cast<std::chrono::nanoseconds>(duration), std::move(token));
}

} // namespace nimbra
