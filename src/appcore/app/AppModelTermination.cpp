// Quitting: whether a quit must wait, the drain that stops every component
// and waits for the work that must finish, and the final teardown.
//
// The drain first tells every component to stop, in one stretch without a
// suspension, so that no command can start between the moment termination
// is marked and the moment the last component has been told; only then does
// it wait, component by component, without time-outs of its own: the
// meeting's stop, the assistant's work, the screen context, the notes and
// edits being saved, the preferences, the meeting store, the modes, the
// account work and the cloud client. Typed meeting notes that were never
// saved are saved on the way, as a sign-out saves them.
//
// A user's quit that has drained for `terminationOfferDelay` publishes what
// it still waits for, so the console can offer to stop waiting
// (`quitAnyway()`); a quit asked for by a signal or by the system waits to
// the end. A meeting whose saves wait for storage is published at once,
// with what quitting now would lose: the store keeps nothing on disk, so
// what storage has not taken is gone with the process. Once storage takes
// it, the offer goes and the quit goes on by itself.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/app/AppModelSessionMutationState.hpp"
#include "appcore/app/AppModelTerminationState.hpp"
#include "appcore/app/DrainStallWatch.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "foundation/async/Actor.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"

namespace nimbra {

namespace {

// A drain step ends when its work ends; how it ended is the work's own
// business, and no step fails the quit.
boost::asio::awaitable<void> terminationStepIgnoringFailure(boost::asio::awaitable<void> work) {
    try {
        co_await std::move(work);
    } catch (...) {
    }
}

template <class T>
boost::asio::awaitable<void> terminationJoinIgnoringFailure(Task<T> worker) {
    try {
        (void)co_await worker.join();
    } catch (...) {
    }
}

// What the user is told the quit still waits for, per kind of open quit work.
std::string_view terminationNameOfWork(std::string_view operation) {
    if (operation == "saveNotes") return "Saving notes";
    if (operation == "sessionMutation") return "Saving meeting changes";
    if (operation == "deleteSession") return "Deleting a meeting";
    if (operation == "exportMeeting" || operation == "exportGeneratedNotes") return "Exporting";
    if (operation == "refreshHistory") return "Loading meetings";
    if (operation == "captureStop") return "Saving the meeting";
    return "Finishing meeting changes";
}

std::string terminationJoined(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += "; ";
        joined += name;
    }
    return joined.empty() ? std::string("none") : joined;
}

} // namespace

// ---- Who asked, and the shell's quit --------------------------------------------------------

void AppModel::setTerminationOrigin(TerminationOrigin origin) { termination_->origin = origin; }

TerminationOrigin AppModel::terminationOrigin() const { return termination_->origin; }

void AppModel::setTerminationRequestAction(std::function<void()> action) {
    termination_->requestAction = std::move(action);
}

// ---- Whether a quit must wait -------------------------------------------------------------

bool AppModel::hasWorkForTermination() const {
    // Tested in this order; the first that holds answers.
    if (isActive(phase_.get())) return true;                                              // 1.
    if (preparedCaptureCommand_.get()) return true;                                       // 2.
    if (sessionStartFlight_.get()) return true;                                           // 3.
    if (sessionStopFlight_.get()) return true;                                            // 4.
    if (sessionControlFlight_.get()) return true;                                         // 5.
    if (storageReady_.get() && captureOperation() != CoordinatorOperation::idle) return true; // 6.
    if (audioSetup_.get()->phase() != AudioSetupPhase::idle) return true;                 // 7.
    if (overlayAssistPreparing_.get()) return true;                                       // 8.
    if (assistantWorkspace_.get()->hasWork()) return true;                                // 9.
    if (accountWorkspace_->hasWork()) return true;                                        // 10.
    if (cloudPreferences_ && cloudPreferences_->hasPendingChanges()) return true;         // 11.
    if (cloudWorkspaceChanging_.get()) return true;                                       // 12.
    if (accountMutations_.hasAccountWork()) return true;                                  // 13.
    if (!sessionMutations_->bindings.empty()) return true;                                // 14.
    const std::shared_ptr<ModeLibraryModel>& modes = modeLibrary_.get();
    if (modes->isLoading() || modes->isSaving() || !modes->activeImportLeases().empty()) return true; // 15.
    if (screenContext_.get()->hasWork()) return true;                                     // 16.
    const std::shared_ptr<MeetingNotesDraftModel>& notes = meetingNotesDrafts_.get();
    if (notes->hasPendingSaves()) return true;                                            // 17.
    // Typed meeting notes that were never saved would be lost: the drain
    // saves them. Other editor drafts stay the user's to save before quitting.
    return !notes->dirtyOwners().empty();
}

// ---- The drain --------------------------------------------------------------------------------

boost::asio::awaitable<void> AppModel::prepareForTermination() {
    auto self = shared_from_this();
    if (!termination_->drain) {
        // A software update owns the quit.
        if (workGate_->snapshot().updateOperation) co_return;
        // One stretch: no command starts between marking termination
        // and telling the last component to stop.
        std::optional<CaptureCommand> stop = stopComponentsForTermination();
        // The waits run in a task of their own, so that an abandoned
        // quit can return while a wait still hangs.
        termination_->drain = spawnTask(main_.executor(), CancellationToken(),
                                    [self, stop = std::move(stop)](CancellationToken) mutable
                                    -> boost::asio::awaitable<void> {
                                        co_await self->drainForTermination(std::move(stop));
                                    });
    }
    // A second request joins the drain that runs.
    if (termination_->abandoned) co_return;
    const Task<void> drain = *termination_->drain;
    try {
        co_await drain.join(termination_->abandon);
    } catch (...) {
        // Abandoned by the user: the teardown has run.
    }
}

std::optional<AppModel::CaptureCommand> AppModel::stopComponentsForTermination() {
    // From here on every area sees the quit and admits no new work.
    terminationInProgress_ = true;
    announceToEveryArea();
    // Nothing on screen outlives the quit: the kept screen text and the pointer go.
    if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
    if (screenPointer_) screenPointer_->clear();
    revokeUnclaimedSessionMutations();
    // A prepared notes save is given back, not executed.
    revokePreparedNotesSaves();
    // A press of the assist key being prepared ends; the screen reader takes no new read.
    cancelOverlayAssistPreparation(std::nullopt);
    screenContext_.get()->quit();
    // A prepared stop stays: the stop below hands that very command back.
    if (const auto& prepared = preparedCaptureCommand_.get();
        prepared && (!prepared->core || prepared->core->action() != CaptureAction::stop)) {
        const CaptureCommand revoked = *prepared;
        revokeCaptureCommand(revoked);
    }
    // The meeting ends without AI notes.
    std::optional<CaptureCommand> stop = prepareStopSession(false, true);
    // The other areas stop taking work, and no shortcut fires during the drain.
    audioSetup_.get()->quit();
    modeLibrary_.get()->quit();
    unregisterKeyboardShortcuts();
    removeLocalKeyboardMonitor();
    assistantWorkspace_.get()->beginTermination();
    accountWorkspace_->beginTermination();
    return stop;
}

boost::asio::awaitable<void> AppModel::drainForTermination(std::optional<CaptureCommand> stop) {
    auto self = shared_from_this();
    {
        // The whole wait is one watched step: once it has lasted the offer
        // delay, a user's quit shows what it still waits for.
        const std::weak_ptr<AppModel> weak = weak_from_this();
        DrainStallWatch watch(
            *clock_, main_.executor(), "quit",
            DrainStallWatch::Hooks{
                .openWork =
                    [weak] {
                        auto model = weak.lock();
                        if (!model) return std::string("none");
                        return model->termination_->step + ":" +
                               AccountMutationTracking::describe(model->accountMutations_.openAccountWork());
                    },
                .stalled =
                    [weak] {
                        auto model = weak.lock();
                        if (!model) return;
                        model->termination_->stalled = true;
                        model->updateTerminationOffer();
                    },
                .cleared =
                    [weak] {
                        auto model = weak.lock();
                        if (!model) return;
                        model->termination_->stalled = false;
                        model->updateTerminationOffer();
                    },
            },
            terminationOfferDelay, terminationLogger);
        const DrainStallWatch::Step watched = watch.begin("drain");
        termination_->running = true;
        updateTerminationOffer();

        // The capture ends first: the stores it writes to are drained after it.
        enterTerminationStep("capture");
        co_await endCaptureForTermination(std::move(stop));
        // A press of the assist key still being prepared is waited for.
        if (termination_->abandoned) co_return;
        if (overlayAssistFlight_ && overlayAssistFlight_->worker) {
            enterTerminationStep("overlayAssist");
            co_await terminationJoinIgnoringFailure(*overlayAssistFlight_->worker);
        }
        // Running assistant work is cancelled and drained.
        if (termination_->abandoned) co_return;
        {
            const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
            enterTerminationStep("assistant");
            co_await terminationStepIgnoringFailure(workspace->prepareForTermination());
        }
        // The AI connections close.
        if (termination_->abandoned) co_return;
        if (const std::shared_ptr<BackgroundAssistantProvider> transport = cloudAssistantTransport_) {
            enterTerminationStep("aiConnections");
            co_await terminationStepIgnoringFailure(transport->shutdownTestingConnections());
        }
        // Screen images and text kept for tests are discarded.
        if (termination_->abandoned) co_return;
        if (testingScreenImageHandoff_) testingScreenImageHandoff_->discard();
        testingScreenImageHandoff_.reset();
        if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
        testingScreenTextHistory_.reset();
        // The screen reader finishes its last read.
        {
            const std::shared_ptr<ScreenContextModel> screen = screenContext_.get();
            enterTerminationStep("screenContext");
            co_await terminationStepIgnoringFailure(screen->quitAndWait());
        }
        // Typed notes never saved are saved now, as a sign-out saves them; a
        // refusal is logged and the quit goes on (the draft cannot outlive it).
        if (termination_->abandoned) co_return;
        {
            enterTerminationStep("notesDrafts");
            termination_->savingNotes = true;
            const std::vector<SessionID> unsaved = co_await saveDirtyNotesDrafts(false);
            termination_->savingNotes = false;
            // A save the editor prepared meanwhile would never run.
            revokePreparedNotesSaves();
            for (const SessionID& meeting : unsaved) {
                terminationLogger.error("quit_notes_not_saved",
                                        {{"meeting", meeting.description()}, {"reason", notice_.get().value_or("refused")}});
            }
        }
        // Notes saves already under way finish.
        if (termination_->abandoned) co_return;
        {
            const std::shared_ptr<MeetingNotesDraftModel> drafts = meetingNotesDrafts_.get();
            enterTerminationStep("notesSaves");
            co_await terminationStepIgnoringFailure(drafts->waitForPendingSaves());
        }
        // Edits, deletions, notes saves, exports and history refreshes.
        if (termination_->abandoned) co_return;
        enterTerminationStep("quitMutations");
        co_await terminationStepIgnoringFailure(waitForOrdinaryQuitMutations());
        // A failed flush is dropped.
        if (termination_->abandoned) co_return;
        if (const std::shared_ptr<CloudAccountPreferencesModel> preferences = cloudPreferences_) {
            enterTerminationStep("preferences");
            co_await terminationStepIgnoringFailure(preferences->flush());
        }
        // The meeting store shuts down.
        if (termination_->abandoned) co_return;
        if (const std::shared_ptr<CloudMeetingRepository> store = cloudMeetingRepository_) {
            enterTerminationStep("meetingStore");
            co_await terminationStepIgnoringFailure(
                callOnActor(store->strand(), store, &CloudMeetingRepository::shutdown));
        }
        // The mode library's and the account's pending work ends.
        if (termination_->abandoned) co_return;
        {
            const std::shared_ptr<ModeLibraryModel> modes = modeLibrary_.get();
            enterTerminationStep("modes");
            co_await terminationStepIgnoringFailure(modes->waitForPendingWork());
        }
        if (termination_->abandoned) co_return;
        {
            const std::shared_ptr<AccountWorkspaceModel> account = accountWorkspace_;
            enterTerminationStep("account");
            co_await terminationStepIgnoringFailure(account->waitForTermination());
        }
        // The workspace client's last requests finish.
        if (termination_->abandoned) co_return;
        if (const std::shared_ptr<CloudWorkspaceClient> client = cloudClient_) {
            enterTerminationStep("cloudClient");
            co_await terminationStepIgnoringFailure(client->waitForIdle());
            if (const std::shared_ptr<CloudWorkspaceClient> still = cloudClient_) {
                co_await terminationStepIgnoringFailure(still->resetTestingConnections());
            }
        }
        enterTerminationStep("");
    }
    termination_->running = false;
    updateTerminationOffer();
    if (!termination_->abandoned) finishTermination();
}

boost::asio::awaitable<void> AppModel::endCaptureForTermination(std::optional<CaptureCommand> stop) {
    auto self = shared_from_this();
    // What the coordinator is doing decides how the capture ends.
    std::optional<CoordinatorSnapshot> snapshot;
    if (const std::shared_ptr<SessionCoordinator> coordinator = coordinator_) {
        try {
            snapshot = co_await coordinator->snapshot();
        } catch (...) {
            // No snapshot: the rules below go by the model's own state.
        }
    }
    if (termination_->abandoned) co_return;
    // The capture ends by the first rule that applies.
    if (const auto& flight = sessionStopFlight_.get()) {
        // A stop already runs: it is awaited, and no second one prepared.
        const Task<std::shared_ptr<CaptureExecution>> worker = flight->worker;
        co_await terminationJoinIgnoringFailure(worker);
    } else if (stop) {
        co_await executeCaptureCommand(std::move(*stop));
    } else if ((snapshot && ((snapshot->active && isActive(snapshot->active->session.state)) ||
                             snapshot->operation == CoordinatorOperation::preparing)) ||
               sessionStartFlight_.get()) {
        // The model's phase has not caught up with the coordinator yet (a
        // start still in flight): catch up, then stop what is running.
        if (snapshot) receive(*snapshot);
        if (std::optional<CaptureCommand> again = prepareStopSession(false, terminationInProgress_)) {
            co_await executeCaptureCommand(std::move(*again));
        }
    }
}

void AppModel::revokeUnclaimedSessionMutations() {
    // Prepared edits are given back, not executed; their work ends with them.
    auto taken = std::exchange(sessionMutations_->bindings, {});
    for (auto& [command, binding] : taken) {
        binding.command->revokeUnclaimed();
        endSessionMutationWork(binding.accountWork);
    }
}

void AppModel::revokePreparedNotesSaves() {
    const std::shared_ptr<MeetingNotesDraftModel> drafts = meetingNotesDrafts_.get();
    std::vector<std::shared_ptr<PreparedMeetingNotesSave>> prepared;
    for (const auto& [id, save] : drafts->preparedSaves()) prepared.push_back(save);
    for (const auto& save : prepared) drafts->revoke(save);
}

boost::asio::awaitable<std::vector<SessionID>> AppModel::saveDirtyNotesDrafts(bool stopAtFirstFailure) {
    auto self = shared_from_this();
    std::vector<SessionID> unsaved;
    const std::vector<SessionID> owners = meetingNotesDrafts_.get()->dirtyOwners();
    for (const SessionID& meeting : owners) {
        // The admission is read afresh before each save.
        std::shared_ptr<PreparedMeetingNotesSave> save;
        if (canEditMeetingNotes(meeting)) {
            try {
                save = meetingNotesDrafts_.get()->prepareSave(meeting);
            } catch (...) {
                notice_.set(std::string(notesNotSavingPrefix) + appmodel::userText(std::current_exception()));
            }
        }
        bool saved = false;
        if (save) saved = co_await saveNotes(std::move(save));
        if (saved) continue;
        unsaved.push_back(meeting);
        if (stopAtFirstFailure) break;
    }
    co_return unsaved;
}

// ---- What the drain waits for, as the user reads it -------------------------------------------

void AppModel::enterTerminationStep(std::string_view step) {
    termination_->step = std::string(step);
    if (termination_->offered) terminationStillFinishing_.set(terminationWorkNames());
}

void AppModel::updateTerminationOffer() {
    const TerminationState& t = *termination_;
    const bool offering = t.running && !t.abandoned && t.origin == TerminationOrigin::user &&
                          (t.stalled || storageWait_.waiting);
    termination_->offered = offering;
    std::optional<std::string> loss;
    if (offering && storageWait_.waiting && storageWait_.unsavedSegments > 0) {
        loss = unsavedMeetingLossText(storageWait_.unsavedMicroseconds);
    }
    // The loss first: the offer that names it is announced in the same turn.
    terminationLoss_.set(std::move(loss));
    terminationStillFinishing_.set(offering ? terminationWorkNames() : std::vector<std::string>{});
}

std::string AppModel::unsavedMeetingLossText(std::int64_t unsavedMicroseconds) {
    // Whole minutes, rounded up: a user never reads less than is at stake.
    constexpr std::int64_t minute = 60'000'000;
    const std::int64_t span = std::max<std::int64_t>(unsavedMicroseconds, 0);
    const std::int64_t minutes = std::max<std::int64_t>(1, (span + minute - 1) / minute);
    if (minutes == 1) return "The last minute of this meeting is not saved yet and will be lost if you quit now.";
    return "The last " + std::to_string(minutes) +
           " minutes of this meeting are not saved yet and will be lost if you quit now.";
}

std::vector<std::string> AppModel::terminationWorkNames() const {
    const std::string& step = termination_->step;
    // The meeting's end waits for storage, whichever step the drain is in.
    if (storageWait_.waiting) {
        std::vector<std::string> names{std::string(meetingWaitsForStorageName)};
        if (step != "capture" && step != "meetingStore" && step != "") {
            for (std::string& name : terminationWorkNamesOfStep(step)) {
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
            }
        }
        return names;
    }
    return terminationWorkNamesOfStep(step);
}

std::vector<std::string> AppModel::terminationWorkNamesOfStep(const std::string& step) const {
    if (step == "quitMutations") {
        std::vector<std::string> names;
        for (const AccountMutationTracking::OpenWork& work : accountMutations_.openQuitWork()) {
            const std::string name(terminationNameOfWork(work.operation));
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        if (!names.empty()) return names;
        return {"Finishing meeting changes"};
    }
    if (step == "capture") return {"Saving the meeting"};
    if (step == "overlayAssist" || step == "assistant") return {"Finishing AI requests"};
    if (step == "aiConnections") return {"Closing AI connections"};
    if (step == "screenContext") return {"Finishing screen capture"};
    if (step == "notesDrafts" || step == "notesSaves") return {"Saving notes"};
    if (step == "preferences") return {"Saving settings"};
    if (step == "meetingStore") return {"Saving meetings"};
    if (step == "modes") return {"Saving modes"};
    if (step == "account") return {"Finishing account work"};
    if (step == "cloudClient") return {"Finishing cloud requests"};
    return {};
}

void AppModel::quitAnyway() {
    // Only while the offer shows: a signal's or the system's quit has none,
    // and a drain that moved on or ended has nothing to abandon.
    if (termination_->abandoned || terminationStillFinishing_.get().empty() || !termination_->drain ||
        termination_->drain->isFinished()) {
        return;
    }
    termination_->abandoned = true;
    terminationLogger.notice("quit_anyway",
                             {{"step", termination_->step},
                              {"abandoned", terminationJoined(terminationStillFinishing_.get())},
                              {"unsavedSegments",
                               std::to_string(storageWait_.waiting ? storageWait_.unsavedSegments : 0)},
                              {"open", AccountMutationTracking::describe(accountMutations_.openAccountWork())}});
    termination_->offered = false;
    terminationLoss_.set(std::nullopt);
    terminationStillFinishing_.set({});
    finishTermination();
    // Every awaiting `prepareForTermination()` returns; the drain task ends
    // when the wait it hangs in ends, and then does nothing more.
    termination_->abandon.cancel();
}

// ---- The final teardown -----------------------------------------------------------------------

void AppModel::finishTermination() {
    // A software update tears the model down by its own road.
    if (workGate_->snapshot().updateOperation) return;
    // No assist press or screen handoff for tests survives the teardown.
    cancelOverlayAssistPreparation(std::nullopt);
    if (testingScreenImageHandoff_) testingScreenImageHandoff_->discard();
    testingScreenImageHandoff_.reset();
    if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
    testingScreenTextHistory_.reset();
    // The account and every area see the end.
    accountWorkspace_->beginTermination();
    terminationInProgress_ = true;
    announceToEveryArea();
    if (windowCapturePrivacy_) windowCapturePrivacy_->finish();
    // A prepared capture command is revoked, whatever its action.
    if (const auto& prepared = preparedCaptureCommand_.get()) {
        const CaptureCommand revoked = *prepared;
        revokeCaptureCommand(revoked);
    }
    if (const auto& start = sessionStartFlight_.get()) start->worker.cancel();
    if (const auto& control = sessionControlFlight_.get()) control->worker.cancel();
    // The areas with work of their own stop.
    audioSetup_.get()->quit();
    modeLibrary_.get()->quit();
    assistantWorkspace_.get()->finishTermination();
    // The handles stay for `shutdownTasks()` to join.
    if (observationTask_) observationTask_->cancel();
    if (clockTask_) clockTask_->cancel();
    unregisterKeyboardShortcuts();
    removeLocalKeyboardMonitor();
    // The drain has ended: a system shutdown may go on.
    if (systemInterruptions_) systemInterruptions_->releaseShutdownDelay();
    // Dropping the tokens removes the observers (and stops the system port).
    workspaceObservers_.clear();
    applicationObservers_.clear();
}

// ---- A quit the system asks for -------------------------------------------------------------

void AppModel::systemWillShutDown() {
    if (!termination_->requestAction) {
        // Nothing will quit: the shutdown is not held for nothing.
        if (systemInterruptions_) systemInterruptions_->releaseShutdownDelay();
        return;
    }
    termination_->origin = TerminationOrigin::system;
    termination_->requestAction();
}

} // namespace nimbra
