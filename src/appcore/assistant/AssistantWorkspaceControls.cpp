// What acts on a request after it was asked for: withdrawing a queued one,
// cancelling a running one (in the background when it must), retrying,
// repairing and reviewing unresolved writes, and the owners' notices.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceModel.hpp"

#include <algorithm>

#include "appcore/reply/GeneratedNotesText.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace {

std::vector<std::shared_ptr<AssistantWriteIssue>> sortedByID(std::vector<std::shared_ptr<AssistantWriteIssue>> issues) {
    std::sort(issues.begin(), issues.end(), [](const auto& a, const auto& b) {
        // Ids are unique in the table, so sorting by their text gives a repeatable list, whatever
        // order the table is walked in.
        return a->id().rawValue.uppercaseString() < b->id().rawValue.uppercaseString();
    });
    return issues;
}

} // namespace

// Withdraws a request that is still just reserved. False means that nothing was withdrawn, either
// because none was found or because it could not be revoked; stopping it then takes a cancel
// through its control, from prepareCancel.
bool AssistantWorkspaceModel::cancelUnclaimed(const AssistantRequestIdentity& identity) {
    for (const auto& [id, command] : preparedCommands_.get()) {
        if (!command.isSubmitOrRetry() || command.core->requestIdentity() != identity) continue;
        if (command.core->revokeUnclaimed() != PrimaryAdmissionRevocation::revoked) return false;
        const AssistantWorkspaceCommand withdrawn = command; // the table entry goes next
        preparedCommands_.modify([&](Commands& all) { all.erase(withdrawn.identity()); });
        if (withdrawn.owner) ownerWillChange_.send(*withdrawn.owner);
        flightsChanged();
        commandEnded(withdrawn);
        setNotice(identity.owner, std::string(queuedRequestCancelledNotice));
        // Leaves at once: the table has changed, so the loop's iterator must not be used again.
        return true;
    }
    return false;
}

AssistantWorkspaceCommand AssistantWorkspaceModel::prepareCancel(const AssistantRequestIdentity& identity) {
    const auto found = controls_.find(identity);
    // Needs a live control, the one reserve put in or one brought by the execution or a snapshot.
    // A retired one is refused, as is a missing one.
    if (found == controls_.end() || !found->second || found->second->isRetired()) throw AssistantSubmissionError();
    PreparedAssistantCommand::Pointer core = found->second->prepareCancel();
    // No action goes along, so the cancel takes no pending slot of its own.
    return reserve(std::move(core), std::nullopt, identity.owner, std::nullopt);
}

AssistantWorkspaceCommand AssistantWorkspaceModel::prepareRetry(const AssistantRequestIdentity& identity) {
    const AssistantRequestRecord* original = record(identity);
    if (!original) throw AssistantSubmissionError();
    if (original->configuration().provider != AssistantProviderKind::managedService) throw AssistantWorkspaceError();
    const AssistantAction action = original->context().action;
    if (!canSubmit(identity.owner, action, true)) throw AssistantSubmissionError();
    PreparedAssistantCommand::Pointer core =
        PreparedAssistantCommand::prepareRetry(workGate_, *original, clock_.now(), std::nullopt, std::nullopt);
    // With no submission to read it from, the original's action is passed by hand; without it the
    // retry would hold no pending slot.
    return reserve(std::move(core), std::nullopt, identity.owner, action);
}

AssistantWorkspaceCommand AssistantWorkspaceModel::prepareRepair(const std::shared_ptr<AssistantWriteIssue>& issue) {
    // Throws each time it is called, so the lines after a refuse() can rely on the tested
    // condition.
    const auto refuse = [] { throw AssistantWorkError(AssistantWorkError::Code::invalidReconciliation); };
    if (!issue) refuse();
    const auto held = writeIssues_.get().find(issue->id());
    // Compares the object, not just the id: if a snapshot put another issue in under the same id,
    // the old pointer is refused.
    if (held == writeIssues_.get().end() || held->second != issue) refuse();
    if (!issue->record()) refuse();
    const AssistantOwner owner = issue->record()->owner();
    if (quitting_ || unavailable(owner)) refuse();
    PreparedAssistantCommand::Pointer core = PreparedAssistantCommand::prepareRepair(workGate_, issue);
    return reserve(std::move(core), std::nullopt, owner, std::nullopt);
}

bool AssistantWorkspaceModel::resolve(const std::shared_ptr<AssistantWriteIssue>& issue) {
    if (!issue) return false;
    const auto held = writeIssues_.get().find(issue->id());
    if (held == writeIssues_.get().end() || held->second != issue) return false;
    try {
        // Comes before the removal: if it throws, the issue stays in the table and a global notice
        // reports the failure.
        issue->resolveByOwner();
    } catch (...) {
        setGlobalNotice(std::string(resolveFailedNotice));
        return false;
    }
    writeIssues_.modify([&](WriteIssues& all) { all.erase(issue->id()); });
    issuesChanged({issue});
    return true;
}

std::vector<std::shared_ptr<AssistantWriteIssue>> AssistantWorkspaceModel::unresolvedIssues(const AssistantOwner& owner) const {
    ownerWillChange_.noteRead(owner);
    std::vector<std::shared_ptr<AssistantWriteIssue>> list;
    for (const auto& [id, issue] : writeIssues_.getUnfollowed()) {
        // An issue without a record has no owner to show it under; unresolvedRecoveryIssues lists
        // those.
        if (issue->record() && issue->record()->owner() == owner && issue->isUnresolved()) list.push_back(issue);
    }
    return sortedByID(std::move(list));
}

std::vector<std::shared_ptr<AssistantWriteIssue>> AssistantWorkspaceModel::unresolvedRecoveryIssues() const {
    // Matches issuesChanged, which sends this signal, not an owner's, for issues without a record.
    statusWillChange_.noteRead();
    std::vector<std::shared_ptr<AssistantWriteIssue>> list;
    for (const auto& [id, issue] : writeIssues_.getUnfollowed()) {
        if (!issue->record() && issue->isUnresolved()) list.push_back(issue);
    }
    return sortedByID(std::move(list));
}

std::optional<std::string> AssistantWorkspaceModel::storageFailureDescription(const AssistantRequestRecord& record) const {
    if (!testingRecordingReliability_ || record.failureCode != AssistantFailureCode::storage) return std::nullopt;
    const auto failure = submissionFailureNotices_.find(record.owner());
    // The failure must belong to this very request and be one where nothing was stored; a later
    // failure of the same owner replaces the entry, and this request then gets no description.
    if (failure == submissionFailureNotices_.end() || failure->second.identity != record.identity() ||
        !failure->second.safeAdmissionFailure) {
        return std::nullopt;
    }
    // Once the notice was dismissed or replaced, its text is not offered again here.
    if (notice(record.owner()) != failure->second.message) return std::nullopt;
    return failure->second.message;
}

std::optional<std::string> AssistantWorkspaceModel::notice(const AssistantOwner& owner) const {
    ownerWillChange_.noteRead(owner);
    const Notices& notices = notices_.getUnfollowed();
    const auto found = notices.find(owner);
    if (found == notices.end()) return std::nullopt;
    return found->second;
}

void AssistantWorkspaceModel::dismissNotice(const AssistantOwner& owner) {
    setNotice(owner, std::nullopt);
    // Both go, so that storageFailureDescription stops answering and reserve finds no old failure
    // to clear.
    submissionFailureNotices_.erase(owner);
}

void AssistantWorkspaceModel::newQuestion(const std::optional<AssistantOwner>& owner) {
    if (quitting_ || !owner) return;
    const AssistantOwner target = *owner;
    // Passed as a callback, not run here first, so whether the owner's screen image goes is left
    // to the draft model.
    const bool started = drafts_->newQuestion(target, [this, target] {
        if (screenContext_) screenContext_->discard(target, false);
    });
    if (!started) setNotice(target, drafts_->notice());
}

bool AssistantWorkspaceModel::openGeneratedEditor(const AssistantRequestIdentity& identity) {
    if (quitting_ || unavailable(identity.owner)) return false;
    const AssistantRequestRecord* held = record(identity);
    if (!held || !held->generatedNotes) return false;
    // The newest saved edit, else the notes as generated.
    if (!held->notesEdits.empty()) {
        // The list is taken as oldest first. Its last text is opened with that edit's revision;
        // notes without edits open with revision 0.
        const AssistantNotesEdit& last = held->notesEdits.back();
        return drafts_->openGenerated(identity, last.text, last.revision);
    }
    return drafts_->openGenerated(identity, generatedNotesText(*held->generatedNotes), 0);
}

AssistantWorkspaceCommand AssistantWorkspaceModel::prepareGeneratedEdit(const GeneratedNotesSaveIntent& intent) {
    // A save of this draft already under way refuses a second.
    if (quitting_ || unavailable(intent.identity.owner)) throw AssistantSubmissionError();
    const AssistantRequestRecord* original = record(intent.identity);
    if (!original || drafts_->generatedIsPending(intent.identity)) throw AssistantSubmissionError();
    // The draft's editor, when it holds this very text.
    const std::optional<AssistantEditorBinding> binding = drafts_->generatedBinding(intent.identity, intent.text);
    // Without a matching binding, the editor and its revision stay empty together and the
    // acknowledging flag is false.
    PreparedAssistantCommand::Pointer core = PreparedAssistantCommand::prepareEdit(
        workGate_, *original, intent.text,
        binding ? std::optional<ApplicationEditorRegistration>(binding->editor) : std::nullopt,
        binding ? std::optional<std::uint64_t>(binding->revision) : std::nullopt, binding && binding->acknowledges);
    // Reserves the edit's command and marks the draft's save as pending under it.
    AssistantWorkspaceCommand command = reserve(std::move(core), std::nullopt, intent.identity.owner, std::nullopt);
    // Follows reserve because the mark needs the command's identity; if the preparation throws,
    // the draft is not left pending.
    drafts_->markGeneratedPending(intent.identity, command.identity());
    return command;
}

void AssistantWorkspaceModel::scheduleCancellation(const AssistantWorkspaceCommand& command) {
    const ApplicationCommandID id = command.identity();
    // Stops a cancel from being scheduled twice, also when its own background run is refused and
    // comes back through revoke.
    if (acceptedCancelCleanup_.contains(id)) return;
    // Taken before the task starts, so hasWork and drainWork count the cancel from this moment.
    const UUID lease = beginWork(command.owner, "background cancel");
    // Holds the model strongly: an accepted cancel runs even when the model
    // is being released, and quit waits for its lease.
    auto body = [self = shared_from_this(), command, lease](CancellationToken) -> boost::asio::awaitable<void> {
        // execute turns failures into notices, so the entry and the lease are given up after a
        // failed cancel too.
        co_await self->execute(command);
        self->acceptedCancelCleanup_.erase(command.identity());
        self->endWork(lease);
    };
    acceptedCancelCleanup_.insert_or_assign(id, spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

void AssistantWorkspaceModel::revoke(const AssistantWorkspaceCommand& command) {
    switch (command.core->revokeUnclaimed()) {
    case PrimaryAdmissionRevocation::revoked:
        // run may have moved the command out already; commandEnded below is due in either case.
        if (preparedCommands_.get().contains(command.identity())) {
            preparedCommands_.modify([&](Commands& all) { all.erase(command.identity()); });
            if (command.owner) ownerWillChange_.send(*command.owner);
            flightsChanged();
        }
        commandEnded(command);
        return;
    case PrimaryAdmissionRevocation::alreadyClaimed:
        // A claimed cancel that still sits in the table has not been handed to a worker by run, so
        // it is carried out in the background. Other claimed commands are left alone.
        if (command.core->action() == AssistantCommandAction::cancel &&
            preparedCommands_.get().contains(command.identity())) {
            scheduleCancellation(command);
        }
        return;
    case PrimaryAdmissionRevocation::unavailable:
        return;
    }
}

void AssistantWorkspaceModel::revokePrepared(const std::optional<AssistantOwner>& owner) {
    // Copied out first, because revoke changes the table being walked. No owner means the commands
    // of all owners; cancels stay reserved.
    std::vector<AssistantWorkspaceCommand> withdrawn;
    for (const auto& [id, command] : preparedCommands_.get()) {
        if (command.core->action() == AssistantCommandAction::cancel) continue;
        if (owner && command.owner != owner) continue;
        withdrawn.push_back(command);
    }
    for (const AssistantWorkspaceCommand& command : withdrawn) revoke(command);
}

} // namespace nimbra
