// Assistant reservations: every lease an assistant command will need,
// reserved in one step so that a started request is never refused a lease
// later, together with the rules on which assistant work may run together,
// the cancel protocol of a running request and its write slots.

#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/ApplicationWorkGateState.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/async/CancellationToken.hpp"

#include <algorithm>

namespace nimbra {

using Code = ApplicationWorkGateError::Code;

namespace {

bool contains(const std::vector<ApplicationWorkID>& roots, ApplicationWorkID root) {
    return std::find(roots.begin(), roots.end(), root) != roots.end();
}

AssistantWorkError workError(AssistantWorkError::Code code) { return AssistantWorkError(code); }

// A live foreground request conflicts with a new one for the same request, or
// for the same owner in the same lane (notes or not).
bool conflicts(const AssistantReservationState& record, const AssistantRequestIdentity& request, bool notesLane) {
    // A record without an identity cannot conflict here, whatever its lane.
    if (!record.identity) return false;
    if (*record.identity == request) return true;
    // The lane is part of the test, so one owner can hold two live requests at once: with A
    // running in the main lane, a second request from A is admitted if notesLane is true and
    // refused if it is false.
    return record.identity->owner == request.owner && record.notesLane == notesLane;
}

} // namespace

// --- State helpers (under the gate lock) ----------------------------------------

void ApplicationWorkGate::State::removeAssistantRecord(const UUID& token) {
    // The reverse entries in assistantByRoot go first, because the list of roots needed to find
    // them lives in the record that is erased last. An unknown token is ignored.
    auto rec = assistants.find(token);
    if (rec == assistants.end()) return;
    for (const ApplicationWorkID& root : rec->second.roots) assistantByRoot.erase(root);
    assistants.erase(rec);
}

// Takes a finished root out of its reservation. A root that no reservation owns is ignored. If it
// carried a cancel, a new idle lease takes its place so that another cancel can be prepared; if
// the reservation is closing and this was its last root, the record goes too.
void ApplicationWorkGate::State::assistantRootDrained(ApplicationWorkID root, const UUID& gateID) {
    auto byRoot = assistantByRoot.find(root);
    if (byRoot == assistantByRoot.end()) return;
    // Copied because erasing byRoot on the next line invalidates the iterator.
    const UUID token = byRoot->second;
    assistantByRoot.erase(byRoot);
    auto rec = assistants.find(token);
    if (rec == assistants.end()) return;
    AssistantReservationState& record = rec->second;
    std::erase(record.roots, root);
    if (record.cancelRoot == root) {
        record.cancelRoot.reset();
        if (!record.closing) {
            // The reservation counted this lease when it was made: no limit check.
            const ApplicationWorkLease idle = insertWork(ApplicationActivity::assistant, std::nullopt, gateID, std::nullopt);
            // The replacement lease has a root of its own, which must be entered in both roots and
            // assistantByRoot. Without the map entry its later drain would not find the record,
            // and a closing reservation would keep a root that never leaves the list.
            record.cancelIdle = idle;
            record.roots.push_back(idle.rootID_);
            assistantByRoot.emplace(idle.rootID_, token);
        }
    }
    // A record that is not closing stays even with no roots left; closeAssistantReservation then
    // removes it.
    if (record.closing && record.roots.empty()) removeAssistantRecord(token);
}

// Gives a write slot back to the reservation that used it, so the slot can carry a later write.
// Writes without an entry in assistantWrites are ignored.
void ApplicationWorkGate::State::assistantWriteResolved(AcceptedWriteID id) {
    auto slot = assistantWrites.find(id);
    if (slot == assistantWrites.end()) return;
    const UUID token = slot->second;
    assistantWrites.erase(slot);
    // A closing reservation gets no slot back: its idleWrites was set to zero and must stay there,
    // or acceptAssistantWrite would find a slot again.
    if (auto rec = assistants.find(token); rec != assistants.end() && !rec->second.closing) {
        ++rec->second.idleWrites;
    }
}

// Records that are closing still count until they are erased, so a removal is not ready while such
// a credential user has roots left to drain. Passing the removal's own token as excluding keeps it
// from waiting for itself.
bool ApplicationWorkGate::State::credentialRemovalReady(const std::optional<UUID>& excluding) const {
    for (const auto& [token, record] : assistants) {
        if (excluding && token == *excluding) continue;
        if (AssistantReservationPolicy::usesCredential(record.kind)) return false;
    }
    return true;
}

// --- Preparation and claim --------------------------------------------------------

AssistantGateReservation ApplicationWorkGate::prepareAssistantReservation(
    AssistantReservationKind kind, ApplicationCommandID identity, const std::optional<AssistantRequestIdentity>& request,
    bool notesLane, bool background) {
    using Kind = AssistantReservationKind;
    std::lock_guard lock(mutex_);
    State& s = *state_;
    // The shape fixes how many leases and write slots this kind of command takes; the capacity
    // checks and the insertions below both work from it.
    const AssistantReservationShape shape = AssistantReservationPolicy::shape(kind);

    // Every check before any change: a command holds all its leases and slots or none.
    if (s.reserved) throw ApplicationWorkGateError(Code::updateInProgress);
    if (s.primary.contains(identity)) throw ApplicationWorkGateError(Code::primaryIdentityInUse);
    // Looks at closing records as well, so a command goes on blocking others until its record is
    // erased.
    auto anyLive = [&](auto&& predicate) {
        return std::any_of(s.assistants.begin(), s.assistants.end(),
                           [&](const auto& entry) { return predicate(entry.second); });
    };
    // While a removal is live, no new user of the credential gets in, so the set of users it waits
    // for can only shrink.
    if (AssistantReservationPolicy::usesCredential(kind) &&
        anyLive([](const AssistantReservationState& r) { return r.kind == Kind::credentialRemoval; })) {
        throw workError(AssistantWorkError::Code::retiring);
    }
    if (kind == Kind::request) {
        if (!request) throw workError(AssistantWorkError::Code::invalidCommand);
        // Background work needs the request lanes empty: one live request, foreground or
        // background, is enough to refuse it. The reverse does not hold, since the foreground
        // count below skips background records.
        if (background) {
            if (anyLive([](const AssistantReservationState& r) { return r.kind == Kind::request; })) {
                throw AssistantCoordinatorError::busy();
            }
        } else {
            int foreground = 0;
            bool conflict = false;
            for (const auto& [token, record] : s.assistants) {
                if (record.kind != Kind::request || record.background) continue;
                ++foreground;
                conflict = conflict || conflicts(record, *request, notesLane);
            }
            // Two foreground requests may run together. With A live in one lane, B is admitted as
            // the second; a third request is then refused on the count alone, even from a new
            // owner.
            if (foreground >= 2 || conflict) throw AssistantCoordinatorError::busy();
        }
    }
    // Credential changes and removals exclude one another, but live requests are not looked at
    // here. A removal can therefore be admitted while requests still run, and
    // credentialRemovalReady tells when the credential users are gone.
    if ((kind == Kind::credential || kind == Kind::credentialRemoval) &&
        anyLive([](const AssistantReservationState& r) {
            return r.kind == Kind::credential || r.kind == Kind::credentialRemoval;
        })) {
        throw AssistantCoordinatorError::busy();
    }
    // The whole bundle is tested at once. With a limit of 10 and a shape of 3 leases, 7 live
    // leases pass and 8 are refused before a single one is inserted.
    if (static_cast<std::int64_t>(s.work.size()) + shape.totalLeases() > limits_.maximumWorkLeases()) {
        throw ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::work);
    }
    // Slots set aside but not yet used count like open writes. With a limit of 8, 3 open writes
    // and 4 reserved slots leave room for one more slot; a shape asking for two is refused.
    if (static_cast<std::int64_t>(s.writes.size()) + s.reservedWriteCount() + shape.reservedWriteSlots >
        limits_.maximumUnresolvedWrites()) {
        throw ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::writes);
    }

    std::vector<ApplicationWorkLease> core;
    std::vector<ApplicationWorkLease> native;
    std::vector<ApplicationWorkLease> inserted;
    core.reserve(static_cast<std::size_t>(shape.coreLeases));
    native.reserve(static_cast<std::size_t>(shape.nativeLeases));
    // Room is made before the first insertion so that push_back need not allocate afterwards. If
    // it failed right after insertWork, a registered lease would be missing from the list that the
    // rollback walks.
    inserted.reserve(static_cast<std::size_t>(shape.totalLeases()));
    // The reservation token names the record; the admission token ties the returned admission to
    // its entry in primary. An old admission whose command identity is used again fails on the
    // token.
    const UUID token = s.ids.next();
    const UUID admissionToken = s.ids.next();
    const auto limit = limits_.maximumWorkLeases();

    // These two tell the rollback how far the attempt got, so that it erases a primary entry only
    // if this call made it.
    bool primaryRegistered = false;
    std::optional<ApplicationWorkID> rootID;
    try {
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
        AssistantReservationState record;
        record.kind = kind;
        record.identity = request;
        record.notesLane = notesLane;
        record.background = background;
        // The list holds the main root and at most one cancel root, since a replacement is added
        // only after the drained one was erased. The reserved room means those pushes do not
        // reallocate.
        record.roots.reserve(4);
        record.roots.push_back(root.rootID_);
        // The cancel lease is taken now, under its own root, so that prepareAssistantCancel needs
        // no free capacity later and the end of a cancel can be told apart from the end of the
        // request.
        if (shape.idleCancelLease) {
            const ApplicationWorkLease idle = s.insertWork(ApplicationActivity::assistant, std::nullopt, gateID_, limit);
            inserted.push_back(idle);
            record.cancelIdle = idle;
            record.roots.push_back(idle.rootID_);
        }
        record.idleWrites = shape.reservedWriteSlots;
        // Copied because the record is moved into the map on the next line, while its roots are
        // still needed for the reverse entries.
        const std::vector<ApplicationWorkID> roots = record.roots;
        s.assistants.emplace(token, std::move(record));
        for (const ApplicationWorkID& r : roots) s.assistantByRoot.emplace(r, token);
    } catch (...) {
        // Only allocation can fail here; put the state back as it was.
        for (auto it = s.assistantByRoot.begin(); it != s.assistantByRoot.end();) {
            // Searches by token instead of by the record's roots, because the failure may have
            // come before the record was stored.
            it = it->second == token ? s.assistantByRoot.erase(it) : std::next(it);
        }
        s.assistants.erase(token);
        if (primaryRegistered) {
            s.primary.erase(identity);
            s.primaryIdentityByRoot.erase(*rootID);
        }
        for (const ApplicationWorkLease& lease : inserted) s.unregisterLeaseOnly(lease);
        throw;
    }
    // The root lease is not handed out here: the caller gets it by passing the admission to
    // claimAssistantAdmission. The idle cancel lease stays inside the record.
    return AssistantGateReservation{token, gateID_, PrimaryAdmission{identity, shape.activity, admissionToken, gateID_},
                                    std::move(core), std::move(native)};
}

// Turns an admission into its root lease, once. It serves the main admission and one from
// prepareAssistantCancel alike, because both roots are listed in the record.
ApplicationWorkLease ApplicationWorkGate::claimAssistantAdmission(const AssistantGateReservation& reservation,
                                                                  const PrimaryAdmission& admission) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    const AssistantWorkError unavailable = workError(AssistantWorkError::Code::unavailable);
    auto rec = s.assistants.find(reservation.token_);
    if (reservation.gateID_ != gateID_ || rec == s.assistants.end() || admission.gateID_ != gateID_) throw unavailable;
    auto entry = s.primary.find(admission.identity_);
    if (entry == s.primary.end() || entry->second.token != admission.token_) throw unavailable;
    const ApplicationWorkID root = entry->second.rootID;
    auto mapped = s.assistantByRoot.find(root);
    // Membership is checked from both sides, so a valid admission presented with a different
    // reservation is refused.
    if (!contains(rec->second.roots, root) || mapped == s.assistantByRoot.end() || mapped->second != reservation.token_) {
        throw unavailable;
    }
    // The lease test comes before the claimed test: a claimed admission whose
    // root lease was already returned reads as expired, not as claimed.
    auto lease = s.work.find(root);
    if (lease == s.work.end() || lease->second.activity_ != admission.activity_) throw unavailable;
    if (entry->second.claimed) throw ApplicationWorkGateError(Code::primaryAlreadyClaimed);
    // From here on revokeAssistantAdmission answers alreadyClaimed, and the lease has to be
    // returned by its holder.
    entry->second.claimed = true;
    return lease->second;
}

// Withdraws an admission that nobody has claimed and drops its root lease. With initial set the
// whole reservation begins to close; without it, as when a cancel is withdrawn, the reservation
// stays open.
PrimaryAdmissionRevocation ApplicationWorkGate::revokeAssistantAdmission(const AssistantGateReservation& reservation,
                                                                         const PrimaryAdmission& admission,
                                                                         bool initial) noexcept {
    // Filled under the lock and completed after it is released, so that resumed waiters do not run
    // while the gate is locked.
    SettlementResumptions resume;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        auto rec = s.assistants.find(reservation.token_);
        if (reservation.gateID_ != gateID_ || rec == s.assistants.end() || admission.gateID_ != gateID_) {
            return PrimaryAdmissionRevocation::unavailable;
        }
        auto entry = s.primary.find(admission.identity_);
        if (entry == s.primary.end() || entry->second.token != admission.token_) {
            return PrimaryAdmissionRevocation::unavailable;
        }
        AssistantReservationState& record = rec->second;
        auto lease = s.work.find(entry->second.rootID);
        if (!contains(record.roots, entry->second.rootID) || lease == s.work.end()) {
            return PrimaryAdmissionRevocation::unavailable;
        }
        if (entry->second.claimed) return PrimaryAdmissionRevocation::alreadyClaimed;
        if (record.cancelRequest == admission.identity_) {
            // A cancel the running request has already seen counts as claimed.
            if (record.cancelObserved) return PrimaryAdmissionRevocation::alreadyClaimed;
            record.cancelRequest.reset();
        }
        if (initial) {
            // Must be set before removeWork: when the root drains, assistantRootDrained reads
            // closing to decide whether to drop the record or keep it open.
            record.closing = true;
            record.idleWrites = 0;
        }
        // A copy, because removeWork takes out the entry that the iterator points to.
        const ApplicationWorkLease root = lease->second;
        s.removeWork(root, gateID_, resume);
    }
    State::completeSettlementWaits(resume);
    // A revocation may end a key user's record, or close a waiting removal's
    // own: a parked removal must not wait for some later, unrelated finish.
    resumeCredentialWaiters();
    return PrimaryAdmissionRevocation::revoked;
}

// --- Cancel protocol ----------------------------------------------------------------

PrimaryAdmission ApplicationWorkGate::prepareAssistantCancel(const AssistantGateReservation& reservation,
                                                             ApplicationCommandID identity) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    auto rec = s.assistants.find(reservation.token_);
    // One cancel at a time: cancelIdle is empty from here until the previous cancel's root has
    // drained, and a second attempt in between is refused as unavailable.
    if (reservation.gateID_ != gateID_ || rec == s.assistants.end() || rec->second.closing ||
        rec->second.kind != AssistantReservationKind::request || !rec->second.cancelIdle ||
        !s.isRegistered(*rec->second.cancelIdle, gateID_)) {
        throw workError(AssistantWorkError::Code::unavailable);
    }
    if (s.primary.contains(identity)) throw ApplicationWorkGateError(Code::primaryIdentityInUse);
    AssistantReservationState& record = rec->second;
    const UUID admissionToken = s.ids.next();
    const ApplicationWorkID root = record.cancelIdle->rootID_;
    // Registered before the record changes, so a failure here leaves the idle lease in place for
    // another attempt.
    s.registerPrimary(identity, admissionToken, root);
    record.cancelIdle.reset();
    record.cancelRoot = root;
    record.cancelRequest = identity;
    record.cancelObserved = false;
    return PrimaryAdmission{identity, ApplicationActivity::assistant, admissionToken, gateID_};
}

// Called for the running request to learn whether it must stop. A true answer also commits the
// cancel: once observed, it can no longer be revoked.
bool ApplicationWorkGate::observeAssistantCancel(const AssistantGateReservation& reservation) noexcept {
    std::lock_guard lock(mutex_);
    auto rec = state_->assistants.find(reservation.token_);
    if (reservation.gateID_ != gateID_ || rec == state_->assistants.end()) return false;
    AssistantReservationState& record = rec->second;
    // After completionWon a cancel comes too late and is not reported, even if one is pending.
    if (!record.cancelPending() || record.completionWon) return false;
    record.cancelObserved = true;
    return true;
}

// Marks the record directly, without an admission or the idle cancel lease, so there is nothing to
// claim or revoke. It has no effect once completion has won.
void ApplicationWorkGate::cancelAssistantContinuation(const AssistantGateReservation& reservation) noexcept {
    std::lock_guard lock(mutex_);
    auto rec = state_->assistants.find(reservation.token_);
    if (reservation.gateID_ != gateID_ || rec == state_->assistants.end() || rec->second.completionWon) return;
    rec->second.continuationCancelled = true;
}

void ApplicationWorkGate::beginAssistantCompletion(const AssistantGateReservation& reservation) {
    std::lock_guard lock(mutex_);
    auto rec = state_->assistants.find(reservation.token_);
    if (reservation.gateID_ != gateID_ || rec == state_->assistants.end() || rec->second.closing) {
        throw workError(AssistantWorkError::Code::unavailable);
    }
    AssistantReservationState& record = rec->second;
    // The race is settled under the gate lock: a cancel pending at this moment wins, and one
    // arriving after completionWon is set loses. A repeated call after a win passes, whatever has
    // been prepared since.
    if (record.cancelPending() && !record.completionWon) {
        // The cancel has won: the request ends as cancelled.
        record.cancelObserved = true;
        throw CancellationError();
    }
    record.completionWon = true;
}

// A closing reservation still reads as live until its last root has drained and the record is
// erased.
bool ApplicationWorkGate::assistantReservationIsLive(const AssistantGateReservation& reservation) const noexcept {
    std::lock_guard lock(mutex_);
    return reservation.gateID_ == gateID_ && state_->assistants.contains(reservation.token_);
}

// --- Credits, writes and close ------------------------------------------------------

ApplicationWorkLease ApplicationWorkGate::replaceAssistantCredit(const ApplicationWorkLease& lease) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.isRegistered(lease, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
    // Asks only whether a reservation owns the root, so leases of a closing reservation can still
    // be exchanged.
    if (!s.assistantByRoot.contains(lease.rootID_)) throw workError(AssistantWorkError::Code::unavailable);
    // An exchange, not a return: the count stays and the root never drains.
    return s.exchangeLease(lease, gateID_);
}

AcceptedWrite ApplicationWorkGate::acceptAssistantWrite(const AssistantGateReservation& reservation,
                                                        const ApplicationWorkLease& lease) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.isRegistered(lease, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
    auto rec = s.assistants.find(reservation.token_);
    auto mapped = s.assistantByRoot.find(lease.rootID_);
    // There is no capacity check because the slot was counted at preparation. A reservation with 2
    // slots can have 2 writes open; a third is refused until assistantWriteResolved returns a
    // slot. After closing the count is zero, so new writes are refused.
    if (reservation.gateID_ != gateID_ || rec == s.assistants.end() || mapped == s.assistantByRoot.end() ||
        mapped->second != reservation.token_ || rec->second.idleWrites == 0) {
        throw workError(AssistantWorkError::Code::creditUnavailable);
    }
    AcceptedWrite write = s.insertReservedWrite(lease, reservation.token_, s.assistantWrites, gateID_);
    // Lowered only after the insertion succeeded, so a failed insertion does not cost the
    // reservation a slot.
    --rec->second.idleWrites;
    return write;
}

// Stops new writes and cancels and gives up the idle lease. Leases still held elsewhere are left
// to their holders, and the record goes when the last root drains. A repeated call changes nothing
// in the record.
void ApplicationWorkGate::closeAssistantReservation(const AssistantGateReservation& reservation) noexcept {
    SettlementResumptions resume;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        auto rec = s.assistants.find(reservation.token_);
        if (reservation.gateID_ != gateID_ || rec == s.assistants.end()) return;
        rec->second.closing = true;
        rec->second.idleWrites = 0;
        std::optional<ApplicationWorkLease> idle = std::exchange(rec->second.cancelIdle, std::nullopt);
        // This can drain the idle root and erase the whole record through assistantRootDrained, so
        // rec must not be used afterwards; the check below looks the token up again.
        if (idle) s.removeWork(*idle, gateID_, resume);
        // An owner that returned every lease before closing leaves no root to
        // drain later: remove the record now, or it would go on counting
        // against the rules on what may run together until restart.
        if (auto still = s.assistants.find(reservation.token_); still != s.assistants.end() && still->second.roots.empty()) {
            s.removeAssistantRecord(reservation.token_);
        }
    }
    State::completeSettlementWaits(resume);
    // Closing may end a key user's record (a request revoked before its
    // claim goes with its idle cancel lease here), or close a waiting
    // removal's own reservation: re-check the parked removals now.
    resumeCredentialWaiters();
}

#if NIMBRA_TESTING_SEAMS
// Counts closing reservations too, until their records are erased.
std::int64_t ApplicationWorkGate::assistantReservationCountForTesting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(state_->assistants.size());
}

std::int64_t ApplicationWorkGate::keyRemovalWaiterCountForTesting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(state_->credentialWaiters.size());
}
#endif

} // namespace nimbra
