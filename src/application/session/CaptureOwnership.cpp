/*
 * Lends out the leases of one capture reservation and brings them back to the gate. An ownership
 * keeps them in two banks, core and native; a run borrows its native credits up front and lends
 * them, one per role, to work scopes. A finished scope puts its credit back in the run's slot, a
 * retired run with nothing lent empties its slots into the bank, and a closed bank with nothing on
 * loan finishes its leases. Locks nest in the order run, bank, gate, and a change to that order
 * can deadlock.
 */
#include "application/session/CaptureOwnership.hpp"

#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra {

namespace {

[[noreturn]] void fail(CaptureWorkError::Code code) { throw CaptureWorkError(code); }

// The banks call this after dropping their own lock, with leases already taken out of their state.
void finishAll(ApplicationWorkGate& gate, const std::vector<ApplicationWorkLease>& leases) noexcept {
    for (const ApplicationWorkLease& lease : leases) gate.finish(lease);
}

void returnAll(const std::vector<std::shared_ptr<CaptureCreditScope>>& credits) noexcept {
    for (const auto& credit : credits) {
        if (credit) credit->returned();
    }
}

using Kind = NativeCaptureWorkRole::Kind;

// A role's position here is its slot number in a run: `generation` is 0, `halDeinit` is 12, and
// the first source's `speechPrepare` is 13. The 13 plain roles, six per audio source and two per
// deadline must come to exactly 31.
std::array<NativeCaptureWorkRole, 31> makeSupportedRoles() {
    std::vector<NativeCaptureWorkRole> roles;
    for (Kind kind : {Kind::generation, Kind::startReceiver, Kind::stopReceiver, Kind::stopDispatch, Kind::stopWorker,
                      Kind::microphoneResources, Kind::audioResources, Kind::systemAudioResources,
                      Kind::systemShutdownCall, Kind::audioShutdownCall, Kind::halStart, Kind::halCleanup,
                      Kind::halDeinit}) {
        roles.push_back(NativeCaptureWorkRole::plain(kind));
    }
    for (AudioSourceKind source : allAudioSourceKindCases) {
        for (Kind kind : {Kind::speechPrepare, Kind::speechResources, Kind::speechResults, Kind::speechFinalize,
                          Kind::speechCancel, Kind::acceptedInputDrain}) {
            roles.push_back(NativeCaptureWorkRole::perSource(kind, source));
        }
    }
    for (NativeCaptureDeadlineRole deadline : allNativeCaptureDeadlineRoles) {
        roles.push_back(NativeCaptureWorkRole::perDeadline(Kind::deadlineWorker, deadline));
        roles.push_back(NativeCaptureWorkRole::perDeadline(Kind::deadlineTimer, deadline));
    }
    // Indexes are written out, so a new kind, source or deadline means changing this list and each
    // `31` along with it.
    std::array<NativeCaptureWorkRole, 31> result{
        roles[0],  roles[1],  roles[2],  roles[3],  roles[4],  roles[5],  roles[6],  roles[7],
        roles[8],  roles[9],  roles[10], roles[11], roles[12], roles[13], roles[14], roles[15],
        roles[16], roles[17], roles[18], roles[19], roles[20], roles[21], roles[22], roles[23],
        roles[24], roles[25], roles[26], roles[27], roles[28], roles[29], roles[30]};
    return result;
}

// Must agree with the per-source list in `makeSupportedRoles`: the factories check against this,
// and a kind in one place only would throw while the table is built.
bool isPerSource(Kind kind) {
    return kind == Kind::speechPrepare || kind == Kind::speechResources || kind == Kind::speechResults ||
           kind == Kind::speechFinalize || kind == Kind::speechCancel || kind == Kind::acceptedInputDrain;
}

bool isPerDeadline(Kind kind) { return kind == Kind::deadlineWorker || kind == Kind::deadlineTimer; }

} // namespace

// --- Credits ---------------------------------------------------------------------

void CaptureCreditScope::validate() const { bank_->validate(token_, lease_); }

// A scope is a token and a lease. The bank honours it while that token is on loan under the same
// lease id, so returning it twice does nothing the second time.
void CaptureCreditScope::returned() const noexcept { bank_->returned(token_, lease_); }

CaptureCreditBank::CaptureCreditBank(std::shared_ptr<ApplicationWorkGate> gate, std::vector<ApplicationWorkLease> credits)
    : gate_(std::move(gate)) {
    state_.idle = std::move(credits);
}

// Moves one credit from idle to busy: the last idle lease is traded at the gate for a fresh one,
// which is filed under a random token. A closing bank still lends, but only to a caller whose own
// loan from this bank is live.
std::shared_ptr<CaptureCreditScope> CaptureCreditBank::borrow(const CaptureCreditScope* continuing) {
    std::lock_guard lock(mutex_);
    if (state_.closing) {
        // Work already under way on one of this bank's credits may go on
        // borrowing: it must be able to finish what it began.
        const bool ownCredit = continuing != nullptr && continuing->bank().get() == this;
        auto busy = ownCredit ? state_.busy.find(continuing->token()) : state_.busy.end();
        // The token alone is not enough: after `rearm` it stays the same while the lease changes,
        // and a scope from before must not count as current.
        if (busy == state_.busy.end() || busy->second.id() != continuing->lease().id()) fail(CaptureWorkError::Code::retiring);
        gate_->validateContinuation(continuing->lease()); // invalidLease when no longer live
    }
    if (state_.idle.empty()) fail(CaptureWorkError::Code::creditUnavailable);
    // Traded before `pop_back`, so when the gate throws the old lease is still in the idle list.
    const ApplicationWorkLease fresh = gate_->replaceCaptureCredit(state_.idle.back());
    state_.idle.pop_back();
    const UUID token = UUID::random();
    state_.busy.emplace(token, fresh);
    return std::make_shared<CaptureCreditScope>(shared_from_this(), token, fresh);
}

void CaptureCreditBank::validate(const UUID& token, const ApplicationWorkLease& lease) const {
    std::lock_guard lock(mutex_);
    auto busy = state_.busy.find(token);
    if (busy == state_.busy.end() || busy->second.id() != lease.id()) fail(CaptureWorkError::Code::unavailable);
    gate_->validateContinuation(lease);
}

// Renews a loan in place: same token, fresh lease. The credit does not pass through the idle list,
// so no other borrower can take it in between, and a closing bank allows it because the loan count
// does not change.
std::shared_ptr<CaptureCreditScope> CaptureCreditBank::rearm(const UUID& token, const ApplicationWorkLease& lease) {
    std::lock_guard lock(mutex_);
    auto busy = state_.busy.find(token);
    if (busy == state_.busy.end() || busy->second.id() != lease.id()) fail(CaptureWorkError::Code::unavailable);
    const ApplicationWorkLease fresh = gate_->replaceCaptureCredit(lease);
    busy->second = fresh;
    return std::make_shared<CaptureCreditScope>(shared_from_this(), token, fresh);
}

void CaptureCreditBank::returned(const UUID& token, const ApplicationWorkLease& lease) noexcept {
    std::vector<ApplicationWorkLease> taken;
    {
        std::lock_guard lock(mutex_);
        auto busy = state_.busy.find(token);
        // A second return, or one from a scope that was since rearmed, finds no match and is
        // ignored.
        if (busy == state_.busy.end() || busy->second.id() != lease.id()) return;
        std::optional<ApplicationWorkLease> fresh;
        try {
            // The trade comes before the erase, so a failure leaves the books as they were.
            fresh = gate_->replaceCaptureCredit(lease);
        } catch (...) {
            return; // stays on loan: the gate no longer knows the lease
        }
        state_.busy.erase(busy);
        try {
            state_.idle.push_back(*fresh);
        } catch (...) {
            // With no room in the idle list, the lease goes back to the gate instead of being
            // lost.
            taken.push_back(*fresh);
        }
        // The last loan to come home empties a closing bank. With one idle and two busy credits,
        // `close` takes nothing, the first return leaves two idle and one busy, and the second
        // finishes all three.
        if (state_.closing && state_.busy.empty()) {
            taken.insert(taken.end(), state_.idle.begin(), state_.idle.end());
            state_.idle.clear();
        }
    }
    finishAll(*gate_, taken);
}

void CaptureCreditBank::close() noexcept {
    std::vector<ApplicationWorkLease> taken;
    {
        std::lock_guard lock(mutex_);
        state_.closing = true;
        // While loans are out the idle leases stay as well, because work already under way may
        // still borrow through `continuing`. The final `returned` collects them.
        if (state_.busy.empty()) taken.swap(state_.idle);
    }
    finishAll(*gate_, taken);
}

std::size_t CaptureCreditBank::idleCount() const {
    std::lock_guard lock(mutex_);
    return state_.idle.size();
}

std::size_t CaptureCreditBank::busyCount() const {
    std::lock_guard lock(mutex_);
    return state_.busy.size();
}

bool CaptureCreditBank::isClosing() const {
    std::lock_guard lock(mutex_);
    return state_.closing;
}

// --- Roles ------------------------------------------------------------------------

NativeCaptureWorkRole NativeCaptureWorkRole::plain(Kind kind) {
    // Each factory accepts its own group of kinds, so a role cannot lack the source or deadline
    // its kind needs, nor carry one it has no use for.
    if (isPerSource(kind) || isPerDeadline(kind)) fail(CaptureWorkError::Code::invalidPurpose);
    return NativeCaptureWorkRole(kind, std::nullopt, std::nullopt);
}

NativeCaptureWorkRole NativeCaptureWorkRole::perSource(Kind kind, AudioSourceKind source) {
    if (!isPerSource(kind)) fail(CaptureWorkError::Code::invalidPurpose);
    return NativeCaptureWorkRole(kind, source, std::nullopt);
}

NativeCaptureWorkRole NativeCaptureWorkRole::perDeadline(Kind kind, NativeCaptureDeadlineRole deadline) {
    if (!isPerDeadline(kind)) fail(CaptureWorkError::Code::invalidPurpose);
    return NativeCaptureWorkRole(kind, std::nullopt, deadline);
}

// Decides whether `NativeCaptureRunScope::borrow` serves a role once a stop was asked for, and
// whether it can be forked while the run retires.
bool NativeCaptureWorkRole::continuesAfterStop() const noexcept {
    switch (kind_) {
    case Kind::stopReceiver:
    case Kind::stopWorker:
    case Kind::systemShutdownCall:
    case Kind::audioShutdownCall:
    case Kind::speechFinalize:
    case Kind::speechCancel:
    case Kind::halCleanup:
    case Kind::halDeinit:
    case Kind::deadlineWorker:
    case Kind::deadlineTimer:
    case Kind::acceptedInputDrain: return true;
    // A kind added later lands here and is refused after a stop until it is listed above.
    default: return false;
    }
}

const std::array<NativeCaptureWorkRole, 31>& NativeCaptureWorkRole::supportedRoles() {
    // Built on first use and once only; the language makes concurrent first calls wait for it.
    static const std::array<NativeCaptureWorkRole, 31> roles = makeSupportedRoles();
    return roles;
}

// The result indexes both `idle` and `lent` in a run's state. Source and deadline take part in the
// match, so one kind can own several slots.
std::optional<std::size_t> NativeCaptureWorkRole::supportedIndex() const noexcept {
    const auto& roles = supportedRoles();
    for (std::size_t i = 0; i < roles.size(); ++i) {
        if (roles[i] == *this) return i;
    }
    return std::nullopt;
}

// --- Ownership ----------------------------------------------------------------------

CaptureOwnership::CaptureOwnership(std::shared_ptr<ApplicationWorkGate> gate, CaptureGateReservation permit,
                                   std::optional<CaptureAuthorityIdentity> identity, CaptureConfiguration configuration)
    : gate_(gate), permit_(permit), identity_(identity), configuration_(std::move(configuration)),
      core_(std::make_shared<CaptureCreditBank>(gate, permit.core())),
      native_(std::make_shared<CaptureCreditBank>(gate, permit.native())) {}

// The object has to live in a `shared_ptr`, since `makeRun` hands the run a `shared_from_this()`.
std::shared_ptr<CaptureOwnership> CaptureOwnership::make(std::shared_ptr<ApplicationWorkGate> gate,
                                                         CaptureGateReservation permit,
                                                         std::optional<CaptureAuthorityIdentity> identity,
                                                         CaptureConfiguration configuration) {
    return std::make_shared<CaptureOwnership>(std::move(gate), std::move(permit), identity, std::move(configuration));
}

void CaptureOwnership::close() noexcept {
    {
        std::lock_guard lock(closingMutex_);
        if (closing_) return;
        // Raised before `runMutex_` is taken. `makeRun` reads it while holding that mutex, so a
        // racing run is either stored in time for the swap below or refused.
        closing_ = true;
    }
    std::shared_ptr<NativeCaptureRunScope> run;
    {
        std::lock_guard lock(runMutex_);
        run.swap(run_);
    }
    // Retired before the banks close, so credits not lent to work are back in the native bank and
    // `native_->close()` can finish them at once. Credits still lent follow when their work ends.
    if (run) run->retire();
    gate_->closeCaptureReservation(permit_);
    core_->close();
    native_->close();
}

bool CaptureOwnership::isClosing() const {
    std::lock_guard lock(closingMutex_);
    return closing_;
}

void CaptureOwnership::updateRuntime(std::optional<SessionState> state, std::optional<GenerationID> generation,
                                     CoordinatorOperation operation) {
    std::lock_guard lock(runtimeMutex_);
    // An update that changes nothing keeps the epoch, so controls made from the current runtime
    // stay usable.
    if (runtime_.state == state && runtime_.generation == generation && runtime_.operation == operation) return;
    runtime_.epoch += 1; // wraps at 2^64
    runtime_.state = state;
    runtime_.generation = generation;
    runtime_.operation = operation;
}

CaptureRuntime CaptureOwnership::runtime() const {
    std::lock_guard lock(runtimeMutex_);
    return runtime_;
}

// Compares the whole runtime, epoch included. If the state leaves and comes back while the epoch
// goes from 5 to 7, a pause made at 5 is refused although the other fields match again.
void CaptureOwnership::validateRuntime(const PreparedCaptureCommand& command) const {
    if (command.action() != CaptureAction::pause && command.action() != CaptureAction::resume) return;
    if (!command.runtime() || *command.runtime() != runtime()) throw CoordinatorError::invalidState();
}

std::shared_ptr<NativeCaptureRunScope> CaptureOwnership::makeRun(const CaptureIdentity& identity) {
    // Held to the end, so two callers cannot both find the place free and make a run each.
    std::lock_guard lock(runMutex_);
    if (isClosing()) fail(CaptureWorkError::Code::retiring);
    // Check and setup ownerships have no identity and so can have no run.
    if (!identity_ || identity_->sessionID != identity.sessionID) fail(CaptureWorkError::Code::retiring);
    // An earlier run may still hold native credits until it is settled, and the new one needs a
    // full set of its own.
    if (run_ && !run_->isSettled()) fail(CaptureWorkError::Code::retiring);
    auto run = NativeCaptureRunScope::make(shared_from_this(), identity);
    run_ = run;
    return run;
}

std::shared_ptr<NativeCaptureRunScope> CaptureOwnership::currentRun() const {
    std::lock_guard lock(runMutex_);
    return run_;
}

bool CaptureOwnership::terminalAcknowledged() const {
    std::lock_guard lock(terminalMutex_);
    return terminalAcknowledged_;
}

void CaptureOwnership::setTerminalAcknowledged(bool value) {
    std::lock_guard lock(terminalMutex_);
    terminalAcknowledged_ = value;
}

void CaptureOwnership::setStopReleasedListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    stopReleasedListener_ = std::move(listener);
}

void CaptureOwnership::stopReleased() const noexcept {
    std::function<void()> listener;
    {
        std::lock_guard lock(listenerMutex_);
        // Copied so that it can be called without the lock; the listener may then replace itself
        // without deadlock. A listener replaced at that moment can still get this one call.
        listener = stopReleasedListener_;
    }
    if (!listener) return;
    try {
        listener();
    } catch (...) {
        // Telling is best effort: the stop itself is already released.
    }
}

// --- Native run ----------------------------------------------------------------------

NativeCaptureRunScope::NativeCaptureRunScope(std::shared_ptr<CaptureOwnership> ownership, CaptureIdentity identity,
                                             std::shared_ptr<CaptureCreditScope> generation)
    : identity_(identity), ownership_(std::move(ownership)), generation_(std::move(generation)) {}

// Borrows everything the run will need at once: one credit for the run itself, apart from the slot
// of the `generation` role, and one per role. If any is missing, all go back and no run exists.
std::shared_ptr<NativeCaptureRunScope> NativeCaptureRunScope::make(std::shared_ptr<CaptureOwnership> ownership,
                                                                   const CaptureIdentity& identity) {
    auto generation = ownership->native()->borrow();
    std::vector<std::shared_ptr<CaptureCreditScope>> credits;
    try {
        // Space is set aside before borrowing, so `push_back` cannot fail with a credit in hand
        // that no list holds yet.
        credits.reserve(roleCount);
        for (std::size_t i = 0; i < roleCount; ++i) credits.push_back(ownership->native()->borrow());
        auto run = std::make_shared<NativeCaptureRunScope>(ownership, identity, generation);
        for (std::size_t i = 0; i < roleCount; ++i) run->state_.idle[i] = credits[i];
        return run;
    } catch (...) {
        returnAll(credits);
        generation->returned();
        throw;
    }
}

std::shared_ptr<CaptureControl> NativeCaptureRunScope::control() const {
    return std::make_shared<CaptureControl>(ownership_);
}

bool NativeCaptureRunScope::isRetiring() const {
    std::lock_guard lock(mutex_);
    return state_.retiring;
}

bool NativeCaptureRunScope::isSettled() const {
    std::lock_guard lock(mutex_);
    return settledLocked();
}

// The caller holds `mutex_`; the `Locked` methods here do not take it themselves.
bool NativeCaptureRunScope::anyLentLocked() const {
    for (bool lent : state_.lent) {
        if (lent) return true;
    }
    return false;
}

bool NativeCaptureRunScope::settledLocked() const {
    // All four are needed: a run with nothing lent may still be on its way to handing credits
    // back. A run that was not retired is never settled, even when idle.
    return state_.retiring && state_.generationReturned && state_.slotsReturned && !anyLentLocked();
}

void NativeCaptureRunScope::validateAcquisition() const {
    // Asked first, so that work caught by a stop sees a cancellation rather than a retiring error.
    // `isRetiring` takes `mutex_`, so this must not be called with it held.
    if (ownership_->gate()->observeCaptureStop(ownership_->permit())) throw CoordinatorError::cancelled();
    if (ownership_->isClosing() || isRetiring()) fail(CaptureWorkError::Code::retiring);
}

std::shared_ptr<NativeCaptureWorkScope> NativeCaptureRunScope::lendLocked(const NativeCaptureWorkRole& role) {
    const auto index = role.supportedIndex();
    if (!index) fail(CaptureWorkError::Code::invalidPurpose);
    // An empty slot means the role is in use or the run has already given its credits back; either
    // way there is one credit per role and no second one.
    if (!state_.idle[*index] || state_.lent[*index]) fail(CaptureWorkError::Code::creditUnavailable);
    state_.idle[*index]->validate();
    auto scope = std::make_shared<NativeCaptureWorkScope>(role, shared_from_this(), state_.idle[*index]);
    // The slot changes only after the scope exists, so an exception above leaves the role
    // available.
    state_.idle[*index].reset();
    state_.lent[*index] = true;
    return scope;
}

std::shared_ptr<NativeCaptureWorkScope> NativeCaptureRunScope::borrow(const NativeCaptureWorkRole& role) {
    return borrow(role, nullptr);
}

std::shared_ptr<NativeCaptureWorkScope> NativeCaptureRunScope::borrow(const NativeCaptureWorkRole& role,
                                                                      const NativeCaptureWorkScope* parent) {
    std::lock_guard lock(mutex_);
    // Start-side work ends itself once a stop was asked for; teardown work
    // must always be able to run.
    if (!role.continuesAfterStop() && ownership_->gate()->observeCaptureStop(ownership_->permit())) {
        throw CoordinatorError::cancelled();
    }
    if (state_.retiring) {
        // Only teardown forked from work whose credit is still live goes on;
        // a parent whose credit lapsed is refused like any other late borrow.
        bool forkedTeardown = false;
        if (parent != nullptr && role.continuesAfterStop()) {
            try {
                // A parent with a live loan still has its own slot lent, which keeps the run from
                // emptying its slots while the child is served.
                parent->loan()->validate();
                forkedTeardown = true;
            } catch (...) {
            }
        }
        if (!forkedTeardown) fail(CaptureWorkError::Code::retiring);
    }
    return lendLocked(role);
}

// Answers with a work scope or a bare bank credit, one of the two being null.
NativeCaptureRunScope::Receiver NativeCaptureRunScope::claimReceiver(const NativeCaptureWorkRole& role) {
    std::lock_guard lock(mutex_);
    if (role.kind() == Kind::startReceiver) {
        if (state_.retiring) fail(CaptureWorkError::Code::retiring);
        return Receiver{lendLocked(role), nullptr};
    }
    if (role.kind() == Kind::stopReceiver) {
        // A stop may arrive after the run has settled, when its slots are empty. The receiver then
        // borrows from the bank directly; before that it takes its slot, even in a retiring run.
        if (!settledLocked()) return Receiver{lendLocked(role), nullptr};
        return Receiver{nullptr, ownership_->native()->borrow()};
    }
    fail(CaptureWorkError::Code::invalidPurpose);
}

void NativeCaptureRunScope::returned(const NativeCaptureWorkRole& role,
                                     const std::shared_ptr<CaptureCreditScope>& loan) noexcept {
    std::lock_guard lock(mutex_);
    const auto index = role.supportedIndex();
    // Also covers a role returned twice: the first return cleared the flag.
    if (!index || !state_.lent[*index]) return;
    std::shared_ptr<CaptureCreditScope> rearmed;
    try {
        // The credit is renewed and kept by the run for the role's next borrower instead of going
        // to the bank.
        rearmed = loan->bank()->rearm(loan->token(), loan->lease());
    } catch (...) {
        return; // the role stays lent
    }
    state_.idle[*index] = rearmed;
    state_.lent[*index] = false;
    // `generationReturned` is tested because work can end between the two locked parts of
    // `retire`; the second part then empties the slots itself.
    if (state_.retiring && state_.generationReturned && !anyLentLocked()) returnSlotsLocked();
}

void NativeCaptureRunScope::returnSlotsLocked() noexcept {
    // Still under the state lock (run, then bank, then gate): the run must not
    // read as settled before its credits are back in the bank, or the next
    // generation's run would find the bank short.
    for (auto& credit : state_.idle) {
        if (credit) credit->returned();
        credit.reset();
    }
    state_.slotsReturned = true;
}

void NativeCaptureRunScope::retire() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (state_.retiring) return;
        state_.retiring = true;
    }
    // Returned without the run's lock held. Until `generationReturned` is set below, the run does
    // not read as settled, so no successor starts short of this credit.
    generation_->returned();
    std::lock_guard lock(mutex_);
    state_.generationReturned = true;
    // If work is still out, the last `returned` call empties the slots instead.
    if (!anyLentLocked()) returnSlotsLocked();
}

std::size_t NativeCaptureRunScope::lentCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (bool lent : state_.lent) count += lent ? 1 : 0;
    return count;
}

// --- Work scope -------------------------------------------------------------------------

void NativeCaptureWorkScope::validate() const { loan_->validate(); }

// Stricter than `validate`: work about to take up a new resource must also stop for a requested
// stop or a retiring run, whereas teardown needs just its live loan.
void NativeCaptureWorkScope::validateAcquisition() const {
    loan_->validate();
    run_->validateAcquisition();
}

// The child gets the credit of its own role's slot, so parent and child may finish in either
// order.
std::shared_ptr<NativeCaptureWorkScope> NativeCaptureWorkScope::fork(const NativeCaptureWorkRole& role) const {
    loan_->validate();
    return run_->borrow(role, this);
}

void NativeCaptureWorkScope::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (returned_) return;
        // Marked under this scope's lock and returned after it is dropped, so a repeated `finish`
        // cannot hand back a slot that was since lent to someone else.
        returned_ = true;
    }
    run_->returned(role_, loan_);
}

} // namespace nimbra
