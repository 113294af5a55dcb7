/*
 * Carries one store read, write or recovery from coordinator to store under credits borrowed from
 * the command's bank. A builder checks the root lease, borrows the operation's credit and, for a
 * write or recovery, has the gate accept it and wraps the result in an issue. A claim repeats the
 * root check and borrows a second credit for the receipt. Operation and receipt each return their
 * own credit in finish(). Before that, a write still unresolved is marked, by the operation if
 * nobody claimed it and otherwise by the receipt.
 */
#include "application/assistant/AssistantStoreOperation.hpp"

#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace {

using WorkCode = AssistantWorkError::Code;

void returnCredit(const std::shared_ptr<AssistantCreditScope>& credit) noexcept {
    credit->bank()->returned(credit->token(), credit->lease());
}

void validateCredit(const std::shared_ptr<AssistantCreditScope>& credit) {
    credit->bank()->validate(credit->token(), credit->lease());
}

// Marks a write whose outcome nobody confirmed; never fails the caller.
void markUnlessResolved(const std::shared_ptr<AssistantWriteIssue>& issue, AcceptedWriteState state,
                        const ApplicationWorkLease& lease) noexcept {
    // An exception leaving this noexcept function would end the process, and the caller still has
    // a credit to return afterwards.
    try {
        // Reads carry a null issue, and a write that is already resolved keeps its result instead
        // of being marked over.
        if (issue && issue->isUnresolved()) issue->gate()->markWrite(issue->write(), state, lease);
    } catch (...) {
        // Dropped: the write stays as the gate has it.
    }
}

std::shared_ptr<AssistantCreditScope> borrowForCommand(const PreparedAssistantCommand::Pointer& command,
                                                       const ApplicationWorkLease& root) {
    const auto& ownership = command->ownership();
    const PrimaryAdmission& admission = command->admission();
    // The check comes before the loan, so a root that no longer continues the admission throws
    // with no credit to give back.
    ownership->gate()->validatePrimaryContinuation(root, admission, admission.activity(), command->identity());
    return ownership->core()->borrow();
}

} // namespace

// ---- Builders --------------------------------------------------------------------

std::shared_ptr<AssistantStoreOperation> AssistantStoreOperation::read(AssistantStoreReadPayload payload,
                                                                       const PreparedAssistantCommand::Pointer& command,
                                                                       const ApplicationWorkLease& root) {
    auto credit = borrowForCommand(command, root);
    return std::make_shared<AssistantStoreOperation>(command, root, std::move(credit), std::move(payload), nullptr);
}

std::shared_ptr<AssistantStoreOperation> AssistantStoreOperation::write(AssistantWritePayload payload,
                                                                        const PreparedAssistantCommand::Pointer& command,
                                                                        const ApplicationWorkLease& root) {
    auto credit = borrowForCommand(command, root);
    const auto& ownership = command->ownership();
    std::optional<AcceptedWrite> accepted;
    // No operation exists yet whose finish() could return the credit, so a refused write has to
    // return it here before rethrowing.
    try {
        accepted = ownership->gate()->acceptAssistantWrite(ownership->permit(), credit->lease());
    } catch (...) {
        returnCredit(credit);
        throw;
    }
    // payload is passed without a move because the operation built below still needs it.
    auto issue = std::make_shared<AssistantWriteIssue>(ownership->gate(), *accepted, payload);
    return std::make_shared<AssistantStoreOperation>(command, root, std::move(credit), std::move(payload),
                                                     std::move(issue));
}

// ---- Claims ------------------------------------------------------------------------

std::shared_ptr<AssistantCreditScope> AssistantStoreOperation::claimReceiver(const ApplicationWorkGate& gate,
                                                                            Claim kind) {
    // Validation: the same gate, a credit still on loan and live, a root
    // that still continues the command's admission.
    const auto& ownership = command_->ownership();
    if (&gate != ownership->gate().get()) throw AssistantWorkError(WorkCode::incompatibleGate);
    validateCredit(operation_);
    const PrimaryAdmission& admission = command_->admission();
    ownership->gate()->validatePrimaryContinuation(root_, admission, admission.activity(), command_->identity());
    // Purpose.
    const auto* write = std::get_if<AssistantWritePayload>(&payload_);
    // Writes and recoveries share AssistantWritePayload, so its inner variant decides. For
    // example, a Recovery payload claimed through claimWrite() has a non-null write and an issue
    // but holds no Request, so fits stays false and the claim ends in invalidPurpose.
    bool fits = false;
    switch (kind) {
    case Claim::read: fits = std::holds_alternative<AssistantStoreReadPayload>(payload_); break;
    case Claim::write:
        fits = write != nullptr && issue_ && std::holds_alternative<AssistantWritePayload::Request>(write->value);
        break;
    case Claim::recovery:
        fits = write != nullptr && issue_ && std::holds_alternative<AssistantWritePayload::Recovery>(write->value);
        break;
    }
    if (!fits) throw AssistantWorkError(WorkCode::invalidPurpose);
    // Once.
    if (returned_) throw AssistantWorkError(WorkCode::unavailable);
    // Reached only while the operation is unfinished; a finished one is refused above, whether or
    // not it had been claimed.
    if (claimed_) throw AssistantWorkError(WorkCode::alreadyClaimed);
    // The receiver continues the operation's own credit, so a claim still
    // succeeds while the bank is closing.
    auto receiver = ownership->core()->borrow(operation_.get());
    // Set after the loan succeeds: if borrow() throws, the operation stays unclaimed and finish()
    // still treats its write as notAcknowledged.
    claimed_ = true;
    return receiver;
}

std::shared_ptr<AssistantStoreReadReceipt> AssistantStoreOperation::claimRead(const ApplicationWorkGate& gate) {
    std::lock_guard lock(mutex_);
    auto receiver = claimReceiver(gate, Claim::read);
    return std::make_shared<AssistantStoreReadReceipt>(std::get<AssistantStoreReadPayload>(payload_),
                                                       std::move(receiver));
}

std::shared_ptr<AssistantStoreWriteReceipt> AssistantStoreOperation::claimWrite(const ApplicationWorkGate& gate) {
    std::lock_guard lock(mutex_);
    auto receiver = claimReceiver(gate, Claim::write);
    // Both gets succeed because claimReceiver() has already matched the payload to Claim::write.
    const auto& request = std::get<AssistantWritePayload::Request>(std::get<AssistantWritePayload>(payload_).value);
    return std::make_shared<AssistantStoreWriteReceipt>(request.record, request.mode, issue_, std::move(receiver));
}

std::shared_ptr<AssistantStoreRecoveryReceipt> AssistantStoreOperation::claimRecovery(const ApplicationWorkGate& gate) {
    std::lock_guard lock(mutex_);
    auto receiver = claimReceiver(gate, Claim::recovery);
    const auto& recovery = std::get<AssistantWritePayload::Recovery>(std::get<AssistantWritePayload>(payload_).value);
    return std::make_shared<AssistantStoreRecoveryReceipt>(recovery.at, recovery.kind, issue_, std::move(receiver));
}

void AssistantStoreOperation::finish() noexcept {
    bool wasClaimed = false;
    {
        std::lock_guard lock(mutex_);
        // A second call stops here, so the operation returns its credit once.
        if (returned_) return;
        // Set in the same locked section that reads claimed_, so a concurrent claim either
        // completes first and is seen here, or comes later and is refused.
        returned_ = true;
        wasClaimed = claimed_;
    }
    // A claimed write is left to its receipt's finish(). Marking uses the credit's lease, so it
    // comes before the credit goes back.
    if (!wasClaimed) markUnlessResolved(issue_, AcceptedWriteState::notAcknowledged, operation_->lease());
    returnCredit(operation_);
}

std::optional<AssistantOwner> AssistantStoreOperation::owner() const {
    if (const auto* read = std::get_if<AssistantStoreReadPayload>(&payload_)) return read->owner();
    const auto& write = std::get<AssistantWritePayload>(payload_);
    // A write payload without a record has no owner to report.
    if (const AssistantRequestRecord* record = write.record()) return record->owner();
    return std::nullopt;
}

std::optional<AssistantOwnerKind> AssistantStoreOperation::recoveryKind() const {
    if (const auto* write = std::get_if<AssistantWritePayload>(&payload_)) return write->recoveryKind();
    return std::nullopt;
}

// ---- Receipts ----------------------------------------------------------------------

void AssistantStoreReadReceipt::validate() const { validateCredit(receiver_); }

// A read has no write issue, so returning the credit is all that is left to do.
void AssistantStoreReadReceipt::finish() noexcept { returnCredit(receiver_); }

bool AssistantStoreWriteReceipt::isAcknowledged() const {
    std::lock_guard lock(mutex_);
    return acknowledged_;
}

void AssistantStoreWriteReceipt::validate() const { validateCredit(receiver_); }

AssistantRequestRecord AssistantStoreWriteReceipt::acknowledge() {
    validate();
    // If this throws, acknowledged_ stays false and finish() can still mark the write
    // outcomeUnknown. The call runs outside mutex_, which guards just the flag.
    issue_->acknowledge(receiver_->lease());
    std::lock_guard lock(mutex_);
    acknowledged_ = true;
    return record_;
}

void AssistantStoreWriteReceipt::finish() noexcept {
    // isAcknowledged() releases mutex_ before the gate and the bank are called, so neither runs
    // under the receipt's lock.
    if (!isAcknowledged()) markUnlessResolved(issue_, AcceptedWriteState::outcomeUnknown, receiver_->lease());
    returnCredit(receiver_);
}

bool AssistantStoreRecoveryReceipt::isAcknowledged() const {
    std::lock_guard lock(mutex_);
    return acknowledged_;
}

void AssistantStoreRecoveryReceipt::validate() const { validateCredit(receiver_); }

AssistantRepositoryRecoveryReport AssistantStoreRecoveryReceipt::acknowledge(
    const AssistantRepositoryRecoveryReport& report) {
    validate();
    // A report can arrive normally and still list this owner kind as unavailable. Throwing before
    // the issue is acknowledged leaves acknowledged_ false, so finish() marks a still unresolved
    // recovery outcomeUnknown. A report that lists only other kinds passes.
    if (report.unavailableKinds.contains(kind_)) {
        throw AssistantWorkError(WorkCode::receiverNotAcknowledged);
    }
    issue_->acknowledge(receiver_->lease());
    // The flag is set once the issue has accepted the acknowledgement, so true means that step did
    // not throw.
    std::lock_guard lock(mutex_);
    acknowledged_ = true;
    return report;
}

void AssistantStoreRecoveryReceipt::finish() noexcept {
    if (!isAcknowledged()) markUnlessResolved(issue_, AcceptedWriteState::outcomeUnknown, receiver_->lease());
    returnCredit(receiver_);
}

} // namespace nimbra
