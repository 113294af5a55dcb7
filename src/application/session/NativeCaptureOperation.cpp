/*
 * Turns claimed capture commands into one-shot native operations, and those into receipts that
 * native work runs under. A direct call prepares a command, claims it in the gate and wraps the
 * resulting call in an operation; claiming the operation then takes a receiver role from the run,
 * or a loan from the ownership's native bank when there is no run. Operation, receipt and direct
 * call lead to the same ownership, which is where a stop request or a closing capture becomes
 * visible to them. The order is prepare, claim the command, claim the operation, validate, work,
 * finish the receipt, finish the call.
 */
#include "application/session/NativeCaptureOperation.hpp"

#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra {

namespace {

[[noreturn]] void failNativeOperation(CaptureWorkError::Code code) { throw CaptureWorkError(code); }

// Claims a freshly prepared command; an unclaimable one is revoked first.
std::shared_ptr<CaptureCall> claimOrRevoke(const std::shared_ptr<PreparedCaptureCommand>& command,
                                           const std::shared_ptr<ApplicationWorkGate>& gate) {
    // The claim's own error is what the caller sees: the result of the revoke is dropped and the
    // exception goes on unchanged.
    try {
        return command->claim(gate);
    } catch (...) {
        (void)command->revokeUnclaimed();
        throw;
    }
}

std::shared_ptr<DirectNativeCaptureCall> directObservation(std::shared_ptr<PreparedCaptureCommand> command,
                                                           const std::shared_ptr<ApplicationWorkGate>& gate,
                                                           NativeCaptureOperation::Kind kind) {
    // Stays outside the try below, because a refused claim leaves no call to finish and
    // claimOrRevoke has already undone the command.
    auto call = claimOrRevoke(command, gate);
    try {
        // Neither identity nor run is passed, so claiming this operation borrows from the native
        // bank instead of asking a run for a receiver role.
        auto operation = std::make_shared<NativeCaptureOperation>(kind, call, std::nullopt, nullptr);
        return std::make_shared<DirectNativeCaptureCall>(std::move(operation), call);
    } catch (...) {
        // The command is claimed by now, so undoing means finishing the call and closing the
        // ownership, no longer revoking.
        call->finish();
        command->ownership()->close();
        throw;
    }
}

} // namespace

// --- Receipt ----------------------------------------------------------------------------

void NativeCaptureReceipt::validateAcquisition() const {
    // A receipt made without a run has a loan but no scope, so each part is tested before use.
    if (loan_) loan_->validate();
    if (scope_) scope_->validate();
    // The stop is checked before closing, so a capture that is both stopped and closing reports
    // cancelled, not retiring.
    if (ownership_->gate()->observeCaptureStop(ownership_->permit())) throw CoordinatorError::cancelled();
    if (ownership_->isClosing()) failNativeOperation(CaptureWorkError::Code::retiring);
    if (run_) run_->validateAcquisition();
}

void NativeCaptureReceipt::finish() noexcept {
    if (loan_) loan_->returned();
    if (scope_) scope_->finish();
}

// --- Operation -------------------------------------------------------------------------------

NativeCaptureOperation::NativeCaptureOperation(Kind kind, std::shared_ptr<CaptureCall> call,
                                               std::optional<CaptureIdentity> identity,
                                               std::shared_ptr<NativeCaptureRunScope> run)
    : kind_(kind), configuration_(call->command()->configuration()), identity_(identity), call_(std::move(call)),
      run_(std::move(run)) {}

// Waits for a claim in progress, since claim() holds the same lock to its end; the answer reflects
// that claim's outcome.
bool NativeCaptureOperation::isConsumed() const {
    std::lock_guard lock(mutex_);
    return consumed_;
}

// The four public claims differ only in the kind they pass on. Calling claimRead on a start
// operation throws invalidPurpose and leaves the operation free for claimStart.
std::shared_ptr<NativeCaptureReceipt> NativeCaptureOperation::claimRead(const ApplicationWorkGate& gate) {
    return claim(Kind::readiness, gate);
}

std::shared_ptr<NativeCaptureReceipt> NativeCaptureOperation::claimPrepare(const ApplicationWorkGate& gate) {
    return claim(Kind::prepare, gate);
}

std::shared_ptr<NativeCaptureReceipt> NativeCaptureOperation::claimStart(const ApplicationWorkGate& gate) {
    return claim(Kind::start, gate);
}

std::shared_ptr<NativeCaptureReceipt> NativeCaptureOperation::claimStop(const ApplicationWorkGate& gate) {
    return claim(Kind::stop, gate);
}

// Checks and acquisition share one lock, so of two racing claims that both pass the checks, one
// gets the receipt and the other alreadyClaimed.
std::shared_ptr<NativeCaptureReceipt> NativeCaptureOperation::claim(Kind kind, const ApplicationWorkGate& gate) {
    std::lock_guard lock(mutex_);
    const auto& ownership = call_->command()->ownership();
    // Gates are compared by address; a different gate object is refused whatever its state.
    if (&gate != ownership->gate().get()) failNativeOperation(CaptureWorkError::Code::incompatibleGate);
    if (kind != kind_) failNativeOperation(CaptureWorkError::Code::invalidPurpose);
    if (consumed_) failNativeOperation(CaptureWorkError::Code::alreadyClaimed);
    call_->validate();
    // A start asked for after a stop ends itself; the stop then counts as
    // taken over and can no longer be withdrawn.
    if (kind_ == Kind::start && ownership->gate()->observeCaptureStop(ownership->permit())) {
        throw CoordinatorError::cancelled();
    }
    std::shared_ptr<NativeCaptureReceipt> receipt;
    if (run_) {
        // Everything but start and stop maps to the preparation role. A readiness operation would
        // land there too, if it were built with a run.
        const NativeCaptureWorkRole role = kind_ == Kind::start  ? NativeCaptureWorkRole::startReceiver()
                                           : kind_ == Kind::stop ? NativeCaptureWorkRole::stopReceiver()
                                                                 : NativeCaptureWorkRole::preparationReceiver();
        NativeCaptureRunScope::Receiver receiver = run_->claimReceiver(role);
        receipt = std::make_shared<NativeCaptureReceipt>(ownership, configuration_, identity_, run_, receiver.loan,
                                                         receiver.scope);
    } else {
        // Reached by checks and setups, and by a stop whose ownership had no current run when the
        // operation was made.
        auto loan = ownership->native()->borrow();
        receipt = std::make_shared<NativeCaptureReceipt>(ownership, configuration_, identity_, nullptr, loan, nullptr);
    }
    // Set last, so an exception from a step above leaves the operation unconsumed.
    consumed_ = true;
    return receipt;
}

// --- Direct calls ---------------------------------------------------------------------------

std::shared_ptr<DirectNativeCaptureCall> DirectNativeCaptureCall::prepareStart(
    const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration,
    const CaptureIdentity& identity) {
    auto command = PreparedCaptureCommand::prepareNative(gate, configuration, identity);
    auto call = claimOrRevoke(command, gate);
    try {
        // The run is made only after the command was claimed, so a refused claim never creates
        // one.
        auto run = command->ownership()->makeRun(identity);
        auto operation = std::make_shared<NativeCaptureOperation>(NativeCaptureOperation::Kind::start, call, identity, run);
        return std::make_shared<DirectNativeCaptureCall>(std::move(operation), call);
    } catch (...) {
        call->finish();
        command->ownership()->close();
        throw;
    }
}

std::shared_ptr<DirectNativeCaptureCall> DirectNativeCaptureCall::prepareCheck(
    const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration) {
    return directObservation(PreparedCaptureCommand::prepareCheck(gate, configuration), gate,
                             NativeCaptureOperation::Kind::readiness);
}

std::shared_ptr<DirectNativeCaptureCall> DirectNativeCaptureCall::prepareSetup(
    const std::shared_ptr<ApplicationWorkGate>& gate, const CaptureConfiguration& configuration) {
    return directObservation(PreparedCaptureCommand::prepareSetup(gate, configuration), gate,
                             NativeCaptureOperation::Kind::prepare);
}

std::shared_ptr<DirectNativeCaptureCall> DirectNativeCaptureCall::prepareStop(const CaptureControl& control) {
    auto command = PreparedCaptureCommand::control(CaptureAction::stop, control.ownership(), control.runtime());
    try {
        // A failure here may come before or after the claim. After it, claimStop has already
        // finished the call, and the revoke's result is ignored either way.
        return claimStop(command, control.ownership()->gate());
    } catch (...) {
        (void)command->revokeUnclaimed();
        throw;
    }
}

std::shared_ptr<DirectNativeCaptureCall> DirectNativeCaptureCall::claimStop(
    const std::shared_ptr<PreparedCaptureCommand>& command, const std::shared_ptr<ApplicationWorkGate>& gate) {
    // Tested before the claim, so a command of the wrong action or without authority is rejected
    // still unclaimed.
    if (command->action() != CaptureAction::stop || !command->authority()) failNativeOperation(CaptureWorkError::Code::invalidPurpose);
    auto call = command->claim(gate);
    try {
        // There may be no current run; identity then stays empty.
        auto run = command->ownership()->currentRun();
        std::optional<CaptureIdentity> identity;
        if (run) identity = run->identity();
        auto operation = std::make_shared<NativeCaptureOperation>(NativeCaptureOperation::Kind::stop, call, identity, run);
        return std::make_shared<DirectNativeCaptureCall>(std::move(operation), call);
    } catch (...) {
        // Unlike the start and check paths, the ownership is left open, because it belongs to the
        // capture being stopped and not to this call.
        call->finish();
        throw;
    }
}

std::shared_ptr<CaptureControl> DirectNativeCaptureCall::control() const { return call_->command()->control(); }

void DirectNativeCaptureCall::finish() noexcept {
    // A direct start's capture goes on after its entry returns; retire() ends it.
    if (call_->command()->action() != CaptureAction::start) call_->command()->ownership()->close();
    call_->finish();
}

void DirectNativeCaptureCall::retire() noexcept {
    const auto& ownership = call_->command()->ownership();
    // The run is retired before the ownership closes; with no current run, closing is all that is
    // left to do.
    if (auto run = ownership->currentRun()) run->retire();
    ownership->close();
}

} // namespace nimbra
