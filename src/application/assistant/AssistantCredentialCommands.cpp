/*
 * Takes a save, removal or check of a personal key through the work gate, from reservation to
 * release. A prepare function checks its input and reserves, begin trades the admission for a root
 * lease, and execute hands the key store an operation to claim and acknowledge through a receipt.
 * The operation and its receipt each hold a credit, given back by their own finish. A save or
 * removal also carries a write accepted by the gate: acknowledging resolves it, and the finish
 * paths otherwise try to mark it. Readiness and editor updates need an acknowledged execution, and
 * its finish comes last.
 */
#include "application/assistant/AssistantCredentialCommands.hpp"

#include "application/assistant/AssistantPorts.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "application/workgate/ApplicationWorkGateAssistantAsync.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace {

using WorkCode = AssistantWorkError::Code;

// Being noexcept, this can run inside a catch block without replacing the exception that is about
// to be rethrown.
void returnCredit(const AssistantCreditScope& credit) noexcept { credit.bank()->returned(credit.token(), credit.lease()); }

// Shared last step of the three prepare functions. Callers complete their checks first, because
// from here on the gate holds a reservation for the command.
PreparedAssistantCredentialCommand::Pointer reserve(const std::shared_ptr<ApplicationWorkGate>& gate,
                                                    AssistantCredentialAction action,
                                                    const AssistantModelConfiguration& configuration,
                                                    std::optional<AssistantPersonalKey> key,
                                                    std::optional<ApplicationEditorRegistration> editor,
                                                    std::optional<std::uint64_t> revision) {
    const ApplicationCommandID identity{UUID::random()};
    const AssistantReservationKind kind = action == AssistantCredentialAction::remove
                                              ? AssistantReservationKind::credentialRemoval
                                              : AssistantReservationKind::credential;
    AssistantGateReservation permit = gate->prepareAssistantReservation(kind, identity, std::nullopt, false, false);
    // Taken out before the permit is moved into the ownership on the next line; afterwards the
    // permit would be a moved-from object.
    PrimaryAdmission admission = permit.admission();
    auto ownership = AssistantOwnership::make(gate, std::move(permit), std::nullopt);
    return std::make_shared<PreparedAssistantCredentialCommand>(action, configuration, std::move(key),
                                                                std::move(ownership), std::move(admission),
                                                                std::move(editor), revision);
}

// Asks the gate whether the root lease still continues this command's admission, for credential
// access under the command's own identity. Claim, execute and readiness all start with it, so a
// stale root stops them before any key or provider work.
void validateRoot(const PreparedAssistantCredentialCommand& command, const ApplicationWorkLease& root) {
    command.ownership()->gate()->validatePrimaryContinuation(root, command.admission(),
                                                             ApplicationActivity::credentialAccess, command.identity());
}

// Pairs each action with the one reply alternative it may end in: a Removed reply to a save gives
// false, as does a status.
bool fits(AssistantCredentialAction action, const AssistantCredentialReply& reply) {
    switch (action) {
    case AssistantCredentialAction::save: return std::holds_alternative<AssistantCredentialReply::Saved>(reply.value);
    case AssistantCredentialAction::remove: return std::holds_alternative<AssistantCredentialReply::Removed>(reply.value);
    case AssistantCredentialAction::check: return std::holds_alternative<AssistantCredentialStatus>(reply.value);
    }
    // Reached only by a value outside the three enumerators, which fits no reply.
    return false;
}

} // namespace

// ---- Write issue -----------------------------------------------------------------

bool AssistantCredentialWriteIssue::isUnresolved() const {
    // Looks the row up at the gate on each call instead of caching, so a resolution made elsewhere
    // shows at once.
    return AssistantWriteIssues::unresolvedRow(*gate_, write_).has_value();
}

void AssistantCredentialWriteIssue::resolveByOwner() const { AssistantWriteIssues::resolveByOwner(*gate_, write_); }

// ---- Command ---------------------------------------------------------------------

PreparedAssistantCredentialCommand::PreparedAssistantCredentialCommand(
    AssistantCredentialAction action, AssistantModelConfiguration configuration, std::optional<AssistantPersonalKey> key,
    std::shared_ptr<AssistantOwnership> ownership, PrimaryAdmission admission,
    std::optional<ApplicationEditorRegistration> editor, std::optional<std::uint64_t> revision)
    : action_(action), configuration_(std::move(configuration)), key_(std::move(key)), ownership_(std::move(ownership)),
      admission_(std::move(admission)), editor_(std::move(editor)), revision_(revision) {}

PreparedAssistantCredentialCommand::Pointer PreparedAssistantCredentialCommand::prepareSave(
    const std::shared_ptr<ApplicationWorkGate>& gate, AssistantPersonalKey key,
    const AssistantModelConfiguration& configuration, const std::optional<ApplicationEditorRegistration>& editor,
    std::optional<std::uint64_t> editorRevision) {
    AssistantPersonalKeyPolicy::requireValidForm(key.reveal());
    if (!PreparedAssistantCommand::validConfiguration(configuration)) throw AssistantWorkError(WorkCode::invalidCommand);
    // Editor and revision come as a pair or not at all. Neither means a save without a draft; one
    // without the other is invalidCommand.
    if (!editorRevision) {
        if (editor) throw AssistantWorkError(WorkCode::invalidCommand);
    } else {
        if (!editor) throw AssistantWorkError(WorkCode::invalidCommand);
        if (editor->purpose() != ApplicationEditorPurpose::credentialDraft) {
            throw AssistantWorkError(WorkCode::invalidPurpose);
        }
        // The same revision is stored in the command and used again by acknowledgeEditor, so the
        // gate checks it before anything is reserved.
        gate->validateEditor(*editor, *editorRevision);
    }
    return reserve(gate, AssistantCredentialAction::save, configuration, std::move(key), editor, editorRevision);
}

PreparedAssistantCredentialCommand::Pointer PreparedAssistantCredentialCommand::prepareRemove(
    const std::shared_ptr<ApplicationWorkGate>& gate, const AssistantModelConfiguration& configuration) {
    if (!PreparedAssistantCommand::validConfiguration(configuration)) throw AssistantWorkError(WorkCode::invalidCommand);
    // With no key, editor or revision, keyForSave refuses this command and preserveEditorDirty
    // answers nullopt.
    return reserve(gate, AssistantCredentialAction::remove, configuration, std::nullopt, std::nullopt, std::nullopt);
}

PreparedAssistantCredentialCommand::Pointer PreparedAssistantCredentialCommand::prepareCheck(
    const std::shared_ptr<ApplicationWorkGate>& gate, const AssistantModelConfiguration& configuration) {
    if (!PreparedAssistantCommand::validConfiguration(configuration)) throw AssistantWorkError(WorkCode::invalidCommand);
    return reserve(gate, AssistantCredentialAction::check, configuration, std::nullopt, std::nullopt, std::nullopt);
}

PrimaryAdmissionRevocation PreparedAssistantCredentialCommand::revokeUnclaimed() noexcept {
    const PrimaryAdmissionRevocation answer =
        ownership_->gate()->revokeAssistantAdmission(ownership_->permit(), admission_, true);
    // On any other answer the ownership stays open: an execution that has claimed the admission
    // still works under it and closes it in its own finish.
    if (answer == PrimaryAdmissionRevocation::revoked) ownership_->close();
    return answer;
}

// ---- Operation -------------------------------------------------------------------

std::shared_ptr<AssistantCredentialReceipt> AssistantCredentialOperation::claim(const ApplicationWorkGate& gate) {
    // Held to the end of the function, so of two concurrent claims only one can find claimed_
    // false.
    std::lock_guard lock(mutex_);
    const auto& ownership = command_->ownership();
    if (&gate != ownership->gate().get()) throw AssistantWorkError(WorkCode::incompatibleGate);
    validateRoot(*command_, root_);
    ownership->core()->validate(operation_->token(), operation_->lease());
    ownership->gate()->validateAssistantCredentialAccess(ownership->permit());
    // returned_ is set once execute is done with the operation, so a store that claims too late is
    // refused just like a second claimer.
    if (returned_ || claimed_) throw AssistantWorkError(WorkCode::alreadyClaimed);
    // Borrowed before claimed_ is set: if the loan throws, the operation still counts as
    // unclaimed, and its finish marks the write notAcknowledged.
    auto receiver = ownership->core()->borrow(operation_.get());
    claimed_ = true;
    return std::make_shared<AssistantCredentialReceipt>(shared_from_this(), std::move(receiver));
}

// The flag is set last. If the credit is invalid or the gate refuses to resolve the write,
// acknowledged_ stays false and execute cannot report success. A check has no write, so only the
// flag changes.
void AssistantCredentialOperation::acknowledge(const AssistantCreditScope& receiver) {
    receiver.bank()->validate(receiver.token(), receiver.lease());
    if (issue_) {
        issue_->gate()->resolveWrite(issue_->write(), AcceptedWriteResolution::repositoryAcknowledged, receiver.lease());
    }
    std::lock_guard lock(mutex_);
    acknowledged_ = true;
}

void AssistantCredentialOperation::receiverReturned(const AssistantCreditScope& receiver) noexcept {
    // A store that claimed but never acknowledged may or may not have changed the key, hence
    // outcomeUnknown. The isUnresolved test leaves a write alone that was resolved in the
    // meantime.
    if (issue_ && !isAcknowledged()) {
        try {
            if (issue_->isUnresolved()) {
                issue_->gate()->markWrite(issue_->write(), AcceptedWriteState::outcomeUnknown, receiver.lease());
            }
        } catch (...) {
            // Dropped: the write stays as the gate has it.
        }
    }
    // Comes last because markWrite above still needs the receiver's lease, and runs even when
    // marking failed.
    returnCredit(receiver);
}

void AssistantCredentialOperation::finish() noexcept {
    bool wasClaimed = false;
    {
        std::lock_guard lock(mutex_);
        // Makes a repeated call harmless: the credit goes back once.
        if (returned_) return;
        returned_ = true;
        wasClaimed = claimed_;
    }
    // Without a claim no receipt exists to settle the write, so it is marked here. After a claim,
    // the receipt's acknowledge or finish decides: a claimed save that was abandoned becomes
    // outcomeUnknown there, not notAcknowledged here.
    if (!wasClaimed && issue_) {
        try {
            if (issue_->isUnresolved()) {
                issue_->gate()->markWrite(issue_->write(), AcceptedWriteState::notAcknowledged, operation_->lease());
            }
        } catch (...) {
        }
    }
    returnCredit(*operation_);
}

bool AssistantCredentialOperation::isAcknowledged() const {
    std::lock_guard lock(mutex_);
    return acknowledged_;
}

// ---- Receipt ---------------------------------------------------------------------

void AssistantCredentialReceipt::validate() const { receiver_->bank()->validate(receiver_->token(), receiver_->lease()); }

// Two separate conditions: the receiver's credit is still on loan, and the command's reservation
// still permits use of the key.
void AssistantCredentialReceipt::validateCredentialAccess() const {
    validate();
    const auto& ownership = operation_->command()->ownership();
    ownership->gate()->validateAssistantCredentialAccess(ownership->permit());
}

boost::asio::awaitable<void> AssistantCredentialReceipt::awaitKeyRemovalReady(CancellationToken cancellation) const {
    validate();
    if (action() != AssistantCredentialAction::remove) throw AssistantWorkError(WorkCode::invalidPurpose);
    const auto& ownership = operation_->command()->ownership();
    co_await waitForAssistantKeyRemovalReady(ownership->gate(), ownership->permit(), cancellation);
    // Checked again because the credit or the reservation may have changed while the coroutine was
    // suspended.
    validateCredentialAccess();
}

// The non-suspending counterpart of awaitKeyRemovalReady, suited to a last check directly before
// the key is deleted.
void AssistantCredentialReceipt::validateKeyRemovalReady() const {
    validateCredentialAccess();
    if (action() != AssistantCredentialAction::remove) throw AssistantWorkError(WorkCode::invalidPurpose);
    operation_->command()->ownership()->gate()->requireAssistantKeyRemovalReady();
}

// The reference points into the command, which this receipt keeps alive through its operation; do
// not hold it longer than they live.
const AssistantPersonalKey& AssistantCredentialReceipt::keyForSave() const {
    validate();
    const auto& command = *operation_->command();
    if (command.action() != AssistantCredentialAction::save || !command.key()) {
        throw AssistantWorkError(WorkCode::invalidPurpose);
    }
    return *command.key();
}

AssistantCredentialReply AssistantCredentialReceipt::acknowledge(const AssistantCredentialReply& reply) {
    // Tested before any state changes, so after a mismatched reply the store can still acknowledge
    // with the right one.
    if (!fits(action(), reply)) throw AssistantWorkError(WorkCode::invalidPurpose);
    validate();
    operation_->acknowledge(*receiver_);
    return reply;
}

// Call acknowledge first: this gives back the credit that acknowledge validates.
void AssistantCredentialReceipt::finish() noexcept { operation_->receiverReturned(*receiver_); }

// ---- Execution -------------------------------------------------------------------

std::shared_ptr<AssistantCredentialExecution> AssistantCredentialExecution::begin(
    PreparedAssistantCredentialCommand::Pointer command, const ApplicationWorkGate& gate) {
    const auto& ownership = command->ownership();
    if (&gate != ownership->gate().get()) throw AssistantWorkError(WorkCode::incompatibleGate);
    // From here the execution holds a root lease, which its finish hands back, so every begun
    // execution needs finish even if execute never runs.
    const ApplicationWorkLease root = ownership->gate()->claimAssistantAdmission(ownership->permit(), command->admission());
    return std::make_shared<AssistantCredentialExecution>(std::move(command), root);
}

boost::asio::awaitable<AssistantCredentialReply> AssistantCredentialExecution::execute(
    std::shared_ptr<ScopedAssistantCredentialManaging> store, CancellationToken cancellation) {
    auto self = shared_from_this(); // the store call may outlive the caller's reference
    const auto& ownership = command_->ownership();
    // Same gate, a root that still continues the admission, once only.
    if (store->workGate().get() != ownership->gate().get()) throw AssistantWorkError(WorkCode::incompatibleGate);
    validateRoot(*command_, root_);
    {
        std::lock_guard lock(mutex_);
        if (finished_ || used_) throw AssistantWorkError(WorkCode::alreadyClaimed);
        // Set before the store is called and never cleared, so a failed attempt cannot be repeated
        // on this execution; a retry needs a new command.
        used_ = true;
    }
    // A credit for the store, and for a save or removal the key write.
    auto credit = ownership->core()->borrow();
    // Stays null for a check, which writes nothing; the operation and receipt code test for that.
    std::shared_ptr<AssistantCredentialWriteIssue> issue;
    if (command_->action() != AssistantCredentialAction::check) {
        try {
            const AcceptedWrite write = ownership->gate()->acceptAssistantWrite(ownership->permit(), credit->lease());
            issue = std::make_shared<AssistantCredentialWriteIssue>(command_->action(), ownership->gate(), write);
        } catch (...) {
            // No operation exists yet whose finish would return the credit, so it goes back by
            // hand.
            returnCredit(*credit);
            throw;
        }
        std::lock_guard lock(mutex_);
        // Published before the store runs, so issue() can show the write while it is pending. The
        // lock ends with this block, ahead of the co_await.
        issue_ = issue;
    }
    // The store works; its receipt decides whether the reply counts.
    auto operation = std::make_shared<AssistantCredentialOperation>(command_, root_, credit, issue);
    AssistantCredentialReply reply;
    try {
        reply = co_await store->executeAssistantCredential(operation, cancellation);
    } catch (...) {
        operation->finish();
        throw;
    }
    // The flag decides, not the reply: a Saved answer without an acknowledged receipt still ends
    // in receiverNotAcknowledged.
    const bool acknowledged = operation->isAcknowledged();
    operation->finish();
    if (!acknowledged) throw AssistantWorkError(WorkCode::receiverNotAcknowledged);
    {
        std::lock_guard lock(mutex_);
        // Opens the way for readiness, acknowledgeEditor and preserveEditorDirty.
        acknowledged_ = true;
    }
    co_return reply;
}

boost::asio::awaitable<AssistantProviderReadiness> AssistantCredentialExecution::readiness(
    std::shared_ptr<ScopedAssistantProvider> provider, CancellationToken cancellation) {
    auto self = shared_from_this();
    const auto& ownership = command_->ownership();
    if (provider->workGate().get() != ownership->gate().get()) throw AssistantWorkError(WorkCode::incompatibleGate);
    validateRoot(*command_, root_);
    {
        std::lock_guard lock(mutex_);
        // A finished execution gets the same error as an unacknowledged one, since its ownership
        // is closed or about to be.
        if (!acknowledged_ || finished_) throw AssistantWorkError(WorkCode::receiverNotAcknowledged);
    }
    auto operation = AssistantProviderOperation::readiness(ownership->native(), command_->configuration());
    AssistantProviderReply reply = co_await provider->executeAssistantProvider(operation, cancellation);
    // The variant can hold other kinds of reply; get_if then yields null and the reply is refused.
    const auto* readiness = std::get_if<AssistantProviderReadiness>(&reply.value);
    if (readiness == nullptr) throw AssistantWorkError(WorkCode::invalidPurpose);
    co_return *readiness;
}

// The command must have an editor, which both callers check before the dereference. A revision
// conflict becomes nullopt, while other gate errors pass through.
std::optional<std::uint64_t> AssistantCredentialExecution::setEditor(bool dirty, std::uint64_t revision) {
    try {
        return command_->ownership()->gate()->setEditorDirty(*command_->editor(), dirty, revision, root_);
    } catch (const ApplicationWorkGateError& e) {
        // The user typed again after the save began: that text stays unsaved.
        if (e.code() == ApplicationWorkGateError::Code::editorRevisionConflict) return std::nullopt;
        throw;
    }
}

std::optional<std::uint64_t> AssistantCredentialExecution::acknowledgeEditor() {
    if (!isAcknowledged() || command_->action() != AssistantCredentialAction::save) {
        throw AssistantWorkError(WorkCode::receiverNotAcknowledged);
    }
    // A save prepared without a draft has nothing to clear. If revision 7 was saved and the editor
    // has moved on to 8, setEditor also answers nullopt and the draft stays dirty.
    if (!command_->editor() || !command_->revision()) return std::nullopt;
    return setEditor(false, *command_->revision());
}

// Answers nullopt where acknowledgeEditor would throw, and takes the revision from the caller
// instead of the one stored at prepare time.
std::optional<std::uint64_t> AssistantCredentialExecution::preserveEditorDirty(std::uint64_t expectedRevision) {
    if (!isAcknowledged() || !command_->editor()) return std::nullopt;
    return setEditor(true, expectedRevision);
}

// Call it after readiness and the editor updates, which use the root lease. The flag flips under
// the lock, but the ownership and the gate are called outside it; a second call does nothing.
void AssistantCredentialExecution::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
    }
    command_->ownership()->close();
    command_->ownership()->gate()->finish(root_);
}

// Null for a check and until the gate has accepted the write. It stays set once the write is
// resolved, so ask isUnresolved for the current state.
std::shared_ptr<AssistantCredentialWriteIssue> AssistantCredentialExecution::issue() const {
    std::lock_guard lock(mutex_);
    return issue_;
}

bool AssistantCredentialExecution::isAcknowledged() const {
    std::lock_guard lock(mutex_);
    return acknowledged_;
}

} // namespace nimbra
