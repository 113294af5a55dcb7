/*
 * Gives tests static entry points into one AppModel: some copy its private members or return
 * references to them, some overwrite a member, and the rest forward to the model's own member
 * functions. No state is kept here, so whatever is read or changed belongs to the model passed in.
 * inspect() and meetingRecap() build value structs that a test can take before and after a step
 * and compare, while the functions that return references show the live member. The asynchronous
 * steps come back as awaitables for the test to await or spawn, and the model must outlive them.
 */
#include "support/app/AppModelTestAccess.hpp"

#include <utility>

#include "appcore/app/AppModelMeetingRecapState.hpp"
#include "appcore/app/AppModelSessionMutationState.hpp"
#include "appcore/app/AppModelTerminationState.hpp"
#include "appcore/areas/AppModelPorts.hpp"

namespace nimbra {

// The result is a value frozen at the call, so take a new one after each step under test. Its
// shared pointers are copies: while a test keeps an Inspection, the coordinator, stores and
// controllers in it stay alive even if the model has let them go.
AppModelTestAccess::Inspection AppModelTestAccess::inspect(const AppModel& model) {
    Inspection inspection;
    inspection.coordinator = model.coordinator_;
    inspection.cloudMeetingRepository = model.cloudMeetingRepository_;
    inspection.cloudPreferences = model.cloudPreferences_;
    inspection.cloudAssistantTransport = model.cloudAssistantTransport_;
    // recap_ is followed without a null check, as snapshots_ is further down, so the model must
    // already have set up both.
    inspection.meetingRecapStore = model.recap_->store;
    inspection.testingScreenImageHandoff = model.testingScreenImageHandoff_;
    inspection.testingScreenTextHistory = model.testingScreenTextHistory_;
    inspection.screenPointer = model.screenPointer_;
    inspection.screenPointerChannel = model.screenPointerChannel_;
    inspection.captureTranscriptSource = model.captureTranscriptSource_;
    inspection.overlayController = model.overlayController_;
    inspection.cloudSubject = model.cloudSubject_;
    inspection.cloudEpoch = model.cloudEpoch_;
    inspection.initialized = model.initialized_;
    inspection.launchOverlayShown = model.launchOverlayShown_;
    inspection.terminationInProgress = model.terminationInProgress_;
    // A task that was never started and one that has finished both read as false, because the
    // empty case stops the && before isFinished() is asked. The other task flags follow the same
    // rule.
    inspection.observationTaskRunning = model.observationTask_ && !model.observationTask_->isFinished();
    inspection.clockTaskRunning = model.clockTask_ && !model.clockTask_->isFinished();
    inspection.cloudTransitionTaskRunning = model.cloudTransitionTask_ && !model.cloudTransitionTask_->isFinished();
    inspection.localKeyboardMonitorInstalled = model.localKeyboardMonitor_ != nullptr;
    inspection.workspaceObserverCount = model.workspaceObservers_.size();
    inspection.applicationObserverCount = model.applicationObservers_.size();
    inspection.lastSnapshotRevision = model.lastSnapshotRevision_;
    inspection.lastCloudRefreshAt = model.lastCloudRefreshAt_;
    inspection.cloudRefreshInProgress = model.cloudRefreshInProgress_;
    inspection.snapshotCount = model.snapshots_->size();
    // Carries the number of entries alone; assistantHistoryLoaded() gives the time for each
    // meeting.
    inspection.assistantHistoryLoadedCount = model.assistantHistoryLoaded_.size();
    inspection.coordinatorNoticeOrigin = model.coordinatorNoticeOrigin_;
    inspection.openAccountWork = model.accountMutations_.openAccountWork();
    inspection.accountWaiterCount = model.accountMutations_.accountWaiterCount();

    inspection.connectionKeepWarmRunning =
        model.connectionKeepWarmTask_ && !model.connectionKeepWarmTask_->isFinished();
    // The ID stays empty when there is no flight, so a test can tell no Assist in flight from one
    // with a given ID.
    if (model.overlayAssistFlight_) inspection.overlayAssistFlightID = model.overlayAssistFlight_->intent.id;
    inspection.overlayVisibilityEpoch = model.overlayVisibilityEpoch_;
    inspection.overlayAssistEpoch = model.overlayAssistEpoch_;
    inspection.overlayRecordingSelectionEpoch = model.overlayRecordingSelectionEpoch_;
    return inspection;
}

// The reference is to the cache object that snapshots_ points at now. If the model later points at
// another cache, the reference does not follow it and may dangle, so hold the result of
// sharedSnapshots() across model steps instead.
const AppModel::MeetingCache& AppModelTestAccess::snapshots(const AppModel& model) { return *model.snapshots_; }

// Shares ownership, so the cache stays valid however long the test keeps it. Comparing two such
// pointers tells whether the model still uses the same object.
std::shared_ptr<const AppModel::MeetingCache> AppModelTestAccess::sharedSnapshots(const AppModel& model) {
    return model.snapshots_;
}

// This is the live member, not a copy: a later step of the model changes what the reference shows.
// Copy it first to compare before and after.
const std::optional<MeetingSnapshot>& AppModelTestAccess::latestActiveSnapshot(const AppModel& model) {
    return model.latestActiveSnapshot_;
}

std::size_t AppModelTestAccess::sessionMutationBindingCount(const AppModel& model) {
    return model.sessionMutations_->bindings.size();
}

std::vector<AccountMutationTracking::OpenWork> AppModelTestAccess::openAccountWork(const AppModel& model) {
    return model.accountMutations_.openAccountWork();
}

std::size_t AppModelTestAccess::projectedPresentations(const AppModel& model) {
    return model.presentationProjection_.projectedInLastCallForTesting();
}

// Reduces each load record to its `at` time, so a test can compare times without building whole
// records. A meeting with no load record has no entry.
std::unordered_map<SessionID, ContinuousInstant> AppModelTestAccess::assistantHistoryLoaded(const AppModel& model) {
    std::unordered_map<SessionID, ContinuousInstant> at;
    for (const auto& [id, load] : model.assistantHistoryLoaded_) at.emplace(id, load.at);
    return at;
}

// Null when the model runs with another kind of shortcut preferences, so check the result before
// use. Otherwise it is the model's own object, and changes made through it are seen by the model.
std::shared_ptr<MemoryKeyboardShortcutPreferences> AppModelTestAccess::memoryShortcutPreferences(
    const AppModel& model) {
    return std::dynamic_pointer_cast<MemoryKeyboardShortcutPreferences>(model.shortcutPreferences_);
}

CloudAccountPreferences AppModelTestAccess::currentProductPreferences(const AppModel& model) {
    return model.currentProductPreferences();
}

const UUID& AppModelTestAccess::recoverySelectionEpoch(const AppModel& model) { return model.recoverySelectionEpoch_; }

// Written through the member's own set(), so whatever that wrapper does on a write happens for a
// test's write too.
void AppModelTestAccess::setOverlayScreenAwareness(AppModel& model, bool enabled) {
    model.overlayScreenAwarenessEnabled_.set(enabled);
}

void AppModelTestAccess::setSavingCloudAccountNotes(AppModel& model, bool saving) {
    model.savingCloudAccountNotes_ = saving;
}

// Replaces the whole set instead of adding to it: passing {b} after {a} leaves b alone, and an
// empty set clears it.
void AppModelTestAccess::setDeleting(AppModel& model, std::unordered_set<SessionID> ids) {
    model.deletingSessionIDs_.set(std::move(ids));
}

// Changes this one member and runs no other step of the model; nullopt removes the configuration.
void AppModelTestAccess::setCloudConfiguration(AppModel& model,
                                               std::optional<ManagedServiceConfiguration> configuration) {
    model.cloudConfiguration_ = std::move(configuration);
}

void AppModelTestAccess::setCloudWorkspaceNotice(AppModel& model, std::optional<std::string> notice) {
    model.cloudWorkspaceNotice_.set(std::move(notice));
}

// The given map replaces the old one entirely, so an action left out of it has no entry
// afterwards.
void AppModelTestAccess::setShortcutRegistrationStates(
    AppModel& model, std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> states) {
    model.shortcutRegistrationStates_.set(std::move(states));
}

// The function stays installed until another call replaces it; pass an empty one to remove it.
void AppModelTestAccess::setSoftwareUpdateResumeFault(AppModel& model, std::function<void()> fault) {
    model.softwareUpdateResumeFault_ = std::move(fault);
}

void AppModelTestAccess::receive(AppModel& model, const CoordinatorSnapshot& snapshot) { model.receive(snapshot); }

void AppModelTestAccess::rebuildPresentations(AppModel& model) { model.rebuildPresentations(); }

// Returns the model's awaitable instead of awaiting it, so errors and cancellation reach the test
// just as the model raises them.
boost::asio::awaitable<void> AppModelTestAccess::refreshHistory(AppModel& model, bool reusingUnchangedMeetings,
                                                                CancellationToken token) {
    return model.refreshHistory(reusingUnchangedMeetings, std::move(token));
}

boost::asio::awaitable<void> AppModelTestAccess::refreshAssistantHistory(AppModel& model) {
    return model.refreshAssistantHistory();
}

// Inserts inside modify(), so meetings hidden earlier stay hidden, and hiding the same one twice
// leaves a single entry. The snapshot cache is not touched here.
void AppModelTestAccess::hideMeeting(AppModel& model, SessionID id) {
    model.locallyDeletedSessions_.modify([&](std::unordered_set<SessionID>& ids) { ids.insert(id); });
}

boost::asio::awaitable<bool> AppModelTestAccess::saveNotes(AppModel& model,
                                                           std::shared_ptr<PreparedMeetingNotesSave> save) {
    return model.saveNotes(std::move(save));
}

void AppModelTestAccess::applyNotesProjection(AppModel& model, const MeetingNotesProjection& projection) {
    model.applyNotesProjection(projection);
}

void AppModelTestAccess::retainSessionMutationIssue(AppModel& model,
                                                    const std::shared_ptr<PreparedSessionMutation>& command,
                                                    UUID epoch) {
    model.retainSessionMutationIssue(command, epoch);
}

void AppModelTestAccess::startStopFollowUp(AppModel& model, SessionID meeting, bool endedRecording,
                                           bool generateCloudNotes, bool includeNotes) {
    model.startStopFollowUp(meeting, endedRecording, generateCloudNotes, includeNotes);
}

boost::asio::awaitable<void> AppModelTestAccess::executeCaptureCommand(AppModel& model,
                                                                       AppModel::CaptureCommand command,
                                                                       CancellationToken token) {
    return model.executeCaptureCommand(std::move(command), std::move(token));
}

std::optional<AppModel::CaptureCommand> AppModelTestAccess::prepareStopSession(AppModel& model,
                                                                               bool generateCloudNotes,
                                                                               bool duringTermination) {
    return model.prepareStopSession(generateCloudNotes, duringTermination);
}

std::optional<AppModel::CaptureCommand> AppModelTestAccess::preparePauseOrResume(AppModel& model) {
    return model.preparePauseOrResume();
}

void AppModelTestAccess::revokeCaptureCommand(AppModel& model, const AppModel::CaptureCommand& command) {
    model.revokeCaptureCommand(command);
}

std::optional<UUID> AppModelTestAccess::acceptedStopCleanupID(const AppModel& model) {
    return model.acceptedStopCleanupID_;
}

bool AppModelTestAccess::isCancellingSessionPreparation(const AppModel& model) {
    return model.isCancellingSessionPreparation();
}

const std::deque<AppModel::StopFollowUpStart>& AppModelTestAccess::stopFollowUpStarts(const AppModel& model) {
    return model.stopFollowUpStarts_;
}

// The command goes with the coordinator the model holds at this call, so a test that wants another
// one must put it into the model first.
boost::asio::awaitable<void> AppModelTestAccess::performSessionStop(AppModel& model,
                                                                    AppModel::CaptureCommand command) {
    return model.performSessionStop(std::move(command), model.coordinator_);
}

// The attempt maps are copies and stay as they were when the model moves on. Unlike the task flags
// of inspect(), attemptRunning does not ask isFinished(): it is true as long as a task is stored.
AppModelTestAccess::MeetingRecapInspection AppModelTestAccess::meetingRecap(const AppModel& model) {
    return MeetingRecapInspection{
        .wakePending = model.recap_->wake.has_value(),
        .attemptRunning = model.recap_->task.has_value(),
        .identity = model.recap_->identity,
        .attempts = model.recap_->attempts,
        .mergeAttempts = model.recap_->mergeAttempts,
        .coverageLogged = model.recap_->coverageLogged,
        .lastSegmentCount = model.recap_->lastSegmentCount,
    };
}

boost::asio::awaitable<void> AppModelTestAccess::joinMeetingRecap(AppModel& model) {
    // With no attempt stored there is nothing to wait for, and the coroutine ends at once.
    if (!model.recap_->task) co_return;
    // The handle is copied before the wait, because the model may clear or replace recap_->task
    // while this coroutine is suspended, and a reference into the optional would not survive that.
    const Task<void> task = *model.recap_->task;
    // The wait is for the end of the attempt, not its result, so anything the join throws is
    // dropped. A normal return therefore does not show that the attempt succeeded; read
    // meetingRecap() for that.
    try {
        co_await task.join();
    } catch (...) {
    }
}

void AppModelTestAccess::cancelMeetingRecap(AppModel& model) { model.cancelMeetingRecap(); }

// Sets the flag alone and starts no drain task, so terminationDrainEnded() goes on answering as it
// did before.
void AppModelTestAccess::beginTermination(AppModel& model) { model.terminationInProgress_ = true; }

// Also true when no drain was ever started. A test that wants to see a drain end must first have
// seen this return false.
bool AppModelTestAccess::terminationDrainEnded(const AppModel& model) {
    return !model.termination_->drain || model.termination_->drain->isFinished();
}

// A reference to the live string, which changes as the drain moves on; copy it to keep one step's
// name.
const std::string& AppModelTestAccess::terminationStep(const AppModel& model) { return model.termination_->step; }

void AppModelTestAccess::startConnectionKeepWarm(AppModel& model) { model.startConnectionKeepWarm(); }

// Sets the flight and the preparing flag together, since a recorded key-down has both. An earlier
// flight is overwritten without being finished, and inspect() then reports the new flight's
// intent.id.
void AppModelTestAccess::beginOverlayAssist(AppModel& model, AppModel::OverlayAssistFlight flight) {
    model.overlayAssistFlight_ = std::move(flight);
    model.overlayAssistPreparing_.set(true);
}

void AppModelTestAccess::cancelOverlayAssistPreparation(AppModel& model, std::optional<ApplicationCommandID> id) {
    model.cancelOverlayAssistPreparation(id);
}

void AppModelTestAccess::finishOverlayAssist(AppModel& model, const AppModel::OverlayAssistIntent& intent,
                                             int outcomeCode, std::optional<UUID> screenImageID,
                                             std::shared_ptr<TestingScreenImageHandoff> handoff,
                                             std::optional<AssistantRequestIdentity> requestIdentity,
                                             std::optional<ApplicationWorkLease> lease) {
    model.finishOverlayAssist(intent, outcomeCode, screenImageID, std::move(handoff), std::move(requestIdentity),
                              std::move(lease));
}

} // namespace nimbra
