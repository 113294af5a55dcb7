// Applying the session coordinator's snapshots, and the console's meeting
// list projected from the cached meetings.
//
// A snapshot costs what changed: the live meeting is stored into the cache
// in place (its lists share storage with the previous snapshot's, so the
// store copies no segment), the projection projects again only the meetings
// whose snapshot or inputs changed and, for the growing live meeting, only
// its new lines; the list and the cache are published as shared handles, so
// no setter compares them element by element.

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/presentation/PresentationPolicy.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "application/session/SessionCoordinator.hpp"

namespace nimbra {

void AppModel::receive(const CoordinatorSnapshot& snapshot) {
    // Revision order wins; an equal revision is the clock's repeat.
    if (lastSnapshotRevision_ && snapshot.revision < *lastSnapshotRevision_) return;

    const std::optional<MeetingSnapshot>& meeting = snapshot.active;
    const bool live = meeting && isActive(meeting->session.state);
    const bool hidden = meeting && locallyDeletedSessions_.get().contains(meeting->session.id);
    const bool commandActivity = snapshot.operation != CoordinatorOperation::idle || preparedCaptureCommand_.get() ||
                                 sessionStartFlight_.get() || sessionStopFlight_.get() ||
                                 sessionControlFlight_.get();

    // The transcript-saving badge.
    // Also while finals wait for cloud storage to answer again.
    isSavingTranscript_.set(cloudConfiguration_ &&
                            (cloudConfiguration_->usesBackgroundTranscriptWriter() || snapshot.savesWaitingForStorage) &&
                            snapshot.pendingTranscriptSaveCount >= 1 && live && !hidden);
    //    While its saves wait for storage, how much of the meeting storage
    //    has not taken yet: the span of the last segments, as many as wait
    //    (they are shown in order). Not up to the meeting's time now: that
    //    clock runs on while nothing is recorded (a stopped capture, a quit
    //    waiting), and the loss a quit names must not grow with the wait.
    StorageWait wait;
    if (snapshot.savesWaitingForStorage && meeting && !hidden) {
        wait.waiting = true;
        const auto& segments = meeting->segments;
        const auto unsaved = static_cast<std::size_t>(std::max<std::int64_t>(snapshot.pendingTranscriptSaveCount, 0));
        if (unsaved > 0 && unsaved <= segments.size()) {
            std::int64_t from = std::numeric_limits<std::int64_t>::max();
            std::int64_t to = std::numeric_limits<std::int64_t>::min();
            for (std::size_t i = segments.size() - unsaved; i < segments.size(); ++i) {
                from = std::min(from, segments[i].startOffsetMicroseconds);
                to = std::max(to, segments[i].endOffsetMicroseconds);
            }
            wait.unsavedSegments = static_cast<std::int64_t>(unsaved);
            wait.unsavedMicroseconds = std::max<std::int64_t>(0, to - from);
        }
    }
    if (wait != storageWait_) {
        storageWait_ = wait;
        updateTerminationOffer();
    }
    // The capture's control and elapsed time come from the snapshot.
    latestCaptureControl_ = snapshot.captureControl;
    const double elapsed = static_cast<double>(snapshot.elapsedOffsetMicroseconds) / 1'000'000.0;

    auto applyBusyState = [&] {
        isBusy_.set(commandActivity);
        observedCaptureOperation_.set(snapshot.operation);
        if (!commandActivity) sessionPreparationCancellationRequested_.set(false);
    };

    // The same revision again: the elapsed time only moves forward.
    if (lastSnapshotRevision_ == snapshot.revision) {
        elapsedSeconds_.set(std::max(elapsedSeconds_.get(), elapsed));
        applyBusyState();
        updateAudioSetupAvailability();
        return;
    }

    // A new revision: the full update.
    lastSnapshotRevision_ = snapshot.revision;
    const std::optional<SessionID> newActive = live ? std::optional(meeting->session.id) : std::nullopt;
    if (newActive != activeSessionID_.get() && activeSessionID_.get()) {
        // The screen capture of the meeting that stopped being active goes.
        (void)screenContext_.get()->discard(AssistantOwner::meeting(*activeSessionID_.get()), false);
    }
    assistantWorkspace_.get()->setActiveMeetings(live ? std::unordered_set<SessionID>{meeting->session.id}
                                                      : std::unordered_set<SessionID>{});
    elapsedSeconds_.set(elapsed);
    if (meeting && !hidden) {
        latestActiveSnapshot_ = *meeting;
    } else {
        latestActiveSnapshot_.reset();
    }
    currentProvisional_ = snapshot.provisional;
    meetingRecapSnapshotChanged();
    if (meeting && !hidden) {
        storeSnapshot(*meeting);
        dropUnsavedNotesBannerOnceSaved(*meeting);
        activeSessionID_.set(newActive);
        phase_.set(capturePhase(meeting->session.state));
    } else {
        activeSessionID_.set(std::nullopt);
        phase_.set(CapturePhase::idle);
    }
    applyBusyState();
    updateAudioSetupAvailability();
    sourceDescription_.set(PresentationPolicy::sourceDescription(snapshot.sources));
    applyCoordinatorNotice(snapshot.lastError);
    rebuildPresentations();
}

namespace {

// Whether two lists name the same meetings, in the same order, under the
// same titles and phases: a grown transcript or a clock tick leaves it so.
bool sameIndex(const MeetingPresentationList& a, const MeetingPresentationList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].phase != b[i].phase || a[i].title != b[i].title) return false;
    }
    return true;
}

} // namespace

void AppModel::storeSnapshot(const MeetingSnapshot& meeting) {
    // The cache is changed in place only while the model (`snapshots_` and
    // the lock taken here) and its assistant workspace, which reads it on
    // this executor only, are its sole holders. Anyone else keeps the cache
    // it took, and the model continues on a copy.
    std::shared_ptr<MeetingCache> writable = writableSnapshots_.lock();
    bool inPlace = false;
    if (writable && writable == snapshots_) {
        const bool workspaceHolds = assistantWorkspace_.get()->cachedMeetings() == snapshots_;
        inPlace = snapshots_.use_count() == (workspaceHolds ? 3 : 2);
    }
    if (!inPlace) {
        writable = std::make_shared<MeetingCache>(*snapshots_);
        writableSnapshots_ = writable;
        snapshots_ = writable;
    }
    writable->insert_or_assign(meeting.session.id, meeting);
    // This is the only place the cache changes in place: the projection
    // reads only what was reported here while it follows this object.
    presentationProjection_.noteChanged(*writable, meeting.session.id);
}

void AppModel::applyCoordinatorNotice(const std::optional<std::string>& text) {
    const PresentationPolicy::CoordinatorNotice next = PresentationPolicy::applyCoordinatorNotice(
        {notice_.get(), coordinatorNoticeOrigin_}, PresentationPolicy::tracksCoordinatorNotices(cloudConfiguration_),
        text);
    notice_.set(next.notice);
    coordinatorNoticeOrigin_ = next.origin;
}

void AppModel::rebuildPresentations() {
    // The whole cache, hidden meetings included, for the assistant.
    assistantWorkspace_.get()->setCachedMeetings(snapshots_);
    // Only what changed is projected again.
    MeetingPresentationList list = presentationProjection_.project({
        .snapshots = *snapshots_,
        .locallyDeletedSessions = locallyDeletedSessions_.get(),
        .currentProvisional = currentProvisional_,
        .activeSessionID = activeSessionID_.get(),
        .elapsedSeconds = elapsedSeconds_.get(),
        .cache = snapshots_,
    });
    // An unchanged projection returns the list it published: no
    // announcement, and no comparison of presentations either.
    if (list.sharesStorageWith(sessions_.get())) return;
    const bool indexChanged = !sameIndex(list, sessions_.get());
    sessions_.modify([&](MeetingPresentationList& published) { published = std::move(list); });
    if (indexChanged) meetingIndexWillChange_.send();
}

} // namespace nimbra
