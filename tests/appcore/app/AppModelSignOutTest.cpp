// Signing out: refusals that change nothing, stops that give the workspace
// back in working order, the drain that says when it waits too long, and
// the signed-out skeleton a successful sign-out leaves.

#include "appcore/app/AppModelFixture.hpp"
#include "appcore/app/AppModelRecordsFixture.hpp"

#include "appcore/app/DrainStallWatch.hpp"
#include "application/session/CaptureStoreOperation.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"
#include "support/screen/ScriptedScreenService.hpp"

namespace nimbra::appmodeltest {
namespace {

using nimbra::testing::StreamScript;
using nimbra::testing::WorkspaceFault;

class AppModelSignOutTest : public AppModelTest {
protected:
    std::string unsavedDraftText() { return std::string(CloudAccountTransitionError::unsavedDraftText); }
    std::string caseText(CloudWorkspaceError::Code code) { return CloudWorkspaceError(code).description(); }

    // Starts signed in with the workspace open and the launch overlay's chat chosen.
    AssistantOwner openWorkspace() {
        build();
        startUp();
        EXPECT_TRUE(onMain([&] { return model->storageReady(); }));
        EXPECT_TRUE(runUntil([&] { return model->assistantWorkspace()->overlayTarget().has_value(); }));
        return *onMain([&] { return model->assistantWorkspace()->overlayTarget(); });
    }

    // An edited, unsaved meeting title.
    void editTitle() {
        onMain([&] {
            auto draft = model->updateEditorDrafts()->draft<std::string>(
                UpdateEditorDraftStore::meetingTitleKey(SessionID::make()), std::nullopt, std::string("Weekly sync"),
                ApplicationEditorPurpose::meetingTitle);
            draft->appear("Weekly sync");
            ASSERT_TRUE(draft->replace("Weekly sync, renamed"));
        });
    }

    // Signs out and runs until the account model has finished.
    void signOutAndSettle() {
        onMain([&] { model->signOutAccount(); });
        ASSERT_TRUE(runUntil([&] {
            return !model->accountWorkspace()->isBusy() &&
                   !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
        }));
    }

    // What a stopped sign-out must leave: still signed in, the same
    // workspace, the assistant accepting questions again.
    void expectWorkspaceGivenBack(const UUID& epoch) {
        onMain([&] {
            EXPECT_TRUE(model->accountWorkspace()->state().isSignedIn());
            EXPECT_FALSE(model->cloudWorkspaceChanging());
            EXPECT_TRUE(model->storageReady());
            EXPECT_FALSE(model->assistantWorkspace()->managedAccountDisconnecting());
        });
        EXPECT_EQ(inspect().cloudSubject, accountA);
        EXPECT_EQ(inspect().cloudEpoch, epoch);
        EXPECT_TRUE(runUntil([&] { return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready; }))
            << "the assistant checks its readiness again";
    }
};

TEST_F(AppModelSignOutTest, ASignOutRefusedByAnUnsavedTitleEditLeavesAQuestionAnswerable) {
    const AssistantOwner chat = openWorkspace();
    const UUID epoch = inspect().cloudEpoch;
    editTitle();
    signOutAndSettle();
    onMain([&] {
        ASSERT_TRUE(model->accountWorkspace()->notice());
        EXPECT_EQ(*model->accountWorkspace()->notice(), unsavedDraftText());
        EXPECT_FALSE(model->cloudWorkspaceNotice()) << "an entry refusal shows no sign-out-stopped notice";
        EXPECT_TRUE(model->updateEditorDrafts()->hasDirtyDrafts()) << "the edit is kept";
    });
    expectWorkspaceGivenBack(epoch);

    // The user types a question and gets the answer.
    provider_->scriptStream(StreamScript().started().delta("Still here.").completed());
    onMain([&] { ASSERT_TRUE(model->assistantWorkspace()->drafts()->updateQuestion("Are you there?", chat)); });
    const AssistantSubmissionIntent intent = onMain([&] {
        return model->assistantWorkspace()->captureIntent(chat, AssistantAction::ask, std::nullopt, false, std::nullopt,
                                                          false, {});
    });
    const std::optional<AssistantRequestIdentity> asked =
        await([&] { return model->assistantWorkspace()->submit(intent); });
    ASSERT_TRUE(asked.has_value());
    EXPECT_TRUE(runUntil([&] {
        const AssistantRequestRecord* record = model->assistantWorkspace()->record(*asked);
        return record && record->outputText == "Still here." && !model->assistantWorkspace()->active().contains(*asked);
    }));
}

TEST_F(AppModelSignOutTest, ASignOutStoppedByAnUnsavedAINotesEditLeavesTheAssistantReady) {
    const AssistantOwner chat = openWorkspace();
    const UUID epoch = inspect().cloudEpoch;
    const AssistantRequestIdentity notes(chat, RequestID::make());
    onMain([&] {
        ASSERT_TRUE(model->assistantWorkspace()->drafts()->openGenerated(notes, "Summary", 1));
        ASSERT_TRUE(model->assistantWorkspace()->drafts()->updateGenerated("Summary, edited", notes));
    });
    signOutAndSettle();
    onMain([&] {
        ASSERT_TRUE(model->cloudWorkspaceNotice());
        EXPECT_EQ(*model->cloudWorkspaceNotice(),
                  "Sign-out stopped so unsaved changes remain available. " + unsavedDraftText());
        EXPECT_EQ(model->assistantWorkspace()->drafts()->generatedText(notes), "Summary, edited");
        EXPECT_FALSE(model->modeLibrary()->accountTransitioning());
        EXPECT_FALSE(model->meetingNotesDrafts()->accountTransitioning());
    });
    expectWorkspaceGivenBack(epoch);
}

// A write cloud storage never confirmed is no draft: the refusal says what
// is unsaved, and a sign-out after it was settled goes through.
TEST_F(AppModelSignOutTest, AnUnconfirmedWriteStopsTheSignOutNamingNoDraft) {
    openWorkspace();
    const UUID epoch = inspect().cloudEpoch;
    SessionRecord record(SessionID::make(), "Weekly sync", Date{700000000.5},
                         CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0}, std::nullopt);
    std::shared_ptr<DirectCaptureStoreCall> call =
        DirectCaptureStoreCall::beginCheckpoint(SessionCheckpoint{record, {}, {}, {}, std::nullopt}, model->workGate());
    call->finish(); // never claimed: its write stays unconfirmed
    const std::shared_ptr<CaptureWriteIssue> issue = call->operation()->issue();
    ASSERT_TRUE(issue && issue->isUnresolved());

    signOutAndSettle();
    onMain([&] {
        ASSERT_TRUE(model->cloudWorkspaceNotice());
        EXPECT_EQ(*model->cloudWorkspaceNotice(), "Sign-out stopped so unsaved changes remain available. " +
                                                      std::string(CloudAccountTransitionError::unconfirmedChangesText));
        EXPECT_EQ(model->cloudWorkspaceNotice()->find("draft"), std::string::npos);
    });
    expectWorkspaceGivenBack(epoch);

    issue->resolveByOwner(issue->sessionID(), issue->id());
    signOutAndSettle();
    onMain([&] { EXPECT_FALSE(model->accountWorkspace()->state().isSignedIn()); });
}

TEST_F(AppModelSignOutTest, APreferencesChangeWhileTheDrainWaitsStopsItBeforeAnythingCloses) {
    openWorkspace();
    const UUID epoch = inspect().cloudEpoch;
    const AppModelTestAccess::Inspection before = inspect();
    // A refresh held by the server keeps the drain at the account-work wait.
    server().scriptFaults({WorkspaceFault::delayed("list", std::chrono::milliseconds(1500))});
    onMain([&] { activation_->notifyBecameActive(); });
    ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::inspect(*model).openAccountWork.empty(); }));
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::inspect(*model).accountWaiterCount == 1; }));
    // Meanwhile the preferences change behind the model's back, and their
    // write cannot be confirmed.
    server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")});
    onMain([&] {
        CloudAccountPreferences changed = before.cloudPreferences->value();
        changed.showOverlayOnStart = !changed.showOverlayOnStart;
        ASSERT_TRUE(before.cloudPreferences->update(changed));
    });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->isBusy() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }, std::chrono::seconds(30)));
    onMain([&] {
        ASSERT_TRUE(model->cloudWorkspaceNotice());
        EXPECT_EQ(model->cloudWorkspaceNotice()->rfind("Sign-out stopped so unsaved changes remain available. ", 0), 0u)
            << *model->cloudWorkspaceNotice();
    });
    expectWorkspaceGivenBack(epoch);
    // Nothing was taken apart: the store, the coordinator, the observation
    // and the assistant all still work.
    const AppModelTestAccess::Inspection after = inspect();
    EXPECT_EQ(after.coordinator, before.coordinator);
    EXPECT_EQ(after.cloudMeetingRepository, before.cloudMeetingRepository);
    EXPECT_TRUE(after.observationTaskRunning);
    EXPECT_TRUE(after.clockTaskRunning);
    EXPECT_FALSE(onMain([&] { return model->assistantWorkspace()->quitting(); }));
    // The refresh that held the drain goes on to reload the modes.
    EXPECT_TRUE(runUntil([&] { return model->modeLibrary()->isReady(); }));
    const auto listed = attempt(before.coordinator->listSessions());
    EXPECT_TRUE(listed.succeeded()) << clienttest::describe(listed);
}

TEST_F(AppModelSignOutTest, ADrainWaitingTenSecondsSaysSoUntilItMovesOn) {
    openWorkspace();
    server().scriptFaults({WorkspaceFault::delayed("list", std::chrono::milliseconds(2000))});
    onMain([&] { activation_->notifyBecameActive(); });
    ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::inspect(*model).openAccountWork.empty(); }));
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::inspect(*model).accountWaiterCount == 1; }));

    // Just short of the limit: nothing yet.
    clock_.advance(std::chrono::milliseconds(9999));
    main.runUntilIdle();
    EXPECT_FALSE(onMain([&] { return model->cloudWorkspaceNotice(); }));
    // The limit on the continuous clock: one line naming the step and the open work, and the notice.
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(runUntil([&] { return model->cloudWorkspaceNotice().has_value(); }));
    EXPECT_EQ(onMain([&] { return *model->cloudWorkspaceNotice(); }),
              "Signing out is waiting for running work to finish.");
    const auto lines = log_->lines(DrainStallWatch::standardLogger.subsystem(), DrainStallWatch::standardLogger.category());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("step=accountMutations"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("open=refreshHistory"), std::string::npos) << lines[0];

    // The refresh ends: the notice goes and the sign-out completes.
    ASSERT_TRUE(runUntil([&] { return !model->accountWorkspace()->state().isSignedIn(); }, std::chrono::seconds(30)));
    onMain([&] { EXPECT_FALSE(model->cloudWorkspaceNotice()); });
}

TEST_F(AppModelSignOutTest, ASignOutWhileAConnectionRunsIsRefusedAsBusyAndChangesNothing) {
    // The connection's scope read is held while the preferences load waits.
    server().scriptFaults({WorkspaceFault::delayed("get", std::chrono::milliseconds(1500))});
    build();
    auto starting = MainThreadHarness::start([&] { return model->initialize(); });
    ASSERT_TRUE(runUntil([&] { return model->cloudWorkspaceChanging(); }));
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] { return !model->accountWorkspace()->isBusy(); }));
    onMain([&] {
        ASSERT_TRUE(model->accountWorkspace()->notice());
        EXPECT_EQ(*model->accountWorkspace()->notice(), caseText(CloudWorkspaceError::Code::busy));
        EXPECT_TRUE(model->accountWorkspace()->state().isSignedIn());
        EXPECT_FALSE(model->assistantWorkspace()->managedAccountDisconnecting());
    });
    // The connection goes on and opens the workspace.
    ASSERT_TRUE(runUntil([&] { return starting->done; }, std::chrono::seconds(30)));
    onMain([&] {
        EXPECT_TRUE(model->storageReady());
        EXPECT_FALSE(model->cloudWorkspaceNotice());
    });
    EXPECT_EQ(inspect().cloudSubject, accountA);
}

TEST_F(AppModelSignOutTest, ASuccessfulSignOutLeavesTheSignedOutSkeleton) {
    openWorkspace();
    const AppModelTestAccess::Inspection before = inspect();
    const auto oldWorkspace = onMain([&] { return model->assistantWorkspace(); });
    const auto oldModes = onMain([&] { return model->modeLibrary(); });
    const auto oldAudio = onMain([&] { return model->audioSetup(); });
    const auto oldDrafts = onMain([&] { return model->meetingNotesDrafts(); });
    const auto oldChats = onMain([&] { return model->conversations(); });
    const auto oldScreen = onMain([&] { return model->screenContext(); });
    onMain([&] {
        model->setDestination(ConsoleDestination::sessions());
        model->setOverlayBackgroundOpacity(0.8);
    });
    ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::inspect(*model).cloudPreferences->hasPendingChanges(); }));
    const std::size_t puts = exchangesOf("put", "preferences");
    ASSERT_EQ(puts, 1u);

    signOutAndSettle();
    onMain([&] {
        EXPECT_FALSE(model->accountWorkspace()->state().isSignedIn());
        EXPECT_FALSE(model->cloudWorkspaceChanging());
        EXPECT_FALSE(model->storageReady());
        EXPECT_FALSE(model->isBusy());
        EXPECT_FALSE(model->notice());
        EXPECT_TRUE(model->sessions().empty());
        EXPECT_EQ(model->destination(), ConsoleDestination::home());
        EXPECT_FALSE(model->overlayIsVisible());
        EXPECT_EQ(model->overlayBackgroundOpacity(), 0.65);
        // Fresh component models of the same kinds, on the same gate.
        EXPECT_NE(model->assistantWorkspace(), oldWorkspace);
        EXPECT_NE(model->modeLibrary(), oldModes);
        EXPECT_NE(model->audioSetup(), oldAudio);
        EXPECT_NE(model->meetingNotesDrafts(), oldDrafts);
        EXPECT_NE(model->conversations(), oldChats);
        EXPECT_NE(model->screenContext(), oldScreen);
        EXPECT_EQ(model->audioSetup()->workGate(), gate_);
        EXPECT_FALSE(model->audioSetup()->hasService());
        EXPECT_TRUE(oldWorkspace->quitting());
    });
    EXPECT_EQ(exchangesOf("put", "preferences"), puts) << "the defaults are not written";
    const AppModelTestAccess::Inspection after = inspect();
    EXPECT_FALSE(after.cloudSubject);
    EXPECT_FALSE(after.coordinator);
    EXPECT_FALSE(after.cloudMeetingRepository);
    EXPECT_FALSE(after.cloudPreferences);
    EXPECT_NE(after.cloudEpoch, before.cloudEpoch);
    EXPECT_FALSE(after.observationTaskRunning);
    EXPECT_FALSE(after.clockTaskRunning);

    // The relays follow the new models: a change of the new audio set-up
    // reaches the model's observers, one of the old one no longer does.
    int announced = 0;
    const auto subscription = onMain([&] { return model->objectWillChange().subscribe([&] { ++announced; }); });
    onMain([&] { oldAudio->setNotice("old"); });
    EXPECT_EQ(announced, 0);
    onMain([&] { model->audioSetup()->setNotice("new"); });
    EXPECT_GT(announced, 0);

    // The stores are closed: the old meeting store refuses, the client has no account.
    const auto listed = attempt(before.coordinator->listSessions());
    EXPECT_FALSE(listed.succeeded());
    const auto scope = attempt(client_->currentScope());
    EXPECT_EQ(clienttest::describe(scope), "signedOut");
}


TEST_F(AppModelSignOutTest, ASignOutDuringAnAudioCheckEndsOnlyAfterTheChecksWorker) {
    openWorkspace();
    const AppModelTestAccess::Inspection before = inspect();
    // The check's readiness read hangs in the capture service: its worker
    // holds a capture admission and the workspace's coordinator.
    capture_->script(testing::FakeCaptureCall::readiness, testing::FakeCall::hang());
    const auto audio = onMain([&] { return model->audioSetup(); });
    onMain([&] { audio->begin(false); });
    ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1; }));

    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] { return audio->phase() == AudioSetupPhase::cancelling; }))
        << "the drain never quit the check";
    // A drain that does not wait for the worker moves on meanwhile.
    main.runUntil([] { return false; }, std::chrono::milliseconds(300));
    onMain([&] {
        EXPECT_TRUE(model->accountWorkspace()->state().isSignedIn()) << "the sign-out ended under a running check";
        EXPECT_TRUE(model->cloudWorkspaceChanging());
    });
    // The drain stays with the check: its wait, once long, names it.
    clock_.advance(std::chrono::seconds(10));
    ASSERT_TRUE(runUntil([&] { return model->cloudWorkspaceNotice().has_value(); })) << "the drain did not wait";
    const auto lines = log_->lines(DrainStallWatch::standardLogger.subsystem(), DrainStallWatch::standardLogger.category());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("step=audioSetup"), std::string::npos) << lines[0];
    // The workspace's store is still open for the worker.
    const auto listed = attempt(before.coordinator->listSessions());
    EXPECT_TRUE(listed.succeeded()) << clienttest::describe(listed);

    // The capture service answers: the worker ends, and then the sign-out.
    capture_->releaseHung();
    ASSERT_TRUE(runUntil([&] { return !model->accountWorkspace()->state().isSignedIn(); }, std::chrono::seconds(30)));
    onMain([&] { EXPECT_EQ(audio->phase(), AudioSetupPhase::idle); });
    EXPECT_TRUE(runUntil([&] { return !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning; }));
}

TEST_F(AppModelSignOutTest, TheSignedOutWorkspaceCapturesTheScreenAsTheLaunchSkeletonDoes) {
    const auto screen = std::make_shared<testing::ScriptedScreenService>();
    build({.screenContextService = screen});
    startUp();
    ASSERT_TRUE(onMain([&] { return model->storageReady(); }));
    const auto signedIn = onMain([&] { return model->screenContext(); });
    signOutAndSettle();
    const auto rebuilt = onMain([&] { return model->screenContext(); });
    ASSERT_NE(rebuilt, signedIn);

    // An automatic capture of the rebuilt model reaches the screen service.
    const AssistantOwner owner = AssistantOwner::conversation(ConversationID{UUID::random()});
    auto capturing =
        workspacetest::MainThreadHarness::start([&] { return rebuilt->captureCurrentDisplay(owner, "Chat"); });
    ASSERT_TRUE(runUntil([&] { return screen->calls == 1 || capturing->done; }));
    EXPECT_EQ(screen->calls, 1) << "the rebuilt screen context has no capture service";
    onMain([&] { rebuilt->cancelAutomaticCapture(); });
    EXPECT_TRUE(runUntil([&] { return capturing->done; }));
}


// Sign-outs over saved meetings and their typed notes.
class AppModelSignOutNotesTest : public AppModelRecordsTest {
protected:
    // A meeting left recording keeps the actors' thread alive.
    void TearDown() override {
        if (!model || !coordinator_) return;
        if (onMain([&] { return isActive(model->phase()); })) {
            const auto coordinator = coordinator_;
            try {
                await([&] { return coordinator->stop(); });
            } catch (...) {
            }
        }
    }
};

// A notes save that fails stops the sign-out before anything is taken
// apart: the meeting being recorded records on, and the notes stay typed.
TEST_F(AppModelSignOutNotesTest, AFailedNotesSaveStopsTheSignOutBeforeTheRecordingIsStopped) {
    const SessionID saved = recordMeeting("Weekly sync", {"Status round."});
    onMain([&] {
        ASSERT_TRUE(model->openMeetingNotesDraft(saved));
        ASSERT_TRUE(model->meetingNotesDrafts()->update("My version.", saved));
    });
    // Another device saves these notes first: ours meets a conflict.
    const auto coordinator = coordinator_;
    await([&] { return coordinator->saveNotes(saved, "Their version."); });
    await([&] { return coordinator->start(microphone(), "Planning"); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));

    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->isBusy() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }, std::chrono::seconds(30)));
    onMain([&] {
        EXPECT_TRUE(model->accountWorkspace()->state().isSignedIn());
        ASSERT_TRUE(model->cloudWorkspaceNotice());
        EXPECT_EQ(model->cloudWorkspaceNotice()->rfind("Sign-out stopped so unsaved changes remain available. ", 0), 0u)
            << *model->cloudWorkspaceNotice();
        EXPECT_EQ(model->phase(), CapturePhase::recording) << "the stopped sign-out ended the meeting";
        EXPECT_TRUE(model->meetingNotesDrafts()->isDirty(saved));
        const std::string* text = model->meetingNotesDrafts()->text(saved);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "My version.");
    });
    EXPECT_EQ(stored(saved)->noteText(), "Their version.");
}


// Typed notes of the meeting being recorded whose save storage left
// unanswered: the recording goes on, a sign-out while storage stays away is
// stopped naming the unsaved draft (the meeting still recording), and once
// storage answers the notes are stored and a sign-out goes through.
TEST_F(AppModelSignOutNotesTest, UnansweredNotesOfARecordingKeepItGoingAndStopTheSignOutByTheirDraft) {
    const auto coordinator = coordinator_;
    await([&] { return coordinator->start(microphone(), "Planning"); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
    const SessionID id = capture_->latest()->identity().sessionID;
    ASSERT_TRUE(capture_->latest()->emitFinalLines({"Status round."}));
    bool finalStored = false;
    for (int attempt = 0; attempt < 100 && !finalStored; ++attempt) {
        (void)runUntil([] { return false; }, std::chrono::milliseconds(50));
        const std::optional<MeetingSnapshot> meeting = stored(id);
        finalStored = meeting && meeting->segments.size() == 1;
    }
    ASSERT_TRUE(finalStored);
    const auto prepared = onMain([&] {
        EXPECT_TRUE(model->openMeetingNotesDraft(id));
        EXPECT_TRUE(model->meetingNotesDrafts()->update("Ask about the budget.", id));
        return model->prepareNotesDraftSave(id, false);
    });
    ASSERT_TRUE(prepared);
    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    EXPECT_FALSE(await([&] { return model->saveNotes(prepared, CancellationToken()); }));
    server().clearFaults();
    onMain([&] {
        EXPECT_EQ(model->phase(), CapturePhase::recording) << "the unanswered notes ended the meeting";
        EXPECT_TRUE(model->meetingNotesDrafts()->isDirty(id));
    });

    // Storage does not answer while the user signs out.
    server().scriptFaults(std::vector<WorkspaceFault>(60, WorkspaceFault::errorReply("", 503, "unavailable")));
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->isBusy() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }, std::chrono::seconds(30)));
    server().clearFaults();
    onMain([&] {
        EXPECT_TRUE(model->accountWorkspace()->state().isSignedIn());
        ASSERT_TRUE(model->cloudWorkspaceNotice());
        EXPECT_EQ(*model->cloudWorkspaceNotice(),
                  "Sign-out stopped so unsaved changes remain available. " +
                      CloudWorkspaceError(CloudWorkspaceError::Code::outcomeUnknown).description());
        EXPECT_EQ(model->phase(), CapturePhase::recording);
        EXPECT_TRUE(model->meetingNotesDrafts()->isDirty(id));
    });

    // Storage answers: the notes are sent again, and the sign-out goes through.
    bool notesStored = false;
    for (int second = 0; second < 60 && !notesStored; ++second) {
        clock_.advance(std::chrono::seconds(1));
        (void)runUntil([] { return false; }, std::chrono::milliseconds(100));
        const std::optional<MeetingSnapshot> meeting = stored(id);
        notesStored = meeting && meeting->noteText() == "Ask about the budget.";
    }
    EXPECT_TRUE(notesStored);
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->isBusy() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }, std::chrono::seconds(30)));
    onMain([&] {
        EXPECT_FALSE(model->accountWorkspace()->state().isSignedIn())
            << model->cloudWorkspaceNotice().value_or("") << " / " << model->notice().value_or("");
    });
}

// A notes save of the sign-out that lands while the draft's editor moved on
// (typing that reached the editor meanwhile) saves the earlier value only:
// the sign-out goes on, and its final check stops it on the unsaved draft
// instead of dropping the newer text.
TEST_F(AppModelSignOutNotesTest, ADraftLeftUnsavedByTheSignOutsOwnSaveStopsItAtItsFinalCheck) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    onMain([&] {
        ASSERT_TRUE(model->openMeetingNotesDraft(id));
        ASSERT_TRUE(model->meetingNotesDrafts()->update("First thoughts.", id));
    });
    // The sign-out's save of the draft takes a while to be answered.
    server().scriptFaults({WorkspaceFault::delayed("put", std::chrono::milliseconds(1500))});
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] { return model->meetingNotesDrafts()->isSaving(id); }));
    onMain([&] {
        const MeetingNotesDraftModel::Draft& draft = model->meetingNotesDrafts()->drafts().at(id);
        (void)gate_->setEditorDirty(draft.editor, true, draft.revision);
    });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->isBusy() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }, std::chrono::seconds(30)));
    server().clearFaults();
    onMain([&] {
        EXPECT_TRUE(model->accountWorkspace()->state().isSignedIn()) << "signed out over an unsaved draft";
        ASSERT_TRUE(model->cloudWorkspaceNotice());
        EXPECT_EQ(*model->cloudWorkspaceNotice(),
                  "Sign-out stopped so unsaved changes remain available. " +
                      CloudWorkspaceError(CloudWorkspaceError::Code::outcomeUnknown).description());
        EXPECT_TRUE(model->meetingNotesDrafts()->isDirty(id));
        const std::string* text = model->meetingNotesDrafts()->text(id);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "First thoughts.");
    });
    EXPECT_EQ(stored(id)->noteText(), "First thoughts.");
}

// A notes save whose answer never came is the user's to review: the sign-out
// stops at its final check, though no draft is left unsaved.
TEST_F(AppModelSignOutNotesTest, AnUnconfirmedNotesSaveStopsTheSignOutAtItsFinalCheck) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const auto prepared = onMain([&] {
        EXPECT_TRUE(model->openMeetingNotesDraft(id));
        EXPECT_TRUE(model->meetingNotesDrafts()->update("First try.", id));
        return model->prepareNotesDraftSave(id, false);
    });
    ASSERT_TRUE(prepared);
    // The save lands, but neither its reply nor a read-back arrives.
    server().scriptFaults({WorkspaceFault::delayed("get", std::chrono::milliseconds(0)),
                           WorkspaceFault::delayed("get", std::chrono::milliseconds(0)),
                           WorkspaceFault::closeAfterApplying("put"), WorkspaceFault::closeBeforeApplying("get"),
                           WorkspaceFault::closeBeforeApplying("get")});
    EXPECT_FALSE(await([&] { return model->saveNotes(prepared, CancellationToken()); }));
    server().clearFaults();
    ASSERT_FALSE(onMain([&] { return model->meetingNotesDrafts()->unresolvedIssues(id).empty(); }));
    // The draft is discarded: only the unconfirmed save is left.
    onMain([&] {
        ASSERT_TRUE(model->meetingNotesDrafts()->discard(id));
        EXPECT_TRUE(model->meetingNotesDrafts()->dirtyOwners().empty());
    });

    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->isBusy() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }, std::chrono::seconds(30)));
    onMain([&] {
        EXPECT_TRUE(model->accountWorkspace()->state().isSignedIn()) << "signed out over an unconfirmed save";
        ASSERT_TRUE(model->cloudWorkspaceNotice());
        EXPECT_EQ(model->cloudWorkspaceNotice()->rfind("Sign-out stopped so unsaved changes remain available. ", 0), 0u)
            << *model->cloudWorkspaceNotice();
        EXPECT_FALSE(model->meetingNotesDrafts()->unresolvedIssues(id).empty());
    });
    EXPECT_FALSE(gate_->snapshot().unresolvedWrites.empty());
}

} // namespace
} // namespace nimbra::appmodeltest
