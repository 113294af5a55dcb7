// Keeping an open cloud workspace current (the refresh when the application
// becomes active) and bringing a failed one back (the user's retry); the
// refresh after a capture command or a meeting edit, and the links between
// an interrupted meeting and its continuations.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "foundation/memory/FreedMemory.hpp"

namespace nimbra {

namespace {

constexpr std::chrono::seconds cloudRefreshInterval{20};

} // namespace

void AppModel::retryCloudWorkspace() {
    if (!cloudAccount_ || cloudWorkspaceChanging_.get()) return;
    // A transition held before is not cancelled; only its handle moves on.
    startCloudTransition(false);
}

boost::asio::awaitable<void> AppModel::refreshCloudWorkspace() {
    auto self = shared_from_this();
    // One refresh at a time, once storage is ready, outside a workspace change or a quit.
    if (!cloudSubject_ || !storageReady_.get() || cloudWorkspaceChanging_.get() || cloudRefreshInProgress_ ||
        terminationInProgress_) {
        co_return;
    }
    // The incremental rollout refreshes at most every 20 seconds.
    const bool incremental = appmodel::rolloutUses(cloudConfiguration_, &ManagedOptimizationSwitches::usesIncrementalHistory);
    if (incremental && lastCloudRefreshAt_ && clock_->continuousTime() - *lastCloudRefreshAt_ < cloudRefreshInterval) {
        co_return;
    }
    // Every exit from here runs the closing step.
    cloudRefreshInProgress_ = true;
    const UUID epoch = cloudEpoch_;
    // The steps report their own failures; anything else that escapes still
    // ends in the closing step, or no refresh would ever run again.
    try {
        co_await refreshCurrentWorkspace(epoch);
    } catch (...) {
    }
    // Closing step.
    cloudRefreshInProgress_ = false;
    if (incremental) lastCloudRefreshAt_ = clock_->continuousTime();
}

boost::asio::awaitable<void> AppModel::refreshCurrentWorkspace(UUID epoch) {
    auto self = shared_from_this();
    // Other devices' changes show in the listed records: a meeting
    // whose record is unchanged is not downloaded and decoded again.
    co_await refreshHistory(true);
    if (cloudEpoch_ == epoch) {
        // Requests and modes follow while the workspace is still this one.
        co_await refreshAssistantHistory();
        const std::shared_ptr<ModeLibraryModel> modes = modeLibrary_.get();
        co_await modes->refreshIfClean();
        // Unsaved edits are never overwritten by the stored document.
        const std::shared_ptr<CloudAccountPreferencesModel> preferences = cloudPreferences_;
        if (preferences && !preferences->hasPendingChanges()) {
            std::exception_ptr failure;
            try {
                const ApplicationWorkLease lease = workGate_->admitRoot(ApplicationActivity::storageMutation);
                try {
                    co_await preferences->load(lease);
                } catch (...) {
                    failure = std::current_exception();
                }
                workGate_->finish(lease);
            } catch (...) {
                failure = std::current_exception();
            }
            if (cloudEpoch_ == epoch) {
                if (failure) {
                    cloudWorkspaceNotice_.set(appmodel::userText(failure));
                } else {
                    applyCloudPreferences(preferences->value());
                }
            }
        }
    }
}

// ---- After a capture command or a meeting edit -------------------------------------------

boost::asio::awaitable<void> AppModel::refreshAfterCommand(std::optional<SessionID> affectedSessionID,
                                                          CancellationToken token) {
    auto self = shared_from_this();
    // The workspace at the start decides whether the result still applies.
    const std::shared_ptr<SessionCoordinator> coordinator = coordinator_;
    if (!coordinator) co_return;
    const UUID epoch = cloudEpoch_;
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    const CoordinatorSnapshot first = co_await coordinator->snapshot();
    receive(first);
    // A command changes the meetings it touched, not the library: whatever
    // the rollout profile, unchanged meetings are reused and only the
    // assistant history of the meetings in view is read again. Reloading
    // everything here cost a whole library's download and decode at every
    // start and stop of a meeting.
    // The meetings in view, before any wait.
    std::vector<AssistantOwner> inView;
    auto consider = [&](const std::optional<AssistantOwner>& owner) {
        if (!owner || owner->kind() != AssistantOwnerKind::meeting) return;
        const SessionID id = *owner->sessionID();
        if (sessionIsUnavailable(id)) return;
        if (std::find(inView.begin(), inView.end(), *owner) == inView.end()) inView.push_back(*owner);
    };
    consider(affectedSessionID ? std::optional(AssistantOwner::meeting(*affectedSessionID)) : std::nullopt);
    consider(selectedAssistantOwner());
    consider(workspace->overlayTarget());
    consider(latestActiveSnapshot_ ? std::optional(AssistantOwner::meeting(latestActiveSnapshot_->session.id))
                                   : std::nullopt);
    // The workspace, coordinator or account may change during each wait,
    // and the caller may give up on the refresh.
    auto stillCurrent = [&] {
        return cloudEpoch_ == epoch && coordinator_ == coordinator && assistantWorkspace_.get() == workspace &&
               !cloudWorkspaceChanging_.get() && !terminationInProgress_ && !token.isCancelled();
    };
    // A cancelled caller's history refresh ends quietly as well.
    co_await refreshHistory(true, token);
    if (!stillCurrent()) co_return;
    std::erase_if(inView, [&](const AssistantOwner& owner) { return sessionIsUnavailable(*owner.sessionID()); });
    std::sort(inView.begin(), inView.end(), [](const AssistantOwner& a, const AssistantOwner& b) {
        return a.rawValue().uppercaseString() < b.rawValue().uppercaseString();
    });
    co_await workspace->refreshHistory(std::move(inView), false);
    if (!stillCurrent()) co_return;
    const CoordinatorSnapshot last = co_await coordinator->snapshot();
    receive(last);
    // A meeting's work has ended: what its queues, copies and reads freed
    // goes back to the system rather than stay with the allocator.
    if (!isActive(phase_.get())) memory::returnFreedMemory();
}

std::optional<MeetingRecoveryProvenance> AppModel::recoveryProvenance(SessionID id) const {
    recoveryWillChange_.noteRead();
    if (sessionIsUnavailable(id)) return std::nullopt;
    const auto found = snapshots_->find(id);
    if (found == snapshots_->end()) return std::nullopt;
    // Where the meeting came from: the meeting it continues and its last durable checkpoint.
    MeetingRecoveryProvenance provenance;
    provenance.originalID = found->second.session.recoveryOfSessionID;
    provenance.lastDurableCheckpoint = found->second.session.lastDurableCheckpoint;
    if (provenance.originalID) {
        if (const MeetingPresentation* original = sessions_.get().find(*provenance.originalID)) {
            provenance.original = *original;
        }
    }
    // Only listed, available, loaded meetings continue this one.
    for (const MeetingPresentation& listed : sessions_.get()) {
        if (sessionIsUnavailable(listed.id)) continue;
        const auto continuation = snapshots_->find(listed.id);
        if (continuation != snapshots_->end() && continuation->second.session.recoveryOfSessionID == id) {
            provenance.continuations.push_back(listed);
        }
    }
    return provenance;
}

} // namespace nimbra
