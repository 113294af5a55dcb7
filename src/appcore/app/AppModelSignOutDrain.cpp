// The middle of a sign-out: capture is stopped without AI notes, every
// command in flight and all tracked account work is awaited, a last check
// makes sure nothing unconfirmed is left, and the signed-in workspace is
// closed in a fixed order.
//
// The waits have no time-out: dropping running work would lose data. A wait
// that lasts 10 s says so instead (a log line naming the step and the work
// still open, and a notice until the drain moves on).
//
// Everything that can stop the sign-out comes before the first closing step
// (the assistant's termination): a stop must leave a signed-in workspace the
// user can go on working in, so the preferences are closed as the last item
// of the final check, not after the workspace was taken apart.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <utility>

#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/DrainStallWatch.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/async/Actor.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"

namespace nimbra {

namespace {

// A flight's worker is awaited for its end only; its outcome is the flight's own.
template <class T>
boost::asio::awaitable<void> drainJoinIgnoring(Task<T> worker) {
    try {
        co_await worker.join();
    } catch (...) {
    }
}

} // namespace

boost::asio::awaitable<void> AppModel::drainSignedInWorkspace() {
    auto self = shared_from_this();
    {
        // The waits below are watched: a wait that does not end says so.
        const std::weak_ptr<AppModel> weak = weak_from_this();
        DrainStallWatch watch(
            *clock_, main_.executor(), "signOut",
            DrainStallWatch::Hooks{
                .openWork =
                    [weak] {
                        auto model = weak.lock();
                        return model ? AccountMutationTracking::describe(model->accountMutations_.openAccountWork())
                                     : std::string("none");
                    },
                .stalled =
                    [weak] {
                        if (auto model = weak.lock()) model->cloudWorkspaceNotice_.set(std::string(signOutWaitingNotice));
                    },
                .cleared =
                    [weak] {
                        auto model = weak.lock();
                        if (model && model->cloudWorkspaceNotice_.get() == std::string(signOutWaitingNotice)) {
                            model->cloudWorkspaceNotice_.set(std::nullopt);
                        }
                    },
            });

        // Capture stops without AI notes.
        if (const auto& prepared = preparedCaptureCommand_.get();
            prepared && (!prepared->core || prepared->core->action() != CaptureAction::stop)) {
            revokeCaptureCommand(*prepared);
        }
        std::optional<CaptureCommand> stop = prepareStopSession(false, true);
        audioSetup_.get()->quit();
        if (const auto& flight = sessionStopFlight_.get()) {
            const auto step = watch.begin("stopFlight");
            co_await drainJoinIgnoring(flight->worker);
        } else if (stop) {
            const auto step = watch.begin("captureStop");
            co_await executeCaptureCommand(std::move(*stop));
        }
        // Each flight is read again after the await before it.
        if (const auto& flight = sessionStartFlight_.get()) {
            const auto step = watch.begin("startFlight");
            co_await drainJoinIgnoring(flight->worker);
        }
        if (const auto& flight = sessionControlFlight_.get()) {
            const auto step = watch.begin("controlFlight");
            co_await drainJoinIgnoring(flight->worker);
        }
        {
            const std::shared_ptr<AudioSetupModel> audio = audioSetup_.get();
            const auto step = watch.begin("audioSetup");
            // quit() above cancelled a running check; its worker is awaited
            // itself, as it still holds a capture admission and the old
            // coordinator.
            co_await audio->waitForWorker();
        }
        // A press of the assist key still being prepared is waited for.
        if (overlayAssistFlight_ && overlayAssistFlight_->worker) {
            const auto step = watch.begin("overlayAssist");
            co_await drainJoinIgnoring(*overlayAssistFlight_->worker);
        }
        // Every assistant request of the account is cancelled and drained.
        {
            const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
            const auto step = watch.begin("assistantDisconnect");
            co_await workspace->disconnectManagedAccount();
        }
        // Saves the capture stop or the assistant work started.
        {
            const std::shared_ptr<MeetingNotesDraftModel> drafts = meetingNotesDrafts_.get();
            const auto step = watch.begin("notesSaves");
            co_await drafts->waitForPendingSaves();
        }
        // Every registered unit of account work has ended.
        {
            const auto step = watch.begin("accountMutations");
            co_await waitForAccountMutations();
        }
        // No workspace request is in flight.
        if (const std::shared_ptr<CloudWorkspaceClient> client = cloudClient_) {
            const auto step = watch.begin("cloudClientIdle");
            co_await client->waitForIdle();
        }
    }

    // The final check: nothing unconfirmed or unsaved may be left, and
    // nothing after this check may stop the sign-out.
    // The refusal names what is really unsaved: a draft the user keeps,
    // or writes cloud storage has not confirmed.
    pruneSessionMutationIssues();
    if (!meetingNotesDrafts_.get()->dirtyOwners().empty() ||
        assistantWorkspace_.get()->drafts()->hasUnsavedGeneratedNotes()) {
        throw CloudWorkspaceError(CloudWorkspaceError::Code::outcomeUnknown);
    }
    if (!sessionMutationIssues_.get().empty()) {
        throw CloudAccountTransitionError(CloudAccountTransitionError::Code::unconfirmedEdit);
    }
    if (!workGate_->snapshot().unresolvedWrites.empty()) {
        bool transcript = false;
        if (const std::shared_ptr<SessionCoordinator> coordinator = coordinator_) {
            transcript = !(co_await coordinator->unresolvedCaptureWrites()).empty();
        }
        throw CloudAccountTransitionError(transcript ? CloudAccountTransitionError::Code::unconfirmedTranscript
                                                     : CloudAccountTransitionError::Code::unconfirmedChanges);
    }
    updateEditorDrafts_->clearAfterAccountDrain();
    if (cloudPreferences_) cloudPreferences_->closeAfterAccountDrain();

    {
        const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
        co_await workspace->prepareForTermination();
    }
    // The AI connections close.
    if (const std::shared_ptr<BackgroundAssistantProvider> transport = cloudAssistantTransport_) {
        co_await transport->shutdownTestingConnections();
    }
    // Screen images and text kept for tests are discarded.
    if (testingScreenImageHandoff_) testingScreenImageHandoff_->discard();
    testingScreenImageHandoff_.reset();
    if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
    testingScreenTextHistory_.reset();
    // The mode library's pending work ends.
    {
        const std::shared_ptr<ModeLibraryModel> modes = modeLibrary_.get();
        modes->quit();
        co_await modes->waitForPendingWork();
    }
    // Later calls on the store fail with accountChanged.
    if (const std::shared_ptr<CloudMeetingRepository> store = cloudMeetingRepository_) {
        co_await callOnActor(store->strand(), store, &CloudMeetingRepository::shutdown);
    }
    // Drafts of the signed-out account are cleared.
    meetingNotesDrafts_.get()->clearAfterAccountDrain();
    assistantWorkspace_.get()->drafts()->clearAfterAccountDrain();
    // The handles stay until the next connection replaces them.
    if (observationTask_) observationTask_->cancel();
    if (clockTask_) clockTask_->cancel();
    // The preferences were closed with the final check.
    // The client forgets the account; later store calls fail with signedOut.
    if (const std::shared_ptr<CloudWorkspaceClient> client = cloudClient_) {
        co_await client->activate(std::nullopt);
    }
}

} // namespace nimbra
