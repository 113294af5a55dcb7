#pragma once

// How the leases an assistant command reserved in one step are lent out while
// it runs, so that no further admission can fail half-way:
//
// - AssistantCreditBank lends the core leases, one at a time, as
//   AssistantCreditScope credits, to store operations and their receipts, the
//   personal-key operations and the coordinator's own launches and cancels.
// - AssistantAttemptScope lends the native leases of one provider attempt,
//   one per AssistantProviderWorkRole, as AssistantProviderWorkScope objects,
//   to the sub-tasks of the provider connection and its transport.
//
//     auto credit = ownership->core()->borrow();
//     …                                               // store work under credit->lease()
//     ownership->core()->returned(credit->token(), credit->lease());
//
//     auto producer = ownership->native()->borrow(AssistantProviderWorkRole::producer, &cancellation);
//     auto cleanup = producer->fork(AssistantProviderWorkRole::cleanupWorker);
//     cleanup->finish();
//     producer->finish();
//
// Every loan and every return exchanges the lease in the gate for a fresh one
// of the same root and activity, so a returned credit or role can never be
// validated or used again. Destroying a bank, an attempt or a scope releases
// nothing in the gate: every borrower returns what it borrowed, on every path.
//
// Thread-safety: any thread may call every member. Each bank and each attempt
// guards its state with its own mutex; the attempt's control owner has a
// second one. Lock order: a bank or attempt lock may be held while the gate's
// lock is taken (exchanges, liveness checks), never the reverse; the gate's
// finish is always called with no lock held. Reading identity, role and
// attempt takes no lock.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantOwnership.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

class CancellationToken;
class AssistantOwnership;
class AssistantRequestControl;

// One provider attempt of one request: the request and a fresh random nonce
// per ownership, so two attempts of the same request differ.
struct AssistantAttemptIdentity {
    AssistantRequestIdentity request;
    UUID nonce;

    bool operator==(const AssistantAttemptIdentity&) const = default;
};

// The ten kinds of provider sub-work, in declared order.
enum class AssistantProviderWorkRole {
    apiReceiver,       // the provider's claim of a readiness or stream operation
    cancelReceiver,    // the provider's claim of a cancel operation
    producer,          // the task that produces a request's stream (and prepares its local input)
    deadline,          // the task that enforces the request's time-out
    cleanupWorker,     // the task that cleans up after the stream
    terminationSignal, // the signal that ends the stream
    credentialReceiver, // the read of the personal key for the attempt
    transportStream,   // the HTTP transport's streaming call
    transportCancel,   // the HTTP transport's remote cancel
    exchange,          // the HTTP exchange that carries the stream
};

inline constexpr std::array allAssistantProviderWorkRoles{
    AssistantProviderWorkRole::apiReceiver,       AssistantProviderWorkRole::cancelReceiver,
    AssistantProviderWorkRole::producer,          AssistantProviderWorkRole::deadline,
    AssistantProviderWorkRole::cleanupWorker,     AssistantProviderWorkRole::terminationSignal,
    AssistantProviderWorkRole::credentialReceiver, AssistantProviderWorkRole::transportStream,
    AssistantProviderWorkRole::transportCancel,   AssistantProviderWorkRole::exchange,
};

// Teardown roles may be borrowed without delivery checks and, under a live
// parent scope, after the attempt began to retire: cleanup must always run.
constexpr bool isTeardownRole(AssistantProviderWorkRole role) noexcept {
    return role == AssistantProviderWorkRole::cancelReceiver || role == AssistantProviderWorkRole::cleanupWorker ||
           role == AssistantProviderWorkRole::terminationSignal || role == AssistantProviderWorkRole::transportCancel;
}

class AssistantCreditBank;

// One core credit on loan. No behaviour of its own: it is validated and
// returned through its bank.
class AssistantCreditScope {
public:
    AssistantCreditScope(std::shared_ptr<AssistantCreditBank> bank, UUID token, ApplicationWorkLease lease)
        : bank_(std::move(bank)), token_(token), lease_(lease) {}

    const std::shared_ptr<AssistantCreditBank>& bank() const noexcept { return bank_; }
    const UUID& token() const noexcept { return token_; }
    const ApplicationWorkLease& lease() const noexcept { return lease_; }

private:
    std::shared_ptr<AssistantCreditBank> bank_;
    UUID token_;
    ApplicationWorkLease lease_;
};

// Lends a reservation's core leases. Shared; owned by an AssistantOwnership.
class AssistantCreditBank : public std::enable_shared_from_this<AssistantCreditBank> {
public:
    AssistantCreditBank(std::shared_ptr<ApplicationWorkGate> gate, std::vector<ApplicationWorkLease> idle);

    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }

    // Lends one credit. `continuing` names a credit of this bank on whose
    // behalf the new one is taken; once the bank is closing only such a loan
    // is allowed. Fails with retiring, creditUnavailable, invalidLease or the
    // gate's exchange errors.
    [[nodiscard]] std::shared_ptr<AssistantCreditScope> borrow(const AssistantCreditScope* continuing = nullptr);
    // unavailable unless `token` is on loan with that very lease; invalidLease
    // when the lease is no longer live.
    void validate(const UUID& token, const ApplicationWorkLease& lease) const;
    // Takes a credit back; a second return of the same credit does nothing.
    void returned(const UUID& token, const ApplicationWorkLease& lease) noexcept;
    // Stops lending (except for continuing credits); the idle credits go back
    // to the gate as soon as nothing is on loan.
    void close() noexcept;

    std::size_t idleCount() const;
    std::size_t busyCount() const;
    bool isClosing() const;

private:
    struct State {
        std::vector<ApplicationWorkLease> idle; // used from its end
        std::unordered_map<UUID, ApplicationWorkLease> busy;
        bool closing = false;
    };

    std::shared_ptr<ApplicationWorkGate> gate_;
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

class AssistantProviderWorkScope;

// Lends the native leases of one provider attempt by role. Shared; owned by
// an AssistantOwnership.
class AssistantAttemptScope : public std::enable_shared_from_this<AssistantAttemptScope> {
public:
    // With exactly two native leases the idle roles are apiReceiver and
    // credentialReceiver; otherwise the roles in declared order take the
    // native leases in order, as many as there are.
    AssistantAttemptScope(std::shared_ptr<ApplicationWorkGate> gate, AssistantGateReservation permit,
                          std::optional<AssistantAttemptIdentity> identity);

    const std::optional<AssistantAttemptIdentity>& identity() const noexcept { return identity_; }
    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }
    const AssistantGateReservation& permit() const noexcept { return permit_; }
    bool isSettled() const;
    // The owner's request control; nothing without identity or once the owner is gone.
    std::shared_ptr<AssistantRequestControl> control() const;

    // incompatibleGate unless `gate` is this attempt's gate and the
    // reservation is still live there.
    void validate(const ApplicationWorkGate& gate) const;
    // Whether results of this attempt may still be delivered: CancellationError
    // when `cancellation` is cancelled or a cancel of the request is pending
    // (which it marks observed), unavailable when the reservation is gone,
    // retiring once the attempt retires.
    void validateDelivery(const CancellationToken* cancellation = nullptr) const;
    // Borrows a role with no parent.
    [[nodiscard]] std::shared_ptr<AssistantProviderWorkScope> borrow(AssistantProviderWorkRole role,
                                                                     const CancellationToken* cancellation = nullptr);
    // Begins retirement: the idle leases go back to the gate when nothing is on loan.
    void retire() noexcept;

    // Set once by the ownership right after it is built.
    void setControlOwner(std::weak_ptr<AssistantOwnership> owner);

    // Roles idle and on loan; for inspection.
    std::vector<AssistantProviderWorkRole> idleRoles() const;

private:
    friend class AssistantProviderWorkScope;
    static constexpr std::size_t roleCount = allAssistantProviderWorkRoles.size();

    struct Loan {
        UUID token;
        ApplicationWorkLease lease;
    };
    struct State {
        std::array<std::optional<ApplicationWorkLease>, roleCount> idle;
        std::array<std::optional<Loan>, roleCount> busy;
        bool retiring = false;
        bool settled = false;
        std::int64_t returningCredits = 0;

        bool nothingBusy() const;
        bool nothingIdle() const;
        std::vector<ApplicationWorkLease> takeIdle();
    };

    std::shared_ptr<AssistantProviderWorkScope> borrowRole(AssistantProviderWorkRole role,
                                                           const AssistantProviderWorkScope* parent,
                                                           const CancellationToken* cancellation);
    // unavailable unless `scope` is on loan from this attempt under its token
    // and lease; invalidLease when its lease is no longer live.
    void checkScope(const AssistantProviderWorkScope& scope) const;
    void returnScope(const AssistantProviderWorkScope& scope) noexcept;
    // Finishes leases taken out of `idle` (no lock held), then settles if it can.
    void finishTaken(std::vector<ApplicationWorkLease> taken) noexcept;

    const std::optional<AssistantAttemptIdentity> identity_;
    const std::shared_ptr<ApplicationWorkGate> gate_;
    const AssistantGateReservation permit_;
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
    mutable std::mutex controlMutex_;
    std::weak_ptr<AssistantOwnership> controlOwner_; // guarded by controlMutex_
};

// One role on loan from an attempt.
class AssistantProviderWorkScope {
public:
    AssistantProviderWorkScope(AssistantProviderWorkRole role, std::shared_ptr<AssistantAttemptScope> attempt,
                               UUID token, ApplicationWorkLease lease)
        : role_(role), attempt_(std::move(attempt)), token_(token), lease_(lease) {}

    AssistantProviderWorkRole role() const noexcept { return role_; }
    const std::shared_ptr<AssistantAttemptScope>& attempt() const noexcept { return attempt_; }
    const UUID& token() const noexcept { return token_; }
    const ApplicationWorkLease& lease() const noexcept { return lease_; }

    void validate() const;
    void validate(const ApplicationWorkGate& gate) const;
    void validateDelivery(const CancellationToken* cancellation = nullptr) const;
    // invalidPurpose unless this is the credentialReceiver role; retiring
    // while another reservation removes the key.
    void validateCredentialAccess(const ApplicationWorkGate& gate, const CancellationToken* cancellation = nullptr) const;
    // Borrows another role of the same attempt with this scope as parent.
    [[nodiscard]] std::shared_ptr<AssistantProviderWorkScope> fork(AssistantProviderWorkRole role,
                                                                   const CancellationToken* cancellation = nullptr) const;
    // Returns the role; a second finish does nothing.
    void finish() noexcept;

private:
    const AssistantProviderWorkRole role_;
    const std::shared_ptr<AssistantAttemptScope> attempt_;
    const UUID token_;
    const ApplicationWorkLease lease_;
};

} // namespace nimbra

template <>
struct std::hash<nimbra::AssistantAttemptIdentity> {
    std::size_t operator()(const nimbra::AssistantAttemptIdentity& identity) const noexcept {
        return identity.request.hashValue() * 31 + std::hash<nimbra::UUID>{}(identity.nonce);
    }
};
