#pragma once

// The one application model of the process. The views of the console, the
// overlay and the settings page read and call it through its areas (the
// `App…` interfaces beside it, handed out as `AppAreas` by the composition
// root), each with a change signal of its own; only the shell, the tests
// and the model's own files see this header. It owns the
// component models (assistant workspace, conversations, notes drafts, screen
// context, mode library, audio setup, account), the services of the
// signed-in cloud workspace, and all navigation, capture, overlay, shortcut
// and preference state. It builds the signed-out skeleton at once, opens the
// signed-in workspace when an account is signed in and closes it again at
// sign-out.
//
//     auto model = AppModel::make(makeProgramEnvironment(main, ports));
//     co_await model->initialize();        // restore the account, open its workspace
//     model->setDestination(ConsoleDestination::sessions());
//     …
//     co_await model->shutdownTasks();     // quit: cancel and join every stored task
//
// Ownership: hold it by shared_ptr. Every task and callback it starts holds
// it weakly and does nothing once it is gone; a stored task (observation,
// clock, cloud transition, keep-warm, recap) is a joinable `Task` with a
// cancellation token of its own, and `shutdownTasks()` cancels and joins
// them. Every coroutine re-checks, after each suspension, the state its step
// names (termination, the cloud epoch, the account subject, cancellation).
//
// Thread-safety: main executor only. Every member runs there and every task
// it starts runs there; the services it owns (coordinators, stores, the
// provider, the capture service) are actors on the environment's actor
// executor, and their answers come back to the main executor.
//
// The members are spread over one file per group:
//   AppModel.cpp                state, derived members, setters, construction
//   AppModelStartup.cpp         start-up and account observation
//   AppModelConnection.cpp      opening the cloud workspace
//   AppModelComposition.cpp     building the signed-in workspace
//   AppModelComponents.cpp      component initialization, snapshot and clock tasks
//   AppModelPreferences.cpp     account-synced preferences
//   AppModelRefresh.cpp         retry and refresh of the cloud workspace
//   AppModelHistory.cpp         meeting history and assistant history
//   AppModelSnapshots.cpp       coordinator snapshot intake and presentations
//   AppModelInterruptions.cpp   system interruptions
//   AppModelOverlay.cpp         overlay bookkeeping and the overlay members used here
//   AppModelKeyboardAssist.cpp  the keyboard Assist: key-down and run
//   AppModelOverlaySubmission.cpp  overlay toggle, typed submission, new overlay chats
//   AppModelAssistantCommands.cpp  titles, screen awareness, assistant command dispatch
//   AppModelShortcutHandling.cpp   applying shortcuts, local keys, hot keys, their actions
//   AppModelKeepWarm.cpp        connection keep-warm
//   AppModelAssistOutcome.cpp   the closing step of a keyboard Assist press
//   AppModelSignOut*.cpp        sign-out, drain and signed-out rebuild
//   AppModelCapture*.cpp        capture commands (admission, flights)
//   AppModelMeetingEdits.cpp    meeting-record edits
//   AppModelMeetingTitles.cpp   AI titles of saved meetings
//   AppModelMeetingNotes.cpp    meeting notes saves
//   AppModelMeetingRecap.cpp    the live meeting recap
//   AppModelExport.cpp          meeting and AI-notes export
//   AppModelAssistantViews.cpp  the assistant views' reads and command runs
//   AppModelStopFollowUp.cpp    the follow-up after a stop
//   AppModelEnvironment.cpp     the program's environment
//   AppModelLook.cpp            reduce transparency
//   AppModelTermination.cpp     quitting: the drain and the final teardown
// and the state of three groups sits in headers only their files include:
//   AppModelMeetingRecapState.hpp     the live meeting recap
//   AppModelTerminationState.hpp      the quit drain
//   AppModelSessionMutationState.hpp  the meeting-record edits in flight
// The tests reach inside through `AppModelTestAccess` (tests/support/app).

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "appcore/app/AccountMutationTracking.hpp"
#include "appcore/app/TerminationOrigin.hpp"
#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppMeetingRecovery.hpp"
#include "appcore/areas/AppModelPorts.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/areas/AppShortcuts.hpp"
#include "appcore/assistant/AssistantSubmissionIntent.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/Published.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "appcore/presentation/MeetingPresentationProjection.hpp"
#include "application/account/CloudAccountPreferences.hpp"
#include "application/context/GlobalKeyboardShortcutService.hpp"
#include "application/notes/MeetingRecap.hpp"
#include "application/session/CaptureCommands.hpp"
#include "application/session/CoordinatorOperation.hpp"
#include "application/session/SessionMutation.hpp"
#include "application/system/SystemInterruptions.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Account.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/Conversation.hpp"
#include "domain/KeyboardShortcuts.hpp"
#include "domain/Meeting.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Error.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra {

class AccountAuthenticating;
class AccountWorkspaceModel;
class AssistantCoordinator;
class AssistantProvider;
class AssistantWorkspaceModel;
class AudioSetupModel;
class BackgroundAssistantProvider;
class CaptureExecution;
class CaptureTranscriptSnapshotProviding;
class CloudAccountPreferencesModel;
class CloudMeetingRepository;
class CloudWorkspaceClient;
class ConversationLibraryModel;
class ConversationRepository;
class MeetingCaptureService;
class MeetingNotesDraftModel;
class MeetingRecapStore;
class ModeLibraryModel;
class PreparedMeetingNotesSave;
class PreparedSessionMutation;
class ScopedAssistantCredentialManaging;
class ScreenContextModel;
class ScreenContextService;
class ScreenPointerChannel;
class SessionCoordinator;
class SoftwareUpdateController;
class SoundSettingsLauncher;
class SettingsFile;
class SystemInterruptions;
class TestingScreenImageHandoff;
class TestingScreenTextHistory;
class UpdateEditorDraftStore;
struct CloudWorkspaceScope;
struct CoordinatorSnapshot;
struct AssistantWorkspaceCommand;
struct GeneratedNotesSaveIntent;
struct MeetingNotesProjection;

class AppModel final : public std::enable_shared_from_this<AppModel>,
                       public AppNavigation,
                       public AppMeetingList,
                       public AppCapture,
                       public AppMeetingRecovery,
                       public AppMeetingRecords,
                       public AppOverlay,
                       public AppShortcuts,
                       public AppAccount,
                       public AppPreferences,
                       public AppAssistantViews {
public:
    // ================================================================================
    // Construction
    // ================================================================================

    // Everything the model is built from. Every part may be handed in; what
    // is left empty the model builds itself as the signed-out skeleton
    // (`makeProgramEnvironment` fills the parts the program provides).
    struct Environment {
        // ---- Where it runs ----
        MainExecutor* main = nullptr;
        // Strand base of the actors the model builds (coordinators, stores,
        // provider); the program's worker pool, a test's own thread.
        boost::asio::any_io_executor actorExecutor{};
        // Wall, host and continuous time of the model and of what it builds.
        std::shared_ptr<const Clock> clock{};

        // ---- The designated parts ----
        std::shared_ptr<SessionCoordinator> coordinator{};
        std::shared_ptr<ApplicationWorkGate> workGate{};
        std::shared_ptr<AssistantCoordinator> assistantCoordinator{};
        std::shared_ptr<ScopedAssistantCredentialManaging> credentialStore{};
        std::shared_ptr<ConversationRepository> conversationRepository{};
        std::shared_ptr<ScreenContextService> screenContextService{};
        std::shared_ptr<GlobalKeyboardShortcutService> globalKeyboardService{};
        std::shared_ptr<KeyboardShortcutPreferences> shortcutPreferences{};
        std::shared_ptr<ModeLibraryModel> modeLibrary{};
        std::shared_ptr<AudioSetupModel> audioSetup{};
        std::shared_ptr<WindowCapturePrivacyController> windowCapturePrivacy{};
        std::shared_ptr<AccountAuthenticating> accountService{};
        bool accountSessionIsTemporary = false;
        std::shared_ptr<CloudWorkspaceClient> cloudClient{};
        std::optional<ManagedServiceConfiguration> cloudConfiguration{};
        // The bundle names a configuration that was refused (no
        // configuration then): the account status says it is invalid.
        bool cloudConfigurationRefused = false;
        std::shared_ptr<MeetingCaptureService> cloudCaptureService{};
        std::shared_ptr<AssistantProvider> cloudAssistantProvider{};
        ExportDestinationChooser exportDestinationChooser{};
        ExportFileWriter exportFileWriter{};

        // ---- Ports ----
        // The program's own settings (user defaults); none: defaults, nothing stored.
        std::shared_ptr<SettingsFile> settings{};
        std::shared_ptr<LocalKeyboardMonitor> keyboardMonitor{};
        OverlayWindowFactory makeOverlayWindow{};
        ScreenPointerOverlayFactory makeScreenPointerOverlay{};
        std::shared_ptr<SystemInterruptions> systemInterruptions{};
        std::shared_ptr<ApplicationActivation> applicationActivation{};
        // Where each display lies and where the pointer is, for the
        // guidance hand-off of an Assist; none: the crop stays centred.
        std::shared_ptr<DisplayLocator> displayLocator{};
        // Builds the screen service of a signed-in workspace (over its image
        // hand-off and rollout profile); none: no screen capture service.
        std::function<std::shared_ptr<ScreenContextService>(std::shared_ptr<TestingScreenImageHandoff> handoff,
                                                            std::optional<ManagedNativeOptimizationProfile> profile)>
            makeScreenContextService{};
        // Builds the capture service of a signed-in workspace when no
        // `cloudCaptureService` is given; none: no capture service at all.
        std::function<std::shared_ptr<MeetingCaptureService>(std::shared_ptr<ApplicationWorkGate> gate,
                                                             const ManagedServiceConfiguration& configuration)>
            makeCaptureService{};
    };

    static std::shared_ptr<AppModel> make(Environment environment);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Fires on any change of the model. Views follow what they read instead
    // (`FollowedReads`: each member read names the signal announcing it);
    // this one is for what truly follows the whole model (the system's
    // recording state, the quit road, tests).
    ObjectWillChange& objectWillChange() { return willChange_; }
    // The model's areas, each sharing the model's ownership; for the
    // composition root, which hands them to the views.
    AppAreas areas();
    ObjectWillChange& navigationWillChange() override { return navigationWillChange_; }
    ObjectWillChange& meetingsWillChange() override { return meetingsWillChange_; }
    ObjectWillChange& meetingIndexWillChange() override { return meetingIndexWillChange_; }
    ObjectWillChange& captureWillChange() override { return captureWillChange_; }
    ObjectWillChange& recoveryWillChange() override { return recoveryWillChange_; }
    ObjectWillChange& recordsWillChange() override { return recordsWillChange_; }
    ObjectWillChange& overlayWillChange() override { return overlayWillChange_; }
    ObjectWillChange& shortcutsWillChange() override { return shortcutsWillChange_; }
    ObjectWillChange& accountWillChange() override { return accountWillChange_; }
    ObjectWillChange& preferencesWillChange() override { return preferencesWillChange_; }
    ObjectWillChange& assistantWillChange() override { return assistantWillChange_; }

    // Cancels every stored task (observation, clock, cloud transition,
    // keep-warm, recap and the unstored ones the model started) and waits
    // for each to end. The quit path and every test call it.
    boost::asio::awaitable<void> shutdownTasks();

    // ================================================================================
    // User texts
    // ================================================================================

    static constexpr std::string_view noCaptureDescription = "No capture is active.";
    static constexpr std::string_view shortcutLoadNotice =
        "Saved keyboard shortcuts could not be loaded. Defaults are active; Apply or Reset to replace the saved "
        "configuration.";
    static constexpr std::string_view previousWorkspaceNoticePrefix =
        "Your previous cloud workspace still needs attention. ";
    static constexpr std::string_view workspaceOpenFailedPrefix =
        "Your cloud workspace could not open. Check your connection and retry. ";
    static constexpr std::string_view meetingsNotLoadedPrefix =
        "Saved meetings could not be loaded. Recording has not started. ";
    static constexpr std::string_view meetingsNotRefreshedNotice =
        "Saved meetings could not refresh. Check your connection and try again.";
    static constexpr std::string_view signOutStoppedPrefix = "Sign-out stopped so unsaved changes remain available. ";
    static constexpr std::string_view notesNotSavingPrefix =
        "Notes could not begin saving. Your draft remains available. ";
    static constexpr std::string_view signOutWaitingNotice = "Signing out is waiting for running work to finish.";
    static constexpr std::string_view newConversationTitle = "New conversation";

    // User-defaults keys and the bundle key of this part of the model.
    static constexpr std::string_view screenPointerEnabledKey = "Nimbra.screenPointerEnabled";
    static constexpr std::string_view screenPointerAutoAdvanceKey = "Nimbra.screenPointerAutoAdvance";
    static constexpr std::string_view reduceTransparencyKey = "Nimbra.reduceTransparency";
    static constexpr std::string_view temporaryAccountSessionKey = "NimbraTemporaryAccountSession";

    // ================================================================================
    // Private record types (the capture, overlay and edit commands use them)
    // ================================================================================

    struct OverlayCaptureSelection {
        UUID targetEpoch;
        UUID visibilityEpoch;
        UUID intentEpoch;
    };

    // A prepared capture command of the model; told apart by `id` alone.
    struct CaptureCommand {
        UUID id;
        std::shared_ptr<PreparedCaptureCommand> core;
        std::optional<SessionRecoveryIntent> recovery{};
        std::optional<UUID> endingSession{};
        bool generateCloudNotes = false;
        bool includeNotes = false;
        bool cancelsPreparation = false;
        std::optional<OverlayCaptureSelection> overlaySelection{};
    };

    struct SessionStartFlight {
        UUID id;
        CaptureCommand command;
        Task<std::shared_ptr<CaptureExecution>> worker;
        bool returned = false; // the worker has returned
    };

    struct SessionStopFlight {
        UUID id;
        Task<std::shared_ptr<CaptureExecution>> worker;
        bool cancelsPreparation = false;
        bool returned = false;
    };

    struct SessionControlFlight {
        UUID id;
        CaptureCommand command; // a pause or a resume
        Task<std::shared_ptr<CaptureExecution>> worker;
        bool returned = false;
    };

    // One Assist key press, frozen at key-down.
    struct OverlayAssistIntent {
        ContinuousInstant acceptedAt;
        ApplicationCommandID id;
        PrimaryAdmission admission;
        int pressNumber = 0;
        std::shared_ptr<ApplicationWorkGate> gate;
        std::shared_ptr<AssistantWorkspaceModel> workspace;
        std::optional<AssistantOwner> owner;
        std::optional<SessionID> activeMeeting;
        std::optional<AssistantSubmissionIntent> frozen;
        AssistantModeIntent mode;
        AssistantModelConfiguration configuration;
        bool includeNotes = false;
        bool screenEnabled = false;
        UUID epoch;
        UUID cloudEpoch;
        UUID targetEpoch;
        UUID visibilityEpoch;
        UUID configurationID;
        bool typedQuestion = false;
    };

    struct OverlayAssistFlight {
        OverlayAssistIntent intent;
        std::optional<Task<void>> worker;
        bool submitting = false;
    };

    // Per meeting, the record whose assistant history was loaded, and when.
    // The cached meetings, by id.
    using MeetingCache = std::unordered_map<SessionID, MeetingSnapshot>;

    struct AssistantHistoryLoad {
        SessionRecord record;
        ContinuousInstant at;
    };

    // ================================================================================
    // Published state (read by the views; setters where the views write)
    // ================================================================================

    // ---- Navigation ----
    SettingsSection settingsSection() const override { return settingsSection_.get(); }
    void setSettingsSection(SettingsSection section) override { settingsSection_.set(section); }
    const ConsoleDestination& destination() const override { return destination_.get(); }
    // On a real change: discards the screen capture of the page left and
    // renews the recovery selection epoch.
    void setDestination(ConsoleDestination destination) override;

    // ---- Meeting list and capture state ----
    // Shared and immutable: a copy costs one reference, and an unchanged
    // list is the very same list object.
    const MeetingPresentationList& sessions() const override { return sessions_.get(); }
    const MeetingPresentationList& listedSessions() const override {
        meetingIndexWillChange_.noteRead();
        return sessions_.getUnfollowed();
    }
    const std::optional<SessionID>& activeSessionID() const override { return activeSessionID_.get(); }
    CapturePhase phase() const override { return phase_.get(); }
    CoordinatorOperation observedCaptureOperation() const override { return observedCaptureOperation_.get(); }
    const std::optional<SessionStartFlight>& sessionStartFlight() const { return sessionStartFlight_.get(); }
    const std::optional<SessionStopFlight>& sessionStopFlight() const { return sessionStopFlight_.get(); }
    const std::optional<SessionControlFlight>& sessionControlFlight() const { return sessionControlFlight_.get(); }
    const std::optional<CaptureCommand>& preparedCaptureCommand() const { return preparedCaptureCommand_.get(); }
    bool sessionPreparationCancellationRequested() const override { return sessionPreparationCancellationRequested_.get(); }
    double elapsedSeconds() const override { return elapsedSeconds_.get(); }
    bool isBusy() const override { return isBusy_.get(); }
    bool storageReady() const override { return storageReady_.get(); }
    const std::optional<std::string>& notice() const override { return notice_.get(); }
    void setNotice(std::optional<std::string> notice) override { notice_.set(std::move(notice)); }
    const std::string& sourceDescription() const override { return sourceDescription_.get(); }
    bool isSavingTranscript() const override { return isSavingTranscript_.get(); }

    // ---- Keyboard shortcuts ----
    const KeyboardShortcutConfiguration& shortcutConfiguration() const override { return shortcutConfiguration_.get(); }
    const std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState>& shortcutRegistrationStates() const override {
        return shortcutRegistrationStates_.get();
    }
    const UUID& shortcutConfigurationID() const override { return shortcutConfigurationID_.get(); }
    bool shortcutRecordingActive() const override { return shortcutRecordingActive_.get(); }

    // ---- Overlay and Assist ----
    bool overlayIsVisible() const override { return overlayIsVisible_.get(); }
    bool screenPointerVisible() const override { return screenPointerVisible_.get(); }
    bool overlayConversationPreparing() const override { return overlayConversationPreparing_.get(); }
    bool overlayScreenAwarenessEnabled() const override { return overlayScreenAwarenessEnabled_.get(); }
    const std::optional<UUID>& overlayComposerFocusRequest() const override { return overlayComposerFocusRequest_.get(); }
    bool overlayAssistPreparing() const override { return overlayAssistPreparing_.get(); }
    bool capturePrivacyEnabled() const override { return capturePrivacyEnabled_.get(); }
    const std::optional<std::string>& shortcutNotice() const override { return shortcutNotice_.get(); }
    const std::optional<OverlayKeyboardAskEvent>& overlayKeyboardAskEvent() const override {
        return overlayKeyboardAskEvent_.get();
    }

    // ---- Deletion ----
    const std::unordered_set<SessionID>& locallyDeletedSessions() const override { return locallyDeletedSessions_.get(); }
    const std::unordered_set<SessionID>& deletingSessionIDs() const override { return deletingSessionIDs_.get(); }

    // ---- Cloud workspace ----
    const std::optional<std::string>& cloudWorkspaceNotice() const override { return cloudWorkspaceNotice_.get(); }
    bool cloudWorkspaceChanging() const override { return cloudWorkspaceChanging_.get(); }
    // Stores the value and refreshes the overlay focus shortcut.
    void setCloudWorkspaceChanging(bool changing);

    // ---- On-screen guidance ----
    bool screenPointerEnabled() const override { return screenPointerEnabled_.get(); }
    bool screenPointerAutoAdvance() const override { return screenPointerAutoAdvance_.get(); }
    // Store the value, write the user default and drive the pointer overlay.
    void setScreenPointerEnabled(bool enabled) override;
    void setScreenPointerAutoAdvance(bool autoAdvance) override;

    // ---- Look and the desktop's sound settings (AppModelLook.cpp) ----
    // The user's choice of solid backgrounds over translucent ones (off by
    // default); kept in the user defaults.
    bool reduceTransparency() const override { return reduceTransparency_.get(); }
    void setReduceTransparency(bool reduce) override;
    // Opens the desktop's sound settings; set by the program, none in tests
    // that do not set one.
    const std::shared_ptr<SoundSettingsLauncher>& soundSettingsLauncher() const override { return soundSettingsLauncher_; }
    void setSoundSettingsLauncher(std::shared_ptr<SoundSettingsLauncher> launcher) {
        soundSettingsLauncher_ = std::move(launcher);
    }

    // ---- Software update ----
    bool softwareUpdatePreparing() const { return softwareUpdatePreparing_.get(); }
    // Stores the value and refreshes the overlay focus shortcut.
    void setSoftwareUpdatePreparing(bool preparing);

    // ---- Edits awaiting review ----
    const std::vector<std::shared_ptr<PreparedSessionMutation>>& sessionMutationIssues() const override {
        return sessionMutationIssues_.get();
    }

    // ---- Meeting titles ----
    const std::unordered_set<SessionID>& meetingTitlesGenerating() const override { return meetingTitlesGenerating_.get(); }
    const std::unordered_map<SessionID, std::string>& meetingTitleIssues() const override {
        recordsWillChange_.noteRead();
        return meetingTitleIssues_;
    }

    // ---- Component models ----
    const std::shared_ptr<AssistantWorkspaceModel>& assistantWorkspace() const override { return assistantWorkspace_.get(); }
    const std::shared_ptr<AccountWorkspaceModel>& accountWorkspace() const override {
        accountWillChange_.noteRead();
        return accountWorkspace_;
    }
    const std::shared_ptr<ConversationLibraryModel>& conversations() const override { return conversations_.get(); }
    const std::shared_ptr<UpdateEditorDraftStore>& updateEditorDrafts() const override { return updateEditorDrafts_; }
    const std::shared_ptr<ApplicationWorkGate>& workGate() const override { return workGate_; }
    const std::shared_ptr<MeetingNotesDraftModel>& meetingNotesDrafts() const override { return meetingNotesDrafts_.get(); }
    const std::shared_ptr<ScreenContextModel>& screenContext() const override { return screenContext_.get(); }
    const std::shared_ptr<ModeLibraryModel>& modeLibrary() const override { return modeLibrary_.get(); }
    const std::shared_ptr<AudioSetupModel>& audioSetup() const override { return audioSetup_.get(); }
    const std::shared_ptr<WindowCapturePrivacyController>& windowCapturePrivacy() const override { return windowCapturePrivacy_; }
    // The signed-in account's synced preferences; none while signed out.
    // Its changes are announced on the account's signal.
    const std::shared_ptr<CloudAccountPreferencesModel>& cloudPreferences() const override {
        accountWillChange_.noteRead();
        return cloudPreferences_;
    }
    // Opens the console window; set by the console scene.
    void setOpenConsoleAction(std::function<void()> action) override { openConsoleAction_ = std::move(action); }
    const std::function<void()>& openConsoleAction() const { return openConsoleAction_; }

    // ================================================================================
    // Derived members and setters with side effects
    // ================================================================================

    // The assistant owner of a console page: the meeting of a meeting page,
    // the active meeting on the active page, else none.
    std::optional<AssistantOwner> owner(const ConsoleDestination& destination) const override;
    std::optional<AssistantOwner> selectedAssistantOwner() const override;
    // The operation the interface shows for the current capture.
    CoordinatorOperation captureOperation() const override;
    // The capture configuration of the user's current choices.
    CaptureConfiguration configuration() const override;
    bool showsSignInLanding() const override;
    bool offersConsoleSignIn() const override;

    // The audio choice: reads `computerAudioIncluded`; a change restarts the
    // availability check (refused while a software update is reserved).
    bool includeComputerAudio() const override { return computerAudioIncluded_.get(); }
    void setIncludeComputerAudio(bool included) override;

    // The assistant workspace's global notice.
    std::optional<std::string> assistantNotice() const override;
    void setAssistantNotice(std::optional<std::string> notice) override;

    // ================================================================================
    // Start-up and account observation
    // ================================================================================

    // Restores the account session once per launch, shows the overlay when
    // signed in, and opens the cloud workspace (or initializes local mode).
    // `token`: the calling task's cancellation.
    boost::asio::awaitable<void> initialize(CancellationToken token = {});

    // ================================================================================
    // Account-synced preferences
    // ================================================================================

    bool cloudNotesEnabled() const override { return storedCloudNotesEnabled_.get(); }
    void setCloudNotesEnabled(bool enabled) override;
    bool notesContextEnabled() const override { return storedNotesContextEnabled_.get(); }
    void setNotesContextEnabled(bool enabled) override;
    bool showOverlayOnStart() const override { return storedShowOverlayOnStart_.get(); }
    void setShowOverlayOnStart(bool show) override;
    double overlayBackgroundOpacity() const override { return storedOverlayBackgroundOpacity_.get(); }
    void setOverlayBackgroundOpacity(double opacity) override;
    void retryCloudPreferences() override;
    void reloadCloudPreferencesDiscardingChanges() override;

    // ================================================================================
    // Cloud workspace retry; sign-out
    // ================================================================================

    void retryCloudWorkspace() override;
    void signOutAccount() override;

    // ================================================================================
    // Overlay and shortcut members used by the core (the overlay and shortcut
    // views call them too)
    // ================================================================================

    void showOverlay() override;
    void hideOverlay() override;
    void useInOverlay(const std::optional<AssistantOwner>& owner) override;
    void prepareOverlayConversationIfNeeded() override;
    boost::asio::awaitable<void> deleteConversation(ConversationID id);
    bool overlayFocusShortcutAllowed() const;
    bool canFocusOverlayComposer() const override;
    // Resolves and performs an in-application shortcut; true when the key
    // press was consumed.
    bool handleLocalShortcut(std::uint32_t keyCode, KeyboardShortcutModifiers modifiers, bool overlayFocused,
                             bool isRepeat) override;
    void receiveGlobalShortcut(GlobalKeyboardShortcutEvent event) override;
    // Submits the overlay target's question draft; whether it was accepted.
    bool dispatchOverlaySubmission(AssistantAction action) override;

    // ================================================================================
    // Capture commands (the console, the overlay, the menus and the shortcuts call them)
    // ================================================================================

    bool canConfigureAudio() const override;
    bool canStartSession() const override;
    bool canPauseOrResumeCapture() const override;
    bool canStopOrCancelCapture() const override;
    bool canCancelSessionPreparation() const override;
    std::string captureStatusLabel() const override;
    void dispatchStartSession() override;
    void dispatchOverlayStartSession() override;
    void dispatchPauseOrResume() override;
    void dispatchStopSession(bool generateCloudNotes) override;
    // The meeting was deleted in this run, or its deletion is running.
    bool sessionIsUnavailable(SessionID id) const override;
    // Brings the console back in step with the coordinator and the stores
    // after a capture command or an edit of `affectedSessionID`. `token`: the
    // calling task's cancellation (none from the views); a cancelled caller
    // stops after the wait it is in and reloads no history.
    boost::asio::awaitable<void> refreshAfterCommand(std::optional<SessionID> affectedSessionID,
                                                     CancellationToken token);

    // ================================================================================
    // What the assistant views read and start (AppModelAssistantViews.cpp)
    // ================================================================================

    // The signed-in workspace's service configuration; none signed out.
    const std::optional<ManagedServiceConfiguration>& cloudConfiguration() const override {
        accountWillChange_.noteRead();
        return cloudConfiguration_;
    }
    // The rollout profile gave an on-screen guidance controller.
    // (Built and dropped with the signed-in workspace, which the account announces.)
    bool hasScreenPointer() const override {
        accountWillChange_.noteRead();
        return screenPointer_ != nullptr;
    }
    // Renewed on every showing and hiding of the overlay.
    const UUID& overlayVisibilityEpoch() const override {
        overlayWillChange_.noteRead();
        return overlayVisibilityEpoch_;
    }
    // Runs a reserved assistant command in a main-executor task the model
    // keeps until `shutdownTasks()`: a view never waits for it and never
    // cancels it.
    void runAssistantCommand(AssistantWorkspaceCommand command) override;

    // ================================================================================
    // Software-update reservation (AppModelUpdateReservation.cpp,
    // AppModelUpdateTermination.cpp): the update controller reserves the work
    // gate through the model, which alone sees every source of activity.
    // ================================================================================

    // Refuses with CoordinatorError(busy) while anything runs; the gate's
    // own refusals pass through.
    UpdateReservation reserveSoftwareUpdate();
    // Waits until admitted work drained twice and the workspace transport is
    // suspended; fails with reservationUnavailable, settlementFailed, the
    // stores' and the client's errors, or CancellationError.
    boost::asio::awaitable<UpdateSettlement> settleSoftwareUpdate(UpdateReservation reservation,
                                                                  CancellationToken token = {});
    // Gives the reservation back before anything was handed to the engine.
    // Once the gate cancelled, the model lets go of the reservation even
    // when resuming the transport then fails (that error is rethrown).
    void cancelSoftwareUpdate(const UpdateReservation& reservation);
    void validateSoftwareUpdateTermination(const InstallAuthorization& authorization,
                                           const UpdateAdapterAuthority& adapter) const;
    void finishSoftwareUpdateAbandonment(const UpdateReservation& reservation);
    void finishSoftwareUpdateTermination(const InstallAuthorization& authorization,
                                         const UpdateAdapterAuthority& adapter);
    const std::optional<UpdateReservation>& softwareUpdateReservation() const { return softwareUpdateReservation_; }
    bool softwareUpdateTerminationConsumed() const { return softwareUpdateTerminationConsumed_; }
    bool softwareUpdateTransportSuspended() const { return softwareUpdateTransportSuspended_; }
    // The controller's back-link (set by its `configure`).
    void setSoftwareUpdateController(std::weak_ptr<SoftwareUpdateController> controller) {
        softwareUpdateController_ = std::move(controller);
    }
    // A read follows the controller's own changes too.
    std::shared_ptr<SoftwareUpdateController> softwareUpdateController() const override;
    // The program's settings file (the launch prompt keeps its answers there).
    const std::shared_ptr<SettingsFile>& settingsFile() const override { return settings_; }

    // ================================================================================
    // Quit (AppModelTermination*.cpp)
    // ================================================================================
    //
    // The shell's quit road: with `hasWorkForTermination()` false it calls
    // `finishTermination()` at once; otherwise it awaits
    // `prepareForTermination()`, which stops every component, waits for the
    // work that must finish and ends with `finishTermination()`. Either way
    // the program then awaits `shutdownTasks()` and leaves its event loop.
    // That order is sound: the teardown cancels the snapshot and clock tasks
    // and stops the components, so nothing new starts behind it, and
    // `shutdownTasks()` only joins what is already ending. After
    // `quitAnyway()` it waits at most `abandonedTaskGrace` on the model's
    // clock: what still runs then is the work the user chose not to wait
    // for, and the process ends with it.
    //
    //     if (!model->hasWorkForTermination()) model->finishTermination();
    //     else co_await model->prepareForTermination();
    //     co_await model->shutdownTasks();
    //     QCoreApplication::quit();

    // The quit's log lines ("quit_anyway", "quit_notes_not_saved").
    static constexpr log::Logger terminationLogger{"com.tolvane.Nimbra", "Quit"};
    // How long a user's quit drains before the still-finishing work is shown.
    static constexpr std::chrono::seconds terminationOfferDelay{30};
    // After `quitAnyway()`, how long `shutdownTasks()` lets cancelled tasks end.
    static constexpr std::chrono::seconds abandonedTaskGrace{2};
    // How long a sleep is held for the pause of a recording meeting at most:
    // the login manager's own default limit on a delay (InhibitDelayMaxSec).
    static constexpr std::chrono::seconds systemSleepDelayLimit{5};

    // Whether quitting must wait for the drain.
    bool hasWorkForTermination() const;
    // The quit drain; never fails, ends with the final teardown. A second
    // call while a drain runs starts nothing and returns when it ends.
    boost::asio::awaitable<void> prepareForTermination();
    // The final teardown.
    void finishTermination();
    // Who asked to quit; a signal's or the system's quit never offers to
    // abandon the drain. Set it before the drain starts.
    void setTerminationOrigin(TerminationOrigin origin);
    TerminationOrigin terminationOrigin() const;
    // The user-facing names of the work a user's drain is still waiting
    // for once it has lasted `terminationOfferDelay`; empty: nothing to offer.
    const std::vector<std::string>& terminationStillFinishing() const { return terminationStillFinishing_.get(); }
    // What quitting now would lose, shown with the work still finishing: a
    // user's quit whose meeting waits for storage publishes it at once (no
    // delay), and drops it once storage took what was said. None otherwise.
    const std::optional<std::string>& terminationLoss() const { return terminationLoss_.get(); }
    // The span of the meeting storage has not taken yet, as the user reads it.
    static std::string unsavedMeetingLossText(std::int64_t unsavedMicroseconds);
    // The work a quit waits for while the meeting's saves wait for storage.
    static constexpr std::string_view meetingWaitsForStorageName = "Saving the meeting (waiting for storage)";
    // The user chose to stop waiting: logs what is abandoned, runs the
    // final teardown and lets every awaiting `prepareForTermination()` return.
    void quitAnyway();
    // The shell's quit, for a quit the system asks for (a shutdown); none: nothing runs.
    void setTerminationRequestAction(std::function<void()> action);

    // ================================================================================
    // Meeting titles, record edits and notes drafts (the console's meeting
    // detail, its editors and the settings page call them)
    // ================================================================================

    // Whether the AI may be asked for a title of that saved meeting now.
    bool canGenerateMeetingTitle(SessionID id) const override;
    // Asks the AI for a title and applies it as a rename; true when the
    // meeting ends up carrying the generated title. A failure leaves its
    // text in `meetingTitleIssues()`. `cancellation`: the calling task's
    // (none from the views); a cancelled request leaves no text.
    boost::asio::awaitable<bool> generateMeetingTitle(SessionID id, bool onlyReplacingAutomaticTitle,
                                                      CancellationToken cancellation = {}) override;

    // Admits one edit of a saved meeting: CoordinatorError(busy) while
    // quitting, while the account changes, without a coordinator, with 64
    // edits prepared or for a deleted or deleting meeting; the edit's own
    // and the gate's refusals pass through.
    std::shared_ptr<PreparedSessionMutation> prepareSessionMutation(SessionID owner,
                                                                    PreparedSessionMutation::Change change) override;
    // Runs a prepared edit; true when it was stored under the same account.
    boost::asio::awaitable<bool> executeSessionMutation(std::shared_ptr<PreparedSessionMutation> command) override;
    // Prepares and runs a rename in one call.
    boost::asio::awaitable<bool> renameSession(MeetingRenameIntent intent) override;
    // "Mark reviewed" of a retained edit whose write stayed unconfirmed.
    bool resolveSessionMutationIssue(const std::shared_ptr<PreparedSessionMutation>& command) override;

    // Whether the user's notes of that meeting may be opened and saved now.
    bool canEditMeetingNotes(SessionID id) const override;
    // Opens, or brings up to date, the meeting's notes draft from its saved notes.
    bool openMeetingNotesDraft(SessionID id) override;
    // A save of the current draft, or (`retrying`) a repeat of the
    // meeting's unconfirmed save; none when refused.
    std::shared_ptr<PreparedMeetingNotesSave> prepareNotesDraftSave(SessionID id, bool retrying) override;
    // Runs a save `prepareNotesDraftSave` returned (the notes editor's "Save
    // notes" and "Retry earlier save"); true when the notes were stored under
    // the same account. A refused save is withdrawn from the draft model;
    // failures show in `notice()` and the draft keeps its text.
    // `cancellation`: the calling task's (none from the views); a save whose
    // caller was cancelled before it reached the coordinator is withdrawn.
    boost::asio::awaitable<bool> saveNotes(std::shared_ptr<PreparedMeetingNotesSave> save,
                                           CancellationToken cancellation) override;

    // ================================================================================
    // Live meeting recap and meeting export (AppModelMeetingRecap.cpp, AppModelExport.cpp)
    // ================================================================================

    // Drops the recap state of one meeting; its deletion calls it.
    void forgetMeetingRecap(SessionID sessionID);
    // Exports a saved meeting (transcript, notes or both, Markdown or plain
    // text) to a file the user chooses; outcomes appear in `notice`.
    void exportMeeting(SessionID sessionID, bool includeTranscript, bool includeNotes, bool markdown) override;
    // Exports the AI notes of a completed notes request with their frozen
    // evidence; outcomes appear in the assistant's notice.
    void exportGeneratedNotes(const AssistantRequestIdentity& identity, bool markdown) override;

    // ================================================================================
    // Keyboard Assist, overlay chats, assistant commands and shortcut handling
    // (AppModelKeyboardAssist.cpp, AppModelOverlaySubmission.cpp,
    // AppModelAssistantCommands.cpp, AppModelShortcutHandling.cpp)
    // ================================================================================

    // Assist failure texts, by press kind: a key press, a typed question.
    static constexpr std::string_view assistBusyNotice =
        "Assist is already working on the previous request. Wait for it to finish, then press Ctrl+Alt+Enter to use the "
        "latest transcript.";
    static constexpr std::string_view screenPermissionPressNotice =
        "Screen capture is unavailable. Check that the desktop session allows screen capture, then press Ctrl+Alt+Enter "
        "again.";
    static constexpr std::string_view screenPermissionTypedNotice =
        "Screen capture is unavailable. Check that the desktop session allows screen capture, then send your question "
        "again. Your draft remains unsent.";
    static constexpr std::string_view screenFailurePressNotice =
        "The screen could not be captured. Press Ctrl+Alt+Enter to try again.";
    static constexpr std::string_view screenFailureTypedNotice =
        "The screen could not be captured. Send your question again to retry. Your draft remains unsent.";
    static constexpr std::string_view newChatUnavailableNotice =
        "A new chat is not available yet. Please try again shortly.";
    static constexpr std::string_view newChatFailedNotice = "The new chat could not be created. Please try again.";
    static constexpr std::string_view conversationUnavailableTitle = "Conversation unavailable";
    static constexpr std::string_view meetingUnavailableTitle = "Meeting unavailable";
    static constexpr std::string_view assistantNotInBuildDescription = "Nimbra AI is not available in this build.";

    // ---- Keyboard Assist ----
    // Key-down of an Assist: none when the press was refused (with or without
    // a notice). `typedOwner`: the owner of a typed question that needs a
    // fresh screenshot; none for the key press.
    std::optional<OverlayAssistIntent> prepareOverlayAssist(const std::optional<AssistantOwner>& typedOwner);
    // Runs an accepted press; never throws, ends through `finishOverlayAssist`.
    // `token`: the worker task's cancellation.
    boost::asio::awaitable<void> performOverlayAssist(OverlayAssistIntent intent, CancellationToken token = {});
    // The provisional transcript frozen with a key press.
    std::vector<TranscriptUpdate> liveTranscriptAtAssistKeydown() const;

    // ---- Overlay visibility and chats ----
    void toggleOverlay() override;
    // Starts a fresh temporary chat for the overlay.
    void newChat() override;

    // ---- Assistant commands ----
    std::string assistantOwnerTitle(const AssistantOwner& owner) const;
    void setOverlayScreenAwarenessEnabled(bool enabled) override;
    std::string assistantStatusDescription() const override;
    bool canSubmitAssistant(std::optional<SessionID> sessionID, AssistantAction action, bool usingFrozenMode) const override;
    void dispatchCancelAssistant(const AssistantRequestIdentity& identity) override;
    void dispatchRetryAssistant(const AssistantRequestIdentity& identity) override;
    // Throws intentCancelled during quit or an account change.
    AssistantWorkspaceCommand prepareGeneratedNotesSave(const GeneratedNotesSaveIntent& intent) override;
    void dispatchPersonalKeyRemoval() override;
    // The overlay's privacy button: asks for the opposite of the current
    // state and mirrors what the controller then reports.
    void toggleCapturePrivacy() override;

    // ---- Shortcut handling ----
    // Applies an edited configuration (the settings page's apply and reset).
    bool applyShortcuts(const KeyboardShortcutConfiguration& configuration) override;
    // Around recording a new key in the settings page.
    void setShortcutRecording(bool recording) override;

    // The capture command of one capture-shortcut press.
    struct CaptureShortcutCommand {
        enum class Kind { start, stop, cancelStart, cancelResume };
        Kind kind = Kind::start;
        std::optional<CaptureCommand> command; // always set for start and stop
        const std::optional<CaptureCommand>& prepared() const { return command; }
    };
    std::optional<CaptureShortcutCommand> captureSessionShortcutCommand();
    void revokeSessionShortcut(const CaptureShortcutCommand& command);
    boost::asio::awaitable<void> executeSessionShortcut(CaptureShortcutCommand command);

    // ================================================================================
    // Tasks the assistant views start (AI notes: generation, repair, edit saves)
    // ================================================================================

    // Keeps a main-executor task a view started to run a reserved assistant
    // command: it outlives the view that started it (no view cancels it)
    // and the quit joins it with the model's other tasks.
    void keepAssistantViewTask(Task<void> task) override { keepBackgroundTask(std::move(task)); }
    // The executor such a task runs on.
    const MainExecutor& mainExecutorForViews() const override { return main_; }
    // True from the start of the quit drain: views start no new assistant work.
    // (Set with an announcement to every area, through the account's signal.)
    bool terminationInProgress() const override {
        accountWillChange_.noteRead();
        return terminationInProgress_;
    }

    // ================================================================================
    // Capture commands: plain, overlay and linked continuation starts; recovery links
    // ================================================================================

    // Prepares and records a plain start; none when refused. An expected
    // configuration that differs from the current one is refused with a notice.
    std::optional<CaptureCommand> prepareStartSession(std::optional<CaptureConfiguration> expectedConfiguration);
    // A plain start carrying the overlay's epochs of this moment.
    std::optional<CaptureCommand> prepareOverlayStartSession();
    // A linked continuation of the interrupted meeting `id` can be offered now.
    bool canStartRecovery(SessionID id) const override;
    // Freezes the continuation the user asks for; throws
    // `SessionRecoveryIntentError` when none can start now.
    SessionRecoveryIntent captureRecoveryIntent(SessionID id) const override;
    std::optional<CaptureCommand> prepareRecovery(const SessionRecoveryIntent& intent);
    // True when a continuation was prepared and handed to its execution.
    bool dispatchRecovery(const SessionRecoveryIntent& intent) override;
    // The links of one meeting; none for an unavailable or unloaded meeting.
    std::optional<MeetingRecoveryProvenance> recoveryProvenance(SessionID id) const override;
    // Renewed on every real change of the destination and of the computer-audio
    // choice; a continuation frozen under another epoch is no longer current.
    const UUID& recoverySelectionEpoch() const override {
        recoveryWillChange_.noteRead();
        return recoverySelectionEpoch_;
    }

    // The follow-ups the last successful stops started, and with what: the
    // latest `stopFollowUpRecordLimit` only, as the app stops meetings for as
    // long as it runs.
    static constexpr std::size_t stopFollowUpRecordLimit = 4;
    struct StopFollowUpStart {
        SessionID meeting;
        bool endedRecording = false;
        bool generateCloudNotes = false;
        bool includeNotes = false;
    };

    // ================================================================================
    // Capture state used by the core
    // ================================================================================

    // A session coordinator exists, its capture gate is compatible, and the
    // coordinator, the model and the audio setup hold the same work gate.
    bool captureCompositionCompatible() const;

private:
    struct Passkey {};
    // The tests' reach into the model's state and inner steps (tests/support/app).
    friend class AppModelTestAccess;

public:
    AppModel(Passkey, Environment environment);

private:
    // ================================================================================
    // Composition root and change relays
    // ================================================================================

    // The steps of construction that need `weak_from_this`.
    void finishConstruction();
    // Re-reads the shortcut configuration from the shortcut store.
    void loadShortcutPreferences();
    void observeModeLibrary();
    void observeAudioSetup();
    void observeAssistantWorkspace();
    void observeNotesDrafts();
    // A relay of one component model's change signal to the signal of the
    // area that publishes it (and through it, the wider ones).
    ObjectWillChange::Subscription relay(ObjectWillChange& source, ObjectWillChange AppModel::*area);
    // The signed-out assistant workspace over the given component models.
    std::shared_ptr<AssistantWorkspaceModel> makeSignedOutAssistantWorkspace(
        std::shared_ptr<ConversationLibraryModel> conversations, std::shared_ptr<ConversationRepository> repository,
        std::shared_ptr<ScreenContextModel> screenContext, std::shared_ptr<ModeLibraryModel> modeLibrary,
        std::shared_ptr<ScopedAssistantCredentialManaging> credentials,
        std::shared_ptr<AssistantCoordinator> coordinator);

    // ================================================================================
    // State: derived members and setters (AppModel.cpp)
    // ================================================================================

    // Hands the model's configuration to the audio setup, enabled only when
    // capture could be configured now.
    void updateAudioSetupAvailability();
    // The overlay controller's focus shortcut follows the rules in force.
    void refreshOverlayFocusShortcut();
    void writeSetting(std::string_view key, bool value);
    // A change of state no area publishes but every area's rules read (the
    // quit beginning): announced on the account's signal, which reaches all.
    void announceToEveryArea() { accountWillChange_.send(); }
    // The stored reduce-transparency choice (off without a settings file or value).
    static bool storedReduceTransparency(const std::shared_ptr<SettingsFile>& settings);

    // ================================================================================
    // Start-up and account observation (AppModelStartup.cpp)
    // ================================================================================

    void showLaunchOverlayIfSignedIn();
    void installLocalKeyboardMonitor();
    void removeLocalKeyboardMonitor();
    void configureCurrentShortcuts();
    void unregisterKeyboardShortcuts();
    void configureAccountObservation();
    // The account model's change callback.
    void accountDidChange();

    // ================================================================================
    // System interruptions (AppModelInterruptions.cpp)
    // ================================================================================

    void observeSystemInterruptions();
    // Tells the system port whether a meeting is being recorded, when that changed.
    void tellSystemWhetherRecording();
    void systemWillSleep(SleepDelay delay);
    void systemSessionResignedActive();
    // Pauses a recording meeting; a sleep's delay (else null) is held until
    // the pause has run.
    void pauseRecordingForSystem(std::shared_ptr<SleepDelay> delay);
    boost::asio::awaitable<void> pauseForSystemInterruption(CaptureCommand command, std::shared_ptr<SleepDelay> delay);

    // ================================================================================
    // Connection keep-warm (AppModelKeepWarm.cpp)
    // ================================================================================

    void startConnectionKeepWarm();

    // ================================================================================
    // Overlay bookkeeping (AppModelOverlay.cpp)
    // ================================================================================

    void cancelOverlayAssistPreparation(std::optional<ApplicationCommandID> id);
    void overlayVisibilityChanged(bool visible);
    boost::asio::awaitable<void> discardOtherTemporaryChats(ConversationID keeping);

    // ================================================================================
    // Cloud workspace connection (AppModelConnection.cpp)
    // ================================================================================

    // `token`: the cancellation of the task that runs the connection.
    boost::asio::awaitable<void> connectCloudAccount(CancellationToken token);
    // Cancels a running account transition and starts a new connection task.
    void startCloudTransition(bool cancelRunning);

    // ================================================================================
    // Account-synced preferences (AppModelPreferences.cpp)
    // ================================================================================

    CloudAccountPreferences currentProductPreferences() const;
    bool acceptPreferences(const CloudAccountPreferences& candidate);
    void applyCloudPreferences(const CloudAccountPreferences& document);
    // The edit rule shared by the four preference setters.
    template <class Value>
    void editPreference(Published<Value>& mirror, Value value, Value CloudAccountPreferences::*field);

    // ================================================================================
    // Cloud workspace retry and refresh (AppModelRefresh.cpp)
    // ================================================================================

    boost::asio::awaitable<void> refreshCloudWorkspace();
    // The refresh's reads for the workspace of `epoch`: meetings, requests, modes, preferences.
    boost::asio::awaitable<void> refreshCurrentWorkspace(UUID epoch);

    // ================================================================================
    // Signed-in workspace composition (AppModelComposition.cpp)
    // ================================================================================

    // What the build hands back to the connection.
    struct SignedInWorkspace {
        std::shared_ptr<CloudAccountPreferencesModel> preferences;
        std::shared_ptr<ScreenPointerChannel> pointerChannel;
    };
    SignedInWorkspace buildSignedInWorkspace(const CloudWorkspaceScope& scope);
    bool continueScreenPointerWalkthrough(const std::string& continuation);

    // ================================================================================
    // Component initialization (AppModelComponents.cpp)
    // ================================================================================

    boost::asio::awaitable<void> initializeComponents(CancellationToken token);
    void startSnapshotObservation(const std::shared_ptr<SessionCoordinator>& coordinator);
    void startClock(const std::shared_ptr<SessionCoordinator>& coordinator);
    // Marks the instant of a fresh refresh when the rollout uses incremental history.
    void noteIncrementalRefresh();

    // ================================================================================
    // Meeting history refresh (AppModelHistory.cpp)
    // ================================================================================

    // `cancellation` is the calling task's: a reusing refresh whose task was
    // cancelled ends quietly.
    boost::asio::awaitable<void> refreshHistory(bool reusingUnchangedMeetings,
                                                CancellationToken cancellation = CancellationToken());
    // Stores one meeting in the cache, copying the cache only while someone
    // besides the model and its assistant workspace holds it.
    void storeSnapshot(const MeetingSnapshot& meeting);

    // ================================================================================
    // Assistant history refresh (AppModelHistory.cpp)
    // ================================================================================

    boost::asio::awaitable<void> refreshAssistantHistory();

    // ================================================================================
    // Coordinator snapshot intake and presentations (AppModelSnapshots.cpp)
    // ================================================================================

    void receive(const CoordinatorSnapshot& snapshot);
    void rebuildPresentations();
    void applyCoordinatorNotice(const std::optional<std::string>& notice);

    // ================================================================================
    // Account and quit work tracking (its own class; AppModelSignOut.cpp forwards)
    // ================================================================================

    // Registers one running unit of account work; it ends when the returned
    // guard goes (or by `endAccountMutation`), on every path.
    [[nodiscard]] AccountMutationTracking::Registration beginAccountMutation(std::string_view operation,
                                                                           AccountMutationTracking::Scope scope);
    void endAccountMutation(const UUID& id);
    boost::asio::awaitable<void> waitForAccountMutations();
    boost::asio::awaitable<void> waitForOrdinaryQuitMutations();

    // ================================================================================
    // Sign-out, drain and signed-out rebuild (AppModelSignOut*.cpp)
    // ================================================================================

    boost::asio::awaitable<void> disconnectCloudAccount();
    // The sign-out's own steps: the unsaved drafts (AppModelSignOut.cpp), the
    // drain and teardown (AppModelSignOutDrain.cpp), the signed-out state
    // (AppModelSignedOutRebuild.cpp).
    void enterAccountTransition();
    boost::asio::awaitable<void> saveDraftsForAccountTransition();
    boost::asio::awaitable<void> drainSignedInWorkspace();
    // Gives the workspace back after a stopped sign-out, then throws `error`.
    [[noreturn]] void stopAccountTransition(std::exception_ptr error);
    void closeAccountTransition();
    void rebuildSignedOutWorkspace();
    // Lifts the assistant's managed-account disconnection and checks readiness again.
    void undoManagedAccountDisconnection();

    // ================================================================================
    // Assist press outcome (AppModelAssistOutcome.cpp)
    // ================================================================================

    void finishOverlayAssist(const OverlayAssistIntent& intent, int outcomeCode, std::optional<UUID> screenImageID,
                             std::shared_ptr<TestingScreenImageHandoff> handoff,
                             std::optional<AssistantRequestIdentity> requestIdentity,
                             std::optional<ApplicationWorkLease> lease);

    // ================================================================================
    // Capture commands, notes saves, recaps (capture groups)
    // ================================================================================

    std::optional<CaptureCommand> preparePauseOrResume();
    boost::asio::awaitable<void> executeCaptureCommand(CaptureCommand command);
    void revokeCaptureCommand(const CaptureCommand& command);
    std::optional<CaptureCommand> prepareStopSession(bool generateCloudNotes, bool duringTermination);
    boost::asio::awaitable<bool> saveNotes(std::shared_ptr<PreparedMeetingNotesSave> save);
    void installMeetingRecap(std::shared_ptr<MeetingRecapStore> store);
    void resetMeetingRecap();
    // Stops the pending recap step and the attempt in flight.
    void cancelMeetingRecap();
    // After a stop succeeded: ends the recap, asks for a title, requests AI notes.
    void startStopFollowUp(SessionID meeting, bool endedRecording, bool generateCloudNotes, bool includeNotes);
    void meetingRecapSnapshotChanged();
    void pruneSessionMutationIssues();

    // ================================================================================
    // Quit drain (AppModelTermination*.cpp)
    // ================================================================================

    // Marks the quit and stops every component, without a suspension; yields the stop.
    std::optional<CaptureCommand> stopComponentsForTermination();
    // Waits for every component to drain, then tears down unless the quit was abandoned.
    boost::asio::awaitable<void> drainForTermination(std::optional<CaptureCommand> stop);
    // Ends the capture, by the first rule that applies.
    boost::asio::awaitable<void> endCaptureForTermination(std::optional<CaptureCommand> stop);
    // Gives back every prepared, unexecuted meeting edit and ends its work.
    void revokeUnclaimedSessionMutations();
    // Gives back every prepared, unexecuted notes save.
    void revokePreparedNotesSaves();
    // Saves every dirty meeting-notes draft, one after another, through
    // `saveNotes`; the sign-out stops at the first failure, the quit goes on.
    // Answers the meetings whose notes were not saved.
    boost::asio::awaitable<std::vector<SessionID>> saveDirtyNotesDrafts(bool stopAtFirstFailure);
    // The drain waits in `step` now; the still-finishing names follow it.
    void enterTerminationStep(std::string_view step);
    std::vector<std::string> terminationWorkNames() const;
    std::vector<std::string> terminationWorkNamesOfStep(const std::string& step) const;
    // The system is about to shut down: quit as the shell does.
    void systemWillShutDown();

    // ================================================================================
    // Meeting titles, record edits, notes saves (AppModelMeetingTitles.cpp,
    // AppModelMeetingEdits.cpp, AppModelMeetingNotes.cpp)
    // ================================================================================

    boost::asio::awaitable<bool> deleteSession(std::shared_ptr<PreparedSessionMutation> command);
    void retainSessionMutationIssue(const std::shared_ptr<PreparedSessionMutation>& command, UUID epoch);
    // Ends one edit's account and quit work.
    void endSessionMutationWork(const UUID& id);
    // Removes a meeting from the cache (a copy: deletions are rare).
    void eraseSnapshot(SessionID id);
    void applyNotesProjection(const MeetingNotesProjection& projection);
    // Returns once no recap attempt is stored any more.
    boost::asio::awaitable<void> waitForMeetingRecapAttempt();

    // ================================================================================
    // Live meeting recap steps and attempts (AppModelMeetingRecap.cpp)
    // ================================================================================

    // What one attempt works on and with; defined beside the attempt.
    struct MeetingRecapAttempt;
    // With a delay: one step once it has passed (replacing a pending one);
    // without: one step now.
    void scheduleMeetingRecap(std::optional<std::chrono::nanoseconds> delay);
    void runMeetingRecapStep();
    // `slotRelease` gives the store's recap slot back, at the latest when the
    // last holder goes.
    static boost::asio::awaitable<void> runMeetingRecapAttempt(std::shared_ptr<const MeetingRecapAttempt> attempt,
                                                               std::shared_ptr<void> slotRelease,
                                                               std::weak_ptr<AppModel> weak, CancellationToken token);

    // ================================================================================
    // Meeting export (AppModelExport.cpp)
    // ================================================================================

    boost::asio::awaitable<std::optional<std::filesystem::path>> chooseExportDestination(std::string title,
                                                                                        std::string fileName,
                                                                                        bool markdown);

    // ================================================================================
    // Keyboard Assist, overlay chats and shortcut handling (private half)
    // ================================================================================

    // One resolved shortcut press, frozen at key-down.
    struct ShortcutIntent {
        KeyboardShortcutAction action = KeyboardShortcutAction::toggleOverlay;
        UUID configurationID;
        std::optional<OverlayAssistIntent> assist;
        UUID visibilityEpoch;
        UUID targetEpoch;
        std::optional<CaptureShortcutCommand> captureCommand;
    };
    ShortcutIntent shortcutIntent(KeyboardShortcutAction action, bool overlayFocused, bool expandOverlay);
    // `token`: the press's task; an Assist runs under it.
    boost::asio::awaitable<void> performShortcut(ShortcutIntent intent, CancellationToken token);
    // Starts the task of one press; records it as the Assist flight's worker.
    void startShortcutTask(ShortcutIntent intent);
    // Runs an accepted Assist in the flight's worker task.
    void startOverlayAssistTask(OverlayAssistIntent intent);
    boost::asio::awaitable<void> startOverlayChat(UUID targetEpoch, UUID visibilityEpoch,
                                                  std::optional<UUID> configurationID);
    void discardOverlayScreenTextHistory();
    // The refusal notice of a key-down.
    void refuseOverlayAssist(const std::exception_ptr& failure);
    // The guidance hand-off of a captured display.
    void handOffToGuidance(const std::optional<ScreenContextImage>& image, const AssistantSubmissionIntent& submission,
                           bool continuing);

    std::shared_ptr<DisplayLocator> displayLocator_;

    // ================================================================================
    // Capture command admission and flights (AppModelCapture*.cpp)
    // ================================================================================

    // The same, with the calling task's cancellation.
    boost::asio::awaitable<void> executeCaptureCommand(CaptureCommand command, CancellationToken token);
    void updateCaptureBusy();
    void captureAdmissionFailed(const std::exception_ptr& error);
    bool isCancellingSessionPreparation() const;
    // Runs `command` in a kept main-executor task; the handle stays with the model.
    void dispatchCaptureCommand(CaptureCommand command);
    boost::asio::awaitable<void> performSessionStart(CaptureCommand command,
                                                     std::shared_ptr<SessionCoordinator> coordinator,
                                                     CancellationToken token);
    boost::asio::awaitable<void> performCaptureControl(CaptureCommand command,
                                                       std::shared_ptr<SessionCoordinator> coordinator,
                                                       CancellationToken token);
    boost::asio::awaitable<void> performSessionStop(CaptureCommand command,
                                                    std::shared_ptr<SessionCoordinator> coordinator);
    // The recovery conditions of a continuation still hold.
    bool recoveryIntentStillHolds(const SessionRecoveryIntent& intent) const;

    // ================================================================================
    // Task bookkeeping
    // ================================================================================

    // Keeps a main-executor task that has no field of its own until
    // `shutdownTasks()` joins it (finished ones are dropped as new ones start).
    void keepBackgroundTask(Task<void> task);

    // ================================================================================
    // Stored state, grouped as the model's tables group it
    // ================================================================================

    MainExecutor& main_;
    const boost::asio::any_io_executor actorExecutor_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<SettingsFile> settings_;
    const std::shared_ptr<LocalKeyboardMonitor> keyboardMonitor_;
    const OverlayWindowFactory makeOverlayWindow_;
    const ScreenPointerOverlayFactory makeScreenPointerOverlay_;
    const std::shared_ptr<SystemInterruptions> systemInterruptions_;
    const std::shared_ptr<ApplicationActivation> applicationActivation_;
    const decltype(Environment::makeScreenContextService) makeScreenContextService_;
    // The launch skeleton's screen service, kept for the signed-out workspace
    // a sign-out rebuilds.
    const std::shared_ptr<ScreenContextService> signedOutScreenService_;
    const decltype(Environment::makeCaptureService) makeCaptureService_;

    // The whole model's signal, then one per area. Each area also announces
    // on the areas whose derived reads depend on it; the account announces on
    // every area, since the workspace opening or closing changes what each
    // can do. Declared widest first: a signal points at wider ones only.
    ObjectWillChange willChange_;
    ObjectWillChange recoveryWillChange_{willChange_.mainExecutor(), {&willChange_}};
    ObjectWillChange overlayWillChange_{willChange_.mainExecutor(), {&willChange_}};
    ObjectWillChange recordsWillChange_{willChange_.mainExecutor(), {&willChange_}};
    ObjectWillChange preferencesWillChange_{willChange_.mainExecutor(), {&willChange_}};
    ObjectWillChange assistantWillChange_{willChange_.mainExecutor(), {&willChange_}};
    ObjectWillChange navigationWillChange_{willChange_.mainExecutor(), {&willChange_, &recoveryWillChange_}};
    ObjectWillChange meetingsWillChange_{willChange_.mainExecutor(), {&willChange_, &recoveryWillChange_}};
    // The overlay's focus rule reads the shortcut recording and an update in preparation.
    ObjectWillChange shortcutsWillChange_{willChange_.mainExecutor(), {&willChange_, &overlayWillChange_}};
    ObjectWillChange captureWillChange_{willChange_.mainExecutor(),
                                        {&willChange_, &recoveryWillChange_, &overlayWillChange_}};
    ObjectWillChange accountWillChange_{willChange_.mainExecutor(),
                                        {&willChange_, &captureWillChange_, &recordsWillChange_, &overlayWillChange_,
                                         &preferencesWillChange_, &assistantWillChange_, &navigationWillChange_,
                                         &shortcutsWillChange_}};
    // The list's index (ids, titles, phases, deletions, the saving badge):
    // part of the meeting list, without the transcripts and the clock.
    ObjectWillChange meetingIndexWillChange_{willChange_.mainExecutor(), {&meetingsWillChange_}};
    // The active meeting: the list's index, and the active page's owner.
    ObjectWillChange activeMeetingWillChange_{willChange_.mainExecutor(),
                                              {&meetingIndexWillChange_, &navigationWillChange_}};
    // The assistant's component models replaced (a workspace built or torn
    // down): narrower than the assistant's signal, which also relays every
    // change inside the workspace (each keystroke, each streamed reply).
    ObjectWillChange assistantModelsWillChange_{willChange_.mainExecutor(), {&assistantWillChange_}};

    // ---- Navigation ----
    Published<SettingsSection> settingsSection_{navigationWillChange_, SettingsSection::account};
    Published<ConsoleDestination> destination_{navigationWillChange_, ConsoleDestination::home()};

    // ---- Meeting list and capture state ----
    Published<MeetingPresentationList> sessions_{meetingsWillChange_, {}};
    Published<std::optional<SessionID>> activeSessionID_{activeMeetingWillChange_, std::nullopt};
    Published<CapturePhase> phase_{captureWillChange_, CapturePhase::idle};
    Published<CoordinatorOperation> observedCaptureOperation_{captureWillChange_, CoordinatorOperation::idle};
    Published<std::optional<SessionStartFlight>> sessionStartFlight_{captureWillChange_, std::nullopt};
    Published<std::optional<SessionStopFlight>> sessionStopFlight_{captureWillChange_, std::nullopt};
    Published<std::optional<SessionControlFlight>> sessionControlFlight_{captureWillChange_, std::nullopt};
    Published<std::optional<CaptureCommand>> preparedCaptureCommand_{captureWillChange_, std::nullopt};
    Published<bool> sessionPreparationCancellationRequested_{captureWillChange_, false};
    Published<double> elapsedSeconds_{meetingsWillChange_, 0.0};
    Published<bool> isBusy_{captureWillChange_, true};
    Published<bool> storageReady_{captureWillChange_, false};
    Published<bool> computerAudioIncluded_{captureWillChange_, true};
    Published<std::optional<std::string>> notice_{navigationWillChange_, std::nullopt};
    std::optional<std::string> coordinatorNoticeOrigin_;
    // The "Notes could not be saved" banner of the last notes whose save
    // failed: it goes when the user saves that meeting's notes, or, for
    // notes whose save went unanswered while the meeting ran, when the
    // coordinator has sent them again and the meeting shows them saved.
    struct UnsavedNotesBanner {
        SessionID sessionID;
        std::string text;
        std::string notice;
    };
    std::optional<UnsavedNotesBanner> unsavedNotesBanner_;
    void dropUnsavedNotesBannerOnceSaved(const MeetingSnapshot& meeting);
    Published<std::string> sourceDescription_{meetingsWillChange_, std::string(noCaptureDescription)};
    Published<bool> isSavingTranscript_{meetingIndexWillChange_, false};

    // ---- Keyboard shortcuts ----
    Published<KeyboardShortcutConfiguration> shortcutConfiguration_;
    Published<std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState>> shortcutRegistrationStates_{
        shortcutsWillChange_, {}};
    Published<UUID> shortcutConfigurationID_{shortcutsWillChange_, UUID::random()};
    Published<bool> shortcutRecordingActive_{shortcutsWillChange_, false};

    // ---- Overlay and Assist ----
    Published<bool> overlayIsVisible_{overlayWillChange_, false};
    Published<bool> screenPointerVisible_{overlayWillChange_, false};
    Published<bool> overlayConversationPreparing_{overlayWillChange_, false};
    Published<bool> overlayScreenAwarenessEnabled_{overlayWillChange_, false};
    Published<std::optional<UUID>> overlayComposerFocusRequest_{overlayWillChange_, std::nullopt};
    Published<bool> overlayAssistPreparing_{overlayWillChange_, false};
    UUID overlayAssistEpoch_ = UUID::random();
    std::optional<OverlayAssistFlight> overlayAssistFlight_;
    Published<bool> capturePrivacyEnabled_{overlayWillChange_, false};
    Published<std::optional<std::string>> shortcutNotice_{shortcutsWillChange_, std::nullopt};
    Published<std::optional<OverlayKeyboardAskEvent>> overlayKeyboardAskEvent_{overlayWillChange_, std::nullopt};

    // ---- Deletion ----
    Published<std::unordered_set<SessionID>> locallyDeletedSessions_{meetingIndexWillChange_, {}};
    Published<std::unordered_set<SessionID>> deletingSessionIDs_{meetingIndexWillChange_, {}};

    // ---- Preference mirrors ----
    Published<bool> storedCloudNotesEnabled_{preferencesWillChange_, false};
    Published<bool> storedNotesContextEnabled_{preferencesWillChange_, false};
    Published<double> storedOverlayBackgroundOpacity_{preferencesWillChange_, 0.65};
    Published<bool> storedShowOverlayOnStart_{preferencesWillChange_, false};

    // ---- Cloud workspace and the services of the signed-in workspace ----
    Published<std::optional<std::string>> cloudWorkspaceNotice_{accountWillChange_, std::nullopt};
    Published<bool> cloudWorkspaceChanging_{accountWillChange_, false};
    std::shared_ptr<CloudWorkspaceClient> cloudClient_;
    std::shared_ptr<CloudMeetingRepository> cloudMeetingRepository_;
    std::optional<ManagedServiceConfiguration> cloudConfiguration_;
    std::shared_ptr<AccountAuthenticating> cloudAccount_;
    std::shared_ptr<MeetingCaptureService> cloudCaptureOverride_;
    std::shared_ptr<CaptureTranscriptSnapshotProviding> captureTranscriptSource_;
    std::shared_ptr<AssistantProvider> cloudProviderOverride_;
    std::shared_ptr<BackgroundAssistantProvider> cloudAssistantTransport_;
    std::shared_ptr<TestingScreenImageHandoff> testingScreenImageHandoff_;
    std::shared_ptr<TestingScreenTextHistory> testingScreenTextHistory_;

    // ---- On-screen guidance ----
    std::shared_ptr<ScreenPointerOverlayController> screenPointer_;
    bool screenPointerContinuationPending_ = false;
    std::shared_ptr<ScreenPointerChannel> screenPointerChannel_;
    Published<bool> screenPointerEnabled_{preferencesWillChange_, true};
    Published<bool> screenPointerAutoAdvance_{preferencesWillChange_, true};

    // ---- Look and the desktop's sound settings ----
    Published<bool> reduceTransparency_{preferencesWillChange_, storedReduceTransparency(settings_)};
    std::shared_ptr<SoundSettingsLauncher> soundSettingsLauncher_;

    // ---- Account transitions, preferences and the managed connection ----
    std::optional<std::string> cloudSubject_;
    std::optional<Task<void>> cloudTransitionTask_;
    UUID cloudEpoch_ = UUID::random();
    std::shared_ptr<CloudAccountPreferencesModel> cloudPreferences_;
    bool loadingCloudPreferences_ = false;
    bool savingCloudAccountNotes_ = false;
    bool cloudRefreshInProgress_ = false;
    std::unordered_map<SessionID, AssistantHistoryLoad> assistantHistoryLoaded_;
    std::optional<ContinuousInstant> lastCloudRefreshAt_;
    std::optional<Task<void>> connectionKeepWarmTask_;

    // The cache pre-warm request in flight.
    std::optional<AssistantRequestIdentity> cachePrewarmIdentity_;

    // ---- Live meeting recap ----
    // Defined in AppModelMeetingRecapState.hpp, which only the recap's files
    // include: a change of it recompiles those files alone.
    struct MeetingRecapState;
    std::unique_ptr<MeetingRecapState> recap_;

    // ---- Meeting-record edits and work tracking ----
    Published<std::vector<std::shared_ptr<PreparedSessionMutation>>> sessionMutationIssues_{recordsWillChange_, {}};
    // The edits' bindings, epochs and tracked work; defined in
    // AppModelSessionMutationState.hpp, which only the edits' files include.
    struct SessionMutationState;
    std::unique_ptr<SessionMutationState> sessionMutations_;
    // The account and quit work sets with their waiters.
    AccountMutationTracking accountMutations_;

    // ---- Component models and long-lived services ----
    Published<std::shared_ptr<AssistantWorkspaceModel>> assistantWorkspace_{assistantModelsWillChange_, nullptr};
    std::shared_ptr<AccountWorkspaceModel> accountWorkspace_;
    std::optional<ObjectWillChange::Subscription> accountObservation_;
    Published<std::shared_ptr<ConversationLibraryModel>> conversations_{assistantModelsWillChange_, nullptr};
    // The update controller's back-link; held weakly by its owner's rule.
    std::weak_ptr<SoftwareUpdateController> softwareUpdateController_;
    std::shared_ptr<UpdateEditorDraftStore> updateEditorDrafts_;
    std::shared_ptr<ApplicationWorkGate> workGate_;
    Published<std::shared_ptr<MeetingNotesDraftModel>> meetingNotesDrafts_{recordsWillChange_, nullptr};
    std::optional<ObjectWillChange::Subscription> assistantWorkspaceObservation_;
    std::optional<ObjectWillChange::Subscription> notesDraftObservation_;
    std::function<void()> openConsoleAction_;
    // Whether the account was signed in at its last change: a sign-in after
    // start-up brings the console forward once.
    bool wasSignedIn_ = false;
    Published<std::shared_ptr<ScreenContextModel>> screenContext_{assistantModelsWillChange_, nullptr};
    Published<std::shared_ptr<ModeLibraryModel>> modeLibrary_{assistantModelsWillChange_, nullptr};
    Published<std::shared_ptr<AudioSetupModel>> audioSetup_{captureWillChange_, nullptr};
    std::shared_ptr<WindowCapturePrivacyController> windowCapturePrivacy_;
    std::optional<ObjectWillChange::Subscription> modeLibraryObservation_;
    std::optional<ObjectWillChange::Subscription> audioSetupObservation_;
    std::shared_ptr<SessionCoordinator> coordinator_;
    std::shared_ptr<GlobalKeyboardShortcutService> globalKeyboardService_;
    std::shared_ptr<KeyboardShortcutPreferences> shortcutPreferences_;
    ExportDestinationChooser exportDestinationChooser_;
    ExportFileWriter exportFileWriter_;
    std::shared_ptr<void> localKeyboardMonitor_;

    // ---- Session observation and lifecycle ----
    // Shared with the assistant workspace, which reads it on the main
    // executor only. A refresh replaces it; the intake stores the live
    // meeting in place while only the model and that workspace hold it.
    std::shared_ptr<const MeetingCache> snapshots_ = std::make_shared<const MeetingCache>();
    // The cache object this model made writable, while it is `snapshots_`.
    std::weak_ptr<MeetingCache> writableSnapshots_;
    // Projects only the meetings whose snapshot or inputs changed.
    MeetingPresentationProjection presentationProjection_;
    std::optional<Task<void>> observationTask_;
    bool terminationInProgress_ = false;
    // `shutdownTasks()` began: no new stored task is started after it.
    bool tasksShutDown_ = false;
    Published<bool> softwareUpdatePreparing_{captureWillChange_, false};
    std::optional<UpdateReservation> softwareUpdateReservation_;
    bool softwareUpdateTerminationConsumed_ = false;
    bool softwareUpdateTransportSuspended_ = false;
    std::function<void()> softwareUpdateResumeFault_;
    // Whether nothing runs that would keep an update from settling or
    // quitting (the checks the settlement and both quits share).
    bool softwareUpdateQuiet() const;
    std::optional<Task<void>> clockTask_;
    std::optional<std::uint64_t> lastSnapshotRevision_;
    std::optional<MeetingSnapshot> latestActiveSnapshot_;
    bool initialized_ = false;
    bool launchOverlayShown_ = false;
    std::vector<TranscriptUpdate> currentProvisional_;
    std::shared_ptr<OverlayWindowController> overlayController_;
    UUID overlayVisibilityEpoch_ = UUID::random();
    std::optional<std::pair<UUID, UUID>> overlayConversationAttempt_; // (presentation, target)
    std::optional<UUID> overlayAskIntentID_;
    UUID overlayRecordingSelectionEpoch_ = UUID::random();
    std::vector<std::shared_ptr<void>> workspaceObservers_;
    // What the system port was last told: a meeting is being recorded.
    std::optional<bool> systemToldRecording_;
    std::vector<std::shared_ptr<void>> applicationObservers_;
    UUID recoverySelectionEpoch_ = UUID::random();
    std::shared_ptr<CaptureControl> latestCaptureControl_;
    std::optional<UUID> acceptedStopCleanupID_;
    std::deque<StopFollowUpStart> stopFollowUpStarts_; // the latest stopFollowUpRecordLimit

    // ---- Meeting titles ----
    Published<std::unordered_set<SessionID>> meetingTitlesGenerating_{recordsWillChange_, {}};
    std::unordered_map<SessionID, std::string> meetingTitleIssues_;

    // ---- Tasks started without a field of their own, joined at shutdown ----
    std::vector<Task<void>> backgroundTasks_;

    // ---- Quit ----
    // The drain's own state; defined in AppModelTerminationState.hpp, which
    // only the quit's files include.
    struct TerminationState;
    std::unique_ptr<TerminationState> termination_;
    Published<std::vector<std::string>> terminationStillFinishing_{willChange_, {}};
    Published<std::optional<std::string>> terminationLoss_{willChange_, std::nullopt};
    // From the latest snapshot: the meeting's saves wait for storage, and
    // how much of the meeting (in microseconds) storage has not taken yet.
    struct StorageWait {
        bool waiting = false;
        std::int64_t unsavedSegments = 0;
        std::int64_t unsavedMicroseconds = 0;
        bool operator==(const StorageWait&) const = default;
    };
    StorageWait storageWait_;
    // The quit's offer after a snapshot or a drain step changed what it says.
    void updateTerminationOffer();
};

} // namespace nimbra
