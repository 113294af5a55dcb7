#include "application/workgate/ApplicationWorkGateAssistantAsync.hpp"

#include "foundation/async/OneShot.hpp"

namespace nimbra {

boost::asio::awaitable<void> waitForAssistantKeyRemovalReady(std::shared_ptr<ApplicationWorkGate> gate,
                                                             AssistantGateReservation reservation,
                                                             CancellationToken token) {
    token.throwIfCancelled();
    // The shot has no token of its own: cancellation must also take the wait
    // out of the gate's table, so it goes through the gate.
    OneShot<void> shot;
    auto wait = std::make_shared<AssistantKeyRemovalWait>([shot](std::exception_ptr error) {
        // OneShot hands the outcome to the waiter's executor by post.
        if (error) {
            shot.fail(std::move(error));
        } else {
            shot.resume();
        }
    });
    CancellationRegistration registration = token.onCancel([gate, wait] { gate->cancelKeyRemovalWait(wait); });
    gate->awaitAssistantKeyRemovalReady(reservation, wait);
    co_await shot.wait();
}

} // namespace nimbra
