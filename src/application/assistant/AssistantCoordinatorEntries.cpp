// The entries callers use without preparing a command: each builds its own
// admitted command in the coordinator's gate and runs it like any other.

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 loses track of Asio's coroutine frame allocator when it inlines
// one coroutine of this class into another (see docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/assistant/AssistantCoordinatorError.hpp"
#include "application/assistant/AssistantWorkError.hpp"

namespace nimbra {

namespace {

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

boost::asio::awaitable<AssistantRepositoryRecoveryReport> AssistantCoordinator::initializeOnActor() {
    if (state_.initialized) co_return state_.recoveryReport;
    if (!assistantGateCompatible_) throw AssistantWorkError(AssistantWorkError::Code::incompatibleGate);
    if (state_.initializing) throw AssistantCoordinatorError::busy();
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
            const auto count = recovered->recoveredCounts.find(kind);
            report.recoveredCounts[kind] = count == recovered->recoveredCounts.end() ? 0 : count->second;
            if (recovered->unavailableKinds.contains(kind)) report.unavailableKinds.insert(kind);
        } else {
            report.unavailableKinds.insert(kind);
        }
        execution->finish();
        command->revokeUnclaimed();
    }
    state_.recoveryReport = report;
    state_.initialized = true;
    publish();
    state_.initializing = false;
    co_return report;
}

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
        const CancellationToken never;
        execution = co_await execute(command, never);
    } catch (...) {
        execution.reset();
    }
    if (!execution) {
        command->revokeUnclaimed();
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
    std::shared_ptr<AssistantCommandExecution> execution;
    std::exception_ptr refused;
    try {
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
    execution->finish();
    if (const auto* failure = std::get_if<std::exception_ptr>(&execution->result())) std::rethrow_exception(*failure);
    const auto* list = std::get_if<std::vector<AssistantRequestRecord>>(&success(*execution)->value);
    if (list == nullptr) throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    co_return *list;
}

} // namespace nimbra
