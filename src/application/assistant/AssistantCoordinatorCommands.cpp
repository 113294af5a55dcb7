// Admitted commands: the claim, the dispatch on the payload and the
// execution handed back; and the payload kinds that complete inside the call
// (history, preview, readiness, recovery).

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <algorithm>
#include <type_traits>

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace {

using WorkCode = AssistantWorkError::Code;

// A preview is checked as a request of this configuration; the probe is never
// sent or stored.
AssistantModelConfiguration previewProbeConfiguration() {
    return AssistantModelConfiguration{AssistantProviderKind::openAI, "gpt-6.1-sol", 2'048, 90.0};
}

} // namespace

// ---- The frame ------------------------------------------------------------------------

boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> AssistantCoordinator::executeAssistant(
    PreparedAssistantCommand::Pointer command, CancellationToken cancellation) {
    // Hops onto the coordinator's strand and runs execute there. The handlers below read and
    // change state_ without a lock, relying on that strand, but other work may run on it whenever
    // one of them suspends.
    co_return co_await callOnActor(strand(), shared_from_this(), &AssistantCoordinator::execute, std::move(command),
                                   std::move(cancellation));
}

// Failures split at the claim. A gate mismatch or a refused claim is thrown to the caller, who
// still holds an unclaimed command and has to revoke it, as executeOwn does. Anything the dispatch
// throws is stored as the result, so a claimed command still gets an execution that carries its
// lease.
boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> AssistantCoordinator::execute(
    PreparedAssistantCommand::Pointer command, CancellationToken cancellation) {
    if (!assistantGateCompatible_) throw AssistantWorkError(WorkCode::incompatibleGate);
    const ApplicationWorkLease root = command->claim(*workGate_);
    // From here on nothing is thrown: every failure travels in the execution.
    Execution execution;
    try {
        // A cancel goes ahead even when its caller's token is already cancelled; otherwise a
        // caller that has given up could no longer stop its own request.
        if (command->action() != AssistantCommandAction::cancel) cancellation.throwIfCancelled();
        // The handlers fill the execution by reference, so what they set before throwing survives.
        // If executeSubmit fails after its launch, for example, closesOwnership is still false in
        // the execution handed back.
        co_await dispatch(command, root, cancellation, execution);
    } catch (...) {
        // Replaces a result the handler may already have set, so a late failure is reported as a
        // failure.
        execution.result = std::current_exception();
    }
    co_return finishExecution(command, root, std::move(execution));
}

// Picks the handler by the alternative the payload holds. The reference parameters point into the
// frame of execute, which stays suspended until the handler ends, so they remain valid across the
// handlers' waits. Handlers that change or move their input take it by value and work on a copy of
// the payload.
boost::asio::awaitable<void> AssistantCoordinator::dispatch(const PreparedAssistantCommand::Pointer& command,
                                                            const ApplicationWorkLease& root,
                                                            const CancellationToken& cancellation,
                                                            Execution& execution) {
    const auto& payload = command->payload().value;
    if (std::holds_alternative<AssistantCommandPayload::Submit>(payload)) {
        co_await executeSubmit(command, root, cancellation, execution);
    } else if (std::holds_alternative<AssistantCommandPayload::Cancel>(payload)) {
        co_await executeCancel(command, execution);
    } else if (const auto* edit = std::get_if<AssistantCommandPayload::Edit>(&payload)) {
        co_await executeEdit(command, root, *edit, execution);
    } else if (const auto* repair = std::get_if<AssistantCommandPayload::Repair>(&payload)) {
        co_await executeRepair(command, root, repair->issue, execution);
    } else if (const auto* history = std::get_if<AssistantCommandPayload::History>(&payload)) {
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
    // A recovery belongs to no single request, so it reports each issue that is still unresolved,
    // including those left by other commands.
    const bool recovery = command->action() == AssistantCommandAction::recovery;
    for (const auto& [id, issue] : state_.issues) {
        if (!issue->isUnresolved()) continue;
        // Stays empty for an issue without a request record, such as a write that carries none. An
        // empty value never equals the identity of a request, so these issues are not listed for a
        // command that names one.
        std::optional<AssistantRequestIdentity> concerns;
        if (const AssistantRequestRecord* written = issue->record()) concerns = written->identity();
        if (recovery || concerns == command->requestIdentity()) issues.push_back(issue);
    }
    // The execution takes the command and the root lease with it. They are released through the
    // execution, not here, which is why callers in the coordinator call finish on it.
    return std::make_shared<AssistantCommandExecution>(AssistantCommandExecution::Fields{
        std::move(execution.result), std::move(issues), std::move(execution.ownerProjection),
        std::move(execution.projectionError), command, root, execution.closesOwnership});
}

// ---- Request kinds ---------------------------------------------------------------------------

boost::asio::awaitable<void> AssistantCoordinator::executeSubmit(const PreparedAssistantCommand::Pointer& command,
                                                                 const ApplicationWorkLease& root,
                                                                 const CancellationToken& cancellation,
                                                                 Execution& execution) {
    // Starts the flight and gets the latch on which it reports the creation. If launch throws,
    // closesOwnership has not been touched yet and keeps its default, because no flight has taken
    // over the reservation.
    auto [identity, latch] = launch(command, root, false);
    // The flight owns the reservation from here on, whatever its outcome.
    execution.closesOwnership = false;
    Task<void> flightTask;
    // Takes a copy of the task handle before the wait, since the entry in state_.flights may be
    // gone by the time the callback runs. Without an entry the handle stays invalid, and the
    // callback then only tells the gate.
    if (auto found = state_.flights.find(identity); found != state_.flights.end()) flightTask = found->second.task;
    // A caller that gives up asks the flight to stop, but still waits for
    // what the flight reports about the creation.
    const std::shared_ptr<AssistantOwnership>& ownership = command->ownership();
    // The callback captures copies of the gate, the permit and the task and touches neither state_
    // nor this frame, so it does not depend on running on the strand.
    CancellationRegistration stopOnCancel =
        cancellation.onCancel([gate = ownership->gate(), permit = ownership->permit(), flightTask] {
            gate->cancelAssistantContinuation(permit);
            if (flightTask.isValid()) flightTask.cancel();
        });
    // Waits for the creation only, not for the end of the flight. The result is therefore the
    // record as created, or the failure to create it, while the flight may go on working.
    AssistantCreationOutcome outcome = co_await latch->wait();
    // From here on the caller's token no longer reaches the flight. Once the creation is reported,
    // stopping the request takes a cancel command.
    stopOnCancel.remove();
    if (const auto* failure = std::get_if<std::exception_ptr>(&outcome.result)) {
        execution.result = *failure;
    } else {
        execution.result = AssistantCommandResult{std::get<AssistantRequestRecord>(std::move(outcome.result))};
    }
    execution.ownerProjection = std::move(outcome.projection);
    execution.projectionError = std::move(outcome.projectionError);
}

// Returns when the flight has ended, however it ended: its exception is swallowed, since the
// callers only need to know that it is over. Without a flight, or with one that has no task yet,
// it returns at once.
boost::asio::awaitable<void> AssistantCoordinator::waitForFlight(const AssistantRequestIdentity& identity) {
    auto found = state_.flights.find(identity);
    if (found == state_.flights.end() || !found->second.task.isValid()) co_return;
    // A copy, because the map may change while join is awaited and the iterator must not be used
    // after that.
    Task<void> running = found->second.task;
    try {
        co_await running.join();
    } catch (...) {
    }
}

// Either stops the running flight and waits for its end, or withdraws a submit that never started.
// Both paths report Cancelled, also when the flight was already completing and its final state is
// something else, so the record has to be read to learn how the request ended.
boost::asio::awaitable<void> AssistantCoordinator::executeCancel(const PreparedAssistantCommand::Pointer& command,
                                                                 Execution& execution) {
    // The cancel shares its ownership with the submit it is aimed at. Finishing the cancel must
    // not close a reservation that the flight may still be using.
    execution.closesOwnership = false;
    execution.result = AssistantCommandResult{AssistantCommandResult::Cancelled{}};
    const std::optional<AssistantRequestIdentity>& identity = command->requestIdentity();
    auto found = identity ? state_.flights.find(*identity) : state_.flights.end();
    // The identity alone is not enough: the flight must also run under the same ownership object.
    // A flight started under another ownership is left alone, and the code falls through to the
    // withdrawal below.
    if (found != state_.flights.end() && found->second.command->ownership() == command->ownership()) {
        if (!found->second.completing) {
            // The flight sees the cancel at its next check or wait and ends
            // the request as cancelled itself.
            found->second.cancelled = true;
            // The flag is set before the token is cancelled, so whatever the token wakes already
            // finds the request marked as cancelled.
            found->second.cancellation.cancel();
            // Last use of the iterator was above; after this wait the flight may have removed its
            // entry, which is why waitForFlight looks it up again.
            co_await cancelProvider(*identity);
        }
        // A flight already writing its final record keeps that state.
        co_await waitForFlight(*identity);
        co_return;
    }
    // No flight of this request: a submit that was admitted but never
    // claimed is withdrawn, and its reservation closed.
    const std::shared_ptr<AssistantOwnership>& ownership = command->ownership();
    const auto revocation =
        workGate_->revokeAssistantAdmission(ownership->permit(), ownership->permit().admission(), true);
    // Any other answer means the admission was not withdrawn by this call, and the ownership is
    // then left to whoever holds it.
    if (revocation == PrimaryAdmissionRevocation::revoked) ownership->close();
}

// Appends one edit to the notes of a completed meeting request. It works on the record as read
// from the store rather than on the copy in memory, and writes it back against the revision it
// read.
boost::asio::awaitable<void> AssistantCoordinator::executeEdit(const PreparedAssistantCommand::Pointer& command,
                                                               const ApplicationWorkLease& root,
                                                               AssistantCommandPayload::Edit edit,
                                                               Execution& execution) {
    const AssistantRequestIdentity identity = edit.identity;
    requireOwner(identity.owner);
    // A flight or another edit may be about to write the same record, so the caller is told to try
    // later instead of being queued.
    if (state_.editing.contains(identity) || state_.flights.contains(identity)) throw AssistantCoordinatorError::busy();
    AssistantStoreReadResult read;
    {
        FinishingStoreOperation reading{AssistantStoreOperation::read(
            AssistantStoreReadPayload{AssistantStoreReadPayload::Request{identity}}, command, root)};
        const CancellationToken storeCalls;
        read = co_await scopedRepository_->executeAssistantRead(reading.operation, storeCalls);
    }
    // An answer for another request is treated like no answer at all.
    if (!read.request || !(read.request->identity() == identity)) throw AssistantCoordinatorError::requestUnavailable();
    const AssistantRequestRecord& stored = *read.request;
    // A caller that passes the record it was looking at gets its edit refused if the stored one
    // differs in any way. Without a record this comparison is skipped.
    if (edit.record && !(*edit.record == stored)) throw AssistantCoordinatorError::requestUnavailable();
    if (stored.state != AssistantRequestState::completed || !stored.generatedNotes ||
        identity.owner.kind() != AssistantOwnerKind::meeting) {
        throw AssistantCoordinatorError::requestUnavailable();
    }
    // Twenty edits per result at most.
    if (stored.notesEdits.size() > 19) throw AssistantCoordinatorError::editLimit();
    // From here until the erase below, edits and repairs of this request are answered with busy,
    // and a history load leaves its record alone.
    state_.editing.insert(identity);
    AssistantRequestRecord edited = stored;
    // Edits are numbered from 1 in the order they were made: with three stored, the new one gets
    // number 4. The count is taken from the stored record, which the push does not change.
    edited.notesEdits.push_back(AssistantNotesEdit{UUID::random(), stored.notesEdits.size() + 1, std::move(edit.text),
                                                   clock_.now()});
    // The failure is held back so that the erase runs on both paths. If the identity stayed in the
    // set, later edits and repairs of the request would be refused as busy.
    std::exception_ptr failure;
    std::optional<AssistantRequestRecord> written;
    try {
        written = co_await writeCheckpoint(std::move(edited), stored.revision, command, root, true);
    } catch (...) {
        failure = std::current_exception();
    }
    state_.editing.erase(identity);
    if (failure) std::rethrow_exception(failure);
    execution.result = AssistantCommandResult{std::move(*written)};
    if (auto projection = state_.projections.find(identity.owner); projection != state_.projections.end()) {
        execution.ownerProjection = projection->second;
    }
}

// Sends an unresolved request write again and then settles what the record should look like. A
// record whose state is active gets a second write that marks it interrupted; a record in a final
// state only has its projection refreshed.
boost::asio::awaitable<void> AssistantCoordinator::executeRepair(const PreparedAssistantCommand::Pointer& command,
                                                                 const ApplicationWorkLease& root,
                                                                 std::shared_ptr<AssistantWriteIssue> issue,
                                                                 Execution& execution) {
    const auto* request = issue ? std::get_if<AssistantWritePayload::Request>(&issue->payload().value) : nullptr;
    // The issue must come from this coordinator's gate, still be open and hold a request write. A
    // recovery write fails the last test and cannot be repaired here.
    if (!issue || issue->gate() != workGate_ || !issue->isUnresolved() || request == nullptr) {
        throw AssistantWorkError(WorkCode::invalidReconciliation);
    }
    const AssistantRequestIdentity identity = request->record.identity();
    const AssistantOwner owner = identity.owner;
    requireOwner(owner);
    if (state_.flights.contains(identity) || state_.editing.contains(identity)) throw AssistantCoordinatorError::busy();
    // The very same write again; its new issue is listed like any other.
    AssistantRequestRecord resent = co_await sendWrite(request->record, request->mode, command, root);
    // Reached only when the write was accepted. If sendWrite throws, the old issue stays
    // unresolved and can be repaired again.
    issue->acknowledge(root);
    // The owner may have been deleted while the store answered: the write
    // stands, but nothing of a deleted owner is shown again.
    requireOwner(owner);
    // Memory never goes back to an older revision: if revision 5 is known and 4 was sent again, 5
    // stays. An equal revision is replaced, because the store has just confirmed this one.
    if (const AssistantRequestRecord* known = record(identity); !known || known->revision <= resent.revision) {
        storeRecord(resent);
    }
    if (isActive(resent.state)) {
        // No flight runs for it any more, so it can never finish: it was
        // interrupted.
        AssistantRequestRecord interrupted = resent;
        // The outcome counts as unknown once the request was submitted or streaming, or a provider
        // response ID exists. In an earlier active state without an ID, the flag the record
        // already had is kept.
        interrupted.outcomeUnknown = resent.outcomeUnknown || resent.state == AssistantRequestState::submitted ||
                                     resent.state == AssistantRequestState::streaming ||
                                     resent.providerResponseID.has_value();
        interrupted.state = AssistantRequestState::interrupted;
        interrupted.failureCode = AssistantFailureCode::incompleteStream;
        interrupted.generatedNotes.reset();
        std::exception_ptr failure;
        try {
            // Builds on the revision just written, so the interruption is a second, separate
            // checkpoint after the repaired one.
            AssistantRequestRecord written =
                co_await writeCheckpoint(std::move(interrupted), resent.revision, command, root, true);
            execution.result = AssistantCommandResult{std::move(written)};
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Observers are shown the unsaved state before the error goes on to execute, which
            // puts it into the result. The repaired write itself stays acknowledged.
            showUnsavedFailure(identity, owner, std::nullopt);
            publish();
            std::rethrow_exception(failure);
        }
    } else {
        try {
            (void)co_await refreshProjection(owner, command, root);
        } catch (...) {
            // The re-sent record stands; only the projection is as it was.
        }
        execution.result = AssistantCommandResult{resent};
    }
    if (auto projection = state_.projections.find(owner); projection != state_.projections.end()) {
        execution.ownerProjection = projection->second;
    }
    publish();
}

// ---- Store and provider kinds -------------------------------------------------------------

boost::asio::awaitable<void> AssistantCoordinator::executeHistory(const PreparedAssistantCommand::Pointer& command,
                                                                  const ApplicationWorkLease& root,
                                                                  AssistantOwner owner, Execution& execution) {
    requireOwner(owner);
    const CancellationToken storeCalls; // a store call under way is never cut short
    AssistantStoreReadResult stored;
    {
        FinishingStoreOperation read{AssistantStoreOperation::read(
            AssistantStoreReadPayload{AssistantStoreReadPayload::History{owner}}, command, root)};
        stored = co_await scopedRepository_->executeAssistantRead(read.operation, storeCalls);
    }
    // A history read may return nothing but history, and only for the owner asked for. An empty
    // list passes both tests, so an owner without requests gets an empty result and no error.
    const bool onlyHistory = !stored.meeting && !stored.conversation && !stored.request;
    const bool allOwn = std::all_of(stored.history.begin(), stored.history.end(),
                                    [&](const AssistantRequestRecord& r) { return r.owner() == owner; });
    if (!onlyHistory || !allOwn) throw AssistantRepositoryError::invalidRecord();
    // The owner may have been deleted while the store answered.
    requireOwner(owner);
    for (const AssistantRequestRecord& found : stored.history) {
        const AssistantRequestIdentity identity = found.identity();
        // A flight or an edit is still working on this record, and its own writes will bring
        // memory up to date.
        if (state_.flights.contains(identity) || state_.editing.contains(identity)) continue;
        // Only a newer revision replaces what is known: with 3 in memory, a stored 3 is skipped
        // and a stored 4 is taken.
        if (const AssistantRequestRecord* known = record(identity); known && known->revision >= found.revision) {
            continue;
        }
        storeRecord(found);
    }
    // A chat's projection; a failure of it costs nothing but the projection.
    // A meeting's is not read here: its projection would be the whole
    // meeting downloaded and decoded once more, and kept beside the copy the
    // application already holds, for every meeting of the library at every
    // history load. The meeting's request writes still refresh it.
    if (owner.kind() == AssistantOwnerKind::conversation) {
        try {
            FinishingStoreOperation read{AssistantStoreOperation::read(
                AssistantStoreReadPayload{AssistantStoreReadPayload::Context{owner}}, command, root)};
            AssistantStoreReadResult projection =
                co_await scopedRepository_->executeAssistantRead(read.operation, storeCalls);
            // One copy stays in the cache and the other goes out with the execution, so the cache
            // must be filled before the move.
            state_.projections.insert_or_assign(owner, projection);
            execution.ownerProjection = std::move(projection);
        } catch (...) {
        }
    }
    publish();
    std::vector<AssistantRequestRecord> list;
    // The answer is taken from the snapshot that observers get, not from the rows just read. It
    // therefore also holds requests known only in memory, and a running request appears as memory
    // has it.
    for (const auto& shown : buildSnapshot().records) {
        if (shown->owner() == owner) list.push_back(*shown);
    }
    execution.result = AssistantCommandResult{std::move(list)};
}

// Checks the assembly against the owner's current stored data, by the rules for a meeting or for a
// conversation, and hands it back unchanged. A check that throws becomes the result of the
// preview.
boost::asio::awaitable<void> AssistantCoordinator::executePreview(const PreparedAssistantCommand::Pointer& command,
                                                                  const ApplicationWorkLease& root,
                                                                  AssistantContextAssembly assembly,
                                                                  Execution& execution) {
    const AssistantOwner owner = assembly.snapshot.owner();
    requireOwner(owner);
    const CancellationToken storeCalls;
    AssistantStoreReadResult stored;
    {
        FinishingStoreOperation read{AssistantStoreOperation::read(
            AssistantStoreReadPayload{AssistantStoreReadPayload::Context{owner}}, command, root)};
        stored = co_await scopedRepository_->executeAssistantRead(read.operation, storeCalls);
    }
    const AssistantRequestRecord probe(assembly.snapshot, previewProbeConfiguration(), std::nullopt, std::nullopt);
    // A context read should bring the parent alone; requests or history in the answer mean that it
    // belongs to another kind of read.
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
    // The caller's token is passed on here, unlike in the store calls, which get a fresh token of
    // their own: a readiness check writes nothing that could be left half done.
    auto operation = AssistantProviderOperation::readiness(command->ownership()->native(), std::move(configuration));
    const AssistantProviderReply reply = co_await scopedProvider_->executeAssistantProvider(operation, cancellation);
    const auto* readiness = std::get_if<AssistantProviderReadiness>(&reply.value);
    if (readiness == nullptr) throw AssistantWorkError(WorkCode::invalidPurpose);
    execution.result = AssistantCommandResult{*readiness};
}

boost::asio::awaitable<void> AssistantCoordinator::executeRecovery(const PreparedAssistantCommand::Pointer& command,
                                                                   const ApplicationWorkLease& root, Date at,
                                                                   AssistantOwnerKind kind, Execution& execution) {
    FinishingStoreOperation write{AssistantStoreOperation::write(
        AssistantWritePayload{AssistantWritePayload::Recovery{at, kind}}, command, root)};
    // Registered before the store is called. If the recovery fails, finishExecution then finds the
    // issue in state_.issues and lists it with the result.
    if (const auto& issue = write.operation->issue()) state_.issues.insert_or_assign(issue->id(), issue);
    const CancellationToken storeCalls;
    AssistantRepositoryRecoveryReport report = co_await scopedRepository_->executeAssistantRecovery(write.operation, storeCalls);
    execution.result = AssistantCommandResult{std::move(report)};
}

} // namespace nimbra
