#pragma once

// The main-executor model between every assistant surface (overlay, meeting
// chat, AI notes, the provider's settings) and the assistant request
// coordinator. It turns questions, Assist presses, cancels, retries and
// repairs into reserved commands, runs each in a worker task, applies the
// coordinator's snapshots, and publishes the request records, notices, write
// issues and provider readiness the views show.
//
//     auto model = AssistantWorkspaceModel::make(main, options);
//     co_await model->initialize();                    // recovery, observation, history, readiness
//     AssistantSubmissionIntent intent = model->captureIntent(owner, AssistantAction::ask, "Why?", …);
//     AssistantWorkspaceCommand command = model->prepareSubmission(intent);
//     std::optional<AssistantRequestIdentity> asked = co_await model->execute(command);
//
// Staleness: a model-wide delivery epoch (renewed when termination begins)
// and one epoch per owner (renewed when its deletion begins) are frozen into
// every intent and reserved command; work whose epochs changed is refused or
// cancelled. Every coroutine re-reads the epochs, `quitting` and availability
// after each suspension before it touches state.
//
// Work leases (`beginWork`/`endWork`) are the model's own, apart from the
// gate's; quit, sign-out and owner deletion wait for them. Each lease keeps a
// label so that a drain can say what it still waits for (`openWork()`).
//
// Thread-safety: main executor only. Hold it by shared_ptr: its tasks keep it
// (the snapshot observation and dispatched readiness checks weakly, command
// workers and background cancels strongly) while they run.
//
// The members are spread over one file per concern: AssistantWorkspaceModel.cpp
// (state, start-up, snapshots, leases), …Submission.cpp, …Commands.cpp,
// …Controls.cpp, …Readiness.cpp, …Owners.cpp, …Choices.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "appcore/assistant/AssistantCredentialDraftModel.hpp"

#include "appcore/assistant/AssistantDraftModel.hpp"
#include "appcore/assistant/AssistantLatencyDiagnostics.hpp"
#include "appcore/assistant/AssistantSubmissionIntent.hpp"
#include "appcore/assistant/AssistantWorkspaceCommand.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/assistant/CredentialAvailability.hpp"
#include "appcore/assistant/GeneratedNotesSaveIntent.hpp"
#include "appcore/modes/ModeLibraryAccess.hpp"
#include "appcore/observation/KeyedWillChange.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/Published.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "application/assistant/AssistantCoordinator.hpp"
#include "application/assistant/AssistantCoordinatorSnapshot.hpp"
#include "application/notes/MeetingRecap.hpp"
#include "domain/Account.hpp"
#include "foundation/Clock.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class AssistantWorkspaceModel : public std::enable_shared_from_this<AssistantWorkspaceModel> {
public:
    // ---- Nested values ----
    struct OperationKey {
        AssistantOwner owner;
        bool notes = false;
        bool operator==(const OperationKey&) const = default;
    };
    struct OperationKeyHash {
        std::size_t operator()(const OperationKey& key) const noexcept {
            return key.owner.hashValue() * 31 + (key.notes ? 1 : 0);
        }
    };
    struct SessionModeChoice {
        std::optional<UUID> saved; // none: General
        bool operator==(const SessionModeChoice&) const = default;
    };
    struct SubmissionFailureNotice {
        AssistantRequestIdentity identity;
        std::string message;
        bool safeAdmissionFailure = false;
    };
    // One open work lease, for drains that report what they wait for.
    struct OpenWork {
        UUID lease;
        std::string operation;
        std::optional<AssistantOwner> owner;
    };

    using RecordPointer = std::shared_ptr<const AssistantRequestRecord>;
    using Records = std::unordered_map<AssistantRequestIdentity, RecordPointer>;
    using Meetings = std::unordered_map<SessionID, MeetingSnapshot>;
    using Notices = std::unordered_map<AssistantOwner, std::string>;
    using WriteIssues = std::unordered_map<AcceptedWriteID, std::shared_ptr<AssistantWriteIssue>>;
    using Commands = std::unordered_map<ApplicationCommandID, AssistantWorkspaceCommand>;

    // ---- Texts ----
    static constexpr std::string_view historyInitializationFailedPrefix =
        "AI history could not initialize. Existing local data has not been replaced. ";
    static constexpr std::string_view historyLoadFailedPrefix = "This owner's assistant history could not be loaded. ";
    static constexpr std::string_view queuedRequestCancelledNotice =
        "The queued request was cancelled before it started. Your draft remains available.";
    static constexpr std::string_view resolveFailedNotice = "This earlier assistant change could not be marked reviewed.";
    static constexpr std::string_view deletionReviewNotice =
        "An earlier assistant change still requires review after deletion.";
    static constexpr std::string_view assistQuestion = "Assist";
    static constexpr std::string_view managedDefaultIdentifier = "managed-default";
    static constexpr std::size_t maximumRequestsInFlight = 2;
    // ---- Personal key texts ----
    static constexpr std::string_view keySavedNotice =
        "The personal key was saved in the keyring. Provider access has not been tested.";
    static constexpr std::string_view keyRemovedNotice =
        "The key was removed and local AI delivery was cancelled for all meetings and conversations. Prior uploads "
        "cannot be recalled.";
    static constexpr std::string_view credentialUnconfirmedPrefix =
        "The credential operation could not be confirmed. Existing entered text remains available. ";
    static constexpr std::string_view keyringCheckFailedNotice =
        "The keyring operation finished, but configuration could not be checked. Existing entered text remains "
        "available.";
    // ---- end personal key texts ----

    // ---- Construction ----
    struct Options {
        std::shared_ptr<AssistantCoordinator> coordinator{};
        std::shared_ptr<ConversationLibraryModel> conversations{};
        std::shared_ptr<ConversationRepository> conversationRepository{};
        std::shared_ptr<ScreenContextModel> screenContext{};
        std::shared_ptr<const ModeLibraryAccess> modeLibrary{};
        std::shared_ptr<ScopedAssistantCredentialManaging> credentials{};
        std::shared_ptr<ApplicationWorkGate> workGate{};
        bool customerExperience = true;
        std::optional<ManagedInteractiveAssistantProfile> managedInteractiveProfile{};
        std::optional<std::int64_t> testingMaximumOutputTokens{};
        bool testingRecordingReliability = false;
        std::optional<ManagedNativeOptimizationProfile> productionOptimizationProfile{};
        bool testingTranscriptFreshness = false;
        bool testingAnchoredTranscript = false;
        // Wall time of contexts, continuous time of latency stages.
        const Clock* clock = nullptr;
    };

    static std::shared_ptr<AssistantWorkspaceModel> make(const MainExecutor& main, Options options);

    // Every change. The members that read one owner's state (its history,
    // notice, choices, pending commands, whether a request can start for
    // it) follow that owner's signal and the workspace-wide state they read
    // instead, so a view of one meeting wakes neither for another meeting's
    // or chat's streamed reply nor for a keystroke in another draft; the
    // accessors of whole tables (`records()`, `notices()`, …) follow this one.
    ObjectWillChange& objectWillChange() { return willChange_; }
    // Per owner (meeting or conversation): its records, notice, choices,
    // pending and prepared commands and deletion.
    const KeyedWillChange<AssistantOwner>& ownerWillChange() const noexcept { return ownerWillChange_; }
    // The provider's status, the global notice and the write issues of no request.
    ObjectWillChange& statusWillChange() noexcept { return statusWillChange_; }
    // Whether a new request may start at all, beside its owner's state and
    // the provider's status: the two requests in flight taken, quitting, an
    // owner kind closed, the meetings not yet loaded.
    ObjectWillChange& admissionWillChange() noexcept { return admissionWillChange_; }

    // ---- Published state ----
    const Records& records() const { return records_.get(); }
    const std::unordered_set<AssistantRequestIdentity>& active() const { return active_.get(); }
    const std::optional<AssistantOwner>& overlayTarget() const { return overlayTarget_.get(); }
    const UUID& targetEpoch() const { return targetEpoch_.get(); }
    const std::unordered_set<AssistantOwner>& deletedOwners() const { return deletedOwners_.get(); }
    const std::unordered_set<AssistantOwner>& deletingOwners() const { return deletingOwners_.get(); }
    AssistantProviderReadiness readiness() const { return readiness_.get(); }
    // The rollout's transcript options: the live recap runs only with an
    // anchored transcript window and orders segments as the contexts do.
    bool anchoredTranscript() const noexcept { return anchoredTranscript_; }
    bool transcriptFreshness() const noexcept { return transcriptFreshness_; }
    bool managedAccountDisconnecting() const { return managedAccountDisconnecting_.get(); }
    // Lowered by the application model when an account transition ends or stops.
    void setManagedAccountDisconnecting(bool disconnecting) { managedAccountDisconnecting_.set(disconnecting); }
    CredentialAvailability credentialAvailability() const { return credentialAvailability_.get(); }
    bool credentialOperationActive() const { return credentialOperationActive_.get(); }
    const std::optional<std::string>& globalNotice() const { return globalNotice_.get(); }
    // Also clears the readiness mark: a later readiness result leaves it.
    void setGlobalNotice(std::optional<std::string> notice);
    AssistantProviderKind selectedProvider() const { return selectedProvider_.get(); }
    void setSelectedProvider(AssistantProviderKind provider);
    const std::string& modelIdentifier() const { return modelIdentifier_.get(); }
    void setModelIdentifier(std::string identifier);
    const Notices& notices() const { return notices_.get(); }
    const std::unordered_map<AssistantOwner, bool>& historyChoices() const { return historyChoices_.get(); }
    void setHistoryChoice(const AssistantOwner& owner, bool include);
    const std::unordered_map<AssistantOwner, SessionModeChoice>& sessionModeChoices() const {
        return sessionModeChoices_.get();
    }
    const std::unordered_set<OperationKey, OperationKeyHash>& pending() const { return pending_.get(); }
    const Commands& preparedCommands() const { return preparedCommands_.get(); }
    const WriteIssues& writeIssues() const { return writeIssues_.get(); }

    // ---- Written by the application model ----
    void setMeetingReady(bool ready);
    void setActiveMeetings(std::unordered_set<SessionID> meetings);
    // The loaded meetings by id, shared with the application model, never
    // copied. The model replaces them per refresh and may store its live
    // meeting into the very map it handed over (main executor only, between
    // two reads of this model); read it within one step, keep no reference.
    void setCachedMeetings(std::shared_ptr<const Meetings> meetings);
    const std::shared_ptr<const Meetings>& cachedMeetings() const { return cachedMeetings_; }

    // ---- Collaborators ----
    const std::shared_ptr<ConversationLibraryModel>& conversations() const noexcept { return conversations_; }
    AssistantLatencyDiagnostics& latencyDiagnostics() noexcept { return latency_; }
    const Commands& executingCommands() const noexcept { return executingCommands_; }
    const std::unordered_map<AssistantRequestIdentity, std::shared_ptr<AssistantRequestControl>>& controls() const noexcept {
        return controls_;
    }

    // ---- State, start-up, snapshots (AssistantWorkspaceModel.cpp) ----
    boost::asio::awaitable<void> initialize();
    std::vector<RecordPointer> history(const AssistantOwner& owner) const;
    const AssistantRequestRecord* record(const AssistantRequestIdentity& identity) const;
    bool unavailable(const AssistantOwner& owner) const;
    bool hasWork() const;
    // The open work leases with what holds them.
    std::vector<OpenWork> openWork() const;
#if defined(NIMBRA_TESTING_SEAMS)
    void receiveForTesting(const AssistantCoordinatorSnapshot& snapshot) { receive(snapshot); }
#endif

    // ---- Submission (AssistantWorkspaceSubmission.cpp) ----
    bool canSubmit(const std::optional<AssistantOwner>& owner, AssistantAction action, bool frozenMode) const;
    AssistantModeIntent captureMode(const AssistantOwner& owner, AssistantAction action) const;
    // `question` none: the owner's question draft is frozen.
    AssistantSubmissionIntent captureIntent(const AssistantOwner& owner, AssistantAction action,
                                            std::optional<std::string> question, bool includeNotes,
                                            std::optional<AssistantModeIntent> modeIntent, bool usesScreenAttachment,
                                            const std::vector<TranscriptUpdate>& liveTranscriptUpdates);
    AssistantWorkspaceCommand prepareSubmission(const AssistantSubmissionIntent& intent);
    AssistantWorkspaceCommand prepareTypedScreenSubmission(const AssistantSubmissionIntent& intent,
                                                           const std::optional<ScreenContextImage>& image);
    AssistantWorkspaceCommand prepareAssistSubmission(const AssistantSubmissionIntent& intent,
                                                      const std::optional<ScreenContextImage>& image);
    boost::asio::awaitable<std::optional<AssistantRequestIdentity>> submit(AssistantSubmissionIntent intent);
    AssistantModelConfiguration configuration(AssistantAction action) const;
    // Frozen contexts of the background requests the application model sends
    // itself: a live recap of one block, a merge of four recaps, a title.
    using BackgroundAssembly = std::pair<AssistantContextAssembly, AssistantModelConfiguration>;
    BackgroundAssembly recapAssembly(const MeetingSnapshot& meeting, const MeetingRecap::Block& block) const;
    BackgroundAssembly mergeAssembly(const MeetingSnapshot& meeting, const std::vector<MeetingRecap::Entry>& group) const;
    BackgroundAssembly titleAssembly(const AssistantOwner& owner) const;
    const std::optional<std::string>& managedInteractiveConfigurationIdentifier() const noexcept {
        return managedInteractiveConfigurationIdentifier_;
    }

    // ---- Commands (AssistantWorkspaceCommands.cpp) ----
    UUID epoch(const AssistantOwner& owner);
    boost::asio::awaitable<std::optional<AssistantRequestIdentity>> execute(AssistantWorkspaceCommand command);
    std::optional<AssistantRequestIdentity> pendingRequest(const AssistantOwner& owner,
                                                           std::optional<AssistantAction> action) const;
    bool waitingForMeetingAdmission(const AssistantRequestIdentity& identity) const;

    // ---- Controls, notices, write issues (AssistantWorkspaceControls.cpp) ----
    bool cancelUnclaimed(const AssistantRequestIdentity& identity);
    AssistantWorkspaceCommand prepareCancel(const AssistantRequestIdentity& identity);
    AssistantWorkspaceCommand prepareRetry(const AssistantRequestIdentity& identity);
    AssistantWorkspaceCommand prepareRepair(const std::shared_ptr<AssistantWriteIssue>& issue);
    bool resolve(const std::shared_ptr<AssistantWriteIssue>& issue);
    std::vector<std::shared_ptr<AssistantWriteIssue>> unresolvedIssues(const AssistantOwner& owner) const;
    std::vector<std::shared_ptr<AssistantWriteIssue>> unresolvedRecoveryIssues() const;
    std::optional<std::string> storageFailureDescription(const AssistantRequestRecord& record) const;
    std::optional<std::string> notice(const AssistantOwner& owner) const;
    void dismissNotice(const AssistantOwner& owner);
    // Shows (or, with none, clears) the notice of one owner; the application
    // model copies a refusing draft's notice here.
    void setOwnerNotice(const AssistantOwner& owner, std::optional<std::string> text) { setNotice(owner, std::move(text)); }

    // ---- Readiness (AssistantWorkspaceReadiness.cpp) ----
    std::string statusDescription() const;
    void dispatchReadiness();
    boost::asio::awaitable<void> refreshReadiness();

    // ---- Personal key (AssistantWorkspaceReadiness.cpp) ----
    // Key commands run one at a time and need a key store on the model's
    // gate; without one (this application) they are refused with
    // intentCancelled.
    const std::shared_ptr<AssistantCredentialDraftModel>& credentialDraft() const noexcept { return credentialDraft_; }
    const PreparedAssistantCredentialCommand::Pointer& preparedCredential() const { return preparedCredential_.get(); }
    bool credentialWorkerRunning() const noexcept { return credentialWorker_.has_value(); }
    PreparedAssistantCredentialCommand::Pointer prepareCredentialRemove();
    // Runs a prepared key command; true when the store operation completed.
    // Cancelling `cancellation` cancels the command's worker.
    boost::asio::awaitable<bool> executeCredential(PreparedAssistantCredentialCommand::Pointer command,
                                                   CancellationToken cancellation = {});
    // ---- end personal key ----

    // ---- Owners (AssistantWorkspaceOwners.cpp) ----
    void selectOverlayTarget(const std::optional<AssistantOwner>& owner);
    boost::asio::awaitable<void> refreshHistory(std::vector<AssistantOwner> meetingOwners, bool includeConversations);
    boost::asio::awaitable<void> beginDeletion(AssistantOwner owner);
    boost::asio::awaitable<void> endDeletion(AssistantOwner owner, bool succeeded);
    void beginManagedAccountDisconnection();
    boost::asio::awaitable<void> disconnectManagedAccount();
    void beginTermination();
    boost::asio::awaitable<void> prepareForTermination();
    void finishTermination();
    bool quitting() const noexcept { return quitting_; }

    // ---- Question and notes drafts (begin) ----
    // The drafts the views type into; their changes are announced as the model's own.
    const std::shared_ptr<AssistantDraftModel>& drafts() const noexcept { return drafts_; }
    // Empties the owner's question and lets its held screen image go (AssistantWorkspaceControls.cpp).
    void newQuestion(const std::optional<AssistantOwner>& owner);
    // Opens (or refreshes) the notes draft of a request on its saved notes (AssistantWorkspaceControls.cpp).
    bool openGeneratedEditor(const AssistantRequestIdentity& identity);
    // A reserved save of edited notes, linked to the notes draft (AssistantWorkspaceControls.cpp).
    AssistantWorkspaceCommand prepareGeneratedEdit(const GeneratedNotesSaveIntent& intent);
    // ---- Question and notes drafts (end) ----

    // ---- Choices (AssistantWorkspaceChoices.cpp) ----
    bool includeHistory(const AssistantOwner& owner) const;
    std::optional<UUID> selectedModeID(const AssistantOwner& owner) const;
    std::string modeName(const AssistantOwner& owner) const;
    bool selectMode(const std::optional<UUID>& modeID, const AssistantOwner& owner);

    AssistantWorkspaceModel(const MainExecutor& main, Options options);
    ~AssistantWorkspaceModel();

private:
    // Ends a work lease on every path out of an operation, failures and
    // cancellation included.
    class WorkLease {
    public:
        WorkLease(AssistantWorkspaceModel& model, UUID lease) : model_(model), lease_(lease) {}
        WorkLease(const WorkLease&) = delete;
        WorkLease& operator=(const WorkLease&) = delete;
        ~WorkLease() { model_.endWork(lease_); }
        const UUID& id() const { return lease_; }

    private:
        AssistantWorkspaceModel& model_;
        UUID lease_;
    };

    // Core.
    void receive(const AssistantCoordinatorSnapshot& snapshot);
    void applyRecord(const RecordPointer& record);
    UUID beginWork(std::optional<AssistantOwner> owner, std::string operation);
    void endWork(const UUID& lease);
    boost::asio::awaitable<void> drainWork(std::optional<std::unordered_set<UUID>> leases);
    bool coordinatorUsable() const;
    boost::asio::awaitable<void> applyCoordinatorSnapshot();
    void setNotice(const AssistantOwner& owner, std::optional<std::string> text);
    // Announces a change of the requests in flight (the coordinator's
    // active ones, the prepared and executing commands): the admission
    // signal only when the two-request limit was reached or left.
    void flightsChanged();
    // The owners of the commands in `commands`.
    void sendOwnersOf(const Commands& commands);
    // Announces changed write issues to their owners, or to the status.
    void issuesChanged(const std::vector<std::shared_ptr<AssistantWriteIssue>>& issues);

    // Submission.
    AssistantContextAssembly assemble(const AssistantSubmissionIntent& intent) const;
    BackgroundAssembly backgroundAssembly(const MeetingSnapshot& meeting, std::string_view question, bool includeNotes,
                                          std::int64_t encodedBytes, std::int64_t outputTokens) const;
    std::size_t requestsInFlight() const;

    // Commands.
    AssistantWorkspaceCommand reserve(PreparedAssistantCommand::Pointer core,
                                      std::optional<AssistantSubmissionIntent> submission,
                                      std::optional<AssistantOwner> owner, std::optional<AssistantAction> requestAction);
    boost::asio::awaitable<std::shared_ptr<AssistantCommandExecution>> run(AssistantWorkspaceCommand command,
                                                                          CancellationToken cancellation);
    void commandEnded(const AssistantWorkspaceCommand& command);
    bool keepsNewRequest(const AssistantWorkspaceCommand& command, const AssistantOwner& owner) const;

    // Controls.
    void scheduleCancellation(const AssistantWorkspaceCommand& command);
    void revoke(const AssistantWorkspaceCommand& command);
    // Every reserved command but cancels, of `owner` only when given.
    void revokePrepared(const std::optional<AssistantOwner>& owner);

    // Readiness.
    void providerChanged();
    bool isCurrentReadiness(const UUID& token, const AssistantModelConfiguration& configuration) const;
    void applyReadiness(AssistantProviderReadiness readiness, const UUID& token,
                        const AssistantModelConfiguration& configuration);
    void recordReadinessFailure(const std::exception_ptr& error, const UUID& token,
                                const AssistantModelConfiguration& configuration);
    static bool isReadinessCancellation(const std::exception_ptr& error);

    // ---- Personal key, private (AssistantWorkspaceReadiness.cpp) ----
    bool keyStoreUsable() const;
    bool keyCheckChosen() const;
    PreparedAssistantCredentialCommand::Pointer prepareCredentialCheck();
    void revokeCredential(const PreparedAssistantCredentialCommand::Pointer& command);
    boost::asio::awaitable<bool> credentialWork(std::shared_ptr<AssistantCredentialExecution> execution, UUID token,
                                                CancellationToken cancellation);
    void applyCredentialReply(const AssistantCredentialReply& reply, AssistantCredentialExecution& execution);
    // ---- end personal key ----

    // Owners.
    bool acceptScreenChange(const AssistantOwner& owner, const std::optional<UUID>& imageID, bool attached,
                            bool consumed);

    const MainExecutor& main_;
    const Clock& clock_;
    ObjectWillChange willChange_;
    // The provider's status, the global notice and the write issues of no
    // request: what a settings page shows. Narrower than `willChange_` (which it announces
    // on), which also fires for every draft keystroke and streamed reply.
    ObjectWillChange statusWillChange_{main_, {&willChange_}};
    KeyedWillChange<AssistantOwner> ownerWillChange_{main_, {&willChange_}};
    ObjectWillChange admissionWillChange_{main_, {&willChange_}};
    // The two-request limit reached when last announced.
    bool atFlightLimit_ = false;
    // Published fields.
    Published<Records> records_{willChange_, {}};
    Published<std::unordered_set<AssistantRequestIdentity>> active_{willChange_, {}};
    Published<std::optional<AssistantOwner>> overlayTarget_{willChange_, std::nullopt};
    Published<UUID> targetEpoch_{willChange_, UUID::random()};
    Published<std::unordered_set<AssistantOwner>> deletedOwners_{willChange_, {}};
    Published<std::unordered_set<AssistantOwner>> deletingOwners_{willChange_, {}};
    Published<AssistantProviderReadiness> readiness_{statusWillChange_, AssistantProviderReadiness::notConfigured};
    Published<bool> managedAccountDisconnecting_{statusWillChange_, false};
    Published<CredentialAvailability> credentialAvailability_{statusWillChange_, CredentialAvailability::notConfigured};
    Published<bool> credentialOperationActive_{statusWillChange_, false};
    Published<std::optional<std::string>> globalNotice_{statusWillChange_, std::nullopt};
    Published<AssistantProviderKind> selectedProvider_{statusWillChange_, AssistantProviderKind::openAI};
    Published<std::string> modelIdentifier_{statusWillChange_, "gpt-6.1-sol"};
    Published<Notices> notices_{willChange_, {}};
    Published<std::unordered_map<AssistantOwner, bool>> historyChoices_{willChange_, {}};
    Published<std::unordered_map<AssistantOwner, SessionModeChoice>> sessionModeChoices_{willChange_, {}};
    Published<std::unordered_set<OperationKey, OperationKeyHash>> pending_{willChange_, {}};
    Published<Commands> preparedCommands_{willChange_, {}};
    // A request's issue is its owner's (`unresolvedIssues`); one without a
    // request is the settings page's (`unresolvedRecoveryIssues`).
    Published<WriteIssues> writeIssues_{willChange_, {}};

    // Given, and main executor only from here on.
    std::unordered_map<AssistantOwner, SubmissionFailureNotice> submissionFailureNotices_;
    const bool testingRecordingReliability_;
    const bool transcriptFreshness_;
    const std::optional<ManagedNativeOptimizationProfile> productionOptimizationProfile_;
    const std::shared_ptr<ConversationLibraryModel> conversations_;
    const std::shared_ptr<ScreenContextModel> screenContext_;
    const std::shared_ptr<const ModeLibraryAccess> modeLibrary_;
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    const std::shared_ptr<AssistantCoordinator> coordinator_;
    const std::shared_ptr<ConversationRepository> conversationRepository_;
    const std::shared_ptr<ScopedAssistantCredentialManaging> credentials_;
    const bool customerExperience_;
    bool meetingReady_ = false;
    std::unordered_set<SessionID> activeMeetings_;
    std::shared_ptr<const Meetings> cachedMeetings_;
    Commands executingCommands_;
    std::unordered_map<ApplicationCommandID, Task<std::shared_ptr<AssistantCommandExecution>>> commandWorkers_;
    std::unordered_map<AssistantRequestIdentity, std::shared_ptr<AssistantRequestControl>> controls_;
    std::unordered_map<ApplicationCommandID, Task<void>> acceptedCancelCleanup_;
    bool initialized_ = false;
    bool quitting_ = false;
    UUID deliveryEpoch_ = UUID::random();
    std::unordered_map<AssistantOwner, UUID> ownerEpochs_;
    UUID readinessToken_ = UUID::random();
    std::optional<UUID> readinessNoticeToken_;
    std::unordered_set<AssistantOwnerKind> unavailableKinds_;
    std::optional<Task<void>> observationTask_;
    AssistantLatencyDiagnostics latency_;
    std::optional<std::uint64_t> lastRevision_;
    std::unordered_map<UUID, OpenWork> workLeases_;
    std::unordered_set<UUID> deliveryWorkLeases_;
    std::vector<std::pair<std::unordered_set<UUID>, OneShot<void>>> workWaiters_;
    std::optional<ObjectWillChange::Subscription> conversationObservation_;
    const std::optional<ManagedInteractiveAssistantProfile> managedInteractiveProfile_;
    const std::optional<std::string> managedInteractiveConfigurationIdentifier_;
    const std::optional<std::int64_t> testingMaximumOutputTokens_;
    const bool anchoredTranscript_;

    // ---- Personal key state ----
    const std::shared_ptr<AssistantCredentialDraftModel> credentialDraft_;
    Published<PreparedAssistantCredentialCommand::Pointer> preparedCredential_{willChange_, nullptr};
    std::optional<Task<bool>> credentialWorker_;
    std::optional<ObjectWillChange::Subscription> credentialDraftObservation_;
    // ---- end personal key state ----

    // ---- Question and notes drafts (begin) ----
    // Settles the drafts a command was built from after it executed; true
    // when a question draft was consumed (AssistantWorkspaceCommands.cpp).
    bool reconcileDrafts(const AssistantWorkspaceCommand& command, AssistantCommandExecution& execution,
                         const AssistantRequestRecord& stored);
    const std::shared_ptr<AssistantDraftModel> drafts_;
    std::optional<ObjectWillChange::Subscription> draftObservation_;
    // ---- Question and notes drafts (end) ----
};

} // namespace nimbra
