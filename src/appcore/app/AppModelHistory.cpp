// Loading the meeting history from the meeting store, cleaning up after
// meetings that disappeared from it, and reloading the assistant history of
// the listed meetings.
//
// A history refresh is account and quit work: sign-out, software update and
// quit wait for it rather than tear the workspace down under it. Between its
// suspensions other work runs on the main executor (snapshots, deletions, a
// workspace teardown), so after each one it re-reads what it depends on: the
// meetings deleted in this run, the workspace epoch and, for a refresh that
// reuses unchanged meetings, its task's cancellation and the coordinator.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_set>
#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "application/session/SessionCoordinator.hpp"

namespace nimbra {

namespace {

// An unchanged meeting's assistant history is reloaded at most this often.
constexpr std::chrono::seconds assistantHistoryFreshness{300};

// The run ended at a currency check: nothing more is shown or changed.
struct RefreshSuperseded {};

} // namespace

boost::asio::awaitable<void> AppModel::refreshHistory(bool reusingUnchangedMeetings, CancellationToken cancellation) {
    auto self = shared_from_this();
    // Nothing moves while a software update is reserved.
    if (workGate_->snapshot().updateOperation) co_return;
    // Every way out below ends this registration.
    AccountMutationTracking::Registration work =
        beginAccountMutation("refreshHistory", AccountMutationTracking::Scope::accountAndQuit);
    // The workspace at the start decides whether the refresh still applies at its end.
    const std::shared_ptr<SessionCoordinator> coordinator = coordinator_;
    if (!coordinator) co_return;
    const UUID epoch = cloudEpoch_;

    const auto current = [&] {
        return cloudEpoch_ == epoch && coordinator_ == coordinator && !cloudWorkspaceChanging_.get() &&
               !terminationInProgress_;
    };
    // A refresh that reuses unchanged meetings ends with its task, and
    // quietly once its workspace moved on.
    const auto reuseCheck = [&] {
        if (!reusingUnchangedMeetings) return;
        cancellation.throwIfCancelled();
        if (!current()) throw RefreshSuperseded{};
    };
    // Whatever the mode, a replaced or changing workspace keeps its cache.
    const auto workspaceCheck = [&] {
        if (cloudEpoch_ != epoch || cloudWorkspaceChanging_.get()) throw RefreshSuperseded{};
        if (reusingUnchangedMeetings) cancellation.throwIfCancelled();
    };
    const auto hidden = [&](const SessionID& id) { return locallyDeletedSessions_.get().contains(id); };

    std::exception_ptr failure;
    try {
        const std::vector<SessionRecord> records = co_await coordinator->listSessions();
        reuseCheck();
        // One load at a time; unchanged meetings are reused when asked.
        MeetingCache fresh;
        for (const SessionRecord& record : records) {
            if (hidden(record.id)) continue;
            if (reusingUnchangedMeetings) {
                const auto cached = snapshots_->find(record.id);
                if (cached != snapshots_->end() && cached->second.session == record) {
                    fresh.insert_or_assign(record.id, cached->second);
                    continue;
                }
            }
            std::optional<MeetingSnapshot> loaded = co_await coordinator->loadSession(record.id);
            if (!loaded) continue;
            reuseCheck();
            // Deleted by the user while it loaded: not put back.
            if (hidden(record.id)) continue;
            fresh.insert_or_assign(record.id, std::move(*loaded));
        }
        workspaceCheck();
        // Meetings the listing lacks are looked for; those the store no
        // longer has are cleaned up after.
        if (coordinator->usesCloudWorkspace()) {
            const CoordinatorSnapshot state = co_await coordinator->snapshot();
            reuseCheck();
            std::optional<SessionID> liveMeeting;
            if (state.active && isActive(state.active->session.state)) liveMeeting = state.active->session.id;
            std::unordered_set<SessionID> candidates;
            for (const auto& entry : *snapshots_) candidates.insert(entry.first);
            if (state.active) candidates.insert(state.active->session.id);
            std::vector<SessionID> vanished;
            for (const SessionID& id : candidates) {
                if (fresh.contains(id) || id == liveMeeting || hidden(id)) continue;
                std::optional<MeetingSnapshot> loaded = co_await coordinator->loadSession(id);
                reuseCheck();
                if (loaded) {
                    // Still stored although the listing lacked it: it stays.
                    fresh.insert_or_assign(id, std::move(*loaded));
                } else {
                    vanished.push_back(id);
                }
            }
            workspaceCheck();
            for (const SessionID& id : vanished) {
                locallyDeletedSessions_.modify([&](std::unordered_set<SessionID>& ids) { ids.insert(id); });
                const AssistantOwner owner = AssistantOwner::meeting(id);
                const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
                co_await workspace->beginDeletion(owner);
                co_await workspace->endDeletion(owner, true);
                updateEditorDrafts_->deletedSession(id);
                meetingNotesDrafts_.get()->deletedOwner(id);
                co_await coordinator->forgetMissingSession(id);
                if (destination_.get() == ConsoleDestination::meeting(id)) setDestination(ConsoleDestination::sessions());
            }
            reuseCheck();
        } else {
            reuseCheck();
        }
        // Merge: notes saved here but not yet in the listing are kept.
        auto merged = std::make_shared<MeetingCache>();
        for (auto& [id, meeting] : fresh) {
            if (hidden(id)) continue;
            const auto cached = snapshots_->find(id);
            if (cached != snapshots_->end() && cached->second.session.notesRevision > meeting.session.notesRevision) {
                const MeetingSnapshot& kept = cached->second;
                meeting.session.notesRevision = kept.session.notesRevision;
                meeting.notes = kept.notes;
                // The later checkpoint; the cached one when they are equal.
                if (!(meeting.session.lastDurableCheckpoint > kept.session.lastDurableCheckpoint)) {
                    meeting.session.lastDurableCheckpoint = kept.session.lastDurableCheckpoint;
                }
            }
            merged->insert_or_assign(id, std::move(meeting));
        }
        writableSnapshots_ = merged;
        snapshots_ = std::move(merged);
        // The coordinator's state after the listing.
        const CoordinatorSnapshot snapshot = co_await coordinator->snapshot();
        receive(snapshot);
        // The live meeting stays cached even before the listing shows it.
        if (latestActiveSnapshot_ && !hidden(latestActiveSnapshot_->session.id)) storeSnapshot(*latestActiveSnapshot_);
        rebuildPresentations();
    } catch (const RefreshSuperseded&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // A reusing refresh of a workspace that moved on, or a cancelled one,
    // ends quietly; any other failure says so.
    if (cancellation.isCancelled() || (reusingUnchangedMeetings && !current())) co_return;
    notice_.set(std::string(meetingsNotRefreshedNotice));
}

boost::asio::awaitable<void> AppModel::refreshAssistantHistory() {
    auto self = shared_from_this();
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    // Every listed meeting not deleted, nor being deleted, in list order.
    std::vector<SessionID> visible;
    const MeetingPresentationList& list = sessions_.get();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const SessionID id = list[i].id;
        if (locallyDeletedSessions_.get().contains(id) || deletingSessionIDs_.get().contains(id)) continue;
        visible.push_back(id);
    }
    const auto owners = [](const std::vector<SessionID>& ids) {
        std::vector<AssistantOwner> all;
        all.reserve(ids.size());
        for (const SessionID& id : ids) all.push_back(AssistantOwner::meeting(id));
        return all;
    };
    // Whatever the rollout profile, a meeting's requests are read again
    // only when its record changed, it is in view, or its last read is
    // older than the freshness window: reading every meeting's requests
    // at each refresh grew with the library.
    const ContinuousInstant now = clock_->continuousTime();
    // The meetings the user is looking at are always reloaded.
    std::unordered_set<SessionID> inView;
    for (const std::optional<AssistantOwner>& owner : {selectedAssistantOwner(), workspace->overlayTarget()}) {
        if (owner && owner->sessionID()) inView.insert(*owner->sessionID());
    }
    if (latestActiveSnapshot_) inView.insert(latestActiveSnapshot_->session.id);
    // Unchanged meetings loaded within the freshness window are skipped.
    std::vector<SessionID> refreshed;
    for (const SessionID& id : visible) {
        const auto loaded = assistantHistoryLoaded_.find(id);
        const auto cached = snapshots_->find(id);
        const bool fresh = loaded != assistantHistoryLoaded_.end() && cached != snapshots_->end() &&
                           !inView.contains(id) && cached->second.session == loaded->second.record &&
                           now - loaded->second.at < assistantHistoryFreshness;
        if (!fresh) refreshed.push_back(id);
    }
    co_await workspace->refreshHistory(owners(refreshed), true);
    // What was reloaded is recorded as the cache holds it now.
    for (const SessionID& id : refreshed) {
        const auto cached = snapshots_->find(id);
        if (cached != snapshots_->end()) assistantHistoryLoaded_.insert_or_assign(id, AssistantHistoryLoad{cached->second.session, now});
    }
    // Load marks of meetings no longer cached are forgotten.
    std::erase_if(assistantHistoryLoaded_, [&](const auto& entry) { return !snapshots_->contains(entry.first); });
}

} // namespace nimbra
