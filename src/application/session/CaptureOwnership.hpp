#pragma once

// The objects capture work actually holds, made from the leases one capture
// reservation handed over at once:
//
// - CaptureOwnership owns the reservation, shared by the initial command and
//   every pause, resume and stop command made from it: the capture's identity
//   and configuration, two credit banks, the native run of the current
//   generation and the runtime that pause and resume commands are checked
//   against.
// - CaptureCreditBank lends pre-reserved leases one at a time as
//   CaptureCreditScope credits, so store calls and native work never admit new
//   leases while a meeting runs.
// - NativeCaptureRunScope is the native work of one capture generation: every
//   unit of the capture adapter's native work borrows a named role
//   (NativeCaptureWorkRole) as a NativeCaptureWorkScope, holds it while it
//   works and returns it. A run settles only when every role and credit came
//   back, and the next generation's run opens only after that.
//
//     auto run = ownership->makeRun(identity);
//     auto speech = run->borrow(NativeCaptureWorkRole::speechResults(AudioSourceKind::microphone));
//     speech->validateAcquisition();        // before taking a device or recogniser
//     …
//     speech->finish();
//
// Every loan and every return exchanges the lease in the gate for a fresh
// one, so a credit returned can never be validated or used again. Destroying
// any of these objects releases nothing: borrowers return what they borrowed.
//
// Thread-safety: every member may be called from any thread. Each object
// keeps its state under its own small non-recursive mutex (the ownership one
// per field). Lock order: ownership run lock, run state lock, bank lock, the
// gate's lock; the ownership's closing and runtime locks take nothing after
// them. Gate leases are finished only after the bank's lock is released.
// Nothing suspends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "application/session/CaptureCommands.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Meeting.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

class CaptureCreditBank;
class NativeCaptureRunScope;
class NativeCaptureWorkScope;

// One credit on loan. Validated and returned through its bank.
class CaptureCreditScope {
public:
    CaptureCreditScope(std::shared_ptr<CaptureCreditBank> bank, UUID token, ApplicationWorkLease lease)
        : bank_(std::move(bank)), token_(token), lease_(lease) {}

    const std::shared_ptr<CaptureCreditBank>& bank() const noexcept { return bank_; }
    const UUID& token() const noexcept { return token_; }
    const ApplicationWorkLease& lease() const noexcept { return lease_; }

    // CaptureWorkError::unavailable unless still lent under this lease;
    // invalidLease when the gate no longer knows the lease.
    void validate() const;
    // Back to the bank; a second return does nothing.
    void returned() const noexcept;

private:
    std::shared_ptr<CaptureCreditBank> bank_;
    UUID token_;
    ApplicationWorkLease lease_;
};

class CaptureCreditBank : public std::enable_shared_from_this<CaptureCreditBank> {
public:
    CaptureCreditBank(std::shared_ptr<ApplicationWorkGate> gate, std::vector<ApplicationWorkLease> credits);

    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }

    // Lends one credit. Once the bank is closing only a loan continuing a
    // live credit of this bank is allowed (else retiring; invalidLease when
    // the continued credit's lease is gone). creditUnavailable when empty.
    [[nodiscard]] std::shared_ptr<CaptureCreditScope> borrow(const CaptureCreditScope* continuing = nullptr);
    void validate(const UUID& token, const ApplicationWorkLease& lease) const;
    // The same loan under a fresh lease (unavailable unless lent under `lease`).
    [[nodiscard]] std::shared_ptr<CaptureCreditScope> rearm(const UUID& token, const ApplicationWorkLease& lease);
    // Takes a credit back; never throws; an exchange that fails leaves it lent.
    void returned(const UUID& token, const ApplicationWorkLease& lease) noexcept;
    // Stops lending; the idle leases go back to the gate once nothing is lent.
    void close() noexcept;

    std::size_t idleCount() const;
    std::size_t busyCount() const;
    bool isClosing() const;

private:
    struct State {
        std::vector<ApplicationWorkLease> idle; // lent from the end
        std::unordered_map<UUID, ApplicationWorkLease> busy;
        bool closing = false;
    };

    const std::shared_ptr<ApplicationWorkGate> gate_;
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

enum class NativeCaptureDeadlineRole { finalization, systemStartup, systemShutdown };

inline constexpr std::array allNativeCaptureDeadlineRoles{
    NativeCaptureDeadlineRole::finalization, NativeCaptureDeadlineRole::systemStartup,
    NativeCaptureDeadlineRole::systemShutdown};

// A named unit of the capture adapter's native work; compared by case and payload.
class NativeCaptureWorkRole {
public:
    enum class Kind {
        generation,
        startReceiver,
        stopReceiver,
        preparationReceiver,
        stopDispatch,
        stopWorker,
        microphoneResources,
        audioResources,
        systemAudioResources,
        systemShutdownCall,
        audioShutdownCall,
        speechPrepare,      // per source
        speechResources,    // per source
        speechResults,      // per source
        speechFinalize,     // per source
        speechCancel,       // per source
        halStart,
        halCleanup,
        halDeinit,
        deadlineWorker,     // per deadline role
        deadlineTimer,      // per deadline role
        acceptedInputDrain, // per source
    };

    // A role without payload; requires such a kind.
    static NativeCaptureWorkRole plain(Kind kind);
    static NativeCaptureWorkRole perSource(Kind kind, AudioSourceKind source);
    static NativeCaptureWorkRole perDeadline(Kind kind, NativeCaptureDeadlineRole deadline);

    static NativeCaptureWorkRole generation() { return plain(Kind::generation); }
    static NativeCaptureWorkRole startReceiver() { return plain(Kind::startReceiver); }
    static NativeCaptureWorkRole stopReceiver() { return plain(Kind::stopReceiver); }
    static NativeCaptureWorkRole preparationReceiver() { return plain(Kind::preparationReceiver); }
    static NativeCaptureWorkRole stopDispatch() { return plain(Kind::stopDispatch); }
    static NativeCaptureWorkRole stopWorker() { return plain(Kind::stopWorker); }
    static NativeCaptureWorkRole speechPrepare(AudioSourceKind s) { return perSource(Kind::speechPrepare, s); }
    static NativeCaptureWorkRole speechResources(AudioSourceKind s) { return perSource(Kind::speechResources, s); }
    static NativeCaptureWorkRole speechResults(AudioSourceKind s) { return perSource(Kind::speechResults, s); }
    static NativeCaptureWorkRole speechFinalize(AudioSourceKind s) { return perSource(Kind::speechFinalize, s); }
    static NativeCaptureWorkRole speechCancel(AudioSourceKind s) { return perSource(Kind::speechCancel, s); }
    static NativeCaptureWorkRole acceptedInputDrain(AudioSourceKind s) { return perSource(Kind::acceptedInputDrain, s); }
    static NativeCaptureWorkRole deadlineWorker(NativeCaptureDeadlineRole d) { return perDeadline(Kind::deadlineWorker, d); }
    static NativeCaptureWorkRole deadlineTimer(NativeCaptureDeadlineRole d) { return perDeadline(Kind::deadlineTimer, d); }

    Kind kind() const noexcept { return kind_; }
    std::optional<AudioSourceKind> source() const noexcept { return source_; }
    std::optional<NativeCaptureDeadlineRole> deadline() const noexcept { return deadline_; }

    // Teardown work: may be borrowed after a stop request, and forked while
    // the run retires.
    bool continuesAfterStop() const noexcept;

    bool operator==(const NativeCaptureWorkRole&) const = default;

    // The 31 roles a run lends, in their fixed order.
    static const std::array<NativeCaptureWorkRole, 31>& supportedRoles();
    // The role's place among the supported roles; nothing for preparationReceiver.
    std::optional<std::size_t> supportedIndex() const noexcept;

private:
    NativeCaptureWorkRole(Kind kind, std::optional<AudioSourceKind> source,
                          std::optional<NativeCaptureDeadlineRole> deadline) noexcept
        : kind_(kind), source_(source), deadline_(deadline) {}

    Kind kind_;
    std::optional<AudioSourceKind> source_;
    std::optional<NativeCaptureDeadlineRole> deadline_;
};

class CaptureOwnership : public std::enable_shared_from_this<CaptureOwnership> {
public:
    static std::shared_ptr<CaptureOwnership> make(std::shared_ptr<ApplicationWorkGate> gate,
                                                  CaptureGateReservation permit,
                                                  std::optional<CaptureAuthorityIdentity> identity,
                                                  CaptureConfiguration configuration);

    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }
    const CaptureGateReservation& permit() const noexcept { return permit_; }
    const std::optional<CaptureAuthorityIdentity>& identity() const noexcept { return identity_; }
    const CaptureConfiguration& configuration() const noexcept { return configuration_; }
    const std::shared_ptr<CaptureCreditBank>& core() const noexcept { return core_; }
    const std::shared_ptr<CaptureCreditBank>& native() const noexcept { return native_; }

    // Once: retires the run, closes the reservation in the gate and both banks.
    void close() noexcept;
    bool isClosing() const;

    void updateRuntime(std::optional<SessionState> state, std::optional<GenerationID> generation,
                       CoordinatorOperation operation);
    CaptureRuntime runtime() const;
    // CoordinatorError::invalidState for a pause or resume made from another runtime.
    void validateRuntime(const PreparedCaptureCommand& command) const;

    // Opens the native run of a new generation; retiring while closing, for
    // another session, or while the previous run has not settled.
    [[nodiscard]] std::shared_ptr<NativeCaptureRunScope> makeRun(const CaptureIdentity& identity);
    std::shared_ptr<NativeCaptureRunScope> currentRun() const;

    bool terminalAcknowledged() const;
    void setTerminalAcknowledged(bool value);

    // Told whenever a stop command of this capture lets go of the stop it
    // held without running it to the end: withdrawn before its claim, or its
    // call finished. An interruption that had to wait for that stop runs
    // then. The listener is called on the releasing thread, without a lock.
    void setStopReleasedListener(std::function<void()> listener);
    void stopReleased() const noexcept;

    CaptureOwnership(std::shared_ptr<ApplicationWorkGate> gate, CaptureGateReservation permit,
                     std::optional<CaptureAuthorityIdentity> identity, CaptureConfiguration configuration);

private:
    const std::shared_ptr<ApplicationWorkGate> gate_;
    const CaptureGateReservation permit_;
    const std::optional<CaptureAuthorityIdentity> identity_;
    const CaptureConfiguration configuration_;
    const std::shared_ptr<CaptureCreditBank> core_;
    const std::shared_ptr<CaptureCreditBank> native_;

    mutable std::mutex closingMutex_;
    bool closing_ = false; // guarded by closingMutex_
    mutable std::mutex runMutex_;
    std::shared_ptr<NativeCaptureRunScope> run_; // guarded by runMutex_
    mutable std::mutex runtimeMutex_;
    CaptureRuntime runtime_; // guarded by runtimeMutex_
    mutable std::mutex terminalMutex_;
    bool terminalAcknowledged_ = false; // guarded by terminalMutex_
    mutable std::mutex listenerMutex_;
    std::function<void()> stopReleasedListener_; // guarded by listenerMutex_
};

class NativeCaptureRunScope : public std::enable_shared_from_this<NativeCaptureRunScope> {
public:
    static constexpr std::size_t roleCount = 31;

    // Borrows the run's own credit and one idle credit per supported role;
    // on failure returns everything taken and throws.
    [[nodiscard]] static std::shared_ptr<NativeCaptureRunScope> make(std::shared_ptr<CaptureOwnership> ownership,
                                                                     const CaptureIdentity& identity);

    const CaptureIdentity& identity() const noexcept { return identity_; }
    const CaptureConfiguration& configuration() const noexcept { return ownership_->configuration(); }
    const std::shared_ptr<CaptureOwnership>& ownership() const noexcept { return ownership_; }
    std::shared_ptr<CaptureControl> control() const;
    bool isRetiring() const;
    bool isSettled() const;

    // CoordinatorError::cancelled after a stop request (marking it observed);
    // retiring while the ownership closes or the run retires.
    void validateAcquisition() const;
    [[nodiscard]] std::shared_ptr<NativeCaptureWorkScope> borrow(const NativeCaptureWorkRole& role);
    [[nodiscard]] std::shared_ptr<NativeCaptureWorkScope> borrow(const NativeCaptureWorkRole& role,
                                                                 const NativeCaptureWorkScope* parent);
    // startReceiver or stopReceiver: the receiver role, or for a stop of a
    // settled run a bare native credit. invalidPurpose for any other role.
    struct Receiver {
        std::shared_ptr<NativeCaptureWorkScope> scope;
        std::shared_ptr<CaptureCreditScope> loan;
    };
    [[nodiscard]] Receiver claimReceiver(const NativeCaptureWorkRole& role);
    // A role back; never throws.
    void returned(const NativeCaptureWorkRole& role, const std::shared_ptr<CaptureCreditScope>& loan) noexcept;
    void retire() noexcept;

    // Roles on loan; for inspection.
    std::size_t lentCount() const;

    NativeCaptureRunScope(std::shared_ptr<CaptureOwnership> ownership, CaptureIdentity identity,
                          std::shared_ptr<CaptureCreditScope> generation);

private:
    struct State {
        bool retiring = false;
        bool generationReturned = false;
        bool slotsReturned = false;
        std::array<bool, roleCount> lent{};
        std::array<std::shared_ptr<CaptureCreditScope>, roleCount> idle{};
    };

    // Steps shared by borrow and claimReceiver, under the state lock.
    std::shared_ptr<NativeCaptureWorkScope> lendLocked(const NativeCaptureWorkRole& role);
    bool settledLocked() const;
    bool anyLentLocked() const;
    // Gives every idle credit back to the native bank and marks the slots returned.
    void returnSlotsLocked() noexcept;

    const CaptureIdentity identity_;
    const std::shared_ptr<CaptureOwnership> ownership_;
    const std::shared_ptr<CaptureCreditScope> generation_;
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

class NativeCaptureWorkScope {
public:
    NativeCaptureWorkScope(NativeCaptureWorkRole role, std::shared_ptr<NativeCaptureRunScope> run,
                           std::shared_ptr<CaptureCreditScope> loan)
        : role_(role), run_(std::move(run)), loan_(std::move(loan)) {}

    const CaptureIdentity& identity() const noexcept { return run_->identity(); }
    const NativeCaptureWorkRole& role() const noexcept { return role_; }
    const std::shared_ptr<NativeCaptureRunScope>& run() const noexcept { return run_; }
    const std::shared_ptr<CaptureCreditScope>& loan() const noexcept { return loan_; }

    void validate() const;
    void validateAcquisition() const;
    [[nodiscard]] std::shared_ptr<NativeCaptureWorkScope> fork(const NativeCaptureWorkRole& role) const;
    // Gives the role back once; later calls do nothing.
    void finish() noexcept;

private:
    const NativeCaptureWorkRole role_;
    const std::shared_ptr<NativeCaptureRunScope> run_;
    const std::shared_ptr<CaptureCreditScope> loan_;
    std::mutex mutex_;
    bool returned_ = false; // guarded by mutex_
};

} // namespace nimbra
