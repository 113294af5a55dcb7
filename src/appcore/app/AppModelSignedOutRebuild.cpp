// The end of a sign-out (or of an account change): the model's state is
// reset to that of a signed-out application and fresh signed-out component
// models replace the closed ones, in one synchronous pass, so no other work
// on the main executor sees a half-rebuilt model. Work of the closed
// workspace that compares the cloud epoch sees the new one from the first
// line on.

#include "appcore/app/AppModel.hpp"

#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"

namespace nimbra {

void AppModel::rebuildSignedOutWorkspace() {
    // The reset values, in this order.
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

    // The preference defaults; while loading nothing is written.
    loadingCloudPreferences_ = true;
    setCloudNotesEnabled(false);
    setNotesContextEnabled(false);
    setShowOverlayOnStart(false);
    setOverlayBackgroundOpacity(0.65);

    // A shortcut configuration of the account does not outlive it.
    if (const auto memory = std::dynamic_pointer_cast<MemoryKeyboardShortcutPreferences>(shortcutPreferences_)) {
        memory->setData(std::nullopt);
    }
    loadShortcutPreferences();
    configureCurrentShortcuts();

    loadingCloudPreferences_ = false;
    hideOverlay();

    // The signed-out component models, in construction order, on the kept gate.
    coordinator_.reset();
    cloudAssistantTransport_.reset();
    modeLibrary_.set(ModeLibraryModel::make(main_, nullptr, nullptr, workGate_, *clock_));
    screenContext_.set(ScreenContextModel::make(main_, signedOutScreenService_, workGate_, *clock_));
    auto repository = InMemoryConversationRepository::make(actorExecutor_, workGate_, clock_.get());
    conversations_.set(ConversationLibraryModel::make(main_, repository, *clock_, workGate_));
    assistantWorkspace_.set(makeSignedOutAssistantWorkspace(conversations_.get(), std::move(repository),
                                                            screenContext_.get(), modeLibrary_.get(), nullptr,
                                                            nullptr));
    audioSetup_.set(AudioSetupModel::make(main_, nullptr, appmodel::microphoneConfiguration(), workGate_));
    meetingNotesDrafts_.set(MeetingNotesDraftModel::make(main_, workGate_, appmodel::maximumNotesDrafts));

    // The new models' changes reach the model's observers.
    observeModeLibrary();
    observeAudioSetup();
    observeAssistantWorkspace();
    observeNotesDrafts();

    savingCloudAccountNotes_ = false;

    closeAccountTransition();
}

} // namespace nimbra
