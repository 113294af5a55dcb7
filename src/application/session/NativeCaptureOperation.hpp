#pragma once

// Admitted native calls of a capture. The session coordinator never touches
// audio devices: it asks the capture service, through the admitted port
// (ScopedMeetingCaptureService), to read readiness, prepare, start a capture
// generation or stop it, each as a one-shot NativeCaptureOperation made from a
// claimed capture command. The service claims it once in its own gate, gets a
// NativeCaptureReceipt carrying the credit or receiver role its native work
// runs under, and finishes the receipt when the work has returned.
//
//     auto receipt = operation->claimStart(*workGate());
//     receipt->validateAcquisition();     // before taking devices or recognisers
//     …
//     receipt->finish();
//
// DirectNativeCaptureCall is the capture service's own admitted work when it
// is called through its plain port: it prepares, claims and wraps a command
// in one step and undoes what it did when a step fails.
//
// Thread-safety: every member may be called from any thread. The `consumed`
// lock is held through the whole claim (order: operation, run state, bank,
// gate). Nothing suspends.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "application/session/CaptureCommands.hpp"
#include "application/session/CaptureOwnership.hpp"
#include "application/session/SessionPorts.hpp"

namespace nimbra {

class NativeCaptureReceipt {
public:
    NativeCaptureReceipt(std::shared_ptr<CaptureOwnership> ownership, CaptureConfiguration configuration,
                         std::optional<CaptureIdentity> identity, std::shared_ptr<NativeCaptureRunScope> run,
                         std::shared_ptr<CaptureCreditScope> loan, std::shared_ptr<NativeCaptureWorkScope> scope)
        : configuration_(std::move(configuration)), identity_(identity), run_(std::move(run)), loan_(std::move(loan)),
          scope_(std::move(scope)), ownership_(std::move(ownership)) {}

    const CaptureConfiguration& configuration() const noexcept { return configuration_; }
    const std::optional<CaptureIdentity>& identity() const noexcept { return identity_; }
    const std::shared_ptr<NativeCaptureRunScope>& run() const noexcept { return run_; }
    const std::shared_ptr<CaptureCreditScope>& loan() const noexcept { return loan_; }
    const std::shared_ptr<NativeCaptureWorkScope>& scope() const noexcept { return scope_; }

    // The credits still validate; CoordinatorError::cancelled after a stop
    // request; retiring while the ownership closes or the run retires.
    void validateAcquisition() const;
    // Returns the loan and the receiver role; harmless to repeat.
    void finish() noexcept;

private:
    const CaptureConfiguration configuration_;
    const std::optional<CaptureIdentity> identity_;
    const std::shared_ptr<NativeCaptureRunScope> run_;
    const std::shared_ptr<CaptureCreditScope> loan_;
    const std::shared_ptr<NativeCaptureWorkScope> scope_;
    const std::shared_ptr<CaptureOwnership> ownership_;
};

class NativeCaptureOperation {
public:
    enum class Kind { readiness, prepare, start, stop };

    NativeCaptureOperation(Kind kind, std::shared_ptr<CaptureCall> call, std::optional<CaptureIdentity> identity,
                           std::shared_ptr<NativeCaptureRunScope> run);

    Kind kind() const noexcept { return kind_; }
    const CaptureConfiguration& configuration() const noexcept { return configuration_; }
    const std::optional<CaptureIdentity>& identity() const noexcept { return identity_; }
    const std::shared_ptr<CaptureCall>& call() const noexcept { return call_; }
    const std::shared_ptr<NativeCaptureRunScope>& run() const noexcept { return run_; }
    bool isConsumed() const;

    // incompatibleGate, invalidPurpose (other kind), alreadyClaimed, the
    // call's validation, CoordinatorError::cancelled for a start after a stop
    // request, then the run's or bank's refusal. A failed claim changes nothing.
    [[nodiscard]] std::shared_ptr<NativeCaptureReceipt> claimRead(const ApplicationWorkGate& gate);
    [[nodiscard]] std::shared_ptr<NativeCaptureReceipt> claimPrepare(const ApplicationWorkGate& gate);
    [[nodiscard]] std::shared_ptr<NativeCaptureReceipt> claimStart(const ApplicationWorkGate& gate);
    [[nodiscard]] std::shared_ptr<NativeCaptureReceipt> claimStop(const ApplicationWorkGate& gate);

private:
    std::shared_ptr<NativeCaptureReceipt> claim(Kind kind, const ApplicationWorkGate& gate);

    const Kind kind_;
    const CaptureConfiguration configuration_;
    const std::optional<CaptureIdentity> identity_;
    const std::shared_ptr<CaptureCall> call_;
    const std::shared_ptr<NativeCaptureRunScope> run_;
    mutable std::mutex mutex_;
    bool consumed_ = false; // guarded by mutex_
};

class DirectNativeCaptureCall {
public:
    // A start with a new run for `identity`.
    [[nodiscard]] static std::shared_ptr<DirectNativeCaptureCall> prepareStart(
        const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration,
        const CaptureIdentity& identity);
    [[nodiscard]] static std::shared_ptr<DirectNativeCaptureCall> prepareCheck(
        const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration);
    [[nodiscard]] static std::shared_ptr<DirectNativeCaptureCall> prepareSetup(
        const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration);
    [[nodiscard]] static std::shared_ptr<DirectNativeCaptureCall> prepareStop(const CaptureControl& control);
    // A stop operation from an already prepared stop command.
    [[nodiscard]] static std::shared_ptr<DirectNativeCaptureCall> claimStop(
        const std::shared_ptr<PreparedCaptureCommand>& command, const std::shared_ptr<ApplicationWorkGate>& gate);

    DirectNativeCaptureCall(std::shared_ptr<NativeCaptureOperation> operation, std::shared_ptr<CaptureCall> call)
        : operation_(std::move(operation)), call_(std::move(call)) {}

    const std::shared_ptr<NativeCaptureOperation>& operation() const noexcept { return operation_; }
    const std::shared_ptr<CaptureCall>& call() const noexcept { return call_; }
    std::shared_ptr<CaptureControl> control() const;

    // Closes the ownership (except a start's, which lives on until retire())
    // and finishes the call.
    void finish() noexcept;
    // Retires the run of a start and closes its ownership.
    void retire() noexcept;

private:
    const std::shared_ptr<NativeCaptureOperation> operation_;
    const std::shared_ptr<CaptureCall> call_;
};

// The capture service's admitted port. Each call claims its operation once in
// `workGate()` with the claim of its kind, works under the receipt and
// finishes it when the work returned; a refused claim is thrown unchanged.
class ScopedMeetingCaptureService : public virtual MeetingCaptureService {
public:
    // Compared by object identity with the coordinator's own gate.
    virtual std::shared_ptr<ApplicationWorkGate> workGate() const = 0;

    virtual boost::asio::awaitable<CaptureReadiness> readiness(std::shared_ptr<NativeCaptureOperation> operation) = 0;
    virtual boost::asio::awaitable<CaptureReadiness> prepare(std::shared_ptr<NativeCaptureOperation> operation,
                                                             CancellationToken cancellation) = 0;
    virtual boost::asio::awaitable<CaptureEventStream> start(std::shared_ptr<NativeCaptureOperation> operation) = 0;
    virtual boost::asio::awaitable<void> stop(std::shared_ptr<NativeCaptureOperation> operation) = 0;

    using MeetingCaptureService::prepare;
    using MeetingCaptureService::readiness;
    using MeetingCaptureService::start;
    using MeetingCaptureService::stop;
};

} // namespace nimbra
