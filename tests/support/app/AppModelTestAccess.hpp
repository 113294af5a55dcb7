// What the tests reach inside the application model: its private state read
// back, and its inner steps (snapshot intake, history refreshes, capture
// commands, quit steps, Assist bookkeeping) driven directly. The model names
// this class its friend; it lives with the tests so that the program carries
// none of it.
//
//     AppModelTestAccess::beginTermination(*model);
//     const AppModelTestAccess::Inspection inspection = AppModelTestAccess::inspect(*model);
//
// Every function runs on the model's main executor, as the model's own
// members do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "appcore/app/AppModel.hpp"

namespace nimbra {

class AppModelTestAccess {
public:
    AppModelTestAccess() = delete;

    // ---- What the model holds, read back ----
    struct Inspection {
        std::shared_ptr<SessionCoordinator> coordinator;
        std::shared_ptr<CloudMeetingRepository> cloudMeetingRepository;
        std::shared_ptr<CloudAccountPreferencesModel> cloudPreferences;
        std::shared_ptr<BackgroundAssistantProvider> cloudAssistantTransport;
        std::shared_ptr<MeetingRecapStore> meetingRecapStore;
        std::shared_ptr<TestingScreenImageHandoff> testingScreenImageHandoff;
        std::shared_ptr<TestingScreenTextHistory> testingScreenTextHistory;
        std::shared_ptr<ScreenPointerOverlayController> screenPointer;
        std::shared_ptr<ScreenPointerChannel> screenPointerChannel;
        std::shared_ptr<CaptureTranscriptSnapshotProviding> captureTranscriptSource;
        std::shared_ptr<OverlayWindowController> overlayController;
        std::optional<std::string> cloudSubject;
        UUID cloudEpoch;
        bool initialized = false;
        bool launchOverlayShown = false;
        bool terminationInProgress = false;
        bool observationTaskRunning = false;
        bool clockTaskRunning = false;
        bool cloudTransitionTaskRunning = false;
        bool localKeyboardMonitorInstalled = false;
        std::size_t workspaceObserverCount = 0;
        std::size_t applicationObserverCount = 0;
        std::optional<std::uint64_t> lastSnapshotRevision;
        std::optional<ContinuousInstant> lastCloudRefreshAt;
        bool cloudRefreshInProgress = false;
        std::size_t snapshotCount = 0;
        std::size_t assistantHistoryLoadedCount = 0;
        std::optional<std::string> coordinatorNoticeOrigin;
        std::vector<AccountMutationTracking::OpenWork> openAccountWork;
        std::size_t accountWaiterCount = 0;

        bool connectionKeepWarmRunning = false;
        std::optional<ApplicationCommandID> overlayAssistFlightID;
        UUID overlayVisibilityEpoch;
        UUID overlayAssistEpoch;
        UUID overlayRecordingSelectionEpoch;
    };
    static Inspection inspect(const AppModel& model);
    static const AppModel::MeetingCache& snapshots(const AppModel& model);
    // The cache object itself, to see that it is passed shared.
    static std::shared_ptr<const AppModel::MeetingCache> sharedSnapshots(const AppModel& model);
    static const std::optional<MeetingSnapshot>& latestActiveSnapshot(const AppModel& model);
    static std::size_t sessionMutationBindingCount(const AppModel& model);
    static std::vector<AccountMutationTracking::OpenWork> openAccountWork(const AppModel& model);
    static std::size_t projectedPresentations(const AppModel& model);
    // When each meeting's assistant history was last loaded (incremental mode).
    static std::unordered_map<SessionID, ContinuousInstant> assistantHistoryLoaded(const AppModel& model);
    static std::shared_ptr<MemoryKeyboardShortcutPreferences> memoryShortcutPreferences(const AppModel& model);
    // The preferences document an edit would offer now.
    static CloudAccountPreferences currentProductPreferences(const AppModel& model);
    static const UUID& recoverySelectionEpoch(const AppModel& model);

    // ---- Setting the model's state directly ----
    static void setOverlayScreenAwareness(AppModel& model, bool enabled);
    static void setSavingCloudAccountNotes(AppModel& model, bool saving);
    static void setDeleting(AppModel& model, std::unordered_set<SessionID> ids);
    static void setCloudConfiguration(AppModel& model, std::optional<ManagedServiceConfiguration> configuration);
    static void setCloudWorkspaceNotice(AppModel& model, std::optional<std::string> notice);
    static void setShortcutRegistrationStates(
        AppModel& model, std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> states);
    // Runs just before the transport is resumed by a cancel; a throw stands
    // for the client refusing to resume.
    static void setSoftwareUpdateResumeFault(AppModel& model, std::function<void()> fault);

    // ---- The snapshot intake and the history refreshes, driven directly ----
    static void receive(AppModel& model, const CoordinatorSnapshot& snapshot);
    static void rebuildPresentations(AppModel& model);
    static boost::asio::awaitable<void> refreshHistory(AppModel& model, bool reusingUnchangedMeetings,
                                                       CancellationToken token);
    static boost::asio::awaitable<void> refreshAssistantHistory(AppModel& model);
    static void hideMeeting(AppModel& model, SessionID id);

    // ---- The record edits, notes saves and the follow-up after a stop ----
    static boost::asio::awaitable<bool> saveNotes(AppModel& model, std::shared_ptr<PreparedMeetingNotesSave> save);
    static void applyNotesProjection(AppModel& model, const MeetingNotesProjection& projection);
    // Keeps an executed edit for review as a failed execution does.
    static void retainSessionMutationIssue(AppModel& model, const std::shared_ptr<PreparedSessionMutation>& command,
                                           UUID epoch);
    static void startStopFollowUp(AppModel& model, SessionID meeting, bool endedRecording, bool generateCloudNotes,
                                  bool includeNotes);

    // ---- The capture commands ----
    // Runs a command as the dispatching task would, with that task's token.
    static boost::asio::awaitable<void> executeCaptureCommand(AppModel& model, AppModel::CaptureCommand command,
                                                              CancellationToken token);
    static std::optional<AppModel::CaptureCommand> prepareStopSession(AppModel& model, bool generateCloudNotes,
                                                            bool duringTermination);
    static std::optional<AppModel::CaptureCommand> preparePauseOrResume(AppModel& model);
    static void revokeCaptureCommand(AppModel& model, const AppModel::CaptureCommand& command);
    static std::optional<UUID> acceptedStopCleanupID(const AppModel& model);
    static bool isCancellingSessionPreparation(const AppModel& model);
    // The follow-ups the last successful stops started, and with what (the
    // latest `AppModel::stopFollowUpRecordLimit` only).
    static const std::deque<AppModel::StopFollowUpStart>& stopFollowUpStarts(const AppModel& model);
    // Runs `command` as a stop flight on the model's coordinator, whatever its
    // action: a command the coordinator answers with a readiness result
    // stands for a stop answered that way.
    static boost::asio::awaitable<void> performSessionStop(AppModel& model, AppModel::CaptureCommand command);

    // ---- The meeting recap ----
    struct MeetingRecapInspection {
        bool wakePending = false;
        bool attemptRunning = false;
        std::optional<AssistantRequestIdentity> identity;
        std::unordered_map<SessionID, std::map<std::int64_t, MeetingRecap::AttemptState>> attempts;
        std::unordered_map<SessionID, std::map<std::string, MeetingRecap::AttemptState>> mergeAttempts;
        std::unordered_map<SessionID, std::int64_t> coverageLogged;
        std::optional<std::int64_t> lastSegmentCount;
    };
    static MeetingRecapInspection meetingRecap(const AppModel& model);
    // Waits for the recap attempt in flight, if any, to end.
    static boost::asio::awaitable<void> joinMeetingRecap(AppModel& model);
    static void cancelMeetingRecap(AppModel& model);

    // ---- Quit ----
    // Starts the quit path's first step: every later step of the model stops.
    static void beginTermination(AppModel& model);
    // The drain task has ended (it may outlive an abandoned quit).
    static bool terminationDrainEnded(const AppModel& model);
    // The drain step being waited for ("" when none).
    static const std::string& terminationStep(const AppModel& model);

    // ---- Keep-warm and keyboard Assist ----
    // The keep-warm loop as a meeting start begins it.
    static void startConnectionKeepWarm(AppModel& model);
    // A keyboard Assist as its key-down records it, and its closing step.
    static void beginOverlayAssist(AppModel& model, AppModel::OverlayAssistFlight flight);
    static void cancelOverlayAssistPreparation(AppModel& model, std::optional<ApplicationCommandID> id);
    static void finishOverlayAssist(AppModel& model, const AppModel::OverlayAssistIntent& intent, int outcomeCode,
                                    std::optional<UUID> screenImageID,
                                    std::shared_ptr<TestingScreenImageHandoff> handoff,
                                    std::optional<AssistantRequestIdentity> requestIdentity,
                                    std::optional<ApplicationWorkLease> lease);
};

} // namespace nimbra
