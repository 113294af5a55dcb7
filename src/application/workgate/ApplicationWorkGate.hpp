#pragma once

// The application work gate: the one authority that admits every unit of work
// (capture, assistant, storage, reads, screen capture, imports, sign-in,
// exports, settings commands), bounds how much may run at once, admits each
// user command once, tracks open editors and writes whose storage outcome is
// not yet known, reserves the leases of a capture or assistant command in one
// step, keeps the personal AI key from being removed while assistant work may
// still use it, and quiesces the application for a software update.
//
//     auto gate = std::make_shared<ApplicationWorkGate>();
//     ApplicationWorkLease lease = gate->admitRoot(ApplicationActivity::exportFile);
//     …                                   // the work
//     gate->finish(lease);                // on every path, failures included
//
// Thread-safety: every member may be called from any thread, synchronously.
// One std::mutex guards the whole state; each operation holds it for one
// stretch of in-memory work (finish for two), tests every condition before it
// changes anything, and never calls out of the gate, waits or resumes a waiter
// while holding it. Waiters are taken out under the lock and completed after
// it is released. Tokens are plain values: destroying one changes nothing in
// the gate; work leaves only by finish, revocation, unregistration,
// resolution or closing. Every token names the gate that issued it, and every
// operation refuses tokens of another gate.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workgate/ApplicationWorkGateValues.hpp"
#include "application/workgate/AssistantReservationKind.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/WorkGate.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

class ApplicationWorkGate;

// The token of one admitted unit of work. A root lease has rootID == id;
// continuation and credit leases carry their root's id and activity.
class ApplicationWorkLease {
public:
    ApplicationWorkID id() const noexcept { return id_; }
    ApplicationWorkID rootID() const noexcept { return rootID_; }
    ApplicationActivity activity() const noexcept { return activity_; }
    bool isRoot() const noexcept { return id_ == rootID_; }

    bool operator==(const ApplicationWorkLease&) const = default;

private:
    friend class ApplicationWorkGate;
    ApplicationWorkLease(ApplicationWorkID id, ApplicationWorkID rootID, ApplicationActivity activity, UUID gateID) noexcept
        : id_(id), rootID_(rootID), activity_(activity), gateID_(gateID) {}

    ApplicationWorkID id_;
    ApplicationWorkID rootID_;
    ApplicationActivity activity_;
    UUID gateID_;
};

// The lease an operation runs under, handed to it explicitly by
// withContinuation (an inner call hands its own, hiding the outer one).
struct ApplicationWorkContext {
    std::optional<ApplicationWorkLease> current;
};

// The token of one prepared admission of a user command.
class PrimaryAdmission {
public:
    ApplicationCommandID identity() const noexcept { return identity_; }
    ApplicationActivity activity() const noexcept { return activity_; }

    bool operator==(const PrimaryAdmission&) const = default;

private:
    friend class ApplicationWorkGate;
    PrimaryAdmission(ApplicationCommandID identity, ApplicationActivity activity, UUID token, UUID gateID) noexcept
        : identity_(identity), activity_(activity), token_(token), gateID_(gateID) {}

    ApplicationCommandID identity_;
    ApplicationActivity activity_;
    UUID token_; // tells this admission from an earlier one of the same identity
    UUID gateID_;
};

// The token of one open editor.
class ApplicationEditorRegistration {
public:
    ApplicationEditorID id() const noexcept { return id_; }
    ApplicationEditorPurpose purpose() const noexcept { return purpose_; }

    bool operator==(const ApplicationEditorRegistration&) const = default;

private:
    friend class ApplicationWorkGate;
    ApplicationEditorRegistration(ApplicationEditorID id, ApplicationEditorPurpose purpose, UUID gateID) noexcept
        : id_(id), purpose_(purpose), gateID_(gateID) {}

    ApplicationEditorID id_;
    ApplicationEditorPurpose purpose_;
    UUID gateID_;
};

// The token of one write accepted for storage and not yet resolved.
class AcceptedWrite {
public:
    AcceptedWriteID id() const noexcept { return id_; }
    ApplicationWorkID rootID() const noexcept { return rootID_; }

    bool operator==(const AcceptedWrite&) const = default;

private:
    friend class ApplicationWorkGate;
    AcceptedWrite(AcceptedWriteID id, ApplicationWorkID rootID, UUID gateID) noexcept
        : id_(id), rootID_(rootID), gateID_(gateID) {}

    AcceptedWriteID id_;
    ApplicationWorkID rootID_;
    UUID gateID_;
};

// The gate reserved for one software-update operation.
class UpdateReservation {
public:
    UpdateOperationID operation() const noexcept { return operation_; }
    bool operator==(const UpdateReservation&) const = default;

private:
    friend class ApplicationWorkGate;
    UpdateReservation(UpdateOperationID operation, UUID token, UUID gateID) noexcept
        : operation_(operation), token_(token), gateID_(gateID) {}

    UpdateOperationID operation_;
    UUID token_;
    UUID gateID_;
};

// The registered update adapter.
class UpdateAdapterAuthority {
public:
    UUID id() const noexcept { return id_; }
    bool operator==(const UpdateAdapterAuthority&) const = default;

private:
    friend class ApplicationWorkGate;
    UpdateAdapterAuthority(UUID id, UUID gateID) noexcept : id_(id), gateID_(gateID) {}

    UUID id_;
    UUID gateID_;
};

// A candidate offered through the registered adapter.
class UpdateAdapterCandidateReceipt {
public:
    UpdateCandidateID candidate() const noexcept { return candidate_; }
    UUID adapterID() const noexcept { return adapterID_; }
    bool operator==(const UpdateAdapterCandidateReceipt&) const = default;

private:
    friend class ApplicationWorkGate;
    UpdateAdapterCandidateReceipt(UpdateCandidateID candidate, UUID adapterID, UUID gateID) noexcept
        : candidate_(candidate), adapterID_(adapterID), gateID_(gateID) {}

    UpdateCandidateID candidate_;
    UUID adapterID_;
    UUID gateID_;
};

// Permission to install one candidate under one reservation.
class InstallAuthorization {
public:
    UpdateOperationID operation() const noexcept { return operation_; }
    UpdateCandidateID candidate() const noexcept { return candidate_; }
    UUID adapterID() const noexcept { return adapterID_; }
    bool operator==(const InstallAuthorization&) const = default;

private:
    friend class ApplicationWorkGate;
    InstallAuthorization(UpdateOperationID operation, UpdateCandidateID candidate, UUID reservationToken, UUID token,
                         UUID adapterID, UUID gateID) noexcept
        : operation_(operation), candidate_(candidate), reservationToken_(reservationToken), token_(token),
          adapterID_(adapterID), gateID_(gateID) {}

    UpdateOperationID operation_;
    UpdateCandidateID candidate_;
    UUID reservationToken_;
    UUID token_;
    UUID adapterID_;
    UUID gateID_;
};

// The leases reserved at once for one capture command: its admission and the
// core and native leases (in creation order), all of the admission's root.
// Beside it the gate keeps the idle stop lease, the reserved write slots and,
// for the device-driving kinds, the exclusive capture slot.
class CaptureGateReservation {
public:
    UUID token() const noexcept { return token_; }
    const PrimaryAdmission& admission() const noexcept { return admission_; }
    const std::vector<ApplicationWorkLease>& core() const noexcept { return core_; }
    const std::vector<ApplicationWorkLease>& native() const noexcept { return native_; }

private:
    friend class ApplicationWorkGate;
    CaptureGateReservation(UUID token, UUID gateID, PrimaryAdmission admission, std::vector<ApplicationWorkLease> core,
                           std::vector<ApplicationWorkLease> native)
        : token_(token), gateID_(gateID), admission_(std::move(admission)), core_(std::move(core)),
          native_(std::move(native)) {}

    UUID token_;
    UUID gateID_;
    PrimaryAdmission admission_;
    std::vector<ApplicationWorkLease> core_;
    std::vector<ApplicationWorkLease> native_;
};

// ===== Assistant reservations (beside the capture ones) =====================

// The leases reserved at once for one assistant command: its admission and
// the core and native leases (in creation order), all of the admission's root.
// Beside it the gate keeps, for a request, the idle cancel lease, and the
// reserved write slots. Destroying it changes nothing in the gate.
class AssistantGateReservation {
public:
    UUID token() const noexcept { return token_; }
    const PrimaryAdmission& admission() const noexcept { return admission_; }
    const std::vector<ApplicationWorkLease>& core() const noexcept { return core_; }
    const std::vector<ApplicationWorkLease>& native() const noexcept { return native_; }

private:
    friend class ApplicationWorkGate;
    AssistantGateReservation(UUID token, UUID gateID, PrimaryAdmission admission, std::vector<ApplicationWorkLease> core,
                             std::vector<ApplicationWorkLease> native)
        : token_(token), gateID_(gateID), admission_(std::move(admission)), core_(std::move(core)),
          native_(std::move(native)) {}

    UUID token_;
    UUID gateID_;
    PrimaryAdmission admission_;
    std::vector<ApplicationWorkLease> core_;
    std::vector<ApplicationWorkLease> native_;
};

// One parked wait of a key removal for the last key user to go. The
// awaitable form is waitForAssistantKeyRemovalReady in
// ApplicationWorkGateAssistantAsync.hpp; this is the lock-based half.
//
// Thread-safety: the gate's cancelKeyRemovalWait may be called from any
// thread at any moment; the completion runs exactly once (null for ready, or
// the error), with no gate lock held, and must hand the outcome to the
// waiter's own executor (post), never resume it inline.
class AssistantKeyRemovalWait {
public:
    using Completion = std::function<void(std::exception_ptr)>;

    explicit AssistantKeyRemovalWait(Completion completion) : completion_(std::move(completion)) {}

private:
    friend class ApplicationWorkGate;

    std::mutex mutex_;       // the per-call cancellation lock; taken inside the gate lock, never around it
    bool cancelled_ = false; // guarded by mutex_
    Completion completion_;  // called once, by whoever takes the wait out of the gate
};

// ===== end of assistant reservation tokens =====================================

// One parked wait for an update settlement. The awaitable form lives in
// ApplicationWorkGateAsync.hpp; this is the lock-based half it is built on.
//
// Thread-safety: `cancel` may be called from any thread at any moment; the
// completion runs exactly once, on the thread that resolves the wait, with no
// gate lock held, and must itself hand the result to the waiter's own
// executor (post), never resume it inline.
class SettlementWait {
public:
    using Result = std::variant<UpdateSettlement, std::exception_ptr>;
    using Completion = std::function<void(Result)>;

    explicit SettlementWait(Completion completion) : completion_(std::move(completion)) {}

private:
    friend class ApplicationWorkGate;

    std::mutex mutex_;                // the small cancellation lock; taken inside the gate lock, never around it
    bool cancelled_ = false;          // guarded by mutex_
    std::exception_ptr cancelError_;  // guarded by mutex_
    Completion completion_;           // called once, by whoever takes the wait out of the gate
};

class ApplicationWorkGate {
public:
    explicit ApplicationWorkGate(ApplicationWorkGateLimits limits = ApplicationWorkGateLimits::standard());
    ~ApplicationWorkGate();

    ApplicationWorkGate(const ApplicationWorkGate&) = delete;
    ApplicationWorkGate& operator=(const ApplicationWorkGate&) = delete;

    const ApplicationWorkGateLimits& limits() const noexcept { return limits_; }

    // --- Leases -------------------------------------------------------------

    // A new root of work. Fails with updateInProgress or capacityExceeded(work).
    [[nodiscard]] ApplicationWorkLease admitRoot(ApplicationActivity activity);
    // Returns a lease. Returning one twice, or one of another gate, does nothing.
    void finish(const ApplicationWorkLease& lease) noexcept;
    ApplicationWorkGateSnapshot snapshot() const;

    // --- Primary admissions and continuations -------------------------------

    [[nodiscard]] PrimaryAdmission preparePrimary(ApplicationActivity activity, ApplicationCommandID identity);
    // Returns the command's root lease, which the claimer finishes.
    [[nodiscard]] ApplicationWorkLease claimPrimary(const PrimaryAdmission& admission, ApplicationActivity activity,
                                                    ApplicationCommandID identity);
    PrimaryAdmissionRevocation revokeUnclaimedPrimary(const PrimaryAdmission& admission) noexcept;

    // Another lease of the same root and activity; allowed during an update
    // reservation, because the work was admitted before it.
    [[nodiscard]] ApplicationWorkLease retainContinuation(const ApplicationWorkLease& of);
    void validateContinuation(const ApplicationWorkLease& lease) const;
    void validatePrimaryContinuation(const ApplicationWorkLease& lease, const PrimaryAdmission& admission,
                                     ApplicationActivity activity, ApplicationCommandID identity) const;

    // Runs `operation(const ApplicationWorkContext&)` under a fresh
    // continuation of `of`, returned on every path. Fails before running the
    // operation with invalidLease or capacityExceeded(work).
    template <class F>
    decltype(auto) withContinuation(const ApplicationWorkLease& of, F&& operation);

    // --- Editors and accepted writes ----------------------------------------

    // `continuing`: a lease of earlier admitted work; with it an editor may
    // change during an update reservation, without it the change is new work.
    [[nodiscard]] ApplicationEditorRegistration registerEditor(
        ApplicationEditorPurpose purpose, bool dirty, const std::optional<ApplicationWorkLease>& continuing = std::nullopt);
    void validateEditor(const ApplicationEditorRegistration& editor, std::uint64_t expectedRevision) const;
    // Returns the new revision.
    std::uint64_t setEditorDirty(const ApplicationEditorRegistration& editor, bool dirty, std::uint64_t expectedRevision,
                                 const std::optional<ApplicationWorkLease>& continuing = std::nullopt);
    void unregisterEditor(const ApplicationEditorRegistration& editor, std::uint64_t expectedRevision,
                          const std::optional<ApplicationWorkLease>& continuing = std::nullopt);

    [[nodiscard]] AcceptedWrite acceptWrite(const ApplicationWorkLease& lease);
    void markWrite(const AcceptedWrite& write, AcceptedWriteState state, const ApplicationWorkLease& lease);
    void resolveWrite(const AcceptedWrite& write, AcceptedWriteResolution resolution, const ApplicationWorkLease& lease);

    // --- Software update ----------------------------------------------------

    [[nodiscard]] UpdateReservation reserveUpdate(UpdateOperationID operation);
    // Parks `wait` until the settlement of `reservation` is known, or completes
    // it at once (after the lock is released) with the settlement or an error:
    // reservationUnavailable, capacityExceeded(waiters), or the wait's
    // cancellation error. A parked wait ends with the settlement when the last
    // admitted lease returns, and with reservationUnavailable when the
    // reservation is cleared.
    void awaitSettlement(const UpdateReservation& reservation, const std::shared_ptr<SettlementWait>& wait);
    // Cancels a wait from any thread; it completes with `error` unless it was
    // already completed. Safe before, during and after awaitSettlement.
    void cancelSettlementWait(const std::shared_ptr<SettlementWait>& wait, std::exception_ptr error) noexcept;

    void cancelBeforeNativeHandoff(const UpdateReservation& reservation);
    [[nodiscard]] UpdateAdapterAuthority registerUpdateAdapter();
    [[nodiscard]] UpdateAdapterCandidateReceipt candidateReceipt(UpdateCandidateID candidate,
                                                                 const UpdateAdapterAuthority& adapter) const;
    [[nodiscard]] InstallAuthorization authorizeInstall(const UpdateReservation& reservation,
                                                        const UpdateAdapterCandidateReceipt& candidate);
    void beginNativeHandoff(const InstallAuthorization& authorization, const UpdateAdapterAuthority& adapter);
    void validateInstallationAuthorization(const InstallAuthorization& authorization,
                                           const UpdateAdapterAuthority& adapter) const;
    void recordNativeSettlement(NativeUpdateSettlement settlement, std::uint64_t sequence,
                                const InstallAuthorization& authorization, const UpdateAdapterAuthority& adapter);

    // --- Capture reservations -----------------------------------------------

    // Reserves everything the kind needs or nothing. Fails with
    // updateInProgress, primaryIdentityInUse, CoordinatorError::busy (the
    // exclusive slot is taken), capacityExceeded(work), capacityExceeded(writes).
    [[nodiscard]] CaptureGateReservation prepareCaptureReservation(CaptureReservationKind kind,
                                                                   ApplicationCommandID identity);
    [[nodiscard]] ApplicationWorkLease claimCaptureAdmission(const CaptureGateReservation& reservation,
                                                             const PrimaryAdmission& admission);
    // `initial`: true for the command that made the reservation.
    PrimaryAdmissionRevocation revokeCaptureAdmission(const CaptureGateReservation& reservation,
                                                      const PrimaryAdmission& admission, bool initial) noexcept;
    // Admits a pause or resume (`stop` false) or stop command on a live reservation.
    [[nodiscard]] PrimaryAdmission prepareCaptureControl(const CaptureGateReservation& reservation,
                                                         ApplicationCommandID identity, bool stop);
    bool captureStopRequested(const CaptureGateReservation& reservation) const noexcept;
    bool observeCaptureStop(const CaptureGateReservation& reservation) noexcept;
    // Exchanges a returned credit lease for a fresh one of the same root.
    [[nodiscard]] ApplicationWorkLease replaceCaptureCredit(const ApplicationWorkLease& lease);
    [[nodiscard]] AcceptedWrite acceptCaptureWrite(const CaptureGateReservation& reservation,
                                                   const ApplicationWorkLease& lease);
    void closeCaptureReservation(const CaptureGateReservation& reservation) noexcept;

    // --- Assistant reservations (ApplicationWorkGateAssistant.cpp) ----------

    // Reserves everything the kind needs or nothing. Fails, in this order,
    // with updateInProgress, primaryIdentityInUse, AssistantWorkError
    // (retiring while a key removal is reserved, invalidCommand for a request
    // without identity), AssistantCoordinatorError::busy (the rules on what
    // may run together), capacityExceeded(work), capacityExceeded(writes).
    [[nodiscard]] AssistantGateReservation prepareAssistantReservation(
        AssistantReservationKind kind, ApplicationCommandID identity,
        const std::optional<AssistantRequestIdentity>& request, bool notesLane, bool background);
    [[nodiscard]] ApplicationWorkLease claimAssistantAdmission(const AssistantGateReservation& reservation,
                                                               const PrimaryAdmission& admission);
    // `initial`: true for the command that made the reservation, false for a cancel.
    PrimaryAdmissionRevocation revokeAssistantAdmission(const AssistantGateReservation& reservation,
                                                        const PrimaryAdmission& admission, bool initial) noexcept;
    // Admits a cancel command of a running request on its idle cancel lease.
    [[nodiscard]] PrimaryAdmission prepareAssistantCancel(const AssistantGateReservation& reservation,
                                                          ApplicationCommandID identity);
    // True (and marks it observed) when a cancel is pending and completion has not won.
    bool observeAssistantCancel(const AssistantGateReservation& reservation) noexcept;
    void cancelAssistantContinuation(const AssistantGateReservation& reservation) noexcept;
    // Decides completion against cancel: throws CancellationError when a
    // pending cancel wins, AssistantWorkError(unavailable) when closing or gone.
    void beginAssistantCompletion(const AssistantGateReservation& reservation);
    bool assistantReservationIsLive(const AssistantGateReservation& reservation) const noexcept;
    // Exchanges a lent or returned credit for a fresh lease of the same root.
    [[nodiscard]] ApplicationWorkLease replaceAssistantCredit(const ApplicationWorkLease& lease);
    [[nodiscard]] AcceptedWrite acceptAssistantWrite(const AssistantGateReservation& reservation,
                                                     const ApplicationWorkLease& lease);
    void closeAssistantReservation(const AssistantGateReservation& reservation) noexcept;

    // --- Credential access and key removal (ApplicationWorkGateCredential.cpp)

    // unavailable when the reservation is closing or gone; retiring while
    // another reservation removes the key.
    void validateAssistantCredentialAccess(const AssistantGateReservation& reservation) const;
    // AssistantCoordinatorError::busy while a request, readiness or
    // credential reservation is live (closing ones included).
    void requireAssistantKeyRemovalReady() const;
    // Parks `wait` until no key user other than `reservation` is left, or
    // completes it at once (after the lock is released): ready, the wait's
    // cancellation, AssistantWorkError(unavailable) for a reservation that is
    // not a live key removal, capacityExceeded(waiters). A parked wait is
    // re-checked after every finish, revocation and close of a reservation.
    void awaitAssistantKeyRemovalReady(const AssistantGateReservation& reservation,
                                       const std::shared_ptr<AssistantKeyRemovalWait>& wait);
    // Cancels a wait from any thread; it completes with CancellationError
    // unless it was already completed. Safe before, during and after the await.
    void cancelKeyRemovalWait(const std::shared_ptr<AssistantKeyRemovalWait>& wait) noexcept;

#if NIMBRA_TESTING_SEAMS
    // Registers a root lease without the update check, as the idle leases of
    // running work may be taken during an update. Tests only.
    [[nodiscard]] ApplicationWorkLease admitDuringUpdateForTesting(ApplicationActivity activity);
    std::int64_t assistantReservationCountForTesting() const;
    std::int64_t keyRemovalWaiterCountForTesting() const;
#endif

    struct State; // gate-private; defined beside the implementation

private:
    // The key-removal waiter pass: completes every parked removal whose
    // readiness is now known. Takes the lock itself; call with no lock held.
    void resumeCredentialWaiters() noexcept;

    const UUID gateID_;
    const ApplicationWorkGateLimits limits_;
    mutable std::mutex mutex_;
    std::unique_ptr<State> state_; // guarded by mutex_
};

template <class F>
decltype(auto) ApplicationWorkGate::withContinuation(const ApplicationWorkLease& of, F&& operation) {
    struct Return {
        ApplicationWorkGate& gate;
        ApplicationWorkLease lease;
        ~Return() { gate.finish(lease); }
    } held{*this, retainContinuation(of)};
    return std::forward<F>(operation)(ApplicationWorkContext{held.lease});
}

} // namespace nimbra
