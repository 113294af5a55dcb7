/*
 * Admits units of work, groups them by root and releases them, keeping in-memory tables that the
 * gate's mutex guards. The public methods here take the lock, test tokens and limits, and then
 * change the tables through insertWork and removeWork, which keep the lease table and the per-root
 * counts in step. A command is prepared first, which already registers its root lease, and is then
 * claimed or revoked. When a root's last lease leaves, removeWork also clears the command, capture
 * and assistant entries tied to that root. Settlement waits that become due are collected under
 * the lock and completed after it is released.
 */
#include "application/workgate/ApplicationWorkGate.hpp"

#include <algorithm>
#include <cassert>

#include "application/workgate/ApplicationWorkGateState.hpp"

namespace nimbra {

using Code = ApplicationWorkGateError::Code;

// --- Identifiers --------------------------------------------------------------

namespace {

// SplitMix64's finaliser: a bijection on 64-bit values, so distinct counters
// give distinct outputs.
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
    // Both kinds of step can be undone: a right shift and xor leaves the top bits intact to
    // recover the rest, and multiplying by an odd constant is invertible modulo 2^64. An even
    // constant would make distinct counters collide.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Joins two draws, one in the upper and one in the lower 32 bits. std::random_device may throw, so
// this is not noexcept, and neither are the constructors that use it.
std::uint64_t osRandom64() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Writes both halves most significant byte first: i = 0 shifts by 56 and takes the top byte, i = 7
// shifts by 0 and takes the lowest. The two masks afterwards fix 6 bits, so 122 bits remain to
// tell ids apart.
UUID uuidFromHalves(std::uint64_t high, std::uint64_t low) noexcept {
    UUID::Bytes bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
        bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    // Keeps the low four bits and replaces the high four: 0xAB becomes 0x0B | 0x40 = 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    // Keeps the low six bits and replaces the top two: 0xFF becomes 0x3F | 0x80 = 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return UUID(bytes);
}

} // namespace

// Randomness is drawn here once, so a failure of the system source surfaces at construction and
// next() can stay noexcept and cheap under the gate's lock.
GateIdSource::GateIdSource() : seedHigh_(osRandom64()), seedLow_(osRandom64()) {}

// The multiplier is odd and xor with a fixed seed is one-to-one, so distinct counter values feed
// distinct inputs to both mixers. The callers here hold the gate's mutex, which keeps two threads
// from drawing the same counter value.
UUID GateIdSource::next() noexcept {
    ++counter_;
    return uuidFromHalves(mix64(seedHigh_ + counter_ * 0x9E3779B97F4A7C15ULL), mix64(seedLow_ ^ counter_));
}

// Needs no GateIdSource, so the gate can draw its own id before its state, which owns the id
// source, exists.
UUID GateIdSource::randomUUID() { return uuidFromHalves(osRandom64(), osRandom64()); }

// --- State helpers --------------------------------------------------------------

ApplicationWorkGate::State::State(const ApplicationWorkGateLimits& limits) {
    // Reserve up to the limits so that no operation rehashes under the lock.
    const auto leases = static_cast<std::size_t>(limits.maximumWorkLeases());
    // Reserving covers the buckets, not the entries: an insert into a std::unordered_map still
    // allocates and may throw. That is why the helpers below undo a half-made change.
    work.reserve(leases);
    leasesByRoot.reserve(leases);
    captureByRoot.reserve(leases);
    primary.reserve(leases);
    primaryIdentityByRoot.reserve(leases);
    captures.reserve(leases);
    assistants.reserve(leases);
    assistantByRoot.reserve(leases);
    assistantWrites.reserve(static_cast<std::size_t>(limits.maximumUnresolvedWrites()));
    credentialWaiters.reserve(static_cast<std::size_t>(limits.maximumSettlementWaiters()));
    editors.reserve(static_cast<std::size_t>(limits.maximumEditors()));
    writes.reserve(static_cast<std::size_t>(limits.maximumUnresolvedWrites()));
    captureWrites.reserve(static_cast<std::size_t>(limits.maximumUnresolvedWrites()));
    waiters.reserve(static_cast<std::size_t>(limits.maximumSettlementWaiters()));
}

// A finished lease fails here although its token still exists, because removeWork erased its id
// from the table.
bool ApplicationWorkGate::State::isRegistered(const ApplicationWorkLease& lease, const UUID& gateID) const {
    return lease.gateID_ == gateID && work.contains(lease.id_);
}

// Precondition: the lease is registered. The root's count stays as it is, since one lease replaces
// another. Going through removeWork instead would drain a root whose count is 1 and drop the
// command and capture entries tied to it. Inserting before erasing leaves the old lease registered
// if the insert throws.
ApplicationWorkLease ApplicationWorkGate::State::exchangeLease(const ApplicationWorkLease& lease, const UUID& gateID) {
    const ApplicationWorkLease fresh{ApplicationWorkID{ids.next()}, lease.rootID_, lease.activity_, gateID};
    work.emplace(fresh.id_, fresh);
    work.erase(lease.id_);
    return fresh;
}

// Records the write as pending and notes in `owners` which reservation token it belongs to. There
// is no limit check here, so the caller must already have accounted for the slot.
AcceptedWrite ApplicationWorkGate::State::insertReservedWrite(const ApplicationWorkLease& lease, const UUID& token,
                                                              std::unordered_map<AcceptedWriteID, UUID>& owners,
                                                              const UUID& gateID) {
    const AcceptedWriteID id{ids.next()};
    auto [issue, inserted] =
        writes.emplace(id, AcceptedWriteIssue{id, lease.rootID_, lease.activity_, AcceptedWriteState::pending});
    // Both tables must hold the write or neither: one without an owner could not be traced back to
    // its reservation.
    try {
        owners.emplace(id, token);
    } catch (...) {
        writes.erase(issue);
        throw;
    }
    return AcceptedWrite{id, lease.rootID_, gateID};
}

// Adds up the write slots still idle in live records, for example 2 and 1 in two captures and 1 in
// an assistant give 4. Computing the sum on demand leaves no second counter to keep in step.
std::int64_t ApplicationWorkGate::State::reservedWriteCount() const {
    std::int64_t total = 0;
    for (const auto& [token, record] : captures) total += record.idleWrites;
    for (const auto& [token, record] : assistants) total += record.idleWrites;
    return total;
}

namespace {

// The upper-case text of a UUID orders exactly as its bytes do (hex digits
// ascend in ASCII and the hyphens sit at fixed places), so sorting by bytes
// is sorting by id text without building strings under the lock.
template <class Row>
void sortByIDText(std::vector<Row>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.id.rawValue < b.id.rawValue; });
}

} // namespace

// The order is made explicit because the table's own iteration order carries no meaning and may
// change between calls.
std::vector<ApplicationEditorPresence> ApplicationWorkGate::State::dirtyEditorsSorted() const {
    std::vector<ApplicationEditorPresence> rows;
    for (const auto& [id, presence] : editors) {
        if (presence.dirty) rows.push_back(presence);
    }
    sortByIDText(rows);
    return rows;
}

std::vector<AcceptedWriteIssue> ApplicationWorkGate::State::unresolvedWritesSorted() const {
    std::vector<AcceptedWriteIssue> rows;
    rows.reserve(writes.size());
    for (const auto& [id, issue] : writes) rows.push_back(issue);
    sortByIDText(rows);
    return rows;
}

// Copies everything into the result, so a waiter can read it after the lock is gone. Idle leases
// count as work too, so the work part is true only when no lease at all is registered.
UpdateSettlement ApplicationWorkGate::State::settlementOf(const UpdateReservation& reservation) const {
    return UpdateSettlement{reservation.operation_, work.empty(), dirtyEditorsSorted(), unresolvedWritesSorted()};
}

// Collects root ids rather than lease ids, so a root with three blocking leases appears once.
// Dirty editors and unresolved writes are reported whatever work is running.
UpdateReservationBlockers ApplicationWorkGate::State::blockers() const {
    UpdateReservationBlockers result;
    for (const auto& [id, lease] : work) {
        if (blocksUpdateReservation(lease.activity_)) result.captureWork.insert(lease.rootID_);
    }
    result.dirtyEditors = dirtyEditorsSorted();
    result.unresolvedWrites = unresolvedWritesSorted();
    return result;
}

// `reserved` is tested before it is dereferenced. Comparing the token as well as the operation
// rejects a stale reservation when the same operation has been reserved again.
bool ApplicationWorkGate::State::matches(const UpdateReservation& reservation, const UUID& gateID) const {
    return reservation.gateID_ == gateID && reserved && reserved->reservation.token_ == reservation.token_ &&
           reserved->reservation.operation_ == reservation.operation_;
}

// Space is reserved before the first wait is moved out, so the vector need not grow halfway
// through. The table is cleared at the end because its entries have been moved from.
void ApplicationWorkGate::State::takeWaiters(SettlementResumptions& out, const SettlementWait::Result& result) {
    out.reserve(out.size() + waiters.size());
    for (auto& [key, wait] : waiters) out.emplace_back(std::move(wait), result);
    waiters.clear();
}

// Call with no gate lock held: a completion that reaches back into the gate would otherwise lock a
// std::mutex its thread already owns. As this is noexcept, a completion that throws ends the
// program.
void ApplicationWorkGate::State::completeSettlementWaits(SettlementResumptions& resumptions) noexcept {
    for (SettlementResumption& r : resumptions) r.wait->completion_(std::move(r.result));
    resumptions.clear();
}

// Without a `rootID` the new lease becomes its own root; with one it joins that root. Passing no
// `limit` skips the capacity check, for slots that were counted earlier.
ApplicationWorkLease ApplicationWorkGate::State::insertWork(ApplicationActivity activity,
                                                            std::optional<ApplicationWorkID> rootID, const UUID& gateID,
                                                            std::optional<std::int64_t> limit) {
    // With a limit of 4, a table of 3 still accepts a lease and a table of 4 refuses it. The test
    // precedes the insert, so a refusal changes nothing.
    if (limit && static_cast<std::int64_t>(work.size()) >= *limit) {
        throw ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::work);
    }
    const ApplicationWorkID id{ids.next()};
    const ApplicationWorkLease lease{id, rootID.value_or(id), activity, gateID};
    auto [it, inserted] = work.emplace(id, lease);
    assert(inserted);
    try {
        // A missing count is created as 0 and raised to 1. If that allocation throws, the lease is
        // taken out again, since removeWork relies on every registered lease having a counted
        // root.
        ++leasesByRoot[lease.rootID_];
    } catch (...) {
        work.erase(it);
        throw;
    }
    return lease;
}

// Unregisters one lease and, if it was its root's last, tears down what hangs on that root. Waits
// that became due are appended to `resume`, which the caller completes after unlocking.
void ApplicationWorkGate::State::removeWork(const ApplicationWorkLease& lease, const UUID& gateID,
                                            SettlementResumptions& resume) {
    if (lease.gateID_ != gateID) return;
    auto it = work.find(lease.id_);
    if (it == work.end()) return; // returned before
    // Copied before the erase, which invalidates the iterator.
    const ApplicationWorkID root = it->second.rootID_;
    work.erase(it);

    auto count = leasesByRoot.find(root);
    assert(count != leasesByRoot.end());
    // A root with two continuations goes 3, 2, 1, 0, and only the step to 0 drains it. The root's
    // own lease has no special role: continuations keep the root alive after it is finished.
    const bool drained = --count->second == 0;
    if (drained) leasesByRoot.erase(count);

    if (drained) {
        if (auto byRoot = captureByRoot.find(root); byRoot != captureByRoot.end()) {
            // Copied because the map entry is erased next, while the token is still needed for the
            // lookups and for removeCaptureRecord.
            const UUID token = byRoot->second;
            captureByRoot.erase(byRoot);
            if (auto rec = captures.find(token); rec != captures.end()) {
                CaptureReservationState& record = rec->second;
                std::erase(record.roots, root);
                // The stop command's root has drained. Unless the record is closing, a fresh idle
                // root lease takes its place and is mapped to the same token, so the reservation
                // again holds a lease for a stop.
                if (record.stopRoot == root) {
                    record.stopRoot.reset();
                    if (!record.closing) {
                        // The reservation counted this slot when it was made: no limit check.
                        ApplicationWorkLease idle = insertWork(ApplicationActivity::captureAuthority, std::nullopt,
                                                               gateID, std::nullopt);
                        record.stopIdle = idle;
                        record.roots.push_back(idle.rootID_);
                        captureByRoot.emplace(idle.rootID_, token);
                    }
                }
                // An open record stays even with no roots left. With roots A and B in a closing
                // record, draining A leaves B, and draining B removes the record.
                if (record.closing && record.roots.empty()) removeCaptureRecord(token);
            }
        }
        // Frees the command identity for a new preparePrimary. The primary entry goes first
        // because its key is read from the reverse entry erased after it.
        if (auto byRoot = primaryIdentityByRoot.find(root); byRoot != primaryIdentityByRoot.end()) {
            primary.erase(byRoot->second);
            primaryIdentityByRoot.erase(byRoot);
        }
        if (assistantByRoot.contains(root)) assistantRootDrained(root, gateID);
    }

    // Must come last: the capture branch above may have registered a new idle lease, and then the
    // work is not settled yet.
    if (work.empty() && reserved && !waiters.empty()) {
        takeWaiters(resume, settlementOf(reserved->reservation));
    }
}

// Frees the exclusive slot only if this record holds it; an empty slot compares unequal to any
// token. `token` is read after the erase, so it must not refer into the erased entry.
void ApplicationWorkGate::State::removeCaptureRecord(const UUID& token) {
    captures.erase(token);
    if (exclusiveCapture == token) exclusiveCapture.reset();
}

// Links identity and root in both directions, starting unclaimed. The caller must have checked
// that the identity is not in use. If the second insert throws, the first is undone, so the two
// tables stay paired.
void ApplicationWorkGate::State::registerPrimary(ApplicationCommandID identity, const UUID& token,
                                                 ApplicationWorkID rootID) {
    auto [it, inserted] = primary.emplace(identity, PreparedPrimary{token, rootID, false});
    assert(inserted);
    try {
        primaryIdentityByRoot.emplace(rootID, identity);
    } catch (...) {
        primary.erase(it);
        throw;
    }
}

// --- Gate ---------------------------------------------------------------------

ApplicationWorkGate::ApplicationWorkGate(ApplicationWorkGateLimits limits)
    : gateID_(GateIdSource::randomUUID()), limits_(limits), state_(std::make_unique<State>(limits)) {}

// Defined here because std::unique_ptr needs the complete State type to destroy it, and the header
// only declares that type.
ApplicationWorkGate::~ApplicationWorkGate() = default;

// The update check comes before the capacity check, so a full gate under reservation reports
// updateInProgress.
ApplicationWorkLease ApplicationWorkGate::admitRoot(ApplicationActivity activity) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (s.reserved) throw ApplicationWorkGateError(Code::updateInProgress);
    return s.insertWork(activity, std::nullopt, gateID_, limits_.maximumWorkLeases());
}

#if NIMBRA_TESTING_SEAMS
ApplicationWorkLease ApplicationWorkGate::admitDuringUpdateForTesting(ApplicationActivity activity) {
    std::lock_guard lock(mutex_);
    return state_->insertWork(activity, std::nullopt, gateID_, limits_.maximumWorkLeases());
}
#endif

void ApplicationWorkGate::finish(const ApplicationWorkLease& lease) noexcept {
    // Declared outside the locked block so that the collected waits outlive the lock and are
    // completed after it.
    SettlementResumptions resume;
    {
        std::lock_guard lock(mutex_);
        state_->removeWork(lease, gateID_, resume);
    }
    State::completeSettlementWaits(resume);
    // Key-removal waiters are re-checked in a second, separate hold of the lock.
    resumeCredentialWaiters();
}

ApplicationWorkGateSnapshot ApplicationWorkGate::snapshot() const {
    // One hold of the lock covers all the copies, so the parts of the snapshot agree with one
    // another. They may be out of date as soon as it returns.
    std::lock_guard lock(mutex_);
    const State& s = *state_;
    ApplicationWorkGateSnapshot snap;
    snap.activeLeaseIDs.reserve(s.work.size());
    for (const auto& [id, lease] : s.work) snap.activeLeaseIDs.insert(id);
    snap.editorPresence.reserve(s.editors.size());
    for (const auto& [id, presence] : s.editors) snap.editorPresence.push_back(presence);
    sortByIDText(snap.editorPresence);
    snap.unresolvedWrites = s.unresolvedWritesSorted();
    if (s.reserved) {
        snap.updateOperation = s.reserved->reservation.operation_;
        snap.updateStage = s.reserved->stage;
    }
    snap.settlementWaiterCount = s.parkedWaiterCount();
    for (const auto& [identity, entry] : s.primary) {
        snap.activePrimaryCommandIDs.insert(identity);
        // Unclaimed identities are thus a subset of the active ones; a claimed command stays
        // active until its root drains.
        if (!entry.claimed) snap.unclaimedPrimaryCommandIDs.insert(identity);
    }
    return snap;
}

// --- Primary admissions ---------------------------------------------------------

PrimaryAdmission ApplicationWorkGate::preparePrimary(ApplicationActivity activity, ApplicationCommandID identity) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (s.reserved) throw ApplicationWorkGateError(Code::updateInProgress);
    if (s.primary.contains(identity)) throw ApplicationWorkGateError(Code::primaryIdentityInUse);
    // The command takes its work slot now, not when it is claimed, so a later claim cannot fail
    // for lack of capacity.
    const ApplicationWorkLease root = s.insertWork(activity, std::nullopt, gateID_, limits_.maximumWorkLeases());
    const UUID token = s.ids.next();
    try {
        s.registerPrimary(identity, token, root.rootID_);
    } catch (...) {
        // This list stays empty: no update is reserved, as tested above under the same lock, so
        // removeWork takes no waiters.
        SettlementResumptions none;
        s.removeWork(root, gateID_, none);
        throw;
    }
    return PrimaryAdmission{identity, activity, token, gateID_};
}

ApplicationWorkLease ApplicationWorkGate::claimPrimary(const PrimaryAdmission& admission, ApplicationActivity activity,
                                                       ApplicationCommandID identity) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    auto entry = s.primary.find(admission.identity_);
    // The token check rejects an old admission whose identity was released and then prepared
    // again.
    if (admission.gateID_ != gateID_ || entry == s.primary.end() || entry->second.token != admission.token_) {
        throw ApplicationWorkGateError(Code::invalidPrimaryAdmission);
    }
    if (admission.activity_ != activity || admission.identity_ != identity) {
        throw ApplicationWorkGateError(Code::primaryAdmissionMismatch);
    }
    if (entry->second.claimed) throw ApplicationWorkGateError(Code::primaryAlreadyClaimed);
    // A root lease's id equals its rootID, so the stored root id serves as the key into the lease
    // table.
    auto root = s.work.find(entry->second.rootID);
    if (root == s.work.end() || root->second.activity_ != activity) {
        throw ApplicationWorkGateError(Code::invalidPrimaryAdmission);
    }
    auto mapped = s.primaryIdentityByRoot.find(root->second.rootID_);
    if (mapped == s.primaryIdentityByRoot.end() || mapped->second != identity) {
        throw ApplicationWorkGateError(Code::invalidPrimaryAdmission);
    }
    // Set after all the checks, so a refused claim leaves the admission claimable. The lease
    // returned is the one registered by the preparation, so a single finish balances both steps.
    entry->second.claimed = true;
    return root->second;
}

PrimaryAdmissionRevocation ApplicationWorkGate::revokeUnclaimedPrimary(const PrimaryAdmission& admission) noexcept {
    SettlementResumptions resume;
    PrimaryAdmissionRevocation result = PrimaryAdmissionRevocation::unavailable;
    {
        std::lock_guard lock(mutex_);
        State& s = *state_;
        auto entry = s.primary.find(admission.identity_);
        if (admission.gateID_ != gateID_ || entry == s.primary.end() || entry->second.token != admission.token_) {
            return PrimaryAdmissionRevocation::unavailable;
        }
        if (entry->second.claimed) return PrimaryAdmissionRevocation::alreadyClaimed;
        auto root = s.work.find(entry->second.rootID);
        if (root == s.work.end()) return PrimaryAdmissionRevocation::unavailable;
        // Copied because removeWork erases the entry this iterator points at. Draining the root
        // there also drops the primary entry, so the identity can be prepared again.
        const ApplicationWorkLease lease = root->second;
        s.removeWork(lease, gateID_, resume);
        result = PrimaryAdmissionRevocation::revoked;
    }
    State::completeSettlementWaits(resume);
    return result;
}

ApplicationWorkLease ApplicationWorkGate::retainContinuation(const ApplicationWorkLease& of) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.isRegistered(of, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
    // Raises the root's count, say from 1 to 2, so finishing the original lease no longer drains
    // the root. The new lease counts against the work limit like any other.
    return s.insertWork(of.activity_, of.rootID_, gateID_, limits_.maximumWorkLeases());
}

void ApplicationWorkGate::validateContinuation(const ApplicationWorkLease& lease) const {
    // The answer holds for the moment of the check; another thread may finish the lease right
    // after the lock is released.
    std::lock_guard lock(mutex_);
    if (!state_->isRegistered(lease, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
}

void ApplicationWorkGate::validatePrimaryContinuation(const ApplicationWorkLease& lease,
                                                      const PrimaryAdmission& admission, ApplicationActivity activity,
                                                      ApplicationCommandID identity) const {
    std::lock_guard lock(mutex_);
    const State& s = *state_;
    if (!s.isRegistered(lease, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
    auto entry = s.primary.find(identity);
    // Any lease of the command's root will do, not just the root lease itself. The test for a
    // missing entry must stay ahead of the reads through `entry`, which rely on && stopping early.
    const bool continues = admission.gateID_ == gateID_ && admission.identity_ == identity &&
                           admission.activity_ == activity && lease.activity_ == activity && entry != s.primary.end() &&
                           entry->second.token == admission.token_ && entry->second.claimed &&
                           entry->second.rootID == lease.rootID_;
    if (!continues) throw ApplicationWorkGateError(Code::primaryAdmissionMismatch);
}

} // namespace nimbra
