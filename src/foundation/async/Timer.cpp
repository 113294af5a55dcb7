#include "foundation/async/Timer.hpp"

namespace nimbra {
namespace {

using Sleeper = std::shared_ptr<detail::Waiting<void>>;

std::chrono::nanoseconds nowOn(const Clock& clock, TimeBase base) {
    return base == TimeBase::host ? clock.hostTime().sinceOrigin : clock.continuousTime().sinceOrigin;
}

// `at` is absolute, or relative to the start of the wait when `relative`.
boost::asio::awaitable<void> sleepOn(const Clock* clock, TimeBase base, std::chrono::nanoseconds at, bool relative,
                                     CancellationToken token) {
    token.throwIfCancelled();
    if (relative) at += nowOn(*clock, base);
    auto park = [clock, base, at](Sleeper sleeper) {
        // The alarm owns the parked wait until it rings or is taken off; the
        // abandon hook takes it off when cancellation ends the wait first.
        const std::uint64_t id = clock->scheduleAlarm(base, at, [sleeper] { sleeper->settle(detail::valueOutcome<void>({})); });
        sleeper->onAbandon([clock, id] { clock->cancelAlarm(id); });
    };
    co_await detail::awaitSettled<void>(std::move(park), std::move(token));
}

} // namespace

boost::asio::awaitable<void> sleepUntil(const Clock& clock, HostInstant deadline, CancellationToken token) {
    return sleepOn(&clock, TimeBase::host, deadline.sinceOrigin, false, std::move(token));
}

boost::asio::awaitable<void> sleepUntil(const Clock& clock, ContinuousInstant deadline, CancellationToken token) {
    return sleepOn(&clock, TimeBase::continuous, deadline.sinceOrigin, false, std::move(token));
}

boost::asio::awaitable<void> sleepFor(const Clock& clock, std::chrono::nanoseconds duration, CancellationToken token,
                                      TimeBase base) {
    return sleepOn(&clock, base, duration, true, std::move(token));
}

} // namespace nimbra
