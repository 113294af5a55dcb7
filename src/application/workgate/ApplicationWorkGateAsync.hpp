#pragma once

// The awaitable operations of the work gate, kept apart from
// ApplicationWorkGate.hpp so that the many components that only admit and
// finish work do not pull in Asio.

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// Waits for the settlement of `reservation`: at once when no admitted lease
// remains, otherwise when the last one returns. The caller resumes on its own
// executor, never inline on the thread that returned the lease.
//
//     UpdateReservation reservation = gate->reserveUpdate(operation);
//     UpdateSettlement settlement = co_await awaitUpdateSettlement(gate, reservation, token);
//
// Fails with ApplicationWorkGateError(reservationUnavailable) for a
// reservation the gate does not hold or one cleared while waiting,
// capacityExceeded(waiters) when too many wait, and CancellationError when
// `token` is cancelled (from any thread) before the settlement arrives. The
// wait holds the gate for as long as it lasts.
boost::asio::awaitable<UpdateSettlement> awaitUpdateSettlement(std::shared_ptr<ApplicationWorkGate> gate,
                                                               UpdateReservation reservation,
                                                               CancellationToken token);

// Runs the awaitable `operation(const ApplicationWorkContext&)` under a fresh
// continuation of `of`, returned to the gate on every path (success, failure,
// cancellation). Fails before the operation runs with invalidLease or
// capacityExceeded(work).
//
//     auto notes = co_await withContinuation(gate, root, [&](const ApplicationWorkContext& work) {
//         return store.read(work);
//     });
template <class F>
auto withContinuation(std::shared_ptr<ApplicationWorkGate> gate, ApplicationWorkLease of, F operation)
    -> std::invoke_result_t<F&, const ApplicationWorkContext&> {
    using Result = typename std::invoke_result_t<F&, const ApplicationWorkContext&>::value_type;
    const ApplicationWorkLease lease = gate->retainContinuation(of);
    // Named, not built inside the co_await expression (g++ 12 trap).
    const ApplicationWorkContext context{lease};
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        try {
            co_await operation(context);
        } catch (...) {
            failure = std::current_exception();
        }
        gate->finish(lease);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<Result> value;
        try {
            value.emplace(co_await operation(context));
        } catch (...) {
            failure = std::current_exception();
        }
        gate->finish(lease);
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*value);
    }
}

} // namespace nimbra
