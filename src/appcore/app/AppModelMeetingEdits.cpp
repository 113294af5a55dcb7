// Edits of a saved meeting: a rename, a correction of one transcript
// segment, or deleting the whole meeting. Each is admitted synchronously
// (`prepareSessionMutation`), bound to the coordinator and the account epoch
// of that moment, and executed later on that same coordinator only; a
// binding of another account never runs. An edit whose cloud write stayed
// unconfirmed is kept for the user to review until the store confirms it or
// the user marks it reviewed.
//
// Every edit holds account and quit work from its preparation until its
// execution (or the quit drain) ends it; a deletion holds a second unit of
// its own while it runs. Between suspensions the account may change: after
// the coordinator's answer the epoch decides whether anything else happens.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/app/AppModelSessionMutationState.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra {

namespace {

constexpr std::size_t maximumPreparedEdits = 64;
constexpr std::size_t maximumRetainedIssues = 256;

constexpr std::string_view changeNotSavedPrefix = "The change could not be saved. Your edit remains available. ";
constexpr std::string_view meetingNotDeletedPrefix = "The meeting could not be deleted. ";
constexpr std::string_view titleNotSavingPrefix = "The meeting title could not begin saving. ";
constexpr std::string_view notMarkedReviewedPrefix = "This change could not be marked reviewed. ";

bool isDelete(const PreparedSessionMutation& command) {
    return std::holds_alternative<PreparedSessionMutation::Delete>(command.change());
}

// An issue the store or the user has settled since it was retained.
bool issueIsSettled(const PreparedSessionMutation& command) {
    const std::shared_ptr<SessionMutationWriteIssue> issue = command.writeIssue();
    return issue && !issue->isUnresolved();
}

} // namespace

std::shared_ptr<PreparedSessionMutation> AppModel::prepareSessionMutation(SessionID owner,
                                                                          PreparedSessionMutation::Change change) {
    if (terminationInProgress_ || cloudWorkspaceChanging_.get() || !coordinator_ ||
        sessionMutations_->bindings.size() >= maximumPreparedEdits || sessionIsUnavailable(owner)) {
        throw CoordinatorError::busy();
    }
    std::shared_ptr<PreparedSessionMutation> command =
        PreparedSessionMutation::make(owner, std::move(change), workGate_);
    AccountMutationTracking::Registration work =
        beginAccountMutation("sessionMutation", AccountMutationTracking::Scope::accountAndQuit);
    const UUID accountWork = work.id();
    sessionMutations_->work.insert_or_assign(accountWork, std::move(work));
    sessionMutations_->bindings.insert_or_assign(
        command.get(), SessionMutationState::Binding{command, coordinator_, cloudEpoch_, accountWork});
    return command;
}

void AppModel::endSessionMutationWork(const UUID& id) {
    // Ending the registration ends the work by its id as well.
    if (auto kept = sessionMutations_->work.find(id); kept != sessionMutations_->work.end()) {
        AccountMutationTracking::Registration work = std::move(kept->second);
        sessionMutations_->work.erase(kept);
        work.end();
    } else {
        endAccountMutation(id);
    }
}

boost::asio::awaitable<bool> AppModel::executeSessionMutation(std::shared_ptr<PreparedSessionMutation> command) {
    auto self = shared_from_this();
    // The binding is taken once; a second execution finds none.
    const auto found = sessionMutations_->bindings.find(command.get());
    if (found == sessionMutations_->bindings.end()) {
        command->revokeUnclaimed();
        co_return false;
    }
    const SessionMutationState::Binding binding = std::move(found->second);
    sessionMutations_->bindings.erase(found);
    const SessionID meeting = command->sessionID();

    // A stale edit never runs.
    if (terminationInProgress_ || cloudWorkspaceChanging_.get() || !coordinator_ ||
        coordinator_ != binding.coordinator || cloudEpoch_ != binding.epoch || sessionIsUnavailable(meeting)) {
        command->revokeUnclaimed();
        endSessionMutationWork(binding.accountWork);
        co_return false;
    }

    // A deletion.
    if (isDelete(*command)) {
        const bool deleted = co_await deleteSession(command);
        if (deleted) {
            pruneSessionMutationIssues();
        } else {
            retainSessionMutationIssue(command, binding.epoch);
        }
        endSessionMutationWork(binding.accountWork);
        co_return deleted;
    }

    // A rename or a correction.
    const UUID epoch = cloudEpoch_;
    std::exception_ptr failure;
    try {
        co_await binding.coordinator->executeSessionMutation(command);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        retainSessionMutationIssue(command, binding.epoch);
        command->revokeUnclaimed();
        notice_.set(std::string(changeNotSavedPrefix) + appmodel::userText(failure));
        endSessionMutationWork(binding.accountWork);
        co_return false;
    }
    if (cloudEpoch_ != epoch) {
        endSessionMutationWork(binding.accountWork);
        co_return false;
    }
    pruneSessionMutationIssues();
    co_await refreshAfterCommand(meeting, CancellationToken());
    endSessionMutationWork(binding.accountWork);
    co_return true;
}

boost::asio::awaitable<bool> AppModel::deleteSession(std::shared_ptr<PreparedSessionMutation> command) {
    auto self = shared_from_this();
    const SessionID id = command->sessionID();
    const AssistantOwner owner = AssistantOwner::meeting(id);
    // Work of its own, ended on every path.
    AccountMutationTracking::Registration work =
        beginAccountMutation("deleteSession", AccountMutationTracking::Scope::accountAndQuit);
    // No deletion during a quit, a workspace change, or while the same meeting is being deleted.
    const std::shared_ptr<SessionCoordinator> coordinator = coordinator_;
    if (terminationInProgress_ || cloudWorkspaceChanging_.get() || !coordinator ||
        deletingSessionIDs_.get().contains(id)) {
        command->revokeUnclaimed();
        co_return false;
    }
    // The meeting is marked as being deleted, and the areas that hold it let it go.
    const UUID epoch = cloudEpoch_;
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    deletingSessionIDs_.modify([&](std::unordered_set<SessionID>& ids) { ids.insert(id); });
    if (const std::shared_ptr<ScreenContextModel> screen = screenContext_.get()) {
        (void)screen->discard(owner, false);
    }
    co_await workspace->beginDeletion(owner);

    const auto notDeleted = [&](const std::exception_ptr& error) -> boost::asio::awaitable<void> {
        notice_.set(std::string(meetingNotDeletedPrefix) + appmodel::userText(error));
        co_await workspace->endDeletion(owner, false);
        deletingSessionIDs_.modify([&](std::unordered_set<SessionID>& ids) { ids.erase(id); });
    };

    std::exception_ptr failure;
    try {
        co_await coordinator->executeSessionMutation(command);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        command->revokeUnclaimed();
        co_await notDeleted(failure);
        co_return false;
    }
    // Another account's caches are left alone.
    if (cloudEpoch_ != epoch) {
        deletingSessionIDs_.modify([&](std::unordered_set<SessionID>& ids) { ids.erase(id); });
        co_return false;
    }
    // Hidden at once.
    locallyDeletedSessions_.modify([&](std::unordered_set<SessionID>& ids) { ids.insert(id); });
    // An update draft of the meeting goes with it.
    try {
        if (updateEditorDrafts_) updateEditorDrafts_->deletedSession(id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await notDeleted(failure);
        co_return false;
    }
    // The deleted meeting leaves the drafts and the caches.
    if (const std::shared_ptr<MeetingNotesDraftModel> drafts = meetingNotesDrafts_.get()) drafts->deletedOwner(id);
    eraseSnapshot(id);
    if (latestActiveSnapshot_ && latestActiveSnapshot_->session.id == id) latestActiveSnapshot_.reset();
    forgetMeetingRecap(id);
    const CoordinatorSnapshot snapshot = co_await coordinator->snapshot();
    receive(snapshot);
    // Its provisional transcript goes too.
    std::erase_if(currentProvisional_,
                  [&](const TranscriptUpdate& update) { return update.identity.sessionID == id; });
    rebuildPresentations();
    co_await workspace->endDeletion(owner, true);
    // A page showing the deleted meeting goes back to the list.
    if (destination_.get().meetingID() == id) setDestination(ConsoleDestination::sessions());
    deletingSessionIDs_.modify([&](std::unordered_set<SessionID>& ids) { ids.erase(id); });
    co_await refreshAfterCommand(id, CancellationToken());
    co_return true;
}

void AppModel::eraseSnapshot(SessionID id) {
    if (!snapshots_->contains(id)) return;
    auto copy = std::make_shared<MeetingCache>(*snapshots_);
    copy->erase(id);
    writableSnapshots_ = copy;
    snapshots_ = std::move(copy);
}

boost::asio::awaitable<bool> AppModel::renameSession(MeetingRenameIntent intent) {
    auto self = shared_from_this();
    std::shared_ptr<PreparedSessionMutation> command;
    try {
        command = prepareSessionMutation(intent.owner, intent.change());
    } catch (...) {
        notice_.set(std::string(titleNotSavingPrefix) + appmodel::userText(std::current_exception()));
        co_return false;
    }
    co_return co_await executeSessionMutation(std::move(command));
}

void AppModel::pruneSessionMutationIssues() {
    const std::vector<std::shared_ptr<PreparedSessionMutation>>& issues = sessionMutationIssues_.get();
    if (std::none_of(issues.begin(), issues.end(), [](const auto& command) { return issueIsSettled(*command); })) {
        return;
    }
    sessionMutationIssues_.modify([&](std::vector<std::shared_ptr<PreparedSessionMutation>>& list) {
        std::erase_if(list, [&](const std::shared_ptr<PreparedSessionMutation>& command) {
            if (!issueIsSettled(*command)) return false;
            sessionMutations_->issueEpochs.erase(command.get());
            return true;
        });
    });
}

void AppModel::retainSessionMutationIssue(const std::shared_ptr<PreparedSessionMutation>& command, UUID epoch) {
    pruneSessionMutationIssues();
    const std::shared_ptr<SessionMutationWriteIssue> issue = command->writeIssue();
    if (!issue || !issue->isUnresolved()) return;
    const std::vector<std::shared_ptr<PreparedSessionMutation>>& issues = sessionMutationIssues_.get();
    if (std::find(issues.begin(), issues.end(), command) != issues.end()) return;
    if (issues.size() >= maximumRetainedIssues) return;
    sessionMutationIssues_.modify(
        [&](std::vector<std::shared_ptr<PreparedSessionMutation>>& list) { list.push_back(command); });
    sessionMutations_->issueEpochs.insert_or_assign(command.get(), epoch);
}

bool AppModel::resolveSessionMutationIssue(const std::shared_ptr<PreparedSessionMutation>& command) {
    const std::vector<std::shared_ptr<PreparedSessionMutation>>& issues = sessionMutationIssues_.get();
    if (cloudWorkspaceChanging_.get() || terminationInProgress_ || !command ||
        std::find(issues.begin(), issues.end(), command) == issues.end()) {
        return false;
    }
    const auto epoch = sessionMutations_->issueEpochs.find(command.get());
    if (epoch == sessionMutations_->issueEpochs.end() || epoch->second != cloudEpoch_) return false;
    try {
        command->resolveWriteIssueByOwner();
    } catch (...) {
        notice_.set(std::string(notMarkedReviewedPrefix) + appmodel::userText(std::current_exception()));
        return false;
    }
    pruneSessionMutationIssues();
    return true;
}

} // namespace nimbra
