#include "application/workgate/ApplicationWorkGateAsync.hpp"

#include "foundation/async/OneShot.hpp"

namespace nimbra {

boost::asio::awaitable<UpdateSettlement> awaitUpdateSettlement(std::shared_ptr<ApplicationWorkGate> gate,
                                                               UpdateReservation reservation,
                                                               CancellationToken token) {
    // The shot has no token of its own: cancellation must also take the wait
    // out of the gate's table, so it goes through the gate.
    OneShot<UpdateSettlement> shot;
    auto wait = std::make_shared<SettlementWait>([shot](SettlementWait::Result result) {
        // OneShot hands the result to the waiter's executor by post.
        if (auto* settlement = std::get_if<UpdateSettlement>(&result)) {
            shot.resume(std::move(*settlement));
        } else {
            shot.fail(std::get<std::exception_ptr>(std::move(result)));
        }
    });
    CancellationRegistration registration = token.onCancel([gate, wait] {
        gate->cancelSettlementWait(wait, std::make_exception_ptr(CancellationError()));
    });
    gate->awaitSettlement(reservation, wait);
    co_return co_await shot.wait();
}

} // namespace nimbra
