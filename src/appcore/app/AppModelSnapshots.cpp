// Applying the session coordinator's snapshots, and the console's meeting
// list projected from the cached meetings.
//
// This is the simple form the model core needs: `rebuildPresentations`
// projects every cached meeting again on each call. The snapshot intake's
// own work makes both cost only what changed.

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "application/session/SessionCoordinator.hpp"

namespace nimbra {

namespace {

CapturePhase snapshotPhaseOf(SessionState state) {
    switch (state) {
    case SessionState::preparing:
        return CapturePhase::preparing;
    case SessionState::recording:
        return CapturePhase::recording;
    case SessionState::paused:
        return CapturePhase::paused;
    case SessionState::stopping:
        return CapturePhase::stopping;
    case SessionState::completed:
        return CapturePhase::completed;
    case SessionState::interrupted:
        return CapturePhase::interrupted;
    case SessionState::failed:
        return CapturePhase::failed;
    }
    return CapturePhase::idle;
}

std::string_view snapshotHealthText(SourceHealth health) {
    switch (health) {
    case SourceHealth::preparing:
        return "preparing";
    case SourceHealth::running:
        return "running";
    case SourceHealth::unavailable:
        return "unavailable";
    case SourceHealth::stopped:
        return "stopped";
    }
    return "stopped";
}

std::string_view snapshotGapText(CoverageGapReason reason) {
    switch (reason) {
    case CoverageGapReason::paused:
        return "Capture paused";
    case CoverageGapReason::sourceUnavailable:
        return "Source unavailable";
    case CoverageGapReason::processingOverflow:
        return "Audio could not be preserved";
    case CoverageGapReason::recognitionFailure:
        return "Transcription interrupted";
    case CoverageGapReason::interrupted:
        return "Session interrupted";
    case CoverageGapReason::finalizationTimeout:
        return "Finalization deadline reached";
    }
    return "Session interrupted";
}

constexpr double snapshotMicrosecondsPerSecond = 1'000'000.0;

} // namespace

void AppModel::receive(const CoordinatorSnapshot& snapshot) {
    // 1. Revision order wins; an equal revision is the clock's repeat.
    if (lastSnapshotRevision_ && snapshot.revision < *lastSnapshotRevision_) return;

    const std::optional<MeetingSnapshot>& meeting = snapshot.active;
    const bool live = meeting && isActive(meeting->session.state);
    const bool hidden = meeting && locallyDeletedSessions_.get().contains(meeting->session.id);
    const bool commandActivity = snapshot.operation != CoordinatorOperation::idle || preparedCaptureCommand_.get() ||
                                 sessionStartFlight_.get() || sessionStopFlight_.get() ||
                                 sessionControlFlight_.get();

    // 2. The transcript-saving badge.
    isSavingTranscript_.set(cloudConfiguration_ && cloudConfiguration_->usesBackgroundTranscriptWriter() &&
                            snapshot.pendingTranscriptSaveCount >= 1 && meeting && live && !hidden);
    // 3., 4.
    latestCaptureControl_ = snapshot.captureControl;
    const double elapsed = static_cast<double>(snapshot.elapsedOffsetMicroseconds) / snapshotMicrosecondsPerSecond;

    auto applyBusyState = [&] {
        isBusy_.set(commandActivity);
        observedCaptureOperation_.set(snapshot.operation);
        if (!commandActivity) sessionPreparationCancellationRequested_.set(false);
    };

    // 6. The same revision again: the elapsed time only moves forward.
    if (lastSnapshotRevision_ == snapshot.revision) {
        elapsedSeconds_.set(std::max(elapsedSeconds_.get(), elapsed));
        applyBusyState();
        updateAudioSetupAvailability();
        return;
    }

    // 5. A new revision: the full update.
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
        auto cache = std::make_shared<MeetingCache>(*snapshots_);
        cache->insert_or_assign(meeting->session.id, *meeting);
        snapshots_ = std::move(cache);
        activeSessionID_.set(live ? std::optional(meeting->session.id) : std::nullopt);
        phase_.set(snapshotPhaseOf(meeting->session.state));
    } else {
        activeSessionID_.set(std::nullopt);
        phase_.set(CapturePhase::idle);
    }
    applyBusyState();
    updateAudioSetupAvailability();
    // The sources line, microphone first (by raw value).
    std::vector<std::pair<std::string_view, SourceHealth>> sources;
    for (const auto& [source, health] : snapshot.sources) sources.emplace_back(rawValue(source), health);
    std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string description;
    for (const auto& [raw, health] : sources) {
        if (!description.empty()) description += " \u00b7 ";
        description += displayName(*audioSourceKindFromRaw(raw));
        description += ": ";
        description += snapshotHealthText(health);
    }
    sourceDescription_.set(description.empty() ? std::string(noCaptureDescription) : std::move(description));
    applyCoordinatorNotice(snapshot.lastError);
    rebuildPresentations();
}

void AppModel::applyCoordinatorNotice(const std::optional<std::string>& text) {
    const bool tracked = cloudConfiguration_ && cloudConfiguration_->nativeOptimizationProfile().has_value();
    if (text) {
        notice_.set(*text);
        if (tracked) coordinatorNoticeOrigin_ = *text;
        return;
    }
    if (!tracked) return;
    // A notice something else set in the meantime stays.
    if (coordinatorNoticeOrigin_ && notice_.get() == coordinatorNoticeOrigin_) notice_.set(std::nullopt);
    coordinatorNoticeOrigin_.reset();
}

void AppModel::rebuildPresentations() {
    // 1. The whole cache, hidden meetings included, for the assistant.
    assistantWorkspace_.get()->setCachedMeetings(snapshots_);
    std::vector<MeetingPresentation> presentations;
    for (const auto& [id, meeting] : *snapshots_) {
        // 2. Meetings deleted in this run are not listed.
        if (locallyDeletedSessions_.get().contains(id)) continue;
        MeetingPresentation row;
        row.id = id.rawValue;
        row.title = meeting.session.title;
        row.createdAt = meeting.session.createdAt;
        row.phase = snapshotPhaseOf(meeting.session.state);
        row.notes = meeting.noteText();
        row.transcriptRevision = meeting.session.transcriptRevision;
        row.notesRevision = meeting.session.notesRevision;
        std::int64_t lastEnd = 0;
        std::unordered_set<SegmentID> stored;
        for (const TranscriptSegment& segment : meeting.segments.items()) {
            stored.insert(segment.id);
            row.timeline.push_back({segment.id.description(),
                                    static_cast<double>(segment.startOffsetMicroseconds) / snapshotMicrosecondsPerSecond,
                                    segment.text(), TimelineEntry::Speech{std::string(displayName(segment.source)), false}});
            lastEnd = std::max(lastEnd, segment.endOffsetMicroseconds);
        }
        for (const CoverageGap& gap : meeting.gaps.items()) {
            std::string text(snapshotGapText(gap.reason));
            if (gap.source) {
                text += " \u00b7 ";
                text += displayName(*gap.source);
            }
            row.timeline.push_back({gap.id.uppercaseString(),
                                    static_cast<double>(gap.startOffsetMicroseconds) / snapshotMicrosecondsPerSecond,
                                    std::move(text), TimelineEntry::Gap{}});
            if (gap.endOffsetMicroseconds) lastEnd = std::max(lastEnd, *gap.endOffsetMicroseconds);
        }
        for (const TranscriptUpdate& update : currentProvisional_) {
            if (update.identity.sessionID != id || update.isFinal || stored.contains(update.id)) continue;
            row.timeline.push_back({update.id.description(),
                                    static_cast<double>(update.startOffsetMicroseconds) / snapshotMicrosecondsPerSecond,
                                    update.text, TimelineEntry::Speech{std::string(displayName(update.source)), true}});
        }
        std::stable_sort(row.timeline.begin(), row.timeline.end(), [](const TimelineEntry& a, const TimelineEntry& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.id < b.id;
        });
        for (const CaptureGenerationRecord& generation : meeting.generations.items()) {
            if (generation.endOffsetMicroseconds) lastEnd = std::max(lastEnd, *generation.endOffsetMicroseconds);
        }
        row.elapsed = activeSessionID_.get() == id ? elapsedSeconds_.get()
                                                   : static_cast<double>(lastEnd) / snapshotMicrosecondsPerSecond;
        presentations.push_back(std::move(row));
    }
    // 4. Newest first.
    std::stable_sort(presentations.begin(), presentations.end(),
                     [](const MeetingPresentation& a, const MeetingPresentation& b) { return b.createdAt < a.createdAt; });
    sessions_.set(std::move(presentations));
}

} // namespace nimbra
