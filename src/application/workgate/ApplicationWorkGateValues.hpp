#pragma once

// Plain values the work gate hands out: its limits, the rows of its snapshot,
// the blockers and the settlement of a software update, and the small
// enumerations of its operations. None of them refers back to a gate.

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "domain/WorkGate.hpp"

namespace nimbra {

// The gate's four limits. The checking constructor refuses a value outside its
// range with ApplicationWorkGateError(invalidLimits); `standard()` is the set
// every component uses unless told otherwise.
//
//     ApplicationWorkGate gate{ApplicationWorkGateLimits(16, 8, 8, 4)};
class ApplicationWorkGateLimits {
public:
    // Ranges, both ends inclusive: leases 1…1024, editors 1…256, unresolved
    // writes 1…256, settlement waiters 1…128; checked in this order.
    ApplicationWorkGateLimits(std::int64_t maximumWorkLeases, std::int64_t maximumEditors,
                              std::int64_t maximumUnresolvedWrites, std::int64_t maximumSettlementWaiters);

    // 128 work leases, 64 editors, 64 unresolved writes, 32 waiters.
    static ApplicationWorkGateLimits standard() noexcept { return ApplicationWorkGateLimits(Unchecked{}, 128, 64, 64, 32); }

    // Leases registered at once (root, continuation, credit, core, native and
    // idle stop leases alike).
    std::int64_t maximumWorkLeases() const noexcept { return maximumWorkLeases_; }
    std::int64_t maximumEditors() const noexcept { return maximumEditors_; }
    // Unresolved accepted writes plus the write slots reservations hold in reserve.
    std::int64_t maximumUnresolvedWrites() const noexcept { return maximumUnresolvedWrites_; }
    // Update-settlement and key-removal waiters together.
    std::int64_t maximumSettlementWaiters() const noexcept { return maximumSettlementWaiters_; }

    bool operator==(const ApplicationWorkGateLimits&) const = default;

private:
    struct Unchecked {};
    constexpr ApplicationWorkGateLimits(Unchecked, std::int64_t w, std::int64_t e, std::int64_t u, std::int64_t s) noexcept
        : maximumWorkLeases_(w), maximumEditors_(e), maximumUnresolvedWrites_(u), maximumSettlementWaiters_(s) {}

    std::int64_t maximumWorkLeases_;
    std::int64_t maximumEditors_;
    std::int64_t maximumUnresolvedWrites_;
    std::int64_t maximumSettlementWaiters_;
};

// Which limit was reached.
enum class ApplicationWorkCapacity { work, editors, writes, waiters };

// The gate's record of one open editor.
struct ApplicationEditorPresence {
    ApplicationEditorID id;
    ApplicationEditorPurpose purpose = ApplicationEditorPurpose::meetingTitle;
    bool dirty = false;
    // 0 at registration; one more after every accepted change of the dirty flag.
    std::uint64_t revision = 0;

    bool operator==(const ApplicationEditorPresence&) const = default;
};

// The gate's record of one unresolved write.
struct AcceptedWriteIssue {
    AcceptedWriteID id;
    ApplicationWorkID rootID;
    ApplicationActivity activity = ApplicationActivity::storageMutation;
    AcceptedWriteState state = AcceptedWriteState::pending;

    bool operator==(const AcceptedWriteIssue&) const = default;
};

// Why a software update cannot be reserved. Both lists ascend by id text.
struct UpdateReservationBlockers {
    std::unordered_set<ApplicationWorkID> captureWork;
    std::vector<ApplicationEditorPresence> dirtyEditors;
    std::vector<AcceptedWriteIssue> unresolvedWrites;

    bool isEmpty() const noexcept { return captureWork.empty() && dirtyEditors.empty() && unresolvedWrites.empty(); }
    bool operator==(const UpdateReservationBlockers&) const = default;
};

// The state of the gate for one update reservation. Delivered even when not
// settled: the caller decides what to do with dirty editors or open writes.
struct UpdateSettlement {
    UpdateOperationID operation;
    bool allAdmittedWorkReturned = false;
    std::vector<ApplicationEditorPresence> dirtyEditors;
    std::vector<AcceptedWriteIssue> unresolvedWrites;

    bool isSettled() const noexcept { return allAdmittedWorkReturned && dirtyEditors.empty() && unresolvedWrites.empty(); }
    bool operator==(const UpdateSettlement&) const = default;
};

// A read-only view of the gate. Editors and writes ascend by id text.
struct ApplicationWorkGateSnapshot {
    std::unordered_set<ApplicationWorkID> activeLeaseIDs;
    std::vector<ApplicationEditorPresence> editorPresence;
    std::vector<AcceptedWriteIssue> unresolvedWrites;
    std::optional<UpdateOperationID> updateOperation;
    std::optional<UpdateReservationStage> updateStage;
    std::int64_t settlementWaiterCount = 0;
    std::unordered_set<ApplicationCommandID> activePrimaryCommandIDs;
    std::unordered_set<ApplicationCommandID> unclaimedPrimaryCommandIDs;

    bool operator==(const ApplicationWorkGateSnapshot&) const = default;
};

// What a revocation of an admission found.
enum class PrimaryAdmissionRevocation {
    revoked,        // prepared and unclaimed: withdrawn, its root lease returned
    alreadyClaimed, // claimed: nothing changed, the work is the claimer's to finish
    unavailable,    // no live entry in this gate: nothing changed
};

// What a capture command reserves in one step.
enum class CaptureReservationKind { session, nativeDirect, preparation, observation, storage };

// The fixed shape of each reservation kind.
struct CaptureReservationShape {
    ApplicationActivity activity;
    int coreLeases;
    int nativeLeases;
    bool idleStopLease;
    int reservedWriteSlots;
    bool takesExclusiveSlot;

    // Admission root + core + native + idle stop lease.
    constexpr int totalLeases() const noexcept { return 1 + coreLeases + nativeLeases + (idleStopLease ? 1 : 0); }
};

namespace CaptureReservationPolicy {

constexpr CaptureReservationShape shape(CaptureReservationKind kind) noexcept {
    switch (kind) {
    case CaptureReservationKind::session: return {ApplicationActivity::captureAuthority, 4, 32, true, 3, true};
    case CaptureReservationKind::nativeDirect: return {ApplicationActivity::captureAuthority, 0, 32, true, 0, true};
    case CaptureReservationKind::preparation: return {ApplicationActivity::capturePreparation, 0, 2, false, 0, true};
    case CaptureReservationKind::observation: return {ApplicationActivity::contextRead, 0, 1, false, 0, false};
    case CaptureReservationKind::storage: return {ApplicationActivity::storageMutation, 2, 0, false, 1, false};
    }
    return {ApplicationActivity::captureAuthority, 0, 0, false, 0, false};
}

} // namespace CaptureReservationPolicy

} // namespace nimbra
