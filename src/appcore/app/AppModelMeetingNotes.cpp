// The user's own notes of a meeting: when they may be edited, opening the
// draft from the saved notes, preparing a save (or a retry of an
// unconfirmed one), running it on the session coordinator, folding the saved
// state into the cached meeting and handing the outcome back to the draft
// model. A save holds account and quit work until it has been reconciled;
// a save that outlives an account change touches none of the next
// account's caches.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/app/AppModelTerminationState.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "application/session/MeetingNotesSave.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

constexpr std::string_view notesNotSavedPrefix = "Notes could not be saved. Your draft remains available. ";

// The cached meeting with a saved notes state folded in; a projection of
// another meeting, or one older than the cache, changes nothing.
MeetingSnapshot withNotes(MeetingSnapshot snapshot, const MeetingNotesProjection& projection) {
    if (snapshot.session.id != projection.sessionID || projection.revision < snapshot.session.notesRevision) {
        return snapshot;
    }
    snapshot.session.notesRevision = projection.revision;
    snapshot.session.lastDurableCheckpoint =
        std::max(snapshot.session.lastDurableCheckpoint, projection.lastDurableCheckpoint);
    if (projection.note) {
        std::vector<NoteRevision>& notes = snapshot.notes.edit();
        std::erase_if(notes, [&](const NoteRevision& note) { return note.revision == projection.note->revision; });
        notes.push_back(*projection.note);
    }
    return snapshot;
}

bool isRevisionConflict(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MeetingNotesWorkError& error) {
        return error.code() == MeetingNotesWorkError::Code::savedRevisionConflict;
    } catch (...) {
        return false;
    }
}

} // namespace

bool AppModel::canEditMeetingNotes(SessionID id) const {
    recordsWillChange_.noteRead();
    meetingsWillChange_.noteRead();
    return (!terminationInProgress_ || termination_->savingNotes) &&
           (!cloudWorkspaceChanging_.get() || savingCloudAccountNotes_) && coordinator_ &&
           coordinator_->notesGateCompatible() && coordinator_->workGate() == workGate_ && !sessionIsUnavailable(id);
}

bool AppModel::openMeetingNotesDraft(SessionID id) {
    if (!canEditMeetingNotes(id)) return false;
    const MeetingPresentation* presentation = sessions_.get().find(id);
    if (!presentation) return false;
    return meetingNotesDrafts_.get()->open(id, presentation->notes, presentation->notesRevision);
}

std::shared_ptr<PreparedMeetingNotesSave> AppModel::prepareNotesDraftSave(SessionID id, bool retrying) {
    if (!canEditMeetingNotes(id)) return nullptr;
    const std::shared_ptr<MeetingNotesDraftModel> drafts = meetingNotesDrafts_.get();
    try {
        return retrying ? drafts->prepareRetry(id) : drafts->prepareSave(id);
    } catch (...) {
        notice_.set(std::string(notesNotSavingPrefix) + appmodel::userText(std::current_exception()));
        return nullptr;
    }
}

boost::asio::awaitable<bool> AppModel::saveNotes(std::shared_ptr<PreparedMeetingNotesSave> save) {
    return saveNotes(std::move(save), CancellationToken());
}

boost::asio::awaitable<bool> AppModel::saveNotes(std::shared_ptr<PreparedMeetingNotesSave> save,
                                                 CancellationToken cancellation) {
    auto self = shared_from_this();
    // Ends on every path below.
    AccountMutationTracking::Registration work =
        beginAccountMutation("saveNotes", AccountMutationTracking::Scope::accountAndQuit);
    const SessionID id = save->sessionID();
    // A save that can no longer run is given back to the drafts.
    const std::shared_ptr<SessionCoordinator> coordinator = coordinator_;
    if (!canEditMeetingNotes(id) || !coordinator || cancellation.isCancelled()) {
        meetingNotesDrafts_.get()->revoke(save);
        co_return false;
    }
    // The workspace at the start decides whether the result still applies.
    const UUID epoch = cloudEpoch_;
    const std::shared_ptr<MeetingNotesDraftModel> drafts = meetingNotesDrafts_.get();
    std::shared_ptr<MeetingNotesSaveExecution> execution;
    std::exception_ptr refusal;
    try {
        execution = co_await coordinator->executeNotesSave(save);
    } catch (...) {
        refusal = std::current_exception();
    }
    // A refused save keeps the draft and says why.
    if (refusal) {
        drafts->revoke(save);
        notice_.set(std::string(notesNotSavingPrefix) + appmodel::userText(refusal));
        co_return false;
    }
    // The account changed: only the draft learns the outcome.
    if (cloudEpoch_ != epoch) {
        drafts->reconcile(*execution, std::nullopt, std::nullopt);
        execution->finish();
        co_return false;
    }
    // A failed save is reconciled with the draft; a revision conflict is told apart.
    if (const auto* failure = std::get_if<std::exception_ptr>(&execution->result())) {
        const std::exception_ptr error = *failure;
        drafts->reconcile(*execution, std::nullopt, std::nullopt);
        if (isRevisionConflict(error)) {
            // The conflict changed this meeting's listed record: it is the
            // one reloaded; the others are reused.
            co_await refreshHistory(true);
            (void)openMeetingNotesDraft(id);
        }
        if (locallyDeletedSessions_.get().contains(id)) meetingNotesDrafts_.get()->deletedOwner(id);
        const std::string banner = std::string(notesNotSavedPrefix) + appmodel::userText(error);
        notice_.set(banner);
        // The banner goes once these notes are saved: by the user's next
        // save of them, or, while the meeting runs, by the coordinator
        // sending them again.
        const auto& issue = execution->issue();
        unsavedNotesBanner_ = UnsavedNotesBanner{id, issue ? issue->text() : save->text(), banner};
        if (issue && latestActiveSnapshot_ && latestActiveSnapshot_->session.id == id &&
            isActive(latestActiveSnapshot_->session.state)) {
            // Sent again and saved already while this save was ending.
            dropUnsavedNotesBannerOnceSaved(*latestActiveSnapshot_);
        }
        execution->finish();
        co_return false;
    }
    // The saved notes reach the meeting's page.
    applyNotesProjection(std::get<MeetingNotesProjection>(execution->result()));
    const MeetingPresentation* presentation = sessions_.get().find(id);
    std::optional<std::string> savedText;
    std::optional<std::uint64_t> savedRevision;
    if (presentation) {
        savedText = presentation->notes;
        savedRevision = presentation->notesRevision;
    }
    drafts->reconcile(*execution, savedText, savedRevision);
    execution->finish();
    // The draft that could not be saved is saved now (as it was, or as
    // typed on since): its banner has nothing left to say.
    if (unsavedNotesBanner_ && unsavedNotesBanner_->sessionID == id) {
        if (notice_.get() == unsavedNotesBanner_->notice) notice_.set(std::nullopt);
        unsavedNotesBanner_.reset();
    }
    co_return true;
}

void AppModel::dropUnsavedNotesBannerOnceSaved(const MeetingSnapshot& meeting) {
    if (!unsavedNotesBanner_ || unsavedNotesBanner_->sessionID != meeting.session.id) return;
    if (notice_.get() != unsavedNotesBanner_->notice) {
        // Another notice took its place, or the user dismissed it.
        unsavedNotesBanner_.reset();
        return;
    }
    if (!text::canonicallyEquivalent(meeting.noteText(), unsavedNotesBanner_->text)) return;
    notice_.set(std::nullopt);
    unsavedNotesBanner_.reset();
}

void AppModel::applyNotesProjection(const MeetingNotesProjection& projection) {
    if (sessionIsUnavailable(projection.sessionID)) return;
    if (const auto cached = snapshots_->find(projection.sessionID); cached != snapshots_->end()) {
        storeSnapshot(withNotes(cached->second, projection));
    }
    if (latestActiveSnapshot_ && latestActiveSnapshot_->session.id == projection.sessionID) {
        latestActiveSnapshot_ = withNotes(*latestActiveSnapshot_, projection);
    }
    rebuildPresentations();
}

} // namespace nimbra
