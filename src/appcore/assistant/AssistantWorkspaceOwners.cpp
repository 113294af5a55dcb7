// Which owners the model may serve: the overlay's target, the stored
// history of owners, the bracket around an owner's deletion, the managed
// account's disconnection, and termination, which drains every lease.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceModel.hpp"

#include "appcore/assistant/AssistantErrorText.hpp"

namespace nimbra {

// Clearing the target with an empty owner passes the unavailable check, which endDeletion relies
// on when it drops a deleted target. Choosing the current target again returns early, so
// targetEpoch_ is replaced only when the selection really changes.
void AssistantWorkspaceModel::selectOverlayTarget(const std::optional<AssistantOwner>& owner) {
    if (quitting_) return;
    if (owner && unavailable(*owner)) return;
    if (owner == overlayTarget_.get()) return;
    if (const std::optional<AssistantOwner> previous = overlayTarget_.get(); previous && screenContext_) {
        screenContext_->discard(previous, false); // a refused discard keeps the image; the selection goes on
    }
    overlayTarget_.set(owner);
    targetEpoch_.set(UUID::random());
}

// Owners are loaded one after another, and a failure becomes a notice on that owner alone while
// the loop goes on with the next. The coordinator's snapshot is applied last, over whatever was
// stored here.
boost::asio::awaitable<void> AssistantWorkspaceModel::refreshHistory(std::vector<AssistantOwner> meetingOwners,
                                                                     bool includeConversations) {
    auto self = shared_from_this();
    WorkLease lease(*this, beginWork(std::nullopt, "refresh history"));
    if (!coordinator_ || quitting_) co_return;
    std::vector<AssistantOwner> owners = std::move(meetingOwners);
    if (includeConversations) {
        for (const ConversationRecord& chat : conversations_->conversations()) {
            owners.push_back(AssistantOwner::conversation(chat.id));
        }
    }
    for (const AssistantOwner& owner : owners) {
        if (unavailable(owner) || unavailableKinds_.contains(owner.kind())) continue;
        std::vector<AssistantRequestRecord> stored;
        std::exception_ptr failure;
        try {
            stored = co_await coordinator_->history(owner);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!quitting_) setNotice(owner, std::string(historyLoadFailedPrefix) + assistantErrorText(failure));
            continue;
        }
        // The wait above may have let a quit or a deletion begin. Without this second check, the
        // records of an owner just deleted would return to the table.
        if (quitting_ || unavailable(owner)) continue;
        // Stored as the coordinator has them, without the revision gate: a
        // newer streamed copy comes back with the next snapshot.
        bool changed = false;
        // Copied after the wait and swapped back with no suspension in between, so changes made to
        // the table during the load are kept. However many records arrive, the table is modified
        // once per owner.
        Records updated = records_.get();
        for (AssistantRequestRecord& record : stored) {
            if (record.owner() != owner) continue;
            // The key is read before the record is moved into its shared copy.
            const AssistantRequestIdentity identity = record.identity();
            updated.insert_or_assign(identity, std::make_shared<const AssistantRequestRecord>(std::move(record)));
            changed = true;
        }
        if (changed) {
            records_.modify([&](Records& all) { all.swap(updated); });
            ownerWillChange_.send(owner);
        }
    }
    if (!quitting_) co_await applyCoordinatorSnapshot();
}

// Opens the bracket that endDeletion closes. The owner is marked as deleting before the first
// wait, so work that runs while this coroutine is suspended already finds the mark.
boost::asio::awaitable<void> AssistantWorkspaceModel::beginDeletion(AssistantOwner owner) {
    auto self = shared_from_this();
    latency_.discard(owner);
    // The lease names no owner. The drain below picks leases by owner, so with the owner's name on
    // it this coroutine would wait for itself.
    WorkLease lease(*this, beginWork(std::nullopt, "begin deletion"));
    ownerEpochs_.insert_or_assign(owner, UUID::random());
    deletingOwners_.modify([&](auto& owners) { owners.insert(owner); });
    ownerWillChange_.send(owner);
    if (screenContext_) screenContext_->discard(owner, false);
    revokePrepared(owner);
    if (coordinator_) co_await coordinator_->cancelAll(owner);
    std::unordered_set<UUID> ownersWork;
    for (const auto& [id, work] : workLeases_) {
        if (work.owner == owner) ownersWork.insert(id);
    }
    co_await drainWork(std::move(ownersWork));
    // Requests admitted while the drain waited.
    if (coordinator_) co_await coordinator_->cancelAll(owner);
}

// Closes the bracket for either outcome. After a failed deletion only the mark is removed, and the
// owner's records, drafts, notice and choices stay as they were.
boost::asio::awaitable<void> AssistantWorkspaceModel::endDeletion(AssistantOwner owner, bool succeeded) {
    auto self = shared_from_this();
    WorkLease lease(*this, beginWork(std::nullopt, "end deletion"));
    deletingOwners_.modify([&](auto& owners) { owners.erase(owner); });
    ownerWillChange_.send(owner);
    if (succeeded) {
        // Matching issues are gathered first because the next loop erases from the table being
        // read here. An issue without a record matches no owner and stays.
        std::vector<std::shared_ptr<AssistantWriteIssue>> owned;
        for (const auto& [id, issue] : writeIssues_.get()) {
            if (issue->record() && issue->record()->owner() == owner) owned.push_back(issue);
        }
        for (const auto& issue : owned) {
            // Each issue has its own try: one that cannot be resolved stays in the table and
            // raises the notice, and the others are still handled.
            try {
                issue->resolveByOwner();
                writeIssues_.modify([&](WriteIssues& all) { all.erase(issue->id()); });
                issuesChanged({issue});
            } catch (...) {
                setGlobalNotice(std::string(deletionReviewNotice));
            }
        }
        deletedOwners_.modify([&](auto& owners) { owners.insert(owner); });
        records_.modify([&](Records& all) {
            std::erase_if(all, [&](const auto& entry) { return entry.first.owner == owner; });
        });
        drafts_->deletedOwner(owner);
        setNotice(owner, std::nullopt);
        submissionFailureNotices_.erase(owner);
        if (historyChoices_.get().contains(owner)) historyChoices_.modify([&](auto& all) { all.erase(owner); });
        if (sessionModeChoices_.get().contains(owner)) sessionModeChoices_.modify([&](auto& all) { all.erase(owner); });
        // The deleted owner's records, notice, choices and drafts went together.
        ownerWillChange_.send(owner);
        if (overlayTarget_.get() == owner) selectOverlayTarget(std::nullopt);
        if (coordinator_) co_await coordinator_->forgetDeletedOwner(owner);
    }
    co_await applyCoordinatorSnapshot();
}

// The new token makes a readiness check already under way fail isCurrentReadiness, so its late
// answer cannot overwrite the state set here.
void AssistantWorkspaceModel::beginManagedAccountDisconnection() {
    managedAccountDisconnecting_.set(true);
    readinessToken_ = UUID::random();
    readiness_.set(AssistantProviderReadiness::notConfigured);
    drafts_->beginAccountTransition();
    revokePrepared(std::nullopt);
}

// The first cancellation lets the deliveries end so that the drain can finish; the second reaches
// requests admitted during that wait.
boost::asio::awaitable<void> AssistantWorkspaceModel::disconnectManagedAccount() {
    auto self = shared_from_this();
    if (quitting_) co_return;
    beginManagedAccountDisconnection();
    if (coordinator_) co_await coordinator_->cancelAll();
    co_await drainWork(deliveryWorkLeases_);
    if (coordinator_) co_await coordinator_->cancelAll();
}

// The synchronous half of termination, which does its work once however often it is called. The
// flag goes up first because the readiness and credential methods refuse on it.
void AssistantWorkspaceModel::beginTermination() {
    if (quitting_) return;
    quitting_ = true;
    admissionWillChange_.send();
    deliveryEpoch_ = UUID::random();
    readinessToken_ = UUID::random();
    if (!sessionModeChoices_.get().empty()) {
        sessionModeChoices_.set({});
        ownerWillChange_.sendAll();
    }
    revokePrepared(std::nullopt);
    // Held as a copy: revokeCredential takes its argument by reference, empties
    // preparedCredential_ and then still reads the command.
    if (const PreparedAssistantCredentialCommand::Pointer prepared = preparedCredential_.get()) revokeCredential(prepared);
    for (const auto& [id, worker] : commandWorkers_) {
        // Cancels run to their end.
        const auto executing = executingCommands_.find(id);
        if (executing == executingCommands_.end() || executing->second.core->action() != AssistantCommandAction::cancel) {
            worker.cancel();
        }
    }
    if (credentialWorker_) credentialWorker_->cancel();
    if (screenContext_) screenContext_->quit();
    conversations_->quit();
}

// Takes no lease of its own, since it waits for all of them below. Conversations and screen
// capture are told to stop before that drain, and the observation task is cancelled only in
// finishTermination, after it.
boost::asio::awaitable<void> AssistantWorkspaceModel::prepareForTermination() {
    auto self = shared_from_this();
    beginTermination();
    if (coordinator_) co_await coordinator_->cancelAll();
    co_await conversations_->quitAndWait();
    if (screenContext_) co_await screenContext_->quitAndWait();
    co_await drainWork(std::nullopt);
    if (coordinator_) co_await coordinator_->cancelAll();
    finishTermination();
}

void AssistantWorkspaceModel::finishTermination() {
    latency_.discardAll();
    // Does nothing after prepareForTermination, and covers a caller that comes straight here.
    beginTermination();
    if (observationTask_) observationTask_->cancel();
}

bool AssistantWorkspaceModel::acceptScreenChange(const AssistantOwner& owner, const std::optional<UUID>& imageID,
                                                 bool attached, bool consumed) {
    // The owner's question draft records the image; a refusal keeps the
    // current one and shows the draft's notice.
    if (!drafts_->updateImage(owner, imageID, attached)) {
        setNotice(owner, drafts_->notice());
        return false;
    }
    // An image handed to a request cancels nothing.
    if (consumed) return true;
    // Submissions frozen with the owner's previous image no longer say what
    // the user sees: withdrawn while queued, cancelled once running.
    std::vector<AssistantRequestIdentity> stale;
    // Prepared and executing commands are both searched. Identities are only collected here and
    // acted on afterwards, so no cancellation runs while a table is being iterated.
    const Commands* tables[] = {&preparedCommands_.get(), &executingCommands_};
    for (const Commands* table : tables) {
        for (const auto& [id, command] : *table) {
            const std::optional<AssistantSubmissionIntent>& submission = command.submission;
            if (command.owner != owner || !submission || !submission->usesScreenAttachment || !submission->imageID) {
                continue;
            }
            // For a submission frozen with image A: attaching B makes it stale because the
            // identifiers differ, detaching A makes it stale because nothing is attached, and
            // reporting A as attached again leaves it alone.
            if ((imageID != submission->imageID || !attached) && command.core->requestIdentity()) {
                stale.push_back(*command.core->requestIdentity());
            }
        }
    }
    for (const AssistantRequestIdentity& identity : stale) {
        if (cancelUnclaimed(identity)) continue;
        try {
            scheduleCancellation(prepareCancel(identity));
        } catch (...) {
            // Left to finish.
        }
    }
    return true;
}

} // namespace nimbra
