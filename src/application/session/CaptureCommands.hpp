#pragma once

// The one-shot capture commands of the application: check or prepare the
// audio setup, start or recover a meeting, pause, resume, stop. A command is
// prepared once, synchronously, on the caller's thread: that reserves in the
// work gate, in one step, every lease the command will ever need and records
// a one-time admission under a fresh command identity. The session
// coordinator claims it exactly once and runs it; a command never run is
// revoked.
//
//     auto command = PreparedCaptureCommand::prepareStart(gate, configuration, "Weekly sync", std::nullopt);
//     CaptureExecution execution = co_await coordinator->executeCapture(command);
//     …                                     // read execution.result()
//     execution.finish();
//
//     auto stop = snapshot.captureControl->prepareStop();   // from the running capture
//
// Thread-safety: commands, controls and calls are shared between the main
// actor, the coordinator and the capture service and may be used from any
// thread. Commands and controls are immutable; a call's completed flag has its
// own small lock, never held while calling the gate. Every reservation,
// control and claim step runs under the gate's single lock and never suspends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "application/session/CoordinatorOperation.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Meeting.hpp"
#include "domain/WorkGate.hpp"

namespace nimbra {

class CaptureOwnership;
class CaptureCall;
class CaptureControl;

// Whose capture a command acts on: the meeting and the command that reserved
// the ownership.
struct CaptureAuthorityIdentity {
    SessionID sessionID;
    ApplicationCommandID commandID;

    bool operator==(const CaptureAuthorityIdentity&) const = default;
};

enum class CaptureAction { check, prepare, start, recovery, pause, resume, stop };

// What the coordinator last published of a capture; pause and resume commands
// made from an older snapshot are refused.
struct CaptureRuntime {
    // Raised (wrapping) on every change of the three fields below.
    std::uint64_t epoch = 0;
    std::optional<SessionState> state;
    std::optional<GenerationID> generation;
    CoordinatorOperation operation = CoordinatorOperation::idle;

    bool operator==(const CaptureRuntime&) const = default;
};

class PreparedCaptureCommand : public std::enable_shared_from_this<PreparedCaptureCommand> {
public:
    // The limit on a title as passed in, before trimming.
    static constexpr std::size_t maximumTitleBytes = 4096;
    static constexpr std::size_t maximumTitleCharacters = 200;
    static constexpr std::string_view titleTooLongText = "The meeting title exceeds the local size limit.";
    static constexpr std::string_view untitledMeeting = "Untitled meeting";

    // A start (or, with `recoveryOf`, a recovery) of a new meeting whose
    // session id is fixed here. Fails with the setup policy's error, the
    // title limit, or the gate's refusal (CoordinatorError::busy while
    // another exclusive capture is open); nothing stays reserved.
    [[nodiscard]] static std::shared_ptr<PreparedCaptureCommand> prepareStart(
        const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration,
        std::string_view title, std::optional<SessionID> recoveryOf);
    [[nodiscard]] static std::shared_ptr<PreparedCaptureCommand> prepareCheck(
        const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration);
    [[nodiscard]] static std::shared_ptr<PreparedCaptureCommand> prepareSetup(
        const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration);
    // The capture service's own start of a generation, without a user command.
    [[nodiscard]] static std::shared_ptr<PreparedCaptureCommand> prepareNative(
        const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration,
        const CaptureIdentity& identity);
    // A pause, resume or stop of the ownership's running capture. Fails with
    // updateInProgress, CaptureWorkError::retiring (ownership closing),
    // CoordinatorError::busy (a stop is already outstanding) or capacityExceeded.
    [[nodiscard]] static std::shared_ptr<PreparedCaptureCommand> control(CaptureAction action,
                                                                         std::shared_ptr<CaptureOwnership> ownership,
                                                                         CaptureRuntime runtime);

    ApplicationCommandID identity() const noexcept { return identity_; }
    CaptureAction action() const noexcept { return action_; }
    const CaptureConfiguration& configuration() const noexcept { return configuration_; }
    const std::optional<CaptureAuthorityIdentity>& authority() const noexcept { return authority_; }
    const std::string& title() const noexcept { return title_; }
    const std::optional<SessionID>& recoveryOf() const noexcept { return recoveryOf_; }
    const std::shared_ptr<CaptureOwnership>& ownership() const noexcept { return ownership_; }
    const PrimaryAdmission& admission() const noexcept { return admission_; }
    bool initial() const noexcept { return initial_; }
    const std::optional<CaptureRuntime>& runtime() const noexcept { return runtime_; }

    // Claims the admission once. incompatibleGate for another gate,
    // CaptureWorkError::unavailable for a stale reservation or admission, the
    // gate's primaryAlreadyClaimed on a second claim.
    [[nodiscard]] std::shared_ptr<CaptureCall> claim(const std::shared_ptr<ApplicationWorkGate>& gate) const;
    // Withdraws a command never claimed; revoking an initial command closes its ownership.
    PrimaryAdmissionRevocation revokeUnclaimed() const noexcept;
    // A control of the running capture; nothing for check and setup commands.
    std::shared_ptr<CaptureControl> control() const;

    // Trims, shortens to 200 characters, "Untitled meeting" when empty.
    static std::string normalizedTitle(std::string_view title);

    struct Fields;
    explicit PreparedCaptureCommand(Fields fields);

private:
    const ApplicationCommandID identity_;
    const CaptureAction action_;
    const CaptureConfiguration configuration_;
    const std::optional<CaptureAuthorityIdentity> authority_;
    const std::string title_;
    const std::optional<SessionID> recoveryOf_;
    const std::shared_ptr<CaptureOwnership> ownership_;
    const PrimaryAdmission admission_;
    const bool initial_;
    const std::optional<CaptureRuntime> runtime_;
};

struct PreparedCaptureCommand::Fields {
    ApplicationCommandID identity;
    CaptureAction action;
    CaptureConfiguration configuration;
    std::optional<CaptureAuthorityIdentity> authority;
    std::string title;
    std::optional<SessionID> recoveryOf;
    std::shared_ptr<CaptureOwnership> ownership;
    PrimaryAdmission admission;
    bool initial;
    std::optional<CaptureRuntime> runtime;
};

// The handle on a running capture from which pause, resume and stop commands
// are made; it keeps the runtime it was made at.
class CaptureControl {
public:
    // The ownership must have an identity.
    explicit CaptureControl(std::shared_ptr<CaptureOwnership> ownership);

    const CaptureAuthorityIdentity& identity() const noexcept { return identity_; }
    const std::shared_ptr<CaptureOwnership>& ownership() const noexcept { return ownership_; }
    const CaptureRuntime& runtime() const noexcept { return runtime_; }
    const CaptureConfiguration& configuration() const;
    bool isRetiring() const;

    [[nodiscard]] std::shared_ptr<PreparedCaptureCommand> preparePause() const;
    [[nodiscard]] std::shared_ptr<PreparedCaptureCommand> prepareResume() const;
    [[nodiscard]] std::shared_ptr<PreparedCaptureCommand> prepareStop() const;

private:
    CaptureAuthorityIdentity identity_;
    std::shared_ptr<CaptureOwnership> ownership_;
    CaptureRuntime runtime_;
};

// A claimed command: it holds the command's root lease until finished.
class CaptureCall {
public:
    CaptureCall(std::shared_ptr<const PreparedCaptureCommand> command, ApplicationWorkLease root)
        : command_(std::move(command)), root_(root) {}

    const std::shared_ptr<const PreparedCaptureCommand>& command() const noexcept { return command_; }
    const ApplicationWorkLease& root() const noexcept { return root_; }
    bool isCompleted() const;

    // Returns the root lease once; later calls do nothing.
    void finish() noexcept;
    // The root lease still continues the command's claimed admission; else
    // the gate's invalidLease or primaryAdmissionMismatch.
    void validate() const;

private:
    const std::shared_ptr<const PreparedCaptureCommand> command_;
    const ApplicationWorkLease root_;
    mutable std::mutex mutex_;
    bool completed_ = false; // guarded by mutex_
};

} // namespace nimbra
