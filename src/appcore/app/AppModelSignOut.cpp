// Signing out: the user's command, the entry into the account transition,
// the saving of unsaved meeting notes and the checks of the other drafts,
// and the procedure that stops a sign-out and gives the signed-in workspace
// back. The drain and teardown that follow live in AppModelSignOutDrain.cpp,
// the signed-out state in AppModelSignedOutRebuild.cpp.
//
// A sign-out never loses what the user typed: every unsaved or unconfirmed
// piece of work stops it, and a stopped sign-out leaves a workspace the user
// can go on working in (assistant ready, drafts editable, audio set-up
// rebuilt).

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <utility>

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"

namespace nimbra {

namespace {

[[noreturn]] void signOutFails(CloudWorkspaceError::Code code) { throw CloudWorkspaceError(code); }

} // namespace

// ---- The user's command ------------------------------------------------------------------

void AppModel::signOutAccount() {
    if (!accountWorkspace_->canSignOut()) return;
    // Nothing on screen outlives the account: the kept screen text and the pointer go.
    if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
    if (screenPointer_) screenPointer_->clear();
    // The assistant refuses new requests from here on.
    assistantWorkspace_.get()->beginManagedAccountDisconnection();
    // The account signs out with the service only after this step returned.
    auto step = [weak = weak_from_this()]() -> boost::asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        if (!self->cloudAccount_) {
            const std::shared_ptr<AssistantWorkspaceModel> workspace = self->assistantWorkspace_.get();
            co_await workspace->disconnectManagedAccount();
            co_return;
        }
        std::exception_ptr failure;
        try {
            co_await self->disconnectCloudAccount();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        // An entry refusal changed nothing, so nothing lifted the assistant's
        // disconnection begun above: lift it as the stop procedure does, or the
        // user stays signed in with every request refused.
        if (self->assistantWorkspace_.get()->managedAccountDisconnecting()) self->undoManagedAccountDisconnection();
        std::rethrow_exception(failure);
    };
    accountWorkspace_->signOut(std::move(step));
    // The account model did not start (its gate refused): nothing will run
    // the step, so the assistant's disconnection is undone here.
    if (!accountWorkspace_->isBusy()) undoManagedAccountDisconnection();
}

void AppModel::undoManagedAccountDisconnection() {
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistantWorkspace_.get();
    workspace->setManagedAccountDisconnecting(false);
    workspace->drafts()->endAccountTransition();
    workspace->dispatchReadiness();
}

// ---- disconnectCloudAccount -----------------------------------------------------------------

boost::asio::awaitable<void> AppModel::disconnectCloudAccount() {
    auto self = shared_from_this();
    // Entry checks: nothing has changed yet when they refuse.
    if (cloudWorkspaceChanging_.get()) signOutFails(CloudWorkspaceError::Code::busy);
    if (updateEditorDrafts_->hasDirtyDrafts()) {
        throw CloudAccountTransitionError(CloudAccountTransitionError::Code::unsavedDraft);
    }
    // From here every failure runs the stop procedure, and every exit the
    // closing step.
    enterAccountTransition();
    std::exception_ptr stopped;
    try {
        // Unsaved drafts are saved first, then the signed-in workspace drains.
        co_await saveDraftsForAccountTransition();
        co_await drainSignedInWorkspace();
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped) stopAccountTransition(stopped);
    // The signed-out state, with no suspension until the return.
    rebuildSignedOutWorkspace();
}

void AppModel::enterAccountTransition() {
    updateEditorDrafts_->beginAccountTransition();
    setCloudWorkspaceChanging(true);
    if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
    if (screenPointer_) screenPointer_->clear();
    cancelOverlayAssistPreparation(std::nullopt);
    overlayScreenAwarenessEnabled_.set(false);
    meetingNotesDrafts_.get()->setAccountTransition(true);
}

boost::asio::awaitable<void> AppModel::saveDraftsForAccountTransition() {
    auto self = shared_from_this();
    // Saves prepared before the sign-out finish first.
    {
        const std::shared_ptr<MeetingNotesDraftModel> drafts = meetingNotesDrafts_.get();
        co_await drafts->waitForPendingSaves();
    }
    // The unsaved notes drafts, strictly one after another; the first
    // failure ends the loop.
    savingCloudAccountNotes_ = true;
    const std::vector<SessionID> unsaved = co_await saveDirtyNotesDrafts(/*stopAtFirstFailure=*/true);
    if (!unsaved.empty()) signOutFails(CloudWorkspaceError::Code::outcomeUnknown);
    // The mode library saves nothing new during the transition.
    {
        const std::shared_ptr<ModeLibraryModel> modes = modeLibrary_.get();
        modes->setAccountTransitioning(true);
        co_await modes->waitForPendingWork();
    }
    // A mode or AI-notes edit is the user's to save or discard.
    if (modeLibrary_.get()->hasUnsavedChanges() || assistantWorkspace_.get()->drafts()->hasUnsavedGeneratedNotes()) {
        throw CloudAccountTransitionError(CloudAccountTransitionError::Code::unsavedDraft);
    }
    // Preferences not yet stored are written before the account goes.
    if (const std::shared_ptr<CloudAccountPreferencesModel> preferences = cloudPreferences_) {
        co_await preferences->flush();
    }
}

void AppModel::stopAccountTransition(std::exception_ptr error) {
    // The transition is over: the drafts and the assistant take work again.
    savingCloudAccountNotes_ = false;
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistantWorkspace_.get();
    workspace->setManagedAccountDisconnecting(false);
    workspace->drafts()->endAccountTransition();
    modeLibrary_.get()->setAccountTransitioning(false);
    meetingNotesDrafts_.get()->setAccountTransition(false);
    cloudWorkspaceNotice_.set(std::string(signOutStoppedPrefix) + appmodel::userText(error));
    // The drain may have stopped the audio set-up: a fresh one over the
    // current coordinator, which the availability update hands the user's
    // own source choice.
    audioSetup_.set(AudioSetupModel::make(main_, coordinator_, appmodel::microphoneConfiguration(), workGate_));
    observeAudioSetup();
    updateAudioSetupAvailability();
    // The closing step; then the assistant looks at its readiness again,
    // which the disconnection had set to "not configured".
    closeAccountTransition();
    workspace->dispatchReadiness();
    std::rethrow_exception(error);
}

void AppModel::closeAccountTransition() {
    updateEditorDrafts_->endAccountTransition();
    setCloudWorkspaceChanging(false);
    updateAudioSetupAvailability();
}

} // namespace nimbra
