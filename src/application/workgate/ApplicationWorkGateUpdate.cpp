// The software-update reservation: the gate is quiesced, install authority
// passes in steps to the update adapter, and the adapter reports each outcome
// of the update engine back in strict sequence.

#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/ApplicationWorkGateState.hpp"

#include <limits>

namespace nimbra {

using Code = ApplicationWorkGateError::Code;

namespace {

// Makes a new exception object on each call, which is what lets failParkedWaits give every wait
// its own.
std::exception_ptr reservationUnavailableError() {
    return std::make_exception_ptr(ApplicationWorkGateError(Code::reservationUnavailable));
}

// The reservation is gone: every parked wait ends with reservationUnavailable.
// Each gets an error object of its own, as the key-removal waits do: the waits
// resume on their own executors, possibly on several threads at once, and must
// not share one mutable exception object between them.
void failParkedWaits(ApplicationWorkGate::State& s, SettlementResumptions& out) {
    // Reserving before the loop means no reallocation while waits are being moved out; if this
    // allocation throws, all of them are still in the map.
    out.reserve(out.size() + s.waiters.size());
    for (auto& [key, wait] : s.waiters) {
        // Built in place: moving a temporary's variant in makes GCC warn of
        // the settlement alternative it does not hold.
        out.emplace_back(std::move(wait), reservationUnavailableError());
    }
    // The entries left behind hold only moved-from pointers, so they must go before anything looks
    // up a wait again.
    s.waiters.clear();
}

} // namespace

// Grants the single update reservation. An existing one is refused before the blockers are
// computed, so a second caller gets updateInProgress even if editors are dirty as well. Leases
// that are not blockers may still be out at this point; awaitSettlement is how the holder waits
// for them.
UpdateReservation ApplicationWorkGate::reserveUpdate(UpdateOperationID operation) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (s.reserved) throw ApplicationWorkGateError(Code::updateInProgress);
    UpdateReservationBlockers blockers = s.blockers();
    if (!blockers.isEmpty()) throw ApplicationWorkGateError::reservationBlocked(std::move(blockers));
    // The fresh token tells this reservation from an earlier one for the same operation.
    UpdateReservation reservation{operation, s.ids.next(), gateID_};
    s.reserved = ReservedUpdate{reservation, UpdateReservationStage::reserved, std::nullopt, 0};
    return reservation;
}

// Either completes the wait at once or parks it until the last lease returns. The outcome is
// chosen under the gate lock and kept in `now`; an empty `now` after the block means the wait was
// parked and will be completed elsewhere.
void ApplicationWorkGate::awaitSettlement(const UpdateReservation& reservation,
                                          const std::shared_ptr<SettlementWait>& wait) {
    std::optional<SettlementWait::Result> now;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        if (!s.matches(reservation, gateID_)) {
            now = reservationUnavailableError();
        } else if (std::exception_ptr cancelled = [&] {
                       // The wait's own small lock, inside the gate lock; its
                       // canceller takes the two one after the other.
                       std::lock_guard waitLock(wait->mutex_);
                       // A null pointer means not cancelled. Reading the flag while the gate lock
                       // is held closes the race with cancelSettlementWait, which sets the flag
                       // before it searches the map: either the flag is seen here, or the parked
                       // entry is found there.
                       return wait->cancelled_ ? wait->cancelError_ : std::exception_ptr{};
                   }()) {
            now = cancelled;
        } else if (!s.work.empty()) {
            // Key-removal waiters share this limit.
            if (s.allWaiterCount() < limits_.maximumSettlementWaiters()) {
                // The map is keyed by address, and the shared pointer stored as the value keeps
                // the wait alive, so the key stays valid while parked.
                s.waiters.emplace(wait.get(), wait);
            } else {
                // With a limit of 32, 20 settlement waits and 12 key-removal waits already fill
                // it, and the next wait ends here.
                now = std::make_exception_ptr(ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::waiters));
            }
        } else {
            now = s.settlementOf(reservation);
        }
    }
    // Runs after the lock is released, so a completion that calls back into the gate does not do
    // so from inside the gate's own lock.
    if (now) wait->completion_(std::move(*now));
}

// Works whether the wait is parked, not yet handed to awaitSettlement or already completed. Only
// the first cancellation counts; a later one returns without replacing the stored error.
void ApplicationWorkGate::cancelSettlementWait(const std::shared_ptr<SettlementWait>& wait,
                                               std::exception_ptr error) noexcept {
    {
        std::lock_guard waitLock(wait->mutex_);
        if (wait->cancelled_) return;
        wait->cancelled_ = true;
        // Stored as a copy, because awaitSettlement may need it later while the parameter is moved
        // into the completion below.
        wait->cancelError_ = error;
    }
    std::shared_ptr<SettlementWait> taken;
    {
        std::lock_guard lock(mutex_);
        // Taking the entry out under the gate lock decides who completes the wait. If it is
        // absent, it was either completed already or never parked, and nothing is called here.
        if (auto it = state_->waiters.find(wait.get()); it != state_->waiters.end()) {
            taken = std::move(it->second);
            state_->waiters.erase(it);
        }
    }
    if (taken) taken->completion_(std::move(error));
}

// Gives up a reservation while the adapter has not yet taken over. From handedOff onwards this
// throws invalidPhase and changes nothing; the adapter's reports then decide how the reservation
// ends.
void ApplicationWorkGate::cancelBeforeNativeHandoff(const UpdateReservation& reservation) {
    SettlementResumptions resume;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        if (!s.matches(reservation, gateID_)) throw ApplicationWorkGateError(Code::reservationUnavailable);
        if (s.reserved->stage != UpdateReservationStage::reserved &&
            s.reserved->stage != UpdateReservationStage::authorized) {
            throw ApplicationWorkGateError(Code::invalidPhase);
        }
        // Also discards the stored authorization, so copies still held by callers fail
        // checkAuthorization from now on.
        s.reserved.reset();
        failParkedWaits(s, resume);
    }
    State::completeSettlementWaits(resume);
}

UpdateAdapterAuthority ApplicationWorkGate::registerUpdateAdapter() {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (s.reserved) throw ApplicationWorkGateError(Code::updateInProgress);
    // A second registration is refused rather than replacing the first, which would invalidate the
    // authority already handed out.
    if (s.adapterID) throw ApplicationWorkGateError(Code::adapterUnavailable);
    s.adapterID = s.ids.next();
    return UpdateAdapterAuthority{*s.adapterID, gateID_};
}

void ApplicationWorkGate::State::checkAdapter(const UpdateAdapterAuthority& adapter, const UUID& gateID) const {
    // An empty adapterID compares unequal to any id, so this also throws when no adapter has been
    // registered.
    if (adapter.gateID_ != gateID || adapterID != adapter.id_) throw ApplicationWorkGateError(Code::adapterUnavailable);
}

void ApplicationWorkGate::State::checkAuthorization(const InstallAuthorization& authorization,
                                                    const UpdateAdapterAuthority& adapter, const UUID& gateID) const {
    checkAdapter(adapter, gateID);
    // The `reserved` and `reserved->authorization` tests must stay ahead of the comparisons that
    // dereference them. The stage is not examined; callers that depend on it check it themselves.
    const bool current = authorization.gateID_ == gateID && authorization.adapterID_ == adapter.id_ && reserved &&
                         reserved->reservation.token_ == authorization.reservationToken_ &&
                         reserved->reservation.operation_ == authorization.operation_ && reserved->authorization &&
                         reserved->authorization->token_ == authorization.token_ &&
                         reserved->authorization->candidate_ == authorization.candidate_;
    if (!current) throw ApplicationWorkGateError(Code::reservationUnavailable);
}

// Ties a candidate to the registered adapter and this gate. Nothing is stored, so authorizeInstall
// compares both ids again when the receipt comes back.
UpdateAdapterCandidateReceipt ApplicationWorkGate::candidateReceipt(UpdateCandidateID candidate,
                                                                    const UpdateAdapterAuthority& adapter) const {
    std::lock_guard lock(mutex_);
    state_->checkAdapter(adapter, gateID_);
    return UpdateAdapterCandidateReceipt{candidate, adapter.id_, gateID_};
}

// Issues the authorization that the adapter must present in every later step. The stage has to be
// `reserved`, so a reservation yields one authorization at most.
InstallAuthorization ApplicationWorkGate::authorizeInstall(const UpdateReservation& reservation,
                                                           const UpdateAdapterCandidateReceipt& candidate) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.matches(reservation, gateID_)) throw ApplicationWorkGateError(Code::reservationUnavailable);
    if (s.reserved->stage != UpdateReservationStage::reserved) throw ApplicationWorkGateError(Code::invalidPhase);
    if (candidate.gateID_ != gateID_ || s.adapterID != candidate.adapterID_) {
        throw ApplicationWorkGateError(Code::adapterUnavailable);
    }
    // Computed afresh under this lock instead of relying on what an earlier wait delivered, since
    // editors or writes may have changed in between.
    UpdateSettlement settlement = s.settlementOf(reservation);
    if (!settlement.isSettled()) throw ApplicationWorkGateError::settlementFailed(std::move(settlement));
    InstallAuthorization authorization{reservation.operation_, candidate.candidate_, reservation.token_,
                                       s.ids.next(),           candidate.adapterID_, gateID_};
    // This copy is what checkAuthorization compares against, so it is stored together with the
    // stage change.
    s.reserved->authorization = authorization;
    s.reserved->stage = UpdateReservationStage::authorized;
    return authorization;
}

// Closes the window for cancelBeforeNativeHandoff. A repeated call fails with invalidPhase because
// the stage is no longer `authorized`.
void ApplicationWorkGate::beginNativeHandoff(const InstallAuthorization& authorization,
                                             const UpdateAdapterAuthority& adapter) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    s.checkAuthorization(authorization, adapter, gateID_);
    if (s.reserved->stage != UpdateReservationStage::authorized) throw ApplicationWorkGateError(Code::invalidPhase);
    s.reserved->stage = UpdateReservationStage::handedOff;
}

void ApplicationWorkGate::validateInstallationAuthorization(const InstallAuthorization& authorization,
                                                            const UpdateAdapterAuthority& adapter) const {
    std::lock_guard lock(mutex_);
    // Passes at any stage, as long as the reservation and its stored authorization are current.
    state_->checkAuthorization(authorization, adapter, gateID_);
}

void ApplicationWorkGate::recordNativeSettlement(NativeUpdateSettlement settlement, std::uint64_t sequence,
                                                 const InstallAuthorization& authorization,
                                                 const UpdateAdapterAuthority& adapter) {
    SettlementResumptions resume;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        s.checkAuthorization(authorization, adapter, gateID_);
        // Checked before the sequence number, so a report refused for its stage uses up no number.
        // outcomeUnknown still accepts reports, while replacementCompleted accepts none.
        switch (s.reserved->stage) {
        case UpdateReservationStage::handedOff:
        case UpdateReservationStage::staged:
        case UpdateReservationStage::installing:
        case UpdateReservationStage::outcomeUnknown: break;
        case UpdateReservationStage::reserved:
        case UpdateReservationStage::authorized:
        case UpdateReservationStage::replacementCompleted: throw ApplicationWorkGateError(Code::invalidPhase);
        }
        // Numbers start at 0 and must arrive without gaps: after 0 is accepted, only 1 passes, and
        // a repeated 0 or an early 2 is stale. The maximum value is refused because adding one
        // would wrap the counter back to 0.
        if (sequence != s.reserved->nextNativeSequence || sequence == std::numeric_limits<std::uint64_t>::max()) {
            throw ApplicationWorkGateError(Code::staleNativeEvent);
        }
        s.reserved->nextNativeSequence = sequence + 1;
        if (std::optional<UpdateReservationStage> stage = stageNamesake(settlement)) {
            s.reserved->stage = *stage;
        } else {
            // Nothing was staged: the reservation ends. A settlement wait still
            // parked would otherwise never end; it learns the reservation is gone.
            s.reserved.reset();
            failParkedWaits(s, resume);
        }
    }
    State::completeSettlementWaits(resume);
}

} // namespace nimbra
