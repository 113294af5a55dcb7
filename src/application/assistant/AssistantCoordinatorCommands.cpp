// Admitted commands: the claim, the dispatch on the payload and the
// execution handed back; and the payload kinds that complete inside the call
// (history, preview, readiness, recovery).

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 loses track of Asio's coroutine frame allocator when it inlines
// one coroutine of this class into another (see docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <type_traits>

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/assistant/AssistantCoordinatorError.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/assistant/AssistantWorkError.hpp"
#include "application/context/AssistantRecordPolicy.hpp"

namespace nimbra {

namespace {

using WorkCode = AssistantWorkError::Code;

// A preview is checked as a request of this configuration; the probe is never
// sent or stored.
AssistantModelConfiguration previewProbeConfiguration() {
    return AssistantModelConfiguration{AssistantProviderKind::openAI, "gpt-6.1-sol", 2'048, 90.0};
}

// Finishes a store operation when the scope ends, on every path.
struct FinishOperation {
    std::shared_ptr<AssistantStoreOperation> operation;
    ~FinishOperation() {
        if (operation) operation->finish();
    }
};

} // namespace

// ---- The frame ------------------------------------------------------------------------

boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> AssistantCoordinator::execute(
    PreparedAssistantCommand::Pointer command, CancellationToken cancellation) {
    if (!assistantGateCompatible_) throw AssistantWorkError(WorkCode::incompatibleGate);
    const ApplicationWorkLease root = command->claim(*workGate_);
    // From here on nothing is thrown: every failure travels in the execution.
    Execution execution;
    try {
        if (command->action() != AssistantCommandAction::cancel) cancellation.throwIfCancelled();
        co_await dispatch(command, root, cancellation, execution);
    } catch (...) {
        execution.result = std::current_exception();
    }
    co_return finishExecution(command, root, std::move(execution));
}

boost::asio::awaitable<void> AssistantCoordinator::dispatch(const PreparedAssistantCommand::Pointer& command,
                                                            const ApplicationWorkLease& root,
                                                            const CancellationToken& cancellation,
                                                            Execution& execution) {
    const auto& payload = command->payload().value;
    if (const auto* history = std::get_if<AssistantCommandPayload::History>(&payload)) {
        co_await executeHistory(command, root, history->owner, execution);
    } else if (const auto* preview = std::get_if<AssistantCommandPayload::Preview>(&payload)) {
        co_await executePreview(command, root, preview->assembly, execution);
    } else if (const auto* readiness = std::get_if<AssistantCommandPayload::Readiness>(&payload)) {
        co_await executeReadiness(command, readiness->configuration, cancellation, execution);
    } else if (const auto* recovery = std::get_if<AssistantCommandPayload::Recovery>(&payload)) {
        co_await executeRecovery(command, root, recovery->at, recovery->kind, execution);
    } else {
        // Retries arrive as submits; direct calls are never the coordinator's.
        throw AssistantWorkError(WorkCode::invalidPurpose);
    }
}

std::shared_ptr<AssistantCommandExecution> AssistantCoordinator::finishExecution(
    const PreparedAssistantCommand::Pointer& command, const ApplicationWorkLease& root, Execution execution) {
    // The unresolved writes that concern the command: those of its request,
    // or every one for a recovery.
    std::vector<std::shared_ptr<AssistantWriteIssue>> issues;
    const bool recovery = command->action() == AssistantCommandAction::recovery;
    for (const auto& [id, issue] : state_.issues) {
        if (!issue->isUnresolved()) continue;
        std::optional<AssistantRequestIdentity> concerns;
        if (const AssistantRequestRecord* written = issue->record()) concerns = written->identity();
        if (recovery || concerns == command->requestIdentity()) issues.push_back(issue);
    }
    return std::make_shared<AssistantCommandExecution>(AssistantCommandExecution::Fields{
        std::move(execution.result), std::move(issues), std::move(execution.ownerProjection),
        std::move(execution.projectionError), command, root, execution.closesOwnership});
}

// ---- Store and provider kinds -------------------------------------------------------------

boost::asio::awaitable<void> AssistantCoordinator::executeHistory(const PreparedAssistantCommand::Pointer& command,
                                                                  const ApplicationWorkLease& root,
                                                                  AssistantOwner owner, Execution& execution) {
    requireOwner(owner);
    const CancellationToken storeCalls; // a store call under way is never cut short
    AssistantStoreReadResult stored;
    {
        FinishOperation read{AssistantStoreOperation::read(
            AssistantStoreReadPayload{AssistantStoreReadPayload::History{owner}}, command, root)};
        stored = co_await scopedRepository_->executeAssistantRead(read.operation, storeCalls);
    }
    const bool onlyHistory = !stored.meeting && !stored.conversation && !stored.request;
    const bool allOwn = std::all_of(stored.history.begin(), stored.history.end(),
                                    [&](const AssistantRequestRecord& r) { return r.owner() == owner; });
    if (!onlyHistory || !allOwn) throw AssistantRepositoryError::invalidRecord();
    // The owner may have been deleted while the store answered.
    requireOwner(owner);
    for (const AssistantRequestRecord& found : stored.history) {
        const AssistantRequestIdentity identity = found.identity();
        if (state_.flights.contains(identity) || state_.editing.contains(identity)) continue;
        if (const AssistantRequestRecord* known = record(identity); known && known->revision >= found.revision) {
            continue;
        }
        storeRecord(found);
    }
    // The owner's projection; a failure of it costs nothing but the projection.
    try {
        FinishOperation read{AssistantStoreOperation::read(
            AssistantStoreReadPayload{AssistantStoreReadPayload::Context{owner}}, command, root)};
        AssistantStoreReadResult projection = co_await scopedRepository_->executeAssistantRead(read.operation, storeCalls);
        state_.projections.insert_or_assign(owner, projection);
        execution.ownerProjection = std::move(projection);
    } catch (...) {
    }
    publish();
    std::vector<AssistantRequestRecord> list;
    for (const auto& shown : buildSnapshot().records) {
        if (shown->owner() == owner) list.push_back(*shown);
    }
    execution.result = AssistantCommandResult{std::move(list)};
}

boost::asio::awaitable<void> AssistantCoordinator::executePreview(const PreparedAssistantCommand::Pointer& command,
                                                                  const ApplicationWorkLease& root,
                                                                  AssistantContextAssembly assembly,
                                                                  Execution& execution) {
    const AssistantOwner owner = assembly.snapshot.owner();
    requireOwner(owner);
    const CancellationToken storeCalls;
    AssistantStoreReadResult stored;
    {
        FinishOperation read{AssistantStoreOperation::read(
            AssistantStoreReadPayload{AssistantStoreReadPayload::Context{owner}}, command, root)};
        stored = co_await scopedRepository_->executeAssistantRead(read.operation, storeCalls);
    }
    const AssistantRequestRecord probe(assembly.snapshot, previewProbeConfiguration(), std::nullopt, std::nullopt);
    if (stored.request || !stored.history.empty()) throw AssistantWorkError(WorkCode::invalidPurpose);
    if (stored.meeting) {
        (void)AssistantRecordPolicy::validatedData(probe, *stored.meeting);
    } else if (stored.conversation) {
        AssistantRecordPolicy::validateConversationCreation(probe, *stored.conversation);
    } else {
        throw AssistantRepositoryError::parentMissing();
    }
    execution.result = AssistantCommandResult{std::move(assembly)};
}

boost::asio::awaitable<void> AssistantCoordinator::executeReadiness(const PreparedAssistantCommand::Pointer& command,
                                                                    AssistantModelConfiguration configuration,
                                                                    const CancellationToken& cancellation,
                                                                    Execution& execution) {
    auto operation = AssistantProviderOperation::readiness(command->ownership()->native(), std::move(configuration));
    const AssistantProviderReply reply = co_await scopedProvider_->executeAssistantProvider(operation, cancellation);
    const auto* readiness = std::get_if<AssistantProviderReadiness>(&reply.value);
    if (readiness == nullptr) throw AssistantWorkError(WorkCode::invalidPurpose);
    execution.result = AssistantCommandResult{*readiness};
}

boost::asio::awaitable<void> AssistantCoordinator::executeRecovery(const PreparedAssistantCommand::Pointer& command,
                                                                   const ApplicationWorkLease& root, Date at,
                                                                   AssistantOwnerKind kind, Execution& execution) {
    FinishOperation write{AssistantStoreOperation::write(
        AssistantWritePayload{AssistantWritePayload::Recovery{at, kind}}, command, root)};
    if (const auto& issue = write.operation->issue()) state_.issues.insert_or_assign(issue->id(), issue);
    const CancellationToken storeCalls;
    AssistantRepositoryRecoveryReport report = co_await scopedRepository_->executeAssistantRecovery(write.operation, storeCalls);
    execution.result = AssistantCommandResult{std::move(report)};
}

} // namespace nimbra
