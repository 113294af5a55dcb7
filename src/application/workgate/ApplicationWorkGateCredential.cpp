// Credential access and key-removal readiness: the personal AI key is never
// removed while assistant work that may read or write it is reserved, and a
// key user already running touches the key only while no removal is reserved.

#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/ApplicationWorkGateState.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

namespace {

std::exception_ptr unavailableError() {
    return std::make_exception_ptr(AssistantWorkError(AssistantWorkError::Code::unavailable));
}

} // namespace

// To be called without the gate lock, as completions are outside code. A null error means ready.
// Clearing the list keeps the same waits from being completed twice.
void ApplicationWorkGate::State::completeKeyRemovalWaits(KeyRemovalResumptions& resumptions) noexcept {
    for (KeyRemovalResumption& r : resumptions) r.wait->completion_(std::move(r.error));
    resumptions.clear();
}

// Fails with unavailable when the caller's own reservation is gone or closing, and with retiring
// when some other reservation is a key removal. The caller's own entry is skipped, so a removal is
// not blocked by itself. The answer describes the moment of the call; nothing stays locked
// afterwards.
void ApplicationWorkGate::validateAssistantCredentialAccess(const AssistantGateReservation& reservation) const {
    std::lock_guard lock(mutex_);
    const State& s = *state_;
    auto rec = s.assistants.find(reservation.token_);
    if (reservation.gateID_ != gateID_ || rec == s.assistants.end() || rec->second.closing) {
        throw AssistantWorkError(AssistantWorkError::Code::unavailable);
    }
    for (const auto& [token, record] : s.assistants) {
        if (token != reservation.token_ && record.kind == AssistantReservationKind::credentialRemoval) {
            throw AssistantWorkError(AssistantWorkError::Code::retiring);
        }
    }
}

void ApplicationWorkGate::requireAssistantKeyRemovalReady() const {
    std::lock_guard lock(mutex_);
    // No token is given, so no reservation is named as the one asking, unlike in
    // awaitAssistantKeyRemovalReady.
    if (!state_->credentialRemovalReady(std::nullopt)) throw AssistantCoordinatorError::busy();
}

// Decides the outcome under the lock but reports it after release. A wait is either completed here
// or parked in `credentialWaiters`, from where resumeCredentialWaiters or cancelKeyRemovalWait
// takes it.
void ApplicationWorkGate::awaitAssistantKeyRemovalReady(const AssistantGateReservation& reservation,
                                                        const std::shared_ptr<AssistantKeyRemovalWait>& wait) {
    // `decided` stays false only when the wait was parked.
    bool decided = true;
    std::exception_ptr outcome;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        // A cancellation that ran before the wait was parked found nothing in the table and left
        // only this flag. Without the check the wait would be parked after its one cancellation
        // had passed.
        const bool cancelled = [&] {
            // The wait's own small lock, inside the gate lock; its canceller
            // takes the two one after the other, never nested the other way.
            std::lock_guard waitLock(wait->mutex_);
            return wait->cancelled_;
        }();
        auto rec = s.assistants.find(reservation.token_);
        if (cancelled) {
            outcome = std::make_exception_ptr(CancellationError());
        } else if (reservation.gateID_ != gateID_ || rec == s.assistants.end() ||
                   rec->second.kind != AssistantReservationKind::credentialRemoval || rec->second.closing) {
            outcome = unavailableError();
        } else if (s.credentialRemovalReady(reservation.token_)) {
            // Tested before the waiter limit, so a removal that is ready succeeds even when the
            // table is full.
            outcome = nullptr;
        } else if (s.allWaiterCount() >= limits_.maximumSettlementWaiters()) {
            outcome = std::make_exception_ptr(ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::waiters));
        } else {
            // The key is the wait's address; the shared pointer in the entry keeps the object
            // alive, so the address cannot be reused while it is a key.
            s.credentialWaiters.emplace(wait.get(), KeyRemovalWaiter{reservation.token_, wait});
            decided = false;
        }
    }
    if (decided) wait->completion_(outcome);
}

// Sets the flag first and searches the table second. If parking comes later, it sees the flag; if
// it came earlier, the entry is found here. Either way the wait ends with CancellationError unless
// it was already decided.
void ApplicationWorkGate::cancelKeyRemovalWait(const std::shared_ptr<AssistantKeyRemovalWait>& wait) noexcept {
    {
        std::lock_guard waitLock(wait->mutex_);
        if (wait->cancelled_) return;
        wait->cancelled_ = true;
    }
    std::shared_ptr<AssistantKeyRemovalWait> taken;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_->credentialWaiters.find(wait.get()); it != state_->credentialWaiters.end()) {
            // Whoever takes the entry out under the gate lock completes the wait, so a
            // cancellation racing with readiness cannot complete it twice.
            taken = std::move(it->second.wait);
            state_->credentialWaiters.erase(it);
        }
    }
    if (taken) taken->completion_(std::make_exception_ptr(CancellationError()));
}

// Sweeps the parked waits after a change that may have made them ready, moving the decided ones
// out under the lock and completing them after it.
void ApplicationWorkGate::resumeCredentialWaiters() noexcept {
    KeyRemovalResumptions resume;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        if (s.credentialWaiters.empty()) return;
        for (auto it = s.credentialWaiters.begin(); it != s.credentialWaiters.end();) {
            auto rec = s.assistants.find(it->second.token);
            // A removal that closed or vanished can no longer become ready, so its wait fails
            // instead of staying parked.
            if (rec == s.assistants.end() || rec->second.closing) {
                resume.push_back(KeyRemovalResumption{std::move(it->second.wait), unavailableError()});
                it = s.credentialWaiters.erase(it);
            } else if (s.credentialRemovalReady(it->second.token)) {
                resume.push_back(KeyRemovalResumption{std::move(it->second.wait), nullptr});
                it = s.credentialWaiters.erase(it);
            } else {
                ++it;
            }
        }
    }
    State::completeKeyRemovalWaits(resume);
}

} // namespace nimbra
