// Loading the meeting history from the meeting store and the assistant
// history of the listed meetings.
//
// This is the simple form the model core needs: every listed meeting is
// loaded again, meetings gone from the store are not looked for, the run is
// not registered as account work, and the assistant history is reloaded for
// every visible meeting. The history group's own work adds the reuse of
// unchanged meetings, the clean-up of vanished ones, the work tracking and
// the incremental assistant history.

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "application/session/SessionCoordinator.hpp"

namespace nimbra {

boost::asio::awaitable<void> AppModel::refreshHistory(bool reusingUnchangedMeetings) {
    (void)reusingUnchangedMeetings;
    auto self = shared_from_this();
    // 1. Nothing moves while a software update is reserved.
    if (workGate_->snapshot().updateOperation) co_return;
    // 3., 4.
    const std::shared_ptr<SessionCoordinator> coordinator = coordinator_;
    if (!coordinator) co_return;
    const UUID epoch = cloudEpoch_;
    // Sign-out and quit wait for the run to end.
    const AccountMutationTracking::Registration work =
        beginAccountMutation("refreshHistory", AccountMutationTracking::Scope::accountAndQuit);
    bool failed = false;
    try {
        // 5., 6. The listing, each meeting loaded one at a time.
        const std::vector<SessionRecord> records = co_await coordinator->listSessions();
        MeetingCache fresh;
        for (const SessionRecord& record : records) {
            if (locallyDeletedSessions_.get().contains(record.id)) continue;
            std::optional<MeetingSnapshot> loaded = co_await coordinator->loadSession(record.id);
            // Deleted by the user while it loaded: not put back.
            if (!loaded || locallyDeletedSessions_.get().contains(record.id)) continue;
            fresh.insert_or_assign(record.id, std::move(*loaded));
        }
        // 7. A replaced or changing workspace keeps its own cache.
        if (cloudEpoch_ != epoch || cloudWorkspaceChanging_.get()) co_return;
        // 9. Merge: notes saved here but not yet in the listing are kept.
        auto merged = std::make_shared<MeetingCache>();
        for (auto& [id, meeting] : fresh) {
            if (locallyDeletedSessions_.get().contains(id)) continue;
            const auto cached = snapshots_->find(id);
            if (cached != snapshots_->end() && cached->second.session.notesRevision > meeting.session.notesRevision) {
                meeting.session.notesRevision = cached->second.session.notesRevision;
                meeting.notes = cached->second.notes;
                meeting.session.lastDurableCheckpoint =
                    std::max(cached->second.session.lastDurableCheckpoint, meeting.session.lastDurableCheckpoint);
            }
            merged->insert_or_assign(id, std::move(meeting));
        }
        snapshots_ = std::move(merged);
        // 10.
        const CoordinatorSnapshot snapshot = co_await coordinator->snapshot();
        receive(snapshot);
        // 11. The live meeting stays cached even before the listing shows it.
        if (latestActiveSnapshot_ && !locallyDeletedSessions_.get().contains(latestActiveSnapshot_->session.id)) {
            auto cache = std::make_shared<MeetingCache>(*snapshots_);
            cache->insert_or_assign(latestActiveSnapshot_->session.id, *latestActiveSnapshot_);
            snapshots_ = std::move(cache);
        }
        // 12.
        rebuildPresentations();
    } catch (...) {
        failed = true;
    }
    if (failed) notice_.set(std::string(meetingsNotRefreshedNotice));
}

boost::asio::awaitable<void> AppModel::refreshAssistantHistory() {
    auto self = shared_from_this();
    // 1., 2. Every visible meeting, in list order, and the conversations.
    std::vector<AssistantOwner> owners;
    for (const MeetingPresentation& row : sessions_.get()) {
        const SessionID id(row.id);
        if (locallyDeletedSessions_.get().contains(id) || deletingSessionIDs_.get().contains(id)) continue;
        owners.push_back(AssistantOwner::meeting(id));
    }
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    co_await workspace->refreshHistory(std::move(owners), true);
}

} // namespace nimbra
