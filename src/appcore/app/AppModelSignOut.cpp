// Closing the signed-in workspace (sign-out, or another account signing in)
// and putting a fresh signed-out one in its place.
//
// This is the simple form the model core needs: it saves nothing on the
// way. It refuses, before anything changes, while anything is unsaved,
// unconfirmed or capturing, so that nothing the user typed or recorded is
// lost; otherwise it drains the assistant, closes the workspace's services
// and rebuilds the signed-out component models. The sign-out group's own
// work saves the notes drafts, stops capture and drains the account's work
// first.

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <utility>

#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/async/Actor.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"

namespace nimbra {

boost::asio::awaitable<void> AppModel::disconnectCloudAccount() {
    auto self = shared_from_this();
    // Entry checks: nothing has changed yet when they refuse.
    if (cloudWorkspaceChanging_.get()) throw CloudWorkspaceError(CloudWorkspaceError::Code::busy);
    if (updateEditorDrafts_->hasDirtyDrafts()) {
        throw CloudAccountTransitionError(CloudAccountTransitionError::Code::unsavedDraft);
    }
    if (modeLibrary_.get()->hasUnsavedChanges() || assistantWorkspace_.get()->drafts()->hasUnsavedGeneratedNotes()) {
        throw CloudAccountTransitionError(CloudAccountTransitionError::Code::unsavedDraft);
    }
    const bool capturing = isActive(phase_.get()) || preparedCaptureCommand_.get() || sessionStartFlight_.get() ||
                           sessionStopFlight_.get() || sessionControlFlight_.get();
    if (capturing || !meetingNotesDrafts_.get()->dirtyOwners().empty() ||
        !workGate_->snapshot().unresolvedWrites.empty() || !sessionMutationIssues_.get().empty() ||
        (cloudPreferences_ && cloudPreferences_->hasPendingChanges())) {
        throw CloudWorkspaceError(CloudWorkspaceError::Code::outcomeUnknown);
    }

    // The account transition; every exit from here runs the closing step.
    updateEditorDrafts_->beginAccountTransition();
    setCloudWorkspaceChanging(true);
    if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
    if (screenPointer_) screenPointer_->clear();
    cancelOverlayAssistPreparation(std::nullopt);
    overlayScreenAwarenessEnabled_.set(false);

    std::exception_ptr failure;
    try {
        // The assistant's work of the account ends, then its services close.
        const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
        co_await workspace->disconnectManagedAccount();
        co_await workspace->prepareForTermination();
        if (const std::shared_ptr<BackgroundAssistantProvider> transport = cloudAssistantTransport_) {
            co_await transport->shutdownTestingConnections();
        }
        if (testingScreenImageHandoff_) testingScreenImageHandoff_->discard();
        testingScreenImageHandoff_.reset();
        if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
        testingScreenTextHistory_.reset();
        const std::shared_ptr<ModeLibraryModel> modes = modeLibrary_.get();
        modes->quit();
        co_await modes->waitForPendingWork();
        audioSetup_.get()->quit();
        if (const std::shared_ptr<CloudMeetingRepository> store = cloudMeetingRepository_) {
            co_await callOnActor(store->strand(), store, &CloudMeetingRepository::shutdown);
        }
        meetingNotesDrafts_.get()->clearAfterAccountDrain();
        workspace->drafts()->clearAfterAccountDrain();
        for (std::optional<Task<void>>* stored : {&observationTask_, &clockTask_}) {
            if (*stored) (*stored)->cancel();
        }
        if (cloudPreferences_) cloudPreferences_->closeAfterAccountDrain();
        if (const std::shared_ptr<CloudWorkspaceClient> client = cloudClient_) co_await client->activate(std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // The signed-out state, in one synchronous pass.
        cloudEpoch_ = UUID::random();
        cloudSubject_.reset();
        cloudPreferences_.reset();
        cloudMeetingRepository_.reset();
        resetMeetingRecap();
        captureTranscriptSource_.reset();
        snapshots_ = std::make_shared<const MeetingCache>();
        sessions_.set({});
        currentProvisional_.clear();
        latestActiveSnapshot_.reset();
        lastSnapshotRevision_.reset();
        isSavingTranscript_.set(false);
        latestCaptureControl_.reset();
        activeSessionID_.set(std::nullopt);
        locallyDeletedSessions_.set({});
        deletingSessionIDs_.set({});
        phase_.set(CapturePhase::idle);
        observedCaptureOperation_.set(CoordinatorOperation::idle);
        elapsedSeconds_.set(0.0);
        storageReady_.set(false);
        isBusy_.set(false);
        notice_.set(std::nullopt);
        coordinatorNoticeOrigin_.reset();
        setDestination(ConsoleDestination::home());
        loadingCloudPreferences_ = true;
        setCloudNotesEnabled(false);
        setNotesContextEnabled(false);
        setShowOverlayOnStart(false);
        setOverlayBackgroundOpacity(0.65);
        if (auto memory = std::dynamic_pointer_cast<MemoryKeyboardShortcutPreferences>(shortcutPreferences_)) {
            memory->setData(std::nullopt);
        }
        loadShortcutPreferences();
        configureCurrentShortcuts();
        loadingCloudPreferences_ = false;
        hideOverlay();
        coordinator_.reset();
        cloudAssistantTransport_.reset();
        modeLibrary_.set(ModeLibraryModel::make(main_, nullptr, nullptr, workGate_, *clock_));
        screenContext_.set(ScreenContextModel::make(main_, nullptr, workGate_, *clock_));
        auto repository = InMemoryConversationRepository::make(actorExecutor_, workGate_, clock_.get());
        conversations_.set(ConversationLibraryModel::make(main_, repository, *clock_, workGate_));
        assistantWorkspace_.set(makeSignedOutAssistantWorkspace(conversations_.get(), repository,
                                                                screenContext_.get(), modeLibrary_.get(), nullptr,
                                                                nullptr));
        audioSetup_.set(AudioSetupModel::make(main_, nullptr, appmodel::microphoneConfiguration(), workGate_));
        meetingNotesDrafts_.set(MeetingNotesDraftModel::make(main_, workGate_, appmodel::maximumNotesDrafts));
        observeModeLibrary();
        observeAudioSetup();
        observeAssistantWorkspace();
        observeNotesDrafts();
    }
    savingCloudAccountNotes_ = false;
    // The closing step.
    updateEditorDrafts_->endAccountTransition();
    setCloudWorkspaceChanging(false);
    updateAudioSetupAvailability();
    if (failure) {
        cloudWorkspaceNotice_.set(std::string(signOutStoppedPrefix) + appmodel::userText(failure));
        std::rethrow_exception(failure);
    }
}

} // namespace nimbra
