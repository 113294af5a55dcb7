// Quitting through the signed-in model over the real coordinator, stores and
// workspace server: which work makes a quit wait, the order in which the
// drain stops the components and ends the capture, a drain asked for twice,
// a preferences write that fails on the way out, and typed meeting notes
// that are saved on the way out (or logged when the server refuses them).
// Every scenario ends torn down with no work of any kind left.

#include "appcore/app/AppModelTerminationFixture.hpp"

#include <future>

#include <boost/asio/post.hpp>

#include "application/session/SessionCoordinator.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace nimbra::appmodeltest {
namespace terminationtest {
namespace {

using nimbra::testing::FakeCall;
using nimbra::testing::FakeCaptureCall;
using nimbra::testing::WorkspaceFault;

// ---- Which work makes a quit wait ---------------------------------------------------------------

enum class Work {
    nothing,
    recording,
    preparedStart,
    assistPreparing,
    preparedMeetingEdit,
    historyRefresh,
    unsavedPreferences,
    notesSaveRunning,
    dirtyNotesDraft,
    dirtyTitleDraft,
};

// One row of the table: the state to arrange, and the answer `hasWorkForTermination()` has to give
// once that state is reached. `name` becomes the suffix of the test's name.
struct WorkCase {
    const char* name;
    Work work;
    bool waits;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the message
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const WorkCase& c) { return out << c.name; }

// The ASSERT macros inside `arrange` leave only `arrange` (or the lambda they stand in), not the
// test. A caller therefore has to look at `HasFatalFailure()` before it relies on the arranged
// state.
class AppModelTerminationWorkTest : public AppModelTerminationTest, public ::testing::WithParamInterface<WorkCase> {
protected:
    // Brings the model into the state of `work`; the slow server keeps
    // running work running while the test looks.
    void arrange(Work work) {
        switch (work) {
        case Work::nothing:
            break;
        case Work::recording:
            (void)startRecording();
            break;
        case Work::preparedStart:
            ASSERT_TRUE(runUntil([&] { return model->canStartSession(); }));
            // The start is prepared and never dispatched, so this case shows that a command merely
            // held ready already counts as work.
            ASSERT_TRUE(onMain([&] { return model->prepareStartSession(std::nullopt).has_value(); }));
            break;
        case Work::assistPreparing:
            beginAssist(assistIntent(), /*submitting=*/false);
            break;
        case Work::preparedMeetingEdit: {
            const SessionID id = recordMeeting("Weekly sync", {"Status round."});
            // As with the prepared start, the rename is only prepared: the meeting is already
            // recorded, and what the quit finds is the unsent edit.
            ASSERT_TRUE(onMain([&] { return model->prepareSessionMutation(id, PreparedSessionMutation::Rename{"Renamed"}); }));
            break;
        }
        case Work::historyRefresh:
            // The delay is scripted before the model is told it became active, so that the list
            // request this triggers meets it. The refresh then stays open for about 1.5 seconds,
            // long enough for the checks that follow.
            server().scriptFaults({WorkspaceFault::delayed("list", std::chrono::milliseconds(1500))});
            onMain([&] { activation_->notifyBecameActive(); });
            // Waits until the refresh is registered as open account work. Looking earlier could
            // find the model still at rest and fail the case for the wrong reason.
            ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::openAccountWork(*model).empty(); }));
            break;
        case Work::unsavedPreferences:
            server().scriptFaults({WorkspaceFault::delayed("put", std::chrono::milliseconds(1500))});
            // Flips whatever the setting currently is, so the call is a real change and leaves
            // something to write, with no assumption about the default.
            onMain([&] { model->setCloudNotesEnabled(!model->cloudNotesEnabled()); });
            ASSERT_TRUE(
                runUntil([&] { return AppModelTestAccess::inspect(*model).cloudPreferences->hasPendingChanges(); }));
            break;
        case Work::notesSaveRunning: {
            const SessionID id = recordMeeting("Weekly sync", {"Status round."});
            typeNotes(id, "Follow up with finance.");
            // Scripted only after the meeting is recorded and the notes are typed, so that the
            // delay is left for the save launched below and not spent on an earlier write.
            server().scriptFaults({WorkspaceFault::delayed("put", std::chrono::milliseconds(1500))});
            const auto save = onMain([&] { return model->prepareNotesDraftSave(id, false); });
            ASSERT_TRUE(save);
            // `save` is captured by value because it is local to this case block, while the
            // launched save goes on after the block is left. The result is kept in `saving_` for
            // the test to check after the quit.
            saving_ = launchOnMain([this, save] { return AppModelTestAccess::saveNotes(*model, save); });
            ASSERT_TRUE(runUntil([&] { return model->meetingNotesDrafts()->hasPendingSaves(); }));
            break;
        }
        case Work::dirtyNotesDraft: {
            const SessionID id = recordMeeting("Weekly sync", {"Status round."});
            typeNotes(id, "Follow up with finance.");
            break;
        }
        case Work::dirtyTitleDraft:
            onMain([&] {
                // The title draft hangs on a freshly made session id, so no recorded meeting is
                // needed. `appear` sets the text the editor opened with, and `replace` then gives
                // a different one, which is what makes the draft dirty.
                auto draft = model->updateEditorDrafts()->draft<std::string>(
                    UpdateEditorDraftStore::meetingTitleKey(SessionID::make()), std::nullopt, std::string("Weekly sync"),
                    ApplicationEditorPurpose::meetingTitle);
                draft->appear("Weekly sync");
                ASSERT_TRUE(draft->replace("Weekly sync, renamed"));
            });
            break;
        }
    }

    // Set by `notesSaveRunning` and null in the other cases, which is why the test checks it
    // before use.
    std::shared_ptr<workspacetest::MainThreadHarness::Pending<bool>> saving_;
};

TEST_P(AppModelTerminationWorkTest, EachKindOfWorkMakesTheQuitWaitAndTheDrainEndsIt) {
    const WorkCase& c = GetParam();
    // The start-up's own work (the audio check, the first loads) ends first.
    ASSERT_TRUE(runUntil([&] { return !model->hasWorkForTermination(); })) << "a model at rest still has work";
    arrange(c.work);
    // A failed ASSERT in `arrange` returns here as usual, so the test has to stop itself;
    // otherwise it would judge a state that was never reached.
    if (HasFatalFailure()) return;
    EXPECT_EQ(onMain([&] { return model->hasWorkForTermination(); }), c.waits);
    // The quit runs for the cases that need no waiting as well, so a dirty title draft is also
    // shown not to hold up the way out.
    quit();
    expectNothingLeftAfterQuit();
    onMain([&] { EXPECT_FALSE(model->hasWorkForTermination()) << "the drain left work behind"; });
    if (saving_) {
        // The save that was under way when the quit came must return to its caller; the drain may
        // not leave it pending for good.
        ASSERT_TRUE(runUntil([&] { return saving_->done; }));
    }
}

// One row for each enumerator of `Work`; a new enumerator needs a branch in `arrange` and a row
// here. The last argument turns `name` into the test suffix, so names must be unique and free of
// spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Work, AppModelTerminationWorkTest,
    ::testing::Values(WorkCase{"nothing", Work::nothing, false}, WorkCase{"recording", Work::recording, true},
                      WorkCase{"preparedStart", Work::preparedStart, true},
                      WorkCase{"assistPreparing", Work::assistPreparing, true},
                      WorkCase{"preparedMeetingEdit", Work::preparedMeetingEdit, true},
                      WorkCase{"historyRefresh", Work::historyRefresh, true},
                      WorkCase{"unsavedPreferences", Work::unsavedPreferences, true},
                      WorkCase{"notesSaveRunning", Work::notesSaveRunning, true},
                      // Typed notes would be lost: they count.
                      WorkCase{"dirtyNotesDraft", Work::dirtyNotesDraft, true},
                      // Other editor drafts are the user's to save before quitting.
                      WorkCase{"dirtyTitleDraft", Work::dirtyTitleDraft, false}),
    [](const ::testing::TestParamInfo<WorkCase>& info) { return std::string(info.param.name); });

// ---- The drain's order and the capture's end ----------------------------------------------------

TEST_F(AppModelTerminationTest, QuitWithNothingRunningTearsDownAtOnceWithoutTheDrain) {
    // The direct teardown is meant for a model at rest, so start-up work has to end before
    // `finishTermination` is called without a drain.
    ASSERT_TRUE(runUntil([&] { return !model->hasWorkForTermination(); }));
    // Drops the port calls made during start-up, so the exact comparison below sees just those of
    // the teardown.
    record_->calls.clear();
    // What the shell does with no work: the teardown, then the model's tasks.
    onMain([&] { model->finishTermination(); });
    EXPECT_EQ(record_->names(), (std::vector<std::string>{"privacy.finish", "hotKeys.unregisterAll", "keyMonitor.removed",
                                                          "interruptions.releaseShutdownDelay", "interruptions.stop"}));
    // The model's own tasks end only after the teardown has been asked for, so they are awaited
    // before the observation and clock flags are read.
    await([&] { return model->shutdownTasks(); });
    onMain([&] {
        const AppModelTestAccess::Inspection inspection = AppModelTestAccess::inspect(*model);
        EXPECT_TRUE(inspection.terminationInProgress);
        EXPECT_FALSE(inspection.observationTaskRunning);
        EXPECT_FALSE(inspection.clockTaskRunning);
        // Nothing can start any more.
        EXPECT_FALSE(model->canStartSession());
        // Asks for the start itself as well as for `canStartSession()`: the refusal has to hold
        // for a caller that skips the question.
        EXPECT_FALSE(model->prepareStartSession(std::nullopt).has_value());
    });
    expectNothingLeftAfterQuit();
}

TEST_F(AppModelTerminationTest, QuitWhileRecordingStopsTheShortcutsFirstStoresTheMeetingWithoutAINotesAndTearsDownLast) {
    // AI notes are on: a stop of the user's own would ask for them.
    onMain([&] { model->setCloudNotesEnabled(true); });
    const SessionID id = startRecording();
    ASSERT_TRUE(overlay_);
    onMain([&] { overlay_->focusEnabled = true; }); // the overlay's focus hot key is on
    record_->calls.clear();

    quit();

    // Shortcuts and the key monitor go while the meeting still records; the
    // teardown comes after the meeting was stored, the system port last.
    const std::vector<PortCall> expected{
        {"hotKeys.unregisterAll", CapturePhase::recording},
        {"keyMonitor.removed", CapturePhase::recording},
        {"hotKeys.unregisterAll", CapturePhase::recording}, // the stop command releases them too
        {"privacy.finish", CapturePhase::completed},
        {"hotKeys.unregisterAll", CapturePhase::completed},
        {"interruptions.releaseShutdownDelay", CapturePhase::completed},
        {"interruptions.stop", CapturePhase::completed},
    };
    // Compares names, phases and order in one go, so an extra, missing or late call fails as well.
    // `hotKeys.unregisterAll` is expected three times: twice while recording and once after the
    // meeting completed.
    EXPECT_EQ(record_->calls, expected);
    EXPECT_FALSE(onMain([&] { return overlay_->focusEnabled; })) << "the focus hot key is released, not only barred";

    const MeetingSnapshot meeting = serverMeeting(id);
    EXPECT_EQ(meeting.session.state, SessionState::completed);
    EXPECT_EQ(meeting.segments.size(), 2u);
    EXPECT_TRUE(onMain([&] { return AppModelTestAccess::stopFollowUpStarts(*model).empty(); }))
        << "no follow-up, so no AI notes, after a stop on the way out";
    // Exactly one native stop: the drain's own, with no repeat from the teardown.
    EXPECT_EQ(capture_->callCount(FakeCaptureCall::stop), 1u);
    expectNothingLeftAfterQuit();
}

// Here the user's stop is under way before the quit begins. The drain has to wait for that one,
// since a second command would stop the same capture twice.
TEST_F(AppModelTerminationTest, AStopAlreadyRunningIsAwaitedAndNoSecondOneIsPrepared) {
    const SessionID id = startRecording();
    capture_->script(FakeCaptureCall::stop, FakeCall::hang());
    onMain([&] { model->dispatchStopSession(false); });
    // Both sides are needed: the model must have recorded its stop flight, and the native stop
    // must really be hanging. Only then does the quit meet a stop in progress.
    ASSERT_TRUE(runUntil([&] { return model->sessionStopFlight().has_value() && capture_->hungCount() == 1; }));

    const auto quitting = beginQuit();
    // The predicate is never true, so this simply keeps the main thread running for 200 ms.
    // Without that time the drain would have had no chance to finish too early, and the next check
    // would prove nothing.
    main.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(quitting->done) << "the drain waits for the running stop";
    EXPECT_FALSE(onMain([&] { return model->preparedCaptureCommand().has_value(); }));

    // The hung stop is let go only after the checks above; from here the drain can finish.
    capture_->releaseHung();
    ASSERT_TRUE(runUntil([&] { return quitting->done; }));
    EXPECT_EQ(capture_->callCount(FakeCaptureCall::stop), 1u);
    EXPECT_EQ(serverMeeting(id).session.state, SessionState::completed);
    expectNothingLeftAfterQuit();
}

// A start still in flight when the quit comes: taken up by the coordinator
// (its native start hangs, the meeting is only being prepared), or not yet
// taken up at all (the actors' thread is held while the quit begins).
struct StartCase {
    const char* name;
    bool takenUp;
    // How often the native start may have been called by the end: 1 when the coordinator had
    // already taken the start up, 0 when the quit overtook it.
    std::size_t nativeStarts;
};

std::ostream& operator<<(std::ostream& out, const StartCase& c) { return out << c.name; }

class AppModelTerminationStartTest : public AppModelTerminationTest, public ::testing::WithParamInterface<StartCase> {
protected:
    // Holds the actors' thread until the returned promise is set.
    std::shared_ptr<std::promise<void>> holdActors() {
        auto release = std::make_shared<std::promise<void>>();
        std::promise<void> entered;
        // The posted task signals `entered` and then blocks on the shared future. It holds the
        // future and not the promise, so dropping the returned promise unset also ends the wait.
        boost::asio::post(executor(), [wait = release->get_future().share(), &entered] {
            entered.set_value();
            wait.wait();
        });
        // Returns only once the thread is really blocked; otherwise a start dispatched next could
        // still slip in ahead of the hold.
        entered.get_future().wait();
        return release;
    }
};

TEST_P(AppModelTerminationStartTest, AStartStillInFlightIsEndedAndNoMeetingKeepsRunning) {
    const StartCase& c = GetParam();
    ASSERT_TRUE(runUntil([&] { return model->canStartSession(); }));
    std::shared_ptr<std::promise<void>> held;
    std::shared_ptr<workspacetest::MainThreadHarness::Pending<void>> quitting;
    if (c.takenUp) {
        capture_->script(FakeCaptureCall::start, FakeCall::hang());
        onMain([&] { model->dispatchStartSession(); });
        ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1; }));
        onMain([&] { EXPECT_TRUE(model->sessionStartFlight().has_value()); });
        EXPECT_TRUE(onMain([&] { return model->hasWorkForTermination(); }));
        // The quit begins while the native start hangs and the release follows, so the start
        // completes under a drain already in progress.
        quitting = beginQuit();
        capture_->releaseHung();
    } else {
        // The hold comes before the dispatch, so the coordinator cannot see the start. The model
        // then has a start flight but no active phase, and `hasWorkForTermination()` must still
        // answer `true`.
        held = holdActors();
        onMain([&] { model->dispatchStartSession(); });
        onMain([&] {
            EXPECT_TRUE(model->sessionStartFlight().has_value());
            EXPECT_FALSE(isActive(model->phase())) << "the model's phase has not caught up";
            EXPECT_TRUE(model->hasWorkForTermination());
        });
        quitting = beginQuit();
        // The actors' thread runs again only after the quit has begun, so the start and the
        // drain's requests are worked off together. The native start must not be reached.
        held->set_value();
    }
    ASSERT_TRUE(runUntil([&] { return quitting->done; }));

    const auto coordinator = coordinator_;
    const CoordinatorSnapshot after = await([&] { return coordinator->snapshot(); });
    // Two outcomes are accepted: no active meeting at all, or one whose state is no longer active.
    // Which of them occurs depends on how far the start had come.
    EXPECT_TRUE(!after.active || !isActive(after.active->session.state)) << "a meeting still runs after the quit";
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
    EXPECT_EQ(capture_->callCount(FakeCaptureCall::start), c.nativeStarts);
    // The flight may be gone or still be held with `returned` set; either way the dispatched start
    // has come back.
    ASSERT_TRUE(runUntil([&] { return !model->sessionStartFlight().has_value() || model->sessionStartFlight()->returned; }));
    expectNothingLeftAfterQuit();
}

INSTANTIATE_TEST_SUITE_P(Starts, AppModelTerminationStartTest,
                         ::testing::Values(StartCase{"takenUp", true, 1}, StartCase{"notYetTakenUp", false, 0}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(AppModelTerminationTest, ASecondQuitDuringTheDrainJoinsItAndStartsNothingNew) {
    const SessionID id = startRecording();
    capture_->script(FakeCaptureCall::stop, FakeCall::hang());
    const auto first = beginQuit();
    // The second quit is sent only once the first drain hangs in the native stop, so it surely
    // arrives in the middle of the drain.
    ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1; }));
    const auto second = beginQuit();
    // Gives the main thread 100 ms in which a second request that did not join could have finished
    // by itself.
    main.runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(second->done) << "the second request waits for the same drain";

    capture_->releaseHung();
    ASSERT_TRUE(runUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(capture_->callCount(FakeCaptureCall::stop), 1u);
    EXPECT_EQ(serverMeeting(id).session.state, SessionState::completed);
    // The teardown ran once: one release of the shutdown delay.
    const std::vector<std::string> names = record_->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "interruptions.releaseShutdownDelay"), 1);
    expectNothingLeftAfterQuit();
}

TEST_F(AppModelTerminationTest, AFailedPreferencesWriteOnTheWayOutDoesNotStopTheQuit) {
    // Two refusals are scripted, so that a second attempt during the quit is refused too and
    // cannot turn the case into a success.
    server().scriptFaults({WorkspaceFault::errorReply("put", 413, "limit"), WorkspaceFault::errorReply("put", 413, "limit")});
    const bool before = onMain([&] { return model->cloudNotesEnabled(); });
    onMain([&] { model->setCloudNotesEnabled(!before); });
    ASSERT_TRUE(onMain([&] { return model->hasWorkForTermination(); }));

    quit();
    // At least one attempt is required, not an exact number: the test fixes that the flush tries,
    // not how often it repeats.
    EXPECT_GE(exchangesOf("put", "preferences"), 1u) << "the flush tried the write";
    expectNothingLeftAfterQuit();
}

// ---- Typed meeting notes on the way out ------------------------------------------------------

struct NotesCase {
    const char* name;
    // Scripted after the notes are typed and before the quit, so they meet the save on the way
    // out. An empty list lets the server answer normally.
    std::vector<WorkspaceFault> faults;
    // The note text the server must hold after the quit; empty when the write was refused, because
    // nothing had been stored before.
    const char* storedNotes;
    bool logged;
};

std::ostream& operator<<(std::ostream& out, const NotesCase& c) { return out << c.name; }

class AppModelTerminationNotesTest : public AppModelTerminationTest, public ::testing::WithParamInterface<NotesCase> {};

TEST_P(AppModelTerminationNotesTest, TypedNotesAreSavedOnTheWayOutOrTheRefusalIsLogged) {
    const NotesCase& c = GetParam();
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    typeNotes(id, "Follow up with finance.");
    server().scriptFaults(c.faults);

    quit();

    EXPECT_EQ(serverMeeting(id).noteText(), c.storedNotes);
    const std::vector<std::string> lines = quitLines();
    if (c.logged) {
        ASSERT_EQ(lines.size(), 1u);
        // `rfind` with position 0 is a prefix test: the line must start with the event and this
        // meeting's id, while the text after `reason=` is left open.
        EXPECT_EQ(lines[0].rfind("quit_notes_not_saved meeting=" + id.description() + " reason=", 0), 0u) << lines[0];
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{});
        // Checked only where the save succeeded; for a refused save the test says nothing about
        // the state of the draft.
        EXPECT_FALSE(onMain([&] { return model->meetingNotesDrafts()->isDirty(id); }));
    }
    expectNothingLeftAfterQuit();
}

INSTANTIATE_TEST_SUITE_P(
    Notes, AppModelTerminationNotesTest,
    ::testing::Values(NotesCase{"stored", {}, "Follow up with finance.", false},
                      NotesCase{"refused", {WorkspaceFault::errorReply("put", 413, "limit")}, "", true}),
    [](const ::testing::TestParamInfo<NotesCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace terminationtest
} // namespace nimbra::appmodeltest
