#pragma once

// The gate's whole state record and the helpers that run inside the caller's
// hold of the gate lock. Private to the gate's implementation files.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantReservationKind.hpp"

namespace nimbra {

// Fresh identifiers without a system call per id: a 128-bit random seed
// drawn once from the OS, then a counter through a bijective 64-bit mixer.
// Unique within the gate; guarded by the gate lock like the rest of State.
class GateIdSource {
public:
    GateIdSource();
    UUID next() noexcept;

    static UUID randomUUID();

private:
    std::uint64_t seedHigh_;
    std::uint64_t seedLow_;
    std::uint64_t counter_ = 0;
};

struct PreparedPrimary {
    UUID token;
    ApplicationWorkID rootID;
    bool claimed = false;
};

struct CaptureReservationState {
    CaptureReservationKind kind = CaptureReservationKind::session;
    // Live roots of the reservation (a handful; kept as a small list).
    std::vector<ApplicationWorkID> roots;
    std::optional<ApplicationWorkLease> stopIdle;
    std::optional<ApplicationWorkID> stopRoot;
    std::optional<ApplicationCommandID> stopRequest;
    bool stopObserved = false;
    bool closing = false;
    std::int64_t idleWrites = 0;
};

// ===== Assistant reservations ==================================================

struct AssistantReservationState {
    AssistantReservationKind kind = AssistantReservationKind::request;
    std::optional<AssistantRequestIdentity> identity; // the request worked on; required for `request`
    bool notesLane = false;
    bool background = false;
    // Live roots: the admission root, the idle cancel lease's root, a cancel command's root.
    std::vector<ApplicationWorkID> roots;
    std::optional<ApplicationWorkLease> cancelIdle;
    std::optional<ApplicationWorkID> cancelRoot;
    std::optional<ApplicationCommandID> cancelRequest;
    bool cancelObserved = false;
    bool continuationCancelled = false;
    bool completionWon = false;
    bool closing = false;
    std::int64_t idleWrites = 0;

    bool cancelPending() const noexcept { return cancelRequest.has_value() || continuationCancelled; }
};

// A key-removal wait taken out of the state, to be completed after unlocking
// (a null error means ready).
struct KeyRemovalResumption {
    std::shared_ptr<AssistantKeyRemovalWait> wait;
    std::exception_ptr error;
};
using KeyRemovalResumptions = std::vector<KeyRemovalResumption>;

struct KeyRemovalWaiter {
    UUID token; // the removal's reservation
    std::shared_ptr<AssistantKeyRemovalWait> wait;
};

// ===== end of assistant reservations ===========================================

struct ReservedUpdate {
    UpdateReservation reservation;
    UpdateReservationStage stage = UpdateReservationStage::reserved;
    std::optional<InstallAuthorization> authorization;
    std::uint64_t nextNativeSequence = 0;
};

// A settlement wait taken out of the state, to be completed after unlocking.
struct SettlementResumption {
    std::shared_ptr<SettlementWait> wait;
    SettlementWait::Result result;
};
using SettlementResumptions = std::vector<SettlementResumption>;

struct ApplicationWorkGate::State {
    explicit State(const ApplicationWorkGateLimits& limits);

    GateIdSource ids;

    std::unordered_map<ApplicationWorkID, ApplicationWorkLease> work;
    // Registered leases per root: a root has drained when its count reaches 0.
    std::unordered_map<ApplicationWorkID, std::int32_t> leasesByRoot;

    std::unordered_map<UUID, CaptureReservationState> captures;
    std::unordered_map<ApplicationWorkID, UUID> captureByRoot;
    std::optional<UUID> exclusiveCapture;
    std::unordered_map<AcceptedWriteID, UUID> captureWrites;

    std::unordered_map<ApplicationCommandID, PreparedPrimary> primary;
    std::unordered_map<ApplicationWorkID, ApplicationCommandID> primaryIdentityByRoot;

    std::unordered_map<ApplicationEditorID, ApplicationEditorPresence> editors;
    std::unordered_map<AcceptedWriteID, AcceptedWriteIssue> writes;

    // Assistant reservations (token → record), their roots, the writes that
    // used their slots, and the parked key removals (keyed by the wait).
    std::unordered_map<UUID, AssistantReservationState> assistants;
    std::unordered_map<ApplicationWorkID, UUID> assistantByRoot;
    std::unordered_map<AcceptedWriteID, UUID> assistantWrites;
    std::unordered_map<AssistantKeyRemovalWait*, KeyRemovalWaiter> credentialWaiters;

    std::optional<ReservedUpdate> reserved;
    std::optional<UUID> adapterID;
    std::unordered_map<SettlementWait*, std::shared_ptr<SettlementWait>> waiters;

    // --- helpers, all run under the gate lock --------------------------------

    // Registers one lease; an absent root makes a root lease. With a limit,
    // refuses with capacityExceeded(work) when the table is full.
    ApplicationWorkLease insertWork(ApplicationActivity activity, std::optional<ApplicationWorkID> rootID,
                                    const UUID& gateID, std::optional<std::int64_t> limit);
    // Unregisters one lease and does the follow-up of a drained root: the
    // capture record's roots and idle stop lease, the command identity, and
    // the settlement waits once no lease is left (appended to `resume`).
    void removeWork(const ApplicationWorkLease& lease, const UUID& gateID, SettlementResumptions& resume);
    void removeCaptureRecord(const UUID& token);
    // Undoes one insertWork without any follow-up (rollback of a failed step).
    void unregisterLeaseOnly(const ApplicationWorkLease& lease) noexcept;
    void registerPrimary(ApplicationCommandID identity, const UUID& token, ApplicationWorkID rootID);

    bool isRegistered(const ApplicationWorkLease& lease, const UUID& gateID) const;
    // Swaps a registered lease for a fresh one with the same root and
    // activity. The lease count stays, so the root never drains, and the old
    // token can never validate again.
    ApplicationWorkLease exchangeLease(const ApplicationWorkLease& lease, const UUID& gateID);
    // Records a write that takes one of a reservation's reserved slots and
    // notes in `owners` which reservation it belongs to. The total of
    // unresolved writes and reserved slots is unchanged, so no limit applies.
    AcceptedWrite insertReservedWrite(const ApplicationWorkLease& lease, const UUID& token,
                                      std::unordered_map<AcceptedWriteID, UUID>& owners, const UUID& gateID);
    // The admission step of every editor change (invalidLease, updateInProgress).
    void admitEditorChange(const std::optional<ApplicationWorkLease>& continuing, const UUID& gateID) const;
    // Write slots that capture and assistant reservations hold in reserve.
    std::int64_t reservedWriteCount() const;
    std::int64_t parkedWaiterCount() const { return static_cast<std::int64_t>(waiters.size()); }
    // Settlement and key-removal waiters together: the two share one limit.
    std::int64_t allWaiterCount() const {
        return static_cast<std::int64_t>(waiters.size() + credentialWaiters.size());
    }

    // --- assistant helpers (ApplicationWorkGateAssistant.cpp) ----------------

    // The follow-up of a drained root that belongs to an assistant record:
    // the root leaves the record, a drained cancel root re-arms the idle
    // cancel lease unless closing, and a closing record without roots goes.
    void assistantRootDrained(ApplicationWorkID root, const UUID& gateID);
    // A write of an assistant record was resolved: its slot goes back unless
    // the record is closing or gone.
    void assistantWriteResolved(AcceptedWriteID id);
    void removeAssistantRecord(const UUID& token);
    // True when no record other than `excluding` may still use the personal key.
    bool credentialRemovalReady(const std::optional<UUID>& excluding) const;

    std::vector<ApplicationEditorPresence> dirtyEditorsSorted() const;
    std::vector<AcceptedWriteIssue> unresolvedWritesSorted() const;
    UpdateSettlement settlementOf(const UpdateReservation& reservation) const;
    UpdateReservationBlockers blockers() const;
    bool matches(const UpdateReservation& reservation, const UUID& gateID) const;
    // adapterUnavailable unless `adapter` is the registered one of this gate.
    void checkAdapter(const UpdateAdapterAuthority& adapter, const UUID& gateID) const;
    // The adapter check, then reservationUnavailable unless `authorization` is
    // the one stored for the reservation the gate holds.
    void checkAuthorization(const InstallAuthorization& authorization, const UpdateAdapterAuthority& adapter,
                            const UUID& gateID) const;

    // Takes every parked settlement wait out, each paired with `result`.
    void takeWaiters(SettlementResumptions& out, const SettlementWait::Result& result);

    // Completes each taken wait; runs with no lock held.
    static void completeSettlementWaits(SettlementResumptions& resumptions) noexcept;
    static void completeKeyRemovalWaits(KeyRemovalResumptions& resumptions) noexcept;
};

} // namespace nimbra
