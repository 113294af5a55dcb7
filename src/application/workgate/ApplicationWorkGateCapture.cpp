// Capture reservations: every lease a capture command will need, reserved in
// one step so that a started capture is never refused a lease later, together
// with its stop protocol, its write slots and the exclusive capture slot.

#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/ApplicationWorkGateState.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include <algorithm>

namespace nimbra {

using Code = ApplicationWorkGateError::Code;

namespace {

// Linear search is enough here: a capture record starts with one or two roots and gains one for
// each control command that is not a stop.
bool containsRoot(const std::vector<ApplicationWorkID>& roots, ApplicationWorkID root) {
    return std::find(roots.begin(), roots.end(), root) != roots.end();
}

} // namespace

// Takes one lease out of `work` and counts its root down, dropping the count entry when it reaches
// zero. Primary registrations, capture mappings and settlement waits are left alone, which is what
// the rollbacks here need, since they undo those themselves. A lease that is not registered
// returns early, so a repeated call cannot lower the count twice.
void ApplicationWorkGate::State::unregisterLeaseOnly(const ApplicationWorkLease& lease) noexcept {
    if (work.erase(lease.id_) == 0) return;
    if (auto count = leasesByRoot.find(lease.rootID_); count != leasesByRoot.end() && --count->second == 0) {
        leasesByRoot.erase(count);
    }
}

// Builds the whole reservation under one hold of the gate lock: checks first, then leases, primary
// registration and record, with a rollback if a step throws. The root lease is not part of the
// result; the caller gets it by passing the returned admission to claimCaptureAdmission.
CaptureGateReservation ApplicationWorkGate::prepareCaptureReservation(CaptureReservationKind kind,
                                                                      ApplicationCommandID identity) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    const CaptureReservationShape shape = CaptureReservationPolicy::shape(kind);

    // Every check before any change: a command holds all its leases and slots or none.
    if (s.reserved) throw ApplicationWorkGateError(Code::updateInProgress);
    if (s.primary.contains(identity)) throw ApplicationWorkGateError(Code::primaryIdentityInUse);
    if (shape.takesExclusiveSlot && s.exclusiveCapture) throw CoordinatorError::busy();
    // Reaching the limit exactly is allowed: with a limit of 64 and 60 leases registered, a shape
    // of 4 fits and a shape of 5 is refused.
    if (static_cast<std::int64_t>(s.work.size()) + shape.totalLeases() > limits_.maximumWorkLeases()) {
        throw ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::work);
    }
    // Slots promised to other reservations count as if already written; otherwise two captures
    // could each be promised the same free slot.
    if (static_cast<std::int64_t>(s.writes.size()) + s.reservedWriteCount() + shape.reservedWriteSlots >
        limits_.maximumUnresolvedWrites()) {
        throw ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::writes);
    }

    // Sized in advance so that no push_back has to allocate. A lease that insertWork has
    // registered must reach `inserted`, or the rollback would not know about it and it would stay
    // registered.
    std::vector<ApplicationWorkLease> core;
    std::vector<ApplicationWorkLease> native;
    std::vector<ApplicationWorkLease> inserted;
    core.reserve(static_cast<std::size_t>(shape.coreLeases));
    native.reserve(static_cast<std::size_t>(shape.nativeLeases));
    inserted.reserve(static_cast<std::size_t>(shape.totalLeases()));
    const UUID token = s.ids.next();
    const UUID admissionToken = s.ids.next();
    const auto limit = limits_.maximumWorkLeases();

    // Tells the rollback whether the identity and root entries in the primary tables were made by
    // this call and so have to be erased.
    bool primaryRegistered = false;
    std::optional<ApplicationWorkID> rootID;
    try {
        // Passing no root makes this lease a root of its own; the core and native leases below
        // name its root ID, so all of them belong to the same root.
        const ApplicationWorkLease root = s.insertWork(shape.activity, std::nullopt, gateID_, limit);
        inserted.push_back(root);
        rootID = root.rootID_;
        s.registerPrimary(identity, admissionToken, root.rootID_);
        primaryRegistered = true;
        for (int i = 0; i < shape.coreLeases; ++i) {
            core.push_back(s.insertWork(shape.activity, root.rootID_, gateID_, limit));
            inserted.push_back(core.back());
        }
        for (int i = 0; i < shape.nativeLeases; ++i) {
            native.push_back(s.insertWork(shape.activity, root.rootID_, gateID_, limit));
            inserted.push_back(native.back());
        }
        CaptureReservationState record;
        record.kind = kind;
        record.roots.reserve(4);
        record.roots.push_back(root.rootID_);
        // The stop lease gets a separate root, so it is independent of the main root's leases. It
        // has no command identity yet; prepareCaptureControl binds one to it when a stop arrives.
        if (shape.idleStopLease) {
            const ApplicationWorkLease idle =
                s.insertWork(ApplicationActivity::captureAuthority, std::nullopt, gateID_, limit);
            inserted.push_back(idle);
            record.stopIdle = idle;
            record.roots.push_back(idle.rootID_);
        }
        record.idleWrites = shape.reservedWriteSlots;
        // Copied because the next line moves the record away, while the loop after it still needs
        // the root IDs.
        const std::vector<ApplicationWorkID> roots = record.roots;
        s.captures.emplace(token, std::move(record));
        for (const ApplicationWorkID& r : roots) s.captureByRoot.emplace(r, token);
    } catch (...) {
        // Only allocation can fail here; put the state back as it was.
        for (auto it = s.captureByRoot.begin(); it != s.captureByRoot.end();) {
            // Matching on the token rather than on the list of roots works however far the mapping
            // loop got before the failure.
            it = it->second == token ? s.captureByRoot.erase(it) : std::next(it);
        }
        s.captures.erase(token);
        if (primaryRegistered) {
            s.primary.erase(identity);
            s.primaryIdentityByRoot.erase(*rootID);
        }
        for (const ApplicationWorkLease& lease : inserted) s.unregisterLeaseOnly(lease);
        throw;
    }
    // Set only after the try block has succeeded, so the rollback never has to give the slot back.
    if (shape.takesExclusiveSlot) s.exclusiveCapture = token;
    // Two separate tokens: `token` finds the capture record, while `admissionToken` ties the
    // admission to this one registration of the identity.
    return CaptureGateReservation{token, gateID_, PrimaryAdmission{identity, shape.activity, admissionToken, gateID_},
                                  std::move(core), std::move(native)};
}

// Exchanges an admission for its root lease, once. The lookup runs from identity to primary entry
// to root, and the root must then belong to this very reservation, so an admission cannot be
// claimed through another capture.
ApplicationWorkLease ApplicationWorkGate::claimCaptureAdmission(const CaptureGateReservation& reservation,
                                                                const PrimaryAdmission& admission) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    const CaptureWorkError unavailable(CaptureWorkError::Code::unavailable);
    auto rec = s.captures.find(reservation.token_);
    if (reservation.gateID_ != gateID_ || rec == s.captures.end() || admission.gateID_ != gateID_) throw unavailable;
    auto entry = s.primary.find(admission.identity_);
    // The identity alone is not enough. An identity can be registered again once its old entry is
    // gone, and the token keeps an admission from the earlier registration from claiming the later
    // one.
    if (entry == s.primary.end() || entry->second.token != admission.token_) throw unavailable;
    const ApplicationWorkID root = entry->second.rootID;
    auto mapped = s.captureByRoot.find(root);
    // Membership is checked both ways: the record must list the root, and the root must map back
    // to this reservation's token.
    if (!containsRoot(rec->second.roots, root) || mapped == s.captureByRoot.end() || mapped->second != reservation.token_) {
        throw unavailable;
    }
    // Tested only after ownership is settled, so a second claim by the rightful holder is told
    // primaryAlreadyClaimed, while a mismatched admission gets just unavailable.
    if (entry->second.claimed) throw ApplicationWorkGateError(Code::primaryAlreadyClaimed);
    auto lease = s.work.find(root);
    if (lease == s.work.end() || lease->second.activity_ != admission.activity_) throw unavailable;
    entry->second.claimed = true;
    return lease->second;
}

// Withdraws an admission that nobody has claimed yet. It cannot throw, so each refusal is a return
// value. Claiming and revoking take the same lock, so exactly one of them wins for a given
// admission.
PrimaryAdmissionRevocation ApplicationWorkGate::revokeCaptureAdmission(const CaptureGateReservation& reservation,
                                                                       const PrimaryAdmission& admission,
                                                                       bool initial) noexcept {
    // Collected under the lock and completed after it is released, so that no waiter's completion
    // runs while the gate is locked.
    SettlementResumptions resume;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        auto rec = s.captures.find(reservation.token_);
        if (reservation.gateID_ != gateID_ || rec == s.captures.end() || admission.gateID_ != gateID_) {
            return PrimaryAdmissionRevocation::unavailable;
        }
        auto entry = s.primary.find(admission.identity_);
        if (entry == s.primary.end() || entry->second.token != admission.token_) {
            return PrimaryAdmissionRevocation::unavailable;
        }
        CaptureReservationState& record = rec->second;
        auto lease = s.work.find(entry->second.rootID);
        if (!containsRoot(record.roots, entry->second.rootID) || lease == s.work.end()) {
            return PrimaryAdmissionRevocation::unavailable;
        }
        // The claimer already holds the root lease, so it is left in place and must be returned by
        // its holder.
        if (entry->second.claimed) return PrimaryAdmissionRevocation::alreadyClaimed;
        if (record.stopRequest == admission.identity_) {
            // A stop the running capture has already seen counts as claimed.
            if (record.stopObserved) return PrimaryAdmissionRevocation::alreadyClaimed;
            // Clears the request so that captureStopRequested answers false again and the capture
            // does not stop for a withdrawn command.
            record.stopRequest.reset();
        }
        // Revoking the command that started the capture retires the whole reservation: later
        // controls fail with retiring, and unused write slots go back to the general limit.
        // Revoking a control command leaves the capture open.
        if (initial) {
            record.closing = true;
            record.idleWrites = 0;
        }
        // A copy, so that the argument does not refer into `work` while the gate's tables are
        // being changed.
        const ApplicationWorkLease root = lease->second;
        s.removeWork(root, gateID_, resume);
    }
    State::completeSettlementWaits(resume);
    return PrimaryAdmissionRevocation::revoked;
}

// Admits a further command for a capture that is still open. A stop uses the lease set aside at
// the start, so the lease limit cannot refuse it; other controls need a new root lease and can be
// refused. Either way the result is claimed through claimCaptureAdmission.
PrimaryAdmission ApplicationWorkGate::prepareCaptureControl(const CaptureGateReservation& reservation,
                                                            ApplicationCommandID identity, bool stop) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (s.reserved) throw ApplicationWorkGateError(Code::updateInProgress);
    auto rec = s.captures.find(reservation.token_);
    if (reservation.gateID_ != gateID_ || rec == s.captures.end() || rec->second.closing) {
        throw CaptureWorkError(CaptureWorkError::Code::retiring);
    }
    if (s.primary.contains(identity)) throw ApplicationWorkGateError(Code::primaryIdentityInUse);
    CaptureReservationState& record = rec->second;
    const UUID admissionToken = s.ids.next();

    if (stop) {
        // At most one stop is outstanding: it takes the one idle stop lease.
        if (!record.stopIdle || !s.isRegistered(*record.stopIdle, gateID_)) throw CoordinatorError::busy();
        const ApplicationWorkID root = record.stopIdle->rootID_;
        // Registration can throw, so it comes before the record changes. If it fails, the idle
        // stop lease is still there for another attempt.
        s.registerPrimary(identity, admissionToken, root);
        record.stopIdle.reset();
        record.stopRoot = root;
        record.stopRequest = identity;
        // Until observeCaptureStop sets this, the stop can still be revoked, as long as its
        // admission is unclaimed.
        record.stopObserved = false;
    } else {
        // Makes room first, so that the push_back at the end cannot throw once the lease, mapping
        // and registration are in place and beyond the reach of the rollback.
        record.roots.reserve(record.roots.size() + 1);
        const ApplicationWorkLease lease =
            s.insertWork(ApplicationActivity::captureAuthority, std::nullopt, gateID_, limits_.maximumWorkLeases());
        try {
            s.captureByRoot.emplace(lease.rootID_, reservation.token_);
            try {
                s.registerPrimary(identity, admissionToken, lease.rootID_);
            } catch (...) {
                // The handlers undo in reverse order: the mapping here, then the lease in the
                // outer one, which also covers a failed emplace.
                s.captureByRoot.erase(lease.rootID_);
                throw;
            }
        } catch (...) {
            s.unregisterLeaseOnly(lease);
            throw;
        }
        record.roots.push_back(lease.rootID_);
    }
    return PrimaryAdmission{identity, ApplicationActivity::captureAuthority, admissionToken, gateID_};
}

// Only looks: the request stays revocable afterwards. A foreign or already removed reservation
// reads as no stop requested.
bool ApplicationWorkGate::captureStopRequested(const CaptureGateReservation& reservation) const noexcept {
    std::lock_guard lock(mutex_);
    auto rec = state_->captures.find(reservation.token_);
    return reservation.gateID_ == gateID_ && rec != state_->captures.end() && rec->second.stopRequest.has_value();
}

// Looks and commits in one step. Once this returns true, revokeCaptureAdmission answers
// alreadyClaimed for that stop, so a capture never acts on a stop that its sender was told is
// revoked.
bool ApplicationWorkGate::observeCaptureStop(const CaptureGateReservation& reservation) noexcept {
    std::lock_guard lock(mutex_);
    auto rec = state_->captures.find(reservation.token_);
    if (reservation.gateID_ != gateID_ || rec == state_->captures.end() || !rec->second.stopRequest) return false;
    rec->second.stopObserved = true;
    return true;
}

ApplicationWorkLease ApplicationWorkGate::replaceCaptureCredit(const ApplicationWorkLease& lease) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.isRegistered(lease, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
    // A registered lease whose root belongs to no capture gets a different error from an
    // unregistered one, which fails above with invalidLease.
    if (!s.captureByRoot.contains(lease.rootID_)) throw CaptureWorkError(CaptureWorkError::Code::unavailable);
    // An exchange, not a return: the count stays and the root never drains.
    return s.exchangeLease(lease, gateID_);
}

// Turns one reserved slot into an accepted write without testing the general limit, because
// prepareCaptureReservation has already counted the slot. With 3 idle slots and 10 writes the sum
// is 13, and afterwards 2 and 11 still make 13.
AcceptedWrite ApplicationWorkGate::acceptCaptureWrite(const CaptureGateReservation& reservation,
                                                      const ApplicationWorkLease& lease) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.isRegistered(lease, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
    auto rec = s.captures.find(reservation.token_);
    auto mapped = s.captureByRoot.find(lease.rootID_);
    if (reservation.gateID_ != gateID_ || rec == s.captures.end() || mapped == s.captureByRoot.end() ||
        mapped->second != reservation.token_ || rec->second.idleWrites == 0) {
        throw CaptureWorkError(CaptureWorkError::Code::creditUnavailable);
    }
    AcceptedWrite write = s.insertReservedWrite(lease, reservation.token_, s.captureWrites, gateID_);
    // Lowered only after the insertion, so a throw there leaves the slot unspent.
    --rec->second.idleWrites;
    return write;
}

// Ends the reservation's right to new controls and writes, while leases already handed out stay
// registered until they are returned. A repeated call does no harm: the flags are already set and
// `stopIdle` is empty.
void ApplicationWorkGate::closeCaptureReservation(const CaptureGateReservation& reservation) noexcept {
    SettlementResumptions resume;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        auto rec = s.captures.find(reservation.token_);
        if (reservation.gateID_ != gateID_ || rec == s.captures.end()) return;
        rec->second.closing = true;
        rec->second.idleWrites = 0;
        // Emptied before the removal, so the record never names a lease that has been given up. A
        // stop already bound to a command is not here and keeps its lease.
        std::optional<ApplicationWorkLease> idle = std::exchange(rec->second.stopIdle, std::nullopt);
        // Removing this lease may take the record with it, which would leave `rec` dangling, so
        // the record is looked up afresh below.
        if (idle) s.removeWork(*idle, gateID_, resume);
        // An owner that returned every lease before closing leaves no root to
        // drain later: remove the record now, or it (and for the device kinds,
        // the exclusive capture slot) would stay until restart.
        if (auto still = s.captures.find(reservation.token_); still != s.captures.end() && still->second.roots.empty()) {
            s.removeCaptureRecord(reservation.token_);
        }
    }
    State::completeSettlementWaits(resume);
}

} // namespace nimbra
