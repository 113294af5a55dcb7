// Capture commands through the model over the real session coordinator and
// the fake capture service: starts (plain and in the overlay) with their
// failures and cancels, pause and resume, stop with its follow-up, the
// refusals of the one execution entry and the withdrawal of commands. Every
// scenario ends with nothing left: no lease of its command in the gate, no
// flight, not busy, no open account work.

#include <stdexcept>

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace capturecommands {

// This prefix opens the notice of a plain start that did not reach recording; the reason follows
// it, so the trailing space belongs to the text. It has 29 characters, so the reason begins at
// index 29. Tests that expect it use rfind(startFailed, 0), which matches at position 0 alone; the
// quit test searches the whole notice with find, because there the prefix must not appear
// anywhere.
constexpr std::string_view startFailed = "The meeting could not start. ";

// The class adds no state of its own and exists to give these tests their suite name. The tests
// share one pattern: onMain touches the model, await runs an execution to its end, and launch
// starts one and returns, so that the test can act while it is in flight.
class AppModelCaptureCommandsTest : public AppModelCaptureTest {};

// ---- Starts ----------------------------------------------------------------------------------

TEST_F(AppModelCaptureCommandsTest, AStartRecordsAndTheOverlayFollowsThePreference) {
    // Both values run the complete round from a new model to a stopped meeting, so the second
    // round depends on closeModel at the end of the first.
    for (const bool showOnStart : {true, false}) {
        SCOPED_TRACE(showOnStart ? "shown on start" : "not shown on start");
        // The overlay of the previous round is let go before the new model is built. After
        // readyToStart the pointer may still be null, which is why the lines below test it before
        // reading it.
        overlay_.reset();
        readyToStart();
        onMain([&] {
            model->setShowOverlayOnStart(showOnStart);
            if (overlay_ && overlay_->visible) model->hideOverlay();
        });
        // The count is taken after any hiding above and before the press, and a null overlay
        // counts as zero. The later check compares the difference, so shows made while the model
        // was set up do not matter: 2 before and 3 after still means one show by the start.
        const int shownBefore = overlay_ ? overlay_->shows : 0;
        const auto command = onMain([&] { return model->prepareStartSession(std::nullopt); });
        ASSERT_TRUE(command);
        // Nothing has been executed yet: preparation alone already makes the model busy and
        // changes its status. That is what turns the second press away, and the refused press
        // leaves the first command usable.
        onMain([&] {
            EXPECT_EQ(model->captureOperation(), CoordinatorOperation::preparing);
            EXPECT_EQ(model->captureStatusLabel(), "Preparing\u2026");
            EXPECT_TRUE(model->isBusy());
            EXPECT_FALSE(model->prepareStartSession(std::nullopt)) << "a second press prepares nothing";
            // The title has to end in " meeting", which is 8 characters long. In a title of 10
            // characters the suffix must therefore be found at index 2. Since find returns the
            // first occurrence, a title that also held the word earlier would not pass.
            EXPECT_EQ(command->core->title().find(" meeting"), command->core->title().size() - 8);
        });
        await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, CancellationToken()); });
        onMain([&] {
            EXPECT_EQ(model->phase(), CapturePhase::recording);
            EXPECT_EQ(model->destination(), ConsoleDestination::active());
            EXPECT_FALSE(model->notice());
        });
        const int shownAfter = overlay_ ? overlay_->shows : 0;
        EXPECT_EQ(shownAfter - shownBefore, showOnStart ? 1 : 0);
        expectNothingLeft();
        // Stop, so that the next round starts from a fresh model; the
        // start's admission ends with its meeting.
        onMain([&] { model->dispatchStopSession(false); });
        expectNothingLeft(command->core);
        closeModel();
    }
}

// An overlay start records what the overlay showed when the key was pressed. If the overlay is
// shown again or retargeted before the coordinator answers, the meeting still starts, but the
// overlay's newer target is left in place instead of being replaced by the new meeting.
TEST_F(AppModelCaptureCommandsTest, AnOverlayStartBindsTheOverlayOnlyWhileItsEpochsHold) {
    struct Row {
        const char* name;
        // What happens between the press and the coordinator's answer.
        void (*meanwhile)(AppModel&);
        // True when the overlay's target must be the new meeting once the start has finished. The
        // recording itself is expected in all three rows.
        bool bound;
    };
    // The lambdas capture nothing, so they convert to plain function pointers and receive the
    // model as an argument. In the second row the overlay is already up; showing it once more is
    // still enough to cancel the binding.
    const Row rows[] = {
        {"nothing changed", [](AppModel&) {}, true},
        {"overlay shown again", [](AppModel& m) { m.showOverlay(); }, false},
        {"overlay retargeted", [](AppModel& m) { m.useInOverlay(std::nullopt); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        readyToStart();
        onMain([&] { model->showOverlay(); });
        // The overlay prepares its chat first; a press waits for it.
        ASSERT_TRUE(runUntil([&] { return !model->overlayConversationPreparing() && model->canStartSession(); }));
        // The change happens in the same main-thread block as the preparation, directly after it.
        // No execution can slip in between, so each row really tests a change made between press
        // and answer.
        const auto command = onMain([&] {
            auto prepared = model->prepareOverlayStartSession();
            if (prepared) row.meanwhile(*model);
            return prepared;
        });
        ASSERT_TRUE(command);
        ASSERT_TRUE(command->overlaySelection);
        // The count is read after the row's own change, because the second row calls showOverlay
        // itself. Read earlier, that show would be charged to the start and the equality check
        // below would fail.
        const int shows = overlay_->shows;
        await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, CancellationToken()); });
        onMain([&] {
            const auto active = model->activeSessionID();
            ASSERT_TRUE(active);
            const bool bound = model->assistantWorkspace()->overlayTarget() == AssistantOwner::meeting(*active);
            EXPECT_EQ(bound, row.bound);
        });
        EXPECT_EQ(overlay_->shows, shows) << "an overlay start never shows the overlay by the preference";
        expectNothingLeft();
        onMain([&] { model->dispatchStopSession(false); });
        expectNothingLeft(command->core);
        closeModel();
    }
}

// The coordinator can report the same failure twice: as the reason of the failed start and as the
// last error of its snapshot. The notice has to merge the two, so the test looks for the last
// error and then for a second copy of it.
TEST_F(AppModelCaptureCommandsTest, AFailedStartSaysWhyWithTheCoordinatorsLastErrorOnce) {
    readyToStart();
    capture_->script(testing::FakeCaptureCall::prepare, testing::FakeCall::fail(CoordinatorError::notReady("Microphone busy.")));
    const auto command = onMain([&] { return model->prepareStartSession(std::nullopt); });
    ASSERT_TRUE(command);
    // The page is moved away after the press. The later check for the active page can then pass
    // only if the execution itself brought the page back, and not because it was still there from
    // the preparation.
    onMain([&] { model->setDestination(ConsoleDestination::sessions()); });
    await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, CancellationToken()); });
    const std::optional<std::string> shown = notice();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind(startFailed, 0), 0u) << *shown;
    const CoordinatorSnapshot after = await([&] { return coordinator()->snapshot(); });
    // The snapshot may hold no last error, and then there is nothing to look for in the notice
    // beyond the prefix checked above.
    if (after.lastError) {
        // The last error appears exactly once, whether or not the reason already held it.
        const std::size_t first = shown->find(*after.lastError);
        ASSERT_NE(first, std::string::npos) << *shown;
        // The second search starts one character after the first match. If the error text directly
        // follows the prefix, it is found at 29 and the search resumes at 30, so a match can only
        // be a real repetition.
        EXPECT_EQ(shown->find(*after.lastError, first + 1), std::string::npos) << *shown;
    }
    onMain([&] {
        EXPECT_EQ(model->destination(), ConsoleDestination::active()) << "a failed plain start stays on the page";
        EXPECT_NE(model->phase(), CapturePhase::recording);
    });
    expectNothingLeft(command->core);
}

// This is the earliest cancel of a running start: the flight exists, but the coordinator has not
// claimed the command. The stop request then cancels the start itself and returns no command. A
// start that was claimed first needs a real stop, as the test with the hanging preparation shows.
TEST_F(AppModelCaptureCommandsTest, ACancelBeforeTheCoordinatorTakesTheStartWithdrawsIt) {
    readyToStart();
    std::optional<AppModel::CaptureCommand> command;
    {
        // While this object lives, the actors do not run, so the launched start cannot reach the
        // coordinator. The checks inside the block therefore see a flight that is certainly
        // unclaimed. Leaving the block lets the actors go on and the cancelled flight unwind.
        ActorPause pause(executor());
        command = onMain([&] { return model->prepareStartSession(std::nullopt); });
        ASSERT_TRUE(command);
        launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, CancellationToken()); });
        onMain([&] {
            ASSERT_TRUE(model->sessionStartFlight());
            EXPECT_TRUE(model->canStopOrCancelCapture());
            EXPECT_TRUE(model->canCancelSessionPreparation());
            EXPECT_FALSE(AppModelTestAccess::prepareStopSession(*model, false, false))
                << "an unclaimed start is cancelled on the spot, with no stop";
            // The flight is still there after the cancel, so the model stays in a cancelling state
            // until the worker has ended. In that state both guards turn false, which keeps a
            // second press from cancelling again.
            EXPECT_TRUE(model->sessionPreparationCancellationRequested());
            EXPECT_EQ(model->captureStatusLabel(), "Cancelling preparation\u2026");
            EXPECT_FALSE(model->canStopOrCancelCapture());
            EXPECT_FALSE(model->canCancelSessionPreparation());
        });
    }
    expectNothingLeft(command->core);
    onMain([&] {
        EXPECT_FALSE(model->sessionPreparationCancellationRequested());
        // A start cancelled in flight ends with the same notice prefix as a failed one. A start
        // withdrawn before its execution has a different text, checked in its own test further
        // down.
        ASSERT_TRUE(model->notice());
        EXPECT_EQ(model->notice()->rfind(startFailed, 0), 0u) << *model->notice();
        EXPECT_NE(model->phase(), CapturePhase::recording);
    });
    // A phase other than recording could also follow a capture that started and was torn down. The
    // call count rules that out: the service was not asked to start.
    EXPECT_EQ(capture_->callCount(testing::FakeCaptureCall::start), 0u);
}

TEST_F(AppModelCaptureCommandsTest, ACancelOfTheCallingTaskCancelsTheStartItWaitsFor) {
    readyToStart();
    // This token stands for the task that waits for the execution. Other tests pass a fresh token
    // that nobody cancels; here the test keeps it by name, since launch has to hand over the very
    // token that is cancelled below.
    CancellationToken caller;
    std::optional<AppModel::CaptureCommand> command;
    {
        ActorPause pause(executor());
        command = onMain([&] { return model->prepareStartSession(std::nullopt); });
        ASSERT_TRUE(command);
        launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, caller); });
        caller.cancel();
        // The cancel goes from the caller's token to the model and need not have arrived when
        // cancel() returns, so the test polls for the request. It does so with the actors still
        // paused, which shows that the model reacts without an answer from the coordinator.
        EXPECT_TRUE(runUntil([&] { return model->sessionPreparationCancellationRequested(); }));
        onMain([&] { EXPECT_EQ(model->captureStatusLabel(), "Cancelling preparation\u2026"); });
    }
    expectNothingLeft(command->core);
    onMain([&] { EXPECT_NE(model->phase(), CapturePhase::recording); });
}

// Once the coordinator has claimed the start, withdrawing the command is no longer possible. The
// stop request then returns a command that cancels the preparation, and both commands have to be
// run to their end before the gate is free.
TEST_F(AppModelCaptureCommandsTest, ACancelAfterTheCoordinatorTookTheStartStopsItWithoutNotes) {
    readyToStart();
    onMain([&] { model->setCloudNotesEnabled(true); });
    // The hanging preparation keeps the start inside the capture service. Waiting for a hung count
    // of 1 proves that the coordinator took the command; a stop pressed earlier could still find
    // it unclaimed and would return nothing.
    capture_->script(testing::FakeCaptureCall::prepare, testing::FakeCall::hang());
    const auto command = onMain([&] { return model->prepareStartSession(std::nullopt); });
    ASSERT_TRUE(command);
    launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, CancellationToken()); });
    ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1; }));
    // Notes are asked for here and the preference is on, yet the command comes back with
    // generateCloudNotes false: a cancelled preparation has no recording to write notes from.
    // Preparing the stop also cancels the start's worker at once, before the stop is executed.
    const auto stop = onMain([&] { return AppModelTestAccess::prepareStopSession(*model, true, false); });
    ASSERT_TRUE(stop) << "a claimed start is ended by a stop that cancels it";
    EXPECT_TRUE(stop->cancelsPreparation);
    EXPECT_FALSE(stop->generateCloudNotes);
    onMain([&] {
        EXPECT_TRUE(model->sessionPreparationCancellationRequested());
        EXPECT_TRUE(model->sessionStartFlight()->worker.token().isCancelled());
        EXPECT_EQ(model->captureStatusLabel(), "Cancelling preparation\u2026");
    });
    launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *stop, CancellationToken()); });
    // The stop is launched before the preparation is released, so the start cannot finish as an
    // ordinary recording before the cancelling stop is under way.
    capture_->releaseHung();
    expectNothingLeft(command->core);
    expectNothingLeft(stop->core);
    onMain([&] {
        EXPECT_NE(model->phase(), CapturePhase::recording);
        // The loop accepts an empty record as well. What matters is that a follow-up, if there is
        // one, neither asks for notes nor claims that a recording ended.
        for (const auto& followUp : AppModelTestAccess::stopFollowUpStarts(*model)) {
            EXPECT_FALSE(followUp.generateCloudNotes);
            EXPECT_FALSE(followUp.endedRecording);
        }
    });
}

// ---- Linked continuation ------------------------------------------------------------------------

TEST_F(AppModelCaptureCommandsTest, AContinuationIsCheckedAgainAtConfirmationAndFailsBackToTheInterruptedMeeting) {
    readyToStart();
    startRecording();
    const SessionID interrupted = *onMain([&] { return model->activeSessionID(); });
    // The running capture is failed from below, as a lost device would do it. That leaves the
    // meeting interrupted rather than stopped, which is the state a continuation needs.
    capture_->latest()->fail(std::make_exception_ptr(std::runtime_error("The microphone went away.")));
    ASSERT_TRUE(runUntil([&] { return !isActive(model->phase()) && !model->isBusy(); }));
    // The model has to reload before its cached snapshot can show the new state. The wait below
    // reads that cache, and the recovery guard is polled afterwards before an intent is captured.
    await([&] { return model->refreshAfterCommand(std::nullopt, CancellationToken()); });
    ASSERT_TRUE(runUntil([&] {
        const auto& cache = AppModelTestAccess::snapshots(*model);
        const auto found = cache.find(interrupted);
        return found != cache.end() && found->second.session.state == SessionState::interrupted;
    })) << "the meeting never read as interrupted";
    onMain([&] { model->setDestination(ConsoleDestination::meeting(interrupted)); });
    ASSERT_TRUE(runUntil([&] { return model->canStartRecovery(interrupted); }));

    // Switching the audio choice between the request and the confirmation refuses it.
    onMain([&] {
        const SessionRecoveryIntent intent = model->captureRecoveryIntent(interrupted);
        // The suffix is counted in bytes: a space, two bytes for the middle dot in UTF-8, another
        // space and the 12 letters of the last word make 16. A title shorter than that would make
        // substr throw instead of comparing.
        EXPECT_EQ(intent.title.substr(intent.title.size() - 16), " \u00B7 continuation");
        // The intent remembers the audio choice of the moment it was captured. Flipping the choice
        // makes it stale, so the dispatch returns false, sets the notice and leaves no prepared
        // command behind. The second flip restores the old choice for the rest of the test.
        model->setIncludeComputerAudio(!model->includeComputerAudio());
        EXPECT_FALSE(model->dispatchRecovery(intent));
        EXPECT_EQ(model->notice(),
                  std::optional<std::string>("The interrupted meeting or audio selection changed. Review it and choose "
                                             "Start linked session again."));
        EXPECT_FALSE(model->preparedCaptureCommand());
        model->setIncludeComputerAudio(!model->includeComputerAudio());
    });
    ASSERT_TRUE(runUntil([&] { return model->canStartRecovery(interrupted); }));

    // A continuation that fails says so and returns to the interrupted meeting.
    capture_->script(testing::FakeCaptureCall::prepare,
                     testing::FakeCall::fail(CoordinatorError::notReady("Microphone busy.")));
    // A fresh intent is captured in the same main-thread block that prepares the command, so
    // nothing can change between the two and the confirmation check passes. The failure then comes
    // from the scripted preparation alone.
    const auto command =
        onMain([&] { return model->prepareRecovery(model->captureRecoveryIntent(interrupted)); });
    ASSERT_TRUE(command);
    EXPECT_EQ(command->core->action(), CaptureAction::recovery);
    await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, CancellationToken()); });
    const std::optional<std::string> shown = notice();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("The linked session could not start. The original partial meeting is unchanged. ", 0), 0u)
        << *shown;
    // A plain start that fails stays on the active page, but a failed continuation goes back to
    // the meeting it was meant to continue.
    onMain([&] { EXPECT_EQ(model->destination(), ConsoleDestination::meeting(interrupted)); });
    expectNothingLeft(command->core);
}

// ---- Pause and resume ---------------------------------------------------------------------------

TEST_F(AppModelCaptureCommandsTest, PauseAndResumeRunAsControlFlights) {
    readyToStart();
    startRecording();
    onMain([&] {
        EXPECT_TRUE(model->canPauseOrResumeCapture());
        // The dispatch prepares the command before it returns, so the new label and the closed
        // guard can be read in the same block without waiting.
        model->dispatchPauseOrResume();
        EXPECT_EQ(model->captureStatusLabel(), "Pausing\u2026");
        EXPECT_FALSE(model->canPauseOrResumeCapture()) << "a second press finds the command prepared";
    });
    // Both conditions are awaited because the phase may already read as paused while the flight is
    // still finishing. Until the model is no longer busy, the next press would be refused.
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused && !model->isBusy(); }));
    expectNothingLeft();
    onMain([&] {
        model->dispatchPauseOrResume();
        EXPECT_EQ(model->captureStatusLabel(), "Resuming\u2026");
    });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording && !model->isBusy(); }));
    expectNothingLeft();
    EXPECT_FALSE(notice());
}

TEST_F(AppModelCaptureCommandsTest, APauseThatNoLongerFitsTheCaptureIsWithdrawnSilently) {
    readyToStart();
    startRecording();
    // The same call prepares a pause or a resume, depending on the phase at the moment of the
    // press. The command keeps that choice: run later against a paused capture, this one must not
    // turn into a resume.
    const auto pause = onMain([&] { return AppModelTestAccess::preparePauseOrResume(*model); });
    ASSERT_TRUE(pause);
    // The capture moved on before the command ran.
    await([&] { return coordinator()->pause(); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused; }));
    // The slate is wiped after the direct pause has arrived in the model, so that a notice seen
    // afterwards could come only from executing the outdated command.
    onMain([&] { model->setNotice(std::nullopt); });
    await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *pause, CancellationToken()); });
    EXPECT_FALSE(notice());
    onMain([&] { EXPECT_EQ(model->phase(), CapturePhase::paused); });
    expectNothingLeft(pause->core);
}

// A resume can be called off by a stop as long as the coordinator has not claimed it. The capture
// stays paused, the flight ends with a failure notice, and the stop itself is not carried out by
// that press.
TEST_F(AppModelCaptureCommandsTest, AResumeWhoseWorkerIsCancelledFirstSaysTheStateCouldNotChange) {
    readyToStart();
    const auto resume = pausedWithAPreparedResume();
    ASSERT_TRUE(resume);
    {
        // The actors are held so that the resume is in flight but unclaimed while the stop is
        // pressed. Without the hold the coordinator could claim it first, and the press would take
        // another path.
        ActorPause hold(executor());
        launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *resume, CancellationToken()); });
        onMain([&] {
            ASSERT_TRUE(model->sessionControlFlight());
            EXPECT_EQ(model->captureStatusLabel(), "Resuming\u2026");
            EXPECT_TRUE(model->canStopOrCancelCapture());
            // The unclaimed resume is withdrawn and its worker cancelled; the
            // cancel is under way, so no stop follows in the same press.
            EXPECT_FALSE(AppModelTestAccess::prepareStopSession(*model, false, false));
            EXPECT_TRUE(model->sessionControlFlight()->worker.token().isCancelled());
            EXPECT_EQ(model->captureStatusLabel(), "Cancelling resume\u2026");
            EXPECT_FALSE(model->canStopOrCancelCapture());
        });
    }
    expectNothingLeft(resume->core);
    const std::optional<std::string> shown = notice();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("The capture state could not change. ", 0), 0u) << *shown;
    onMain([&] { EXPECT_EQ(model->phase(), CapturePhase::paused); });
}

// ---- Stop ----------------------------------------------------------------------------------------

TEST_F(AppModelCaptureCommandsTest, AStopOpensTheMeetingStartsTheFollowUpAndTurnsKeysBackOn) {
    readyToStart();
    onMain([&] {
        model->setCloudNotesEnabled(true);
        model->setNotesContextEnabled(true);
    });
    startRecording();
    const SessionID meeting = *onMain([&] { return model->activeSessionID(); });
    // Both counters are read after the recording has begun, so key changes made by the start are
    // not counted. An increase in unregistrations then shows the keys going off for the stop, and
    // an increase in configurations shows them being set up again.
    const int unregistrations = hotKeys_->unregistrations;
    const int configurations = hotKeys_->configurations;
    const auto stop = onMain([&] { return AppModelTestAccess::prepareStopSession(*model, true, false); });
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->cancelsPreparation);
    EXPECT_TRUE(stop->generateCloudNotes);
    onMain([&] {
        EXPECT_EQ(model->captureStatusLabel(), "Stopping\u2026");
        EXPECT_FALSE(model->canStopOrCancelCapture()) << "a prepared stop blocks a second one";
        EXPECT_FALSE(AppModelTestAccess::prepareStopSession(*model, false, false));
    });
    launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *stop, CancellationToken()); });
    // The stop may already have finished when this block runs, so the keys are checked only if the
    // flight still exists. The counters at the end of the test cover the other case.
    onMain([&] {
        // While the stop flies, the keys are off.
        if (model->sessionStopFlight()) {
            EXPECT_FALSE(keyMonitor_->installed());
            EXPECT_GT(hotKeys_->unregistrations, unregistrations);
        }
    });
    expectNothingLeft(stop->core);
    onMain([&] {
        EXPECT_FALSE(isActive(model->phase()));
        EXPECT_EQ(model->destination(), ConsoleDestination::meeting(meeting));
        // The follow-up takes its meeting and its choices from the stop: the session that was
        // active at the press, the notes request and the setting for including the user's own
        // notes, which was switched on above.
        ASSERT_EQ(AppModelTestAccess::stopFollowUpStarts(*model).size(), 1u);
        const auto& followUp = AppModelTestAccess::stopFollowUpStarts(*model).front();
        EXPECT_EQ(followUp.meeting, meeting);
        EXPECT_TRUE(followUp.endedRecording);
        EXPECT_TRUE(followUp.generateCloudNotes);
        EXPECT_TRUE(followUp.includeNotes);
    });
    EXPECT_GT(hotKeys_->unregistrations, unregistrations);
    EXPECT_GT(hotKeys_->configurations, configurations);
    EXPECT_TRUE(keyMonitor_->installed());
}

// The stop item and the capture key always ask for AI notes; the user's
// preference decides whether any are requested.
TEST_F(AppModelCaptureCommandsTest, AStopAsksForNoAINotesWhileThePreferenceIsOff) {
    readyToStart();
    onMain([&] {
        model->setCloudNotesEnabled(false);
        // The notes context stays on, so the setting that differs from the previous test is the
        // one for cloud notes. The follow-up still takes place and still marks the recording as
        // ended; just the request for notes is dropped.
        model->setNotesContextEnabled(true);
    });
    startRecording();
    const SessionID meeting = *onMain([&] { return model->activeSessionID(); });
    const auto stop = onMain([&] { return AppModelTestAccess::prepareStopSession(*model, true, false); });
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->generateCloudNotes);
    launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *stop, CancellationToken()); });
    expectNothingLeft(stop->core);
    onMain([&] {
        ASSERT_EQ(AppModelTestAccess::stopFollowUpStarts(*model).size(), 1u);
        const auto& followUp = AppModelTestAccess::stopFollowUpStarts(*model).front();
        EXPECT_EQ(followUp.meeting, meeting);
        EXPECT_TRUE(followUp.endedRecording);
        EXPECT_FALSE(followUp.generateCloudNotes);
    });
}

// The app stops meetings for as long as it runs: the record of follow-up
// starts keeps the latest few only.
TEST_F(AppModelCaptureCommandsTest, TheRecordOfFollowUpStartsKeepsOnlyTheLatestStops) {
    readyToStart();
    std::vector<SessionID> meetings;
    // The condition is <=, so the loop makes one stop more than the record can hold. With a limit
    // of 3 it would make meetings 0 to 3 and the record would keep 1 to 3, which is why
    // meetings[1] is expected at the front.
    for (std::size_t round = 0; round <= AppModel::stopFollowUpRecordLimit; ++round) {
        startRecording();
        meetings.push_back(*onMain([&] { return model->activeSessionID(); }));
        onMain([&] { model->dispatchStopSession(false); });
        expectNothingLeft();
        // The next round may begin only when the model allows a start again; that is awaited
        // separately from the check that the stop left nothing behind.
        ASSERT_TRUE(runUntil([&] { return model->canStartSession(); }));
    }
    onMain([&] {
        const auto& record = AppModelTestAccess::stopFollowUpStarts(*model);
        ASSERT_EQ(record.size(), AppModel::stopFollowUpRecordLimit);
        EXPECT_EQ(record.front().meeting, meetings[1]);
        EXPECT_EQ(record.back().meeting, meetings.back());
    });
}

TEST_F(AppModelCaptureCommandsTest, AStopThatFailsSaysSoAndStartsNoFollowUp) {
    readyToStart();
    startRecording();
    const SessionID meeting = *onMain([&] { return model->activeSessionID(); });
    const auto stop = onMain([&] { return AppModelTestAccess::prepareStopSession(*model, false, false); });
    ASSERT_TRUE(stop);
    // The coordinator refuses the claim: the worker itself fails.
    const std::shared_ptr<CaptureCall> taken = stop->core->claim(gate_);
    // The test already holds the claim on this command, so the worker cannot get it and the stop
    // fails without touching the capture. The meeting goes on recording, which the second stop
    // below relies on.
    await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *stop, CancellationToken()); });
    const std::optional<std::string> shown = notice();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("Capture stop needs attention. ", 0), 0u) << *shown;
    onMain([&] {
        EXPECT_TRUE(AppModelTestAccess::stopFollowUpStarts(*model).empty());
        EXPECT_EQ(model->destination(), ConsoleDestination::meeting(meeting)) << "the page follows the stop anyway";
    });
    // Finishing the borrowed claim releases the command in the gate. It has to come before the
    // check for leftovers, and the real stop follows so that the test does not end with a running
    // meeting.
    taken->finish();
    expectNothingLeft(stop->core);
    onMain([&] { model->dispatchStopSession(false); });
    expectNothingLeft();
    EXPECT_TRUE(keyMonitor_->installed());
}

// The last argument of prepareStopSession marks the stop that belongs to quitting. Once
// termination has begun, an ordinary request returns nothing, while the drain gets a command, or
// the one already prepared if it asks again.
TEST_F(AppModelCaptureCommandsTest, AStopDuringQuitRunsButLeavesThePageAndKeysAlone) {
    readyToStart();
    startRecording();
    const ConsoleDestination page = onMain([&] { return model->destination(); });
    const int configurations = hotKeys_->configurations;
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    const auto stop = onMain([&] {
        EXPECT_FALSE(AppModelTestAccess::prepareStopSession(*model, false, false))
            << "only the drain stops during quit";
        return AppModelTestAccess::prepareStopSession(*model, false, true);
    });
    ASSERT_TRUE(stop);
    onMain([&] {
        const auto again = AppModelTestAccess::prepareStopSession(*model, false, true);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id, stop->id) << "the drain is handed the stop already prepared";
    });
    await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *stop, CancellationToken()); });
    expectNothingLeft(stop->core);
    onMain([&] {
        EXPECT_FALSE(isActive(model->phase()));
        EXPECT_EQ(model->destination(), page);
        EXPECT_TRUE(AppModelTestAccess::stopFollowUpStarts(*model).empty());
    });
    // An unchanged count means the keys were not set up again after the stop, in contrast to a
    // stop in normal operation.
    EXPECT_EQ(hotKeys_->configurations, configurations);
    EXPECT_FALSE(keyMonitor_->installed());
}

TEST_F(AppModelCaptureCommandsTest, AStopAnsweredWithAReadinessResultIsAFailedStop) {
    readyToStart();
    onMain([&] { model->setCloudNotesEnabled(true); });
    startRecording();
    const SessionID meeting = *onMain([&] { return model->activeSessionID(); });
    const int configurations = hotKeys_->configurations;
    // A command the coordinator answers with readiness, run as the stop flight.
    const AppModel::CaptureCommand odd = onMain([&] {
        // The command is assembled by hand because no press would produce it: its core is a
        // readiness check, while the fields around it describe a stop of the current meeting.
        // Notes are requested on purpose, to show that even then no follow-up starts when the
        // answer does not fit.
        return AppModel::CaptureCommand{
            .id = UUID::random(),
            .core = PreparedCaptureCommand::prepareCheck(gate_, model->configuration()),
            .endingSession = meeting.rawValue,
            .generateCloudNotes = true,
        };
    });
    // The stop flight is called directly, past the general execution entry, so that the mismatched
    // command reaches the code that judges the coordinator's answer.
    await([&] { return AppModelTestAccess::performSessionStop(*model, odd); });
    EXPECT_EQ(notice(), std::optional<std::string>("Capture stop needs attention. This command cannot perform the "
                                                   "requested audio action. Choose the current action again."));
    onMain([&] {
        EXPECT_TRUE(AppModelTestAccess::stopFollowUpStarts(*model).empty())
            << "a stop that did not stop starts no follow-up";
        EXPECT_EQ(model->destination(), ConsoleDestination::meeting(meeting)) << "the page follows the stop anyway";
        EXPECT_EQ(model->phase(), CapturePhase::recording);
    });
    // The answer was finished, the keys are back, nothing else is left.
    expectNothingLeft(odd.core);
    EXPECT_GT(hotKeys_->configurations, configurations);
    EXPECT_TRUE(keyMonitor_->installed());
    // The meeting was still recording after the refused answer, so a genuine stop has to end it
    // before the test closes.
    onMain([&] { model->dispatchStopSession(false); });
    expectNothingLeft();
}

TEST_F(AppModelCaptureCommandsTest, AQuitDuringTheStartsWaitShowsAndReloadsNothing) {
    struct Row {
        const char* name;
        // This is what the scripted preparation does once it is released: hang() lets it go on to
        // a recording, hangThenFail() makes it throw. Both stop at the same point first, so quit
        // begins during the same wait in either row.
        testing::FakeCall preparation;
        bool records;
    };
    const Row rows[] = {
        {"the coordinator answers with the meeting", testing::FakeCall::hang(), true},
        {"the coordinator fails the start",
         testing::FakeCall::hangThenFail(CoordinatorError::notReady("Microphone busy.")), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        readyToStart();
        onMain([&] {
            // The preference is switched on so that a normal start would show the overlay. The
            // unchanged count at the end can then be put down to the quit.
            model->setShowOverlayOnStart(true);
            model->setNotice(std::nullopt);
        });
        const int shows = overlay_ ? overlay_->shows : 0;
        capture_->script(testing::FakeCaptureCall::prepare, row.preparation);
        const auto command = onMain([&] { return model->prepareStartSession(std::nullopt); });
        ASSERT_TRUE(command);
        launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, CancellationToken()); });
        ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1; }));
        onMain([&] { AppModelTestAccess::beginTermination(*model); });
        // Session listings are counted after quit has begun and before the preparation is
        // released. A reload triggered by the finishing start would fall into exactly that span.
        const std::size_t listings = exchangesOf("list", "sessions");
        capture_->releaseHung();
        ASSERT_TRUE(runUntil([&] { return !model->sessionStartFlight(); }));
        onMain([&] {
            EXPECT_EQ(model->phase() == CapturePhase::recording, row.records);
            // What the coordinator itself reports may show; the start adds nothing.
            EXPECT_EQ(model->notice().value_or("").find(startFailed), std::string::npos)
                << model->notice().value_or("");
            EXPECT_EQ(model->destination(), ConsoleDestination::active());
            EXPECT_FALSE(model->sessionPreparationCancellationRequested());
            EXPECT_TRUE(AppModelTestAccess::stopFollowUpStarts(*model).empty());
        });
        EXPECT_EQ(overlay_ ? overlay_->shows : 0, shows) << "no overlay while quitting";
        EXPECT_EQ(exchangesOf("list", "sessions"), listings) << "no history reload while quitting";
        // In the failing row no meeting came into being, so there is nothing to stop. In the other
        // row the recording outlives the start's flight, and the start's own lease can be checked
        // as gone only after that meeting has ended.
        if (row.records) {
            // The drain's stop ends the meeting the start left recording.
            const auto stop = onMain([&] { return AppModelTestAccess::prepareStopSession(*model, false, true); });
            ASSERT_TRUE(stop);
            await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *stop, CancellationToken()); });
            expectNothingLeft(stop->core);
        }
        expectNothingLeft(command->core);
        closeModel();
    }
}

// ---- Execution refusals and withdrawal ---------------------------------------------------------

TEST_F(AppModelCaptureCommandsTest, TheExecutionRefusesStaleCommandsWithTheirNotice) {
    struct Row {
        const char* name;
        // Between the preparation and the execution; returns the command to execute.
        AppModel::CaptureCommand (*meanwhile)(AppModel&, const AppModel::CaptureCommand&);
        // An empty value means the refusal has to be silent. Because the notice is cleared before
        // the preparation, the comparison with nullopt proves that none was added.
        std::optional<std::string_view> notice;
        // Tells whether a prepared command still sits in the model after the refusal. That is the
        // case in the first row alone, where the slot belongs to a newer start that the old
        // command must leave untouched.
        bool preparedKept;
    };
    const Row rows[] = {
        {"superseded by a newer preparation",
         [](AppModel& m, const AppModel::CaptureCommand& c) {
             // The revocation empties the slot, so the loop below can prepare another start in it.
             // The old command is then executed although it is no longer the one the model holds.
             AppModelTestAccess::revokeCaptureCommand(m, c);
             return c;
         },
         std::nullopt, true},
        {"audio choice changed",
         [](AppModel& m, const AppModel::CaptureCommand& c) {
             m.setIncludeComputerAudio(!m.includeComputerAudio());
             return c;
         },
         "Audio sources changed. Review the current setup and choose Start again.", false},
        {"quit begun",
         [](AppModel& m, const AppModel::CaptureCommand& c) {
             AppModelTestAccess::beginTermination(m);
             return c;
         },
         std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        readyToStart();
        onMain([&] { model->setNotice(std::nullopt); });
        const auto command = onMain([&] { return model->prepareStartSession(std::nullopt); });
        ASSERT_TRUE(command);
        const AppModel::CaptureCommand executed = onMain([&] { return row.meanwhile(*model, *command); });
        if (row.preparedKept) {
            // A newer start takes the slot before the old command runs.
            ASSERT_TRUE(runUntil([&] { return model->canStartSession(); }));
            ASSERT_TRUE(onMain([&] { return model->prepareStartSession(std::nullopt).has_value(); }));
        }
        await([&] { return AppModelTestAccess::executeCaptureCommand(*model, executed, CancellationToken()); });
        onMain([&] {
            EXPECT_EQ(model->notice(), row.notice ? std::optional<std::string>(*row.notice) : std::nullopt);
            EXPECT_EQ(model->preparedCaptureCommand().has_value(), row.preparedKept);
            EXPECT_NE(model->phase(), CapturePhase::recording);
        });
        if (row.preparedKept) {
            // The newer command is untouched; its own owner withdraws it.
            onMain([&] { AppModelTestAccess::revokeCaptureCommand(*model, *model->preparedCaptureCommand()); });
        }
        expectNothingLeft(command->core);
        closeModel();
    }
}

// Quit separates the two kinds of command: a pause is dropped and its lease released while the
// recording goes on, but a stop prepared for the drain is executed, since the meeting has to be
// closed before the app can leave.
TEST_F(AppModelCaptureCommandsTest, DuringQuitAPreparedPauseIsWithdrawnAndAStopStillRuns) {
    readyToStart();
    startRecording();
    const auto pause = onMain([&] { return AppModelTestAccess::preparePauseOrResume(*model); });
    ASSERT_TRUE(pause);
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *pause, CancellationToken()); });
    onMain([&] {
        EXPECT_EQ(model->phase(), CapturePhase::recording);
        EXPECT_FALSE(model->preparedCaptureCommand());
    });
    EXPECT_FALSE(gateHolds(pause->core));
    const auto stop = onMain([&] { return AppModelTestAccess::prepareStopSession(*model, false, true); });
    ASSERT_TRUE(stop);
    await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *stop, CancellationToken()); });
    expectNothingLeft(stop->core);
    onMain([&] { EXPECT_FALSE(isActive(model->phase())); });
}

// Here the start has been prepared but not executed, so there is no flight to wait for. The stop
// request removes it at once: the notice, the empty slot and the idle state are checked in the
// same block, without polling.
TEST_F(AppModelCaptureCommandsTest, AStopPressedBeforeAPreparedStartRunsWithdrawsTheStart) {
    readyToStart();
    const auto command = onMain([&] { return model->prepareStartSession(std::nullopt); });
    ASSERT_TRUE(command);
    onMain([&] {
        EXPECT_FALSE(AppModelTestAccess::prepareStopSession(*model, false, false));
        EXPECT_EQ(model->notice(), std::optional<std::string>("Preparation was cancelled. No new capture started."));
        EXPECT_FALSE(model->preparedCaptureCommand());
        EXPECT_FALSE(model->isBusy());
    });
    EXPECT_FALSE(gateHolds(command->core));
    expectNothingLeft(command->core);
}

// Withdrawal depends on the claim. An unclaimed command is simply revoked, and a repeated call
// changes nothing. A claimed stop can no longer be taken back, so the model sees it through
// instead and remembers its id, so that a second withdrawal does not start it again.
TEST_F(AppModelCaptureCommandsTest, WithdrawalRevokesOnceAndCarriesAClaimedStopThroughOnce) {
    readyToStart();
    // An unclaimed start: withdrawn, then nothing left to withdraw.
    const auto command = onMain([&] { return model->prepareStartSession(std::nullopt); });
    ASSERT_TRUE(command);
    onMain([&] {
        AppModelTestAccess::revokeCaptureCommand(*model, *command);
        EXPECT_FALSE(model->preparedCaptureCommand());
        EXPECT_FALSE(model->isBusy());
        AppModelTestAccess::revokeCaptureCommand(*model, *command);
        EXPECT_FALSE(model->preparedCaptureCommand());
    });
    EXPECT_FALSE(gateHolds(command->core));

    // A stop claimed while still prepared is executed once, however often it is withdrawn.
    startRecording();
    const auto stop = onMain([&] { return AppModelTestAccess::prepareStopSession(*model, false, false); });
    ASSERT_TRUE(stop);
    // Claiming the command here puts it into the state of a stop that was accepted while the model
    // still lists it as prepared.
    const std::shared_ptr<CaptureCall> taken = stop->core->claim(gate_);
    onMain([&] {
        AppModelTestAccess::revokeCaptureCommand(*model, *stop);
        EXPECT_EQ(AppModelTestAccess::acceptedStopCleanupID(*model), stop->id);
        EXPECT_TRUE(model->preparedCaptureCommand()) << "a claimed stop is not dropped";
        AppModelTestAccess::revokeCaptureCommand(*model, *stop);
    });
    // The remembered id is cleared when the carried-out stop has ended, so its absence is the sign
    // that the single run is over and its notice can be read.
    ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::acceptedStopCleanupID(*model); }));
    // It ran once: it could not claim again, so it reports the stop's trouble.
    const std::optional<std::string> shown = notice();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("Capture stop needs attention. ", 0), 0u);
    taken->finish();
    expectNothingLeft(stop->core);
}

TEST_F(AppModelCaptureCommandsTest, AnUpdateReservationRefusesAStartWithItsNotice) {
    readyToStart();
    // The reservation is made in the gate directly, so the model learns of it when it asks for
    // admission. It is given back before the final check, because the gate would otherwise still
    // hold it.
    const UpdateReservation reservation =
        onMain([&] { return gate_->reserveUpdate(UpdateOperationID{UUID::random()}); });
    onMain([&] {
        // The guards still allow it; the gate refuses the admission.
        (void)model->prepareStartSession(std::nullopt);
        EXPECT_FALSE(model->preparedCaptureCommand());
    });
    const std::optional<std::string> shown = notice();
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "Capture is temporarily unavailable during an update.");
    onMain([&] { gate_->cancelBeforeNativeHandoff(reservation); });
    expectNothingLeft();
}

// ---- The state table -----------------------------------------------------------------------------

TEST_F(AppModelCaptureCommandsTest, TheGuardsAndTheStatusFollowTheCaptureState) {
    // Rows are filled in by position, so the four flags have to be read in this order: start,
    // pause or resume, stop or cancel, cancel the preparation. The status is a view, so the text
    // behind it must outlive the check.
    struct Expected {
        bool start, pauseOrResume, stopOrCancel, cancelPreparation;
        CoordinatorOperation operation;
        std::string_view status;
    };
    readyToStart();
    // The six values are read in one main-thread block, so they describe the same moment and no
    // finishing flight can change the state between two of them. The trace puts the state's name
    // into a failure message.
    auto check = [&](const char* state, const Expected& e) {
        SCOPED_TRACE(state);
        onMain([&] {
            EXPECT_EQ(model->canStartSession(), e.start);
            EXPECT_EQ(model->canPauseOrResumeCapture(), e.pauseOrResume);
            EXPECT_EQ(model->canStopOrCancelCapture(), e.stopOrCancel);
            EXPECT_EQ(model->canCancelSessionPreparation(), e.cancelPreparation);
            EXPECT_EQ(model->captureOperation(), e.operation);
            EXPECT_EQ(model->captureStatusLabel(), e.status);
        });
    };
    // The label is copied into a string that lives for the whole test, because the row keeps only
    // a view of it. The expected text is taken from the phase itself: when no command is pending,
    // the status is just the phase's label.
    const std::string idleLabel = onMain([&] { return std::string(label(model->phase())); });
    check("idle", {true, false, false, false, CoordinatorOperation::idle, idleLabel});

    const auto command = onMain([&] { return model->prepareStartSession(std::nullopt); });
    ASSERT_TRUE(command);
    // A stop now would withdraw the prepared start: it reads as a cancel.
    check("start prepared", {false, false, true, true, CoordinatorOperation::preparing, "Preparing\u2026"});

    capture_->script(testing::FakeCaptureCall::prepare, testing::FakeCall::hang());
    launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *command, CancellationToken()); });
    ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1; }));
    // The row equals the one before it: whether the start waits for execution or is already in
    // flight, the user sees the same status and the same choices.
    check("start flying", {false, false, true, true, CoordinatorOperation::preparing, "Preparing\u2026"});
    capture_->releaseHung();
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording && !model->isBusy(); }));
    const std::string recording = onMain([&] { return std::string(label(model->phase())); });
    check("recording", {false, true, true, false, CoordinatorOperation::idle, recording});

    const auto pause = onMain([&] { return AppModelTestAccess::preparePauseOrResume(*model); });
    ASSERT_TRUE(pause);
    // A prepared pause closes every guard in the table, including the stop. A prepared resume
    // further down leaves the stop open, because a stop may withdraw it.
    check("pause prepared", {false, false, false, false, CoordinatorOperation::pausing, "Pausing\u2026"});
    await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *pause, CancellationToken()); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused && !model->isBusy(); }));
    const std::string paused = onMain([&] { return std::string(label(model->phase())); });
    check("paused", {false, true, true, false, CoordinatorOperation::idle, paused});

    const auto resume = onMain([&] { return AppModelTestAccess::preparePauseOrResume(*model); });
    ASSERT_TRUE(resume);
    check("resume prepared", {false, false, true, false, CoordinatorOperation::resuming, "Resuming\u2026"});
    // The resume is taken back so that the slot is free. With it still prepared, the next request
    // for a stop would withdraw the resume instead of returning a stop command.
    onMain([&] { AppModelTestAccess::revokeCaptureCommand(*model, *resume); });

    const auto stop = onMain([&] { return AppModelTestAccess::prepareStopSession(*model, false, false); });
    ASSERT_TRUE(stop);
    check("stop prepared", {false, false, false, false, CoordinatorOperation::stopping, "Stopping\u2026"});

    // Quit begins while the stop is still prepared. Operation and status go on showing the stop
    // until it has run; afterwards the phase's label returns, but the start stays off because the
    // app is leaving.
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    check("quitting", {false, false, false, false, CoordinatorOperation::stopping, "Stopping\u2026"});
    await([&] { return AppModelTestAccess::executeCaptureCommand(*model, *stop, CancellationToken()); });
    expectNothingLeft(stop->core);
    check("quit, stopped", {false, false, false, false, CoordinatorOperation::idle,
                            onMain([&] { return std::string(label(model->phase())); })});
}

TEST_F(AppModelCaptureCommandsTest, AnAudioSetupAtWorkOrAnUpdateKeepsTheStartOff) {
    readyToStart();
    onMain([&] {
        model->audioSetup()->begin(false);
        // The setup may still be idle after begin, and then the guards have no reason to be
        // closed. They are checked only when it is really at work, and the wait below covers both
        // cases.
        if (model->audioSetup()->phase() != AudioSetupPhase::idle) {
            EXPECT_FALSE(model->canConfigureAudio());
            EXPECT_FALSE(model->canStartSession());
        }
    });
    ASSERT_TRUE(runUntil([&] { return model->canStartSession(); }));
    const UpdateReservation reservation =
        onMain([&] { return gate_->reserveUpdate(UpdateOperationID{UUID::random()}); });
    onMain([&] {
        // Here the result of the preparation is checked as well as the slot: the refused press
        // returns no command. The reservation is cancelled in the same block, so the gate is free
        // for the final check.
        EXPECT_FALSE(model->prepareStartSession(std::nullopt));
        EXPECT_FALSE(model->preparedCaptureCommand());
        gate_->cancelBeforeNativeHandoff(reservation);
    });
    expectNothingLeft();
}

} // namespace capturecommands
} // namespace nimbra::appmodeltest
