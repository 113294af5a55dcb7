// The entries callers use without preparing a command: each builds its own
// admitted command in the coordinator's gate and runs it like any other.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace {

// Gives null when the execution carries a failure, so callers can test for success and reach the
// value in one step.
const AssistantCommandResult* success(const AssistantCommandExecution& execution) {
    return std::get_if<AssistantCommandResult>(&execution.result());
}

} // namespace

boost::asio::awaitable<AssistantRepositoryRecoveryReport> AssistantCoordinator::initialize() {
    co_return co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::initializeOnActor);
}

boost::asio::awaitable<AssistantProviderReadiness> AssistantCoordinator::readiness(
    AssistantModelConfiguration configuration) {
    co_return co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::readinessOnActor,
                                   std::move(configuration));
}

boost::asio::awaitable<std::vector<AssistantRequestRecord>> AssistantCoordinator::history(AssistantOwner owner) {
    co_return co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::historyOnActor, owner);
}

// Runs a command that the coordinator prepared itself. An exception from here means the command
// was never claimed; failures after the claim come back inside the execution, and callers have to
// look at its result.
boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> AssistantCoordinator::executeOwn(
    PreparedAssistantCommand::Pointer command) {
    std::shared_ptr<AssistantCommandExecution> execution;
    std::exception_ptr refused;
    try {
        // A fresh token that nobody cancels. The entries without a token parameter offer no way to
        // stop a command once it runs, apart from the cancel entries.
        const CancellationToken never;
        execution = co_await execute(command, never);
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        // Refused before the claim: the reservation goes back at once.
        command->revokeUnclaimed();
        std::rethrow_exception(refused);
    }
    co_return execution;
}

// Recovers both owner kinds, one after the other, and keeps the combined report. After a success
// further calls return that report without touching the store, and a call that arrives during the
// run is refused as busy.
boost::asio::awaitable<AssistantRepositoryRecoveryReport> AssistantCoordinator::initializeOnActor() {
    if (state_.initialized) co_return state_.recoveryReport;
    if (!assistantGateCompatible_) throw AssistantWorkError(AssistantWorkError::Code::incompatibleGate);
    if (state_.initializing) throw AssistantCoordinatorError::busy();
    // Set before the first wait, since another call can enter on the strand while the recovery is
    // suspended. Each way out below has to clear it, or later calls would stay busy.
    state_.initializing = true;
    AssistantRepositoryRecoveryReport report;
    std::exception_ptr failure;
    for (AssistantOwnerKind kind : {AssistantOwnerKind::meeting, AssistantOwnerKind::conversation}) {
        PreparedAssistantCommand::Pointer command;
        std::shared_ptr<AssistantCommandExecution> execution;
        try {
            command = PreparedAssistantCommand::prepareRecovery(workGate_, clock_.now(), kind);
            const CancellationToken never;
            execution = co_await execute(command, never);
        } catch (...) {
            failure = std::current_exception();
        }
        // Only a refused preparation or claim gets here, because a failed recovery travels in the
        // execution. The command is still null if prepareRecovery itself threw.
        if (failure) {
            // Nothing of an earlier kind is kept: the next call starts over.
            if (command) command->revokeUnclaimed();
            state_.initializing = false;
            std::rethrow_exception(failure);
        }
        // A store that cannot recover leaves its kind unavailable; that is
        // not a failure of the start-up.
        const AssistantCommandResult* result = success(*execution);
        const auto* recovered = result ? std::get_if<AssistantRepositoryRecoveryReport>(&result->value) : nullptr;
        if (recovered) {
            // Only the count for the kind just recovered is taken, and a missing entry counts as
            // 0. If the meeting pass reports 3 meetings and the conversation pass has no entry,
            // the combined report says 3 and 0.
            const auto count = recovered->recoveredCounts.find(kind);
            report.recoveredCounts[kind] = count == recovered->recoveredCounts.end() ? 0 : count->second;
            if (recovered->unavailableKinds.contains(kind)) report.unavailableKinds.insert(kind);
        } else {
            // The kind gets no count at all here, which keeps it apart from a kind that was
            // recovered with a count of 0.
            report.unavailableKinds.insert(kind);
        }
        execution->finish();
        command->revokeUnclaimed();
    }
    state_.recoveryReport = report;
    // Set only after both kinds have been through, together with the report that later calls
    // return.
    state_.initialized = true;
    publish();
    state_.initializing = false;
    co_return report;
}

// Turns failures into a readiness value instead of throwing. A command that cannot be prepared, is
// refused or ends in a failure reads as credentialUnavailable; a success that holds no readiness
// value reads as notConfigured.
boost::asio::awaitable<AssistantProviderReadiness> AssistantCoordinator::readinessOnActor(
    AssistantModelConfiguration configuration) {
    PreparedAssistantCommand::Pointer command;
    try {
        command = PreparedAssistantCommand::prepareReadiness(workGate_, configuration);
    } catch (...) {
        co_return AssistantProviderReadiness::credentialUnavailable;
    }
    std::shared_ptr<AssistantCommandExecution> execution;
    try {
        execution = co_await executeOwn(command);
    } catch (...) {
        co_return AssistantProviderReadiness::credentialUnavailable;
    }
    AssistantProviderReadiness readiness = AssistantProviderReadiness::credentialUnavailable;
    if (const AssistantCommandResult* result = success(*execution)) {
        const auto* value = std::get_if<AssistantProviderReadiness>(&result->value);
        readiness = value ? *value : AssistantProviderReadiness::notConfigured;
    }
    execution->finish();
    command->revokeUnclaimed();
    co_return readiness;
}

boost::asio::awaitable<std::vector<AssistantRequestRecord>> AssistantCoordinator::historyOnActor(AssistantOwner owner) {
    requireOwner(owner);
    auto command = PreparedAssistantCommand::prepareHistory(workGate_, owner);
    std::shared_ptr<AssistantCommandExecution> execution = co_await executeOwn(command);
    // Finished before the result is examined, so that a stored failure does not leave the
    // execution open when it is rethrown.
    execution->finish();
    if (const auto* failure = std::get_if<std::exception_ptr>(&execution->result())) std::rethrow_exception(*failure);
    // The failure case was rethrown on the line above, which is why the pointer from success is
    // used without a test.
    const auto* list = std::get_if<std::vector<AssistantRequestRecord>>(&success(*execution)->value);
    if (list == nullptr) throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    co_return *list;
}

// ---- Readiness after a key save ------------------------------------------------------------

boost::asio::awaitable<AssistantProviderReadiness> AssistantCoordinator::readiness(
    std::shared_ptr<AssistantCredentialExecution> continuing, CancellationToken cancellation) {
    // No command is prepared here: the execution of the key save goes on with the coordinator's
    // provider, and without a provider there is nothing to hand it.
    if (!scopedProvider_) throw AssistantWorkError(AssistantWorkError::Code::incompatibleGate);
    co_return co_await continuing->readiness(scopedProvider_, std::move(cancellation));
}

// ---- Requests -------------------------------------------------------------------------------

boost::asio::awaitable<AssistantRequestIdentity> AssistantCoordinator::submit(
    AssistantContextAssembly assembly, AssistantModelConfiguration configuration,
    std::optional<RequestID> retryOfRequestID, std::optional<ScreenContextImage> image) {
    co_return co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::submitOnActor,
                                   std::move(assembly), std::move(configuration), retryOfRequestID, std::move(image));
}

boost::asio::awaitable<AssistantRequestIdentity> AssistantCoordinator::submitOnActor(
    AssistantContextAssembly assembly, AssistantModelConfiguration configuration,
    std::optional<RequestID> retryOfRequestID, std::optional<ScreenContextImage> image) {
    // Checked before anything is prepared, so no admission is taken for an owner that has been
    // deleted.
    requireOwner(assembly.snapshot.owner());
    auto command =
        PreparedAssistantCommand::prepareDirectSubmit(workGate_, assembly, configuration, retryOfRequestID, image);
    co_return launchDirect(command);
}

// Claims the command and starts its flight without waiting for the creation. The caller gets only
// the identity; a creation that fails later is not thrown from here. This function does not
// suspend, so nothing else runs on the strand between the claim and the launch.
AssistantRequestIdentity AssistantCoordinator::launchDirect(const PreparedAssistantCommand::Pointer& command) {
    // The lambda lets the lease be initialised directly while a refused claim is still handled on
    // its own. At this stage only the admission has to be given back.
    ApplicationWorkLease root = [&] {
        try {
            return command->claim(*workGate_);
        } catch (...) {
            command->revokeUnclaimed();
            throw;
        }
    }();
    try {
        // The creation happens in the flight; nobody waits for it here.
        return launch(command, root, true).first;
    } catch (...) {
        // After the claim, revoking is no longer enough: without a flight to take them over, both
        // the ownership and the root lease have to be ended here.
        command->ownership()->close();
        workGate_->finish(root);
        throw;
    }
}

boost::asio::awaitable<AssistantRequestIdentity> AssistantCoordinator::retry(AssistantRequestIdentity identity) {
    co_return co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::retryOnActor, identity);
}

// Reads the original request from the store and launches a new attempt from it like a direct
// submit. The returned identity is that of the launched command.
boost::asio::awaitable<AssistantRequestIdentity> AssistantCoordinator::retryOnActor(AssistantRequestIdentity identity) {
    requireOwner(identity.owner);
    // The read has its own admission, separate from the command of the retry, and it is finished
    // before that command is prepared.
    auto call = DirectAssistantStoreCall::prepareRead(
        workGate_, AssistantStoreReadPayload{AssistantStoreReadPayload::Request{identity}});
    std::optional<AssistantRequestRecord> original;
    std::exception_ptr failure;
    try {
        if (!scopedRepository_) throw AssistantCoordinatorError::requestUnavailable();
        const CancellationToken storeCalls;
        AssistantStoreReadResult read = co_await scopedRepository_->executeAssistantRead(call->operation(), storeCalls);
        // The retry starts from what is stored, not from memory.
        if (!read.request || !(read.request->identity() == identity)) {
            throw AssistantCoordinatorError::requestUnavailable();
        }
        original = std::move(read.request);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs whether the read succeeded or not; the failure is rethrown only after the call has been
    // closed.
    call->finish();
    if (failure) std::rethrow_exception(failure);
    auto command = PreparedAssistantCommand::prepareRetry(workGate_, *original, clock_.now(), std::nullopt, std::nullopt);
    co_return launchDirect(command);
}

boost::asio::awaitable<void> AssistantCoordinator::editGeneratedNotes(AssistantRequestIdentity identity,
                                                                      std::string text) {
    co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::editOnActor, identity, std::move(text));
}

boost::asio::awaitable<void> AssistantCoordinator::editOnActor(AssistantRequestIdentity identity, std::string text) {
    auto command = PreparedAssistantCommand::prepareEdit(workGate_, identity, text);
    // The checks on the request's state and on the number of edits happen in executeEdit, and what
    // they throw arrives as a failure in the execution.
    std::shared_ptr<AssistantCommandExecution> execution = co_await executeOwn(command);
    execution->finish();
    command->revokeUnclaimed();
    if (const auto* failure = std::get_if<std::exception_ptr>(&execution->result())) std::rethrow_exception(*failure);
}

// ---- Cancels and deleted owners -----------------------------------------------------------------

boost::asio::awaitable<void> AssistantCoordinator::cancel(AssistantRequestIdentity identity) {
    co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::cancelOnActor, identity);
}

// Does nothing for a request without a registered ownership, or whose ownership has no identity
// yet. Otherwise it returns after the cancel command has run or, failing that, after the flight
// has ended.
boost::asio::awaitable<void> AssistantCoordinator::cancelOnActor(AssistantRequestIdentity identity) {
    auto found = state_.owners.find(identity);
    if (found == state_.owners.end()) co_return;
    // Holds the ownership for the whole call, because its entry in state_.owners may vanish while
    // the cancel is awaited. The attempt reference below points into this object.
    const std::shared_ptr<AssistantOwnership> ownership = found->second;
    const auto& attempt = ownership->identity();
    if (!attempt) co_return;
    // A co_await is not allowed inside a catch handler, so the handler only notes the failure and
    // the wait follows after it.
    bool delivered = true;
    try {
        // Prepared on the same ownership as the request, which is what executeCancel compares to
        // recognise the flight.
        auto command = AssistantRequestControl(*attempt, ownership).prepareCancel();
        const CancellationToken never;
        std::shared_ptr<AssistantCommandExecution> execution = co_await execute(command, never);
        execution->finish();
    } catch (...) {
        delivered = false;
    }
    // A cancel that could not go through a command waits for the flight.
    if (!delivered) co_await waitForFlight(identity);
}

boost::asio::awaitable<void> AssistantCoordinator::cancelAll(AssistantOwner owner) {
    co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::cancelAllOnActor,
                         std::optional<AssistantOwner>(owner));
}

boost::asio::awaitable<void> AssistantCoordinator::cancelAll() {
    std::optional<AssistantOwner> everyone;
    co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::cancelAllOnActor, std::move(everyone));
}

// Without an owner it cancels the requests of all owners.
boost::asio::awaitable<void> AssistantCoordinator::cancelAllOnActor(std::optional<AssistantOwner> owner) {
    // The identities are copied first, because each cancel suspends and state_.owners may change
    // meanwhile. A request that ends before its turn is no longer found, and cancelOnActor returns
    // at once.
    std::vector<AssistantRequestIdentity> running;
    for (const auto& [identity, ownership] : state_.owners) {
        if (!owner || identity.owner == *owner) running.push_back(identity);
    }
    // One after the other, each to its end.
    for (const AssistantRequestIdentity& identity : running) co_await cancelOnActor(identity);
}

boost::asio::awaitable<void> AssistantCoordinator::forgetDeletedOwner(AssistantOwner owner) {
    co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::forgetDeletedOwnerOnActor, owner);
}

boost::asio::awaitable<void> AssistantCoordinator::forgetDeletedOwnerOnActor(AssistantOwner owner) {
    // Marked first, so that handlers still waiting for the store fail at their next requireOwner
    // and do not bring the owner's records back.
    state_.deletedOwners.insert(owner);
    std::vector<AssistantRequestIdentity> gone;
    for (const auto& [identity, held] : state_.records) {
        if (identity.owner == owner) gone.push_back(identity);
    }
    // Done in a second loop, so that records are not removed from the map while it is being
    // walked.
    for (const AssistantRequestIdentity& identity : gone) forgetRecord(identity);
    state_.projections.erase(owner);
    // Observers see the owner's requests go before anything is cancelled.
    publish();
    // Waits for the owner's cancels one by one, so the caller resumes only after they have been
    // dealt with.
    co_await cancelAllOnActor(owner);
}

} // namespace nimbra
