/*
 * Lends out leases that were reserved from the work gate in advance, and takes them back. Two
 * lenders share one scheme: the bank hands out interchangeable core credits, and the attempt hands
 * out one native lease per role. Borrowing swaps an idle lease for a fresh one in the gate and
 * files it as busy under a random token. Returning matches token and lease id, swaps again and
 * makes the result idle. Closing or retiring stops ordinary lending, and the idle leases go back
 * to the gate once nothing is on loan. State changes happen under the lender's mutex, while leases
 * are finished in the gate after it is released.
 */
#include "application/assistant/AssistantCredits.hpp"

#include "application/assistant/AssistantCommands.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

namespace {

[[noreturn]] void fail(AssistantWorkError::Code code) { throw AssistantWorkError(code); }

// Relies on the enumerators counting up from 0 without gaps: apiReceiver is 0 and exchange is 9,
// which fits the ten slots of the idle and busy arrays. A role added to the enum must also join
// allAssistantProviderWorkRoles, whose size sets the array length.
std::size_t indexOf(AssistantProviderWorkRole role) noexcept { return static_cast<std::size_t>(role); }

// Callers move the leases into a local vector under their lock and call this after unlocking,
// since the gate's finish must run with no lock held.
void finishAll(ApplicationWorkGate& gate, const std::vector<ApplicationWorkLease>& leases) noexcept {
    for (const ApplicationWorkLease& lease : leases) gate.finish(lease);
}

} // namespace

// --- Credit bank ------------------------------------------------------------------

AssistantCreditBank::AssistantCreditBank(std::shared_ptr<ApplicationWorkGate> gate,
                                         std::vector<ApplicationWorkLease> idle)
    : gate_(std::move(gate)) {
    state_.idle = std::move(idle);
}

// The order of checks decides the error: a closing bank answers retiring before it looks at
// whether any credit is idle.
std::shared_ptr<AssistantCreditScope> AssistantCreditBank::borrow(const AssistantCreditScope* continuing) {
    std::lock_guard lock(mutex_);
    if (state_.closing) {
        // Only work already under way on one of this bank's credits may
        // borrow from a closing bank: it must be able to finish what it began.
        const bool ownCredit = continuing != nullptr && continuing->bank().get() == this;
        // Looking up by token alone is not enough; the lease id must match too. A null or foreign
        // `continuing` becomes end() and takes the same retiring path as a credit that was already
        // returned.
        auto busy = ownCredit ? state_.busy.find(continuing->token()) : state_.busy.end();
        if (busy == state_.busy.end() || busy->second.id() != continuing->lease().id()) {
            fail(AssistantWorkError::Code::retiring);
        }
        gate_->validateContinuation(continuing->lease()); // invalidLease when no longer live
    }
    if (state_.idle.empty()) fail(AssistantWorkError::Code::creditUnavailable);
    // The exchange comes before pop_back, so if the gate throws, the credit is still in the idle
    // list and the bank is unchanged.
    const ApplicationWorkLease fresh = gate_->replaceAssistantCredit(state_.idle.back());
    state_.idle.pop_back();
    const UUID token = UUID::random();
    // The token is the key under which validate and returned find this loan. It is new for each
    // loan, so a scope from an earlier loan finds no entry.
    state_.busy.emplace(token, fresh);
    return std::make_shared<AssistantCreditScope>(shared_from_this(), token, fresh);
}

void AssistantCreditBank::validate(const UUID& token, const ApplicationWorkLease& lease) const {
    std::lock_guard lock(mutex_);
    auto busy = state_.busy.find(token);
    if (busy == state_.busy.end() || busy->second.id() != lease.id()) fail(AssistantWorkError::Code::unavailable);
    // Runs with the bank lock still held, so the credit cannot be returned between the lookup and
    // the gate's liveness check.
    gate_->validateContinuation(lease);
}

void AssistantCreditBank::returned(const UUID& token, const ApplicationWorkLease& lease) noexcept {
    std::vector<ApplicationWorkLease> taken;
    {
        std::lock_guard lock(mutex_);
        auto busy = state_.busy.find(token);
        // A second return ends here, because the first one erased the token. The lease id check
        // also rejects a token paired with the wrong lease.
        if (busy == state_.busy.end() || busy->second.id() != lease.id()) return;
        std::optional<ApplicationWorkLease> fresh;
        try {
            fresh = gate_->replaceAssistantCredit(lease);
        } catch (...) {
            return; // the entry stays on loan; the gate no longer knows the lease
        }
        // The entry is erased only after the exchange succeeded; until then the credit counts as
        // busy and holds back the final hand-over of a closing bank.
        state_.busy.erase(busy);
        try {
            state_.idle.push_back(*fresh);
        } catch (...) {
            taken.push_back(*fresh); // out of memory: return it to the gate at once
        }
        // The last return to a closing bank empties it. With three credits and one on loan,
        // close() leaves two idle; this return adds the third, finds nothing busy and takes all
        // three to be finished below.
        if (state_.closing && state_.busy.empty()) {
            taken.insert(taken.end(), state_.idle.begin(), state_.idle.end());
            state_.idle.clear();
        }
    }
    finishAll(*gate_, taken);
}

void AssistantCreditBank::close() noexcept {
    std::vector<ApplicationWorkLease> taken;
    {
        std::lock_guard lock(mutex_);
        state_.closing = true;
        // While something is on loan the idle credits stay, so that a continuing borrow can still
        // find one; returned() then hands them over. A repeated close swaps in an empty list and
        // finishes nothing.
        if (state_.busy.empty()) taken.swap(state_.idle);
    }
    finishAll(*gate_, taken);
}

// This and the next two queries give a snapshot: another thread may borrow, return or close as
// soon as the lock is released.
std::size_t AssistantCreditBank::idleCount() const {
    std::lock_guard lock(mutex_);
    return state_.idle.size();
}

std::size_t AssistantCreditBank::busyCount() const {
    std::lock_guard lock(mutex_);
    return state_.busy.size();
}

bool AssistantCreditBank::isClosing() const {
    std::lock_guard lock(mutex_);
    return state_.closing;
}

// --- Attempt scope ---------------------------------------------------------------------

bool AssistantAttemptScope::State::nothingBusy() const {
    // Takes no lock itself, like the other State helpers; the attempt calls them with mutex_ held.
    for (const auto& loan : busy) {
        if (loan) return false;
    }
    return true;
}

bool AssistantAttemptScope::State::nothingIdle() const {
    for (const auto& lease : idle) {
        if (lease) return false;
    }
    return true;
}

std::vector<ApplicationWorkLease> AssistantAttemptScope::State::takeIdle() {
    std::vector<ApplicationWorkLease> taken;
    // Room for all ten roles is reserved up front, so the loop does not have to reallocate while
    // leases are being moved out of their slots.
    taken.reserve(roleCount);
    for (auto& lease : idle) {
        if (lease) taken.push_back(*lease);
        // Clearing the slot under the same lock ensures that no other thread can lend or take this
        // lease again.
        lease.reset();
    }
    return taken;
}

AssistantAttemptScope::AssistantAttemptScope(std::shared_ptr<ApplicationWorkGate> gate, AssistantGateReservation permit,
                                             std::optional<AssistantAttemptIdentity> identity)
    : identity_(std::move(identity)), gate_(std::move(gate)), permit_(std::move(permit)) {
    // Reads the member, not the parameter, which was already moved from in the initializer list.
    const std::vector<ApplicationWorkLease>& native = permit_.native();
    // With two leases, slots 0 and 6 are filled. With three, slots 0, 1 and 2 are: apiReceiver,
    // cancelReceiver and producer. A role whose slot stays empty fails to borrow with
    // creditUnavailable.
    if (native.size() == 2) {
        state_.idle[indexOf(AssistantProviderWorkRole::apiReceiver)] = native[0];
        state_.idle[indexOf(AssistantProviderWorkRole::credentialReceiver)] = native[1];
    } else {
        for (std::size_t i = 0; i < native.size() && i < roleCount; ++i) state_.idle[i] = native[i];
    }
}

bool AssistantAttemptScope::isSettled() const {
    std::lock_guard lock(mutex_);
    return state_.settled;
}

std::shared_ptr<AssistantRequestControl> AssistantAttemptScope::control() const {
    if (!identity_) return nullptr;
    std::shared_ptr<AssistantOwnership> owner;
    {
        std::lock_guard lock(controlMutex_);
        // The ownership owns this attempt, so a strong pointer back would keep both alive for
        // good. Locking the weak pointer yields a strong one for the new control, or null once the
        // owner is gone.
        owner = controlOwner_.lock();
    }
    if (!owner) return nullptr;
    return std::make_shared<AssistantRequestControl>(*identity_, std::move(owner));
}

void AssistantAttemptScope::setControlOwner(std::weak_ptr<AssistantOwnership> owner) {
    std::lock_guard lock(controlMutex_);
    controlOwner_ = std::move(owner);
}

std::vector<AssistantProviderWorkRole> AssistantAttemptScope::idleRoles() const {
    std::lock_guard lock(mutex_);
    std::vector<AssistantProviderWorkRole> roles;
    for (AssistantProviderWorkRole role : allAssistantProviderWorkRoles) {
        if (state_.idle[indexOf(role)]) roles.push_back(role);
    }
    return roles;
}

void AssistantAttemptScope::validate(const ApplicationWorkGate& gate) const {
    // Compares addresses: the caller must pass the very gate object the attempt was built with.
    if (&gate != gate_.get() || !gate_->assistantReservationIsLive(permit_)) {
        fail(AssistantWorkError::Code::incompatibleGate);
    }
}

void AssistantAttemptScope::validateDelivery(const CancellationToken* cancellation) const {
    // Checks run from the caller's own token to the gate and last to the attempt's state, so a
    // cancelled token is reported even when the reservation is gone too. The gate calls come
    // before mutex_ is taken.
    if (cancellation != nullptr) cancellation->throwIfCancelled();
    if (!gate_->assistantReservationIsLive(permit_)) fail(AssistantWorkError::Code::unavailable);
    // A cancel command or a cancelled continuation of the request: nothing
    // more of this attempt may be delivered.
    if (gate_->observeAssistantCancel(permit_)) throw CancellationError();
    std::lock_guard lock(mutex_);
    if (state_.retiring) fail(AssistantWorkError::Code::retiring);
}

std::shared_ptr<AssistantProviderWorkScope> AssistantAttemptScope::borrow(AssistantProviderWorkRole role,
                                                                          const CancellationToken* cancellation) {
    return borrowRole(role, nullptr, cancellation);
}

std::shared_ptr<AssistantProviderWorkScope> AssistantAttemptScope::borrowRole(AssistantProviderWorkRole role,
                                                                              const AssistantProviderWorkScope* parent,
                                                                              const CancellationToken* cancellation) {
    // Delivery and credential checks take the gate lock and the attempt
    // lock one after the other, before the borrow itself locks the attempt.
    if (!isTeardownRole(role)) {
        // The attempt may begin to retire after this check, because no lock is held in between;
        // that is why retiring is tested again below under the lock.
        validateDelivery(cancellation);
        if (role == AssistantProviderWorkRole::credentialReceiver) gate_->validateAssistantCredentialAccess(permit_);
    }
    std::lock_guard lock(mutex_);
    // A retiring attempt lends only teardown roles, and only under a live
    // parent of its own.
    if (state_.retiring) {
        if (!isTeardownRole(role) || parent == nullptr || parent->attempt().get() != this) {
            fail(AssistantWorkError::Code::retiring);
        }
        // The parent must still be on loan. For example, a producer may fork cleanupWorker during
        // retirement, but not after its own finish(), which empties this slot. A live parent also
        // means that the idle roles have not been handed back yet.
        const auto& loan = state_.busy[indexOf(parent->role())];
        if (!loan || loan->token != parent->token() || loan->lease.id() != parent->lease().id()) {
            fail(AssistantWorkError::Code::retiring);
        }
        gate_->validateContinuation(parent->lease());
    }
    // One loan per role at a time, exchanged for a fresh lease.
    std::optional<ApplicationWorkLease>& idle = state_.idle[indexOf(role)];
    if (!idle) fail(AssistantWorkError::Code::creditUnavailable);
    const ApplicationWorkLease fresh = gate_->replaceAssistantCredit(*idle);
    // Cleared only after the exchange succeeded, so a gate error leaves the role idle and
    // available to borrow.
    idle.reset();
    const UUID token = UUID::random();
    state_.busy[indexOf(role)] = Loan{token, fresh};
    return std::make_shared<AssistantProviderWorkScope>(role, shared_from_this(), token, fresh);
}

void AssistantAttemptScope::checkScope(const AssistantProviderWorkScope& scope) const {
    {
        std::lock_guard lock(mutex_);
        const auto& loan = state_.busy[indexOf(scope.role())];
        // The role is a valid index even for another attempt's scope, so the slot can be read
        // first; the attempt comparison then rejects the foreign scope.
        if (scope.attempt().get() != this || !loan || loan->token != scope.token() ||
            loan->lease.id() != scope.lease().id()) {
            fail(AssistantWorkError::Code::unavailable);
        }
        gate_->validateContinuation(scope.lease());
    }
}

void AssistantAttemptScope::returnScope(const AssistantProviderWorkScope& scope) noexcept {
    std::vector<ApplicationWorkLease> taken;
    {
        std::lock_guard lock(mutex_);
        auto& loan = state_.busy[indexOf(scope.role())];
        if (scope.attempt().get() != this || !loan || loan->token != scope.token() ||
            loan->lease.id() != scope.lease().id()) {
            return; // nothing to do: returned before, or never ours
        }
        std::optional<ApplicationWorkLease> fresh;
        try {
            fresh = gate_->replaceAssistantCredit(scope.lease());
        } catch (...) {
            return; // the role stays on loan and the attempt does not settle
        }
        loan.reset();
        // The fresh lease goes back to the same role's slot, so outside retirement the role can be
        // borrowed again.
        state_.idle[indexOf(scope.role())] = *fresh;
        if (state_.retiring && state_.nothingBusy()) {
            taken = state_.takeIdle();
            // Counted under the lock, before the leases leave it, so the attempt cannot look
            // settled while they are on their way to the gate.
            state_.returningCredits += static_cast<std::int64_t>(taken.size());
        }
    }
    finishTaken(std::move(taken));
}

void AssistantAttemptScope::finishTaken(std::vector<ApplicationWorkLease> taken) noexcept {
    // finishAll leaves the vector as it is, so the size subtracted below equals the one added by
    // the caller.
    finishAll(*gate_, taken);
    std::lock_guard lock(mutex_);
    state_.returningCredits -= static_cast<std::int64_t>(taken.size());
    // Suppose retire() takes two leases and is still finishing them when a second retire() arrives
    // with none: the count is 2, so the second call does not settle. The first brings it to 0 and
    // does.
    if (state_.retiring && state_.nothingBusy() && state_.returningCredits == 0 && state_.nothingIdle()) {
        state_.settled = true;
    }
}

void AssistantAttemptScope::retire() noexcept {
    std::vector<ApplicationWorkLease> taken;
    {
        std::lock_guard lock(mutex_);
        state_.retiring = true;
        // With a role still on loan nothing is taken, and the returnScope that clears the last
        // loan does the hand-over. Calling retire() again is harmless, as the idle slots are then
        // empty.
        if (state_.nothingBusy()) {
            taken = state_.takeIdle();
            state_.returningCredits += static_cast<std::int64_t>(taken.size());
        }
    }
    finishTaken(std::move(taken));
}

// --- Work scope ------------------------------------------------------------------------

void AssistantProviderWorkScope::validate() const { attempt_->checkScope(*this); }

void AssistantProviderWorkScope::validate(const ApplicationWorkGate& gate) const {
    attempt_->validate(gate);
    attempt_->checkScope(*this);
}

void AssistantProviderWorkScope::validateDelivery(const CancellationToken* cancellation) const {
    attempt_->checkScope(*this);
    attempt_->validateDelivery(cancellation);
}

void AssistantProviderWorkScope::validateCredentialAccess(const ApplicationWorkGate& gate,
                                                          const CancellationToken* cancellation) const {
    // Scope and gate are checked before the role, so a finished scope reports unavailable rather
    // than invalidPurpose.
    validate(gate);
    if (role_ != AssistantProviderWorkRole::credentialReceiver) fail(AssistantWorkError::Code::invalidPurpose);
    attempt_->gate()->validateAssistantCredentialAccess(attempt_->permit());
    attempt_->validateDelivery(cancellation);
}

std::shared_ptr<AssistantProviderWorkScope> AssistantProviderWorkScope::fork(AssistantProviderWorkRole role,
                                                                           const CancellationToken* cancellation) const {
    // borrowRole looks at the parent only during retirement, so this check is what stops a
    // finished scope from forking at other times.
    attempt_->checkScope(*this);
    return attempt_->borrowRole(role, this, cancellation);
}

void AssistantProviderWorkScope::finish() noexcept { attempt_->returnScope(*this); }

} // namespace nimbra
