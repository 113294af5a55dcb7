// The capture key (Ctrl+Shift+\ by default) in each capture state, over the
// real session coordinator and the fake capture service: idle it starts a
// meeting; recording it stops it and asks for AI notes; while a start or a
// resume is under way it cancels that instead of stopping; with a stop in
// flight it does nothing. Whatever a press prepared is either run or given
// back to the gate.

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace captureshortcuttest {

using Kind = AppModel::CaptureShortcutCommand::Kind;

class AppModelCaptureShortcutTest : public AppModelCaptureTest {
protected:
    // The capture key as the console window's key monitor hands it over.
    bool pressCaptureKey() {
        return onMain([&] {
            return model->handleLocalShortcut(KeyboardShortcutKeyCode::backslash,
                                              KeyboardShortcutModifiers::command() | KeyboardShortcutModifiers::shift(),
                                              false, false);
        });
    }
};

TEST_F(AppModelCaptureShortcutTest, TheKeyStartsAMeetingAndStopsItWithNotes) {
    readyToStart();
    onMain([&] { model->setCloudNotesEnabled(true); });
    ASSERT_TRUE(pressCaptureKey());
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording && !model->isBusy(); }))
        << "the key started no meeting";
    expectNothingLeft();
    const std::optional<SessionID> meeting = onMain([&] { return model->activeSessionID(); });
    ASSERT_TRUE(meeting);

    ASSERT_TRUE(pressCaptureKey());
    ASSERT_TRUE(runUntil([&] { return !isActive(model->phase()) && !model->isBusy(); })) << "the key stopped nothing";
    expectNothingLeft();
    onMain([&] {
        ASSERT_EQ(AppModelTestAccess::stopFollowUpStarts(*model).size(), 1u);
        const AppModel::StopFollowUpStart& followUp = AppModelTestAccess::stopFollowUpStarts(*model).front();
        EXPECT_EQ(followUp.meeting, *meeting);
        EXPECT_TRUE(followUp.endedRecording);
        EXPECT_TRUE(followUp.generateCloudNotes);
    });
}

// A start the coordinator has taken is cancelled: stopped without notes, and
// no meeting records.
TEST_F(AppModelCaptureShortcutTest, AStartUnderWayIsCancelledNotStopped) {
    readyToStart();
    onMain([&] { model->setCloudNotesEnabled(true); });
    capture_->script(testing::FakeCaptureCall::prepare, testing::FakeCall::hang());
    const auto start = onMain([&] { return model->prepareStartSession(std::nullopt); });
    ASSERT_TRUE(start);
    launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *start, CancellationToken()); });
    ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1; }));

    const auto shortcut = onMain([&] { return model->captureSessionShortcutCommand(); });
    ASSERT_TRUE(shortcut);
    EXPECT_EQ(shortcut->kind, Kind::cancelStart);
    ASSERT_TRUE(shortcut->command);
    EXPECT_TRUE(shortcut->command->cancelsPreparation);
    EXPECT_FALSE(shortcut->command->generateCloudNotes);
    launch([&] { return model->executeSessionShortcut(*shortcut); });
    capture_->releaseHung();
    expectNothingLeft(start->core);
    expectNothingLeft(shortcut->command->core);
    onMain([&] {
        EXPECT_NE(model->phase(), CapturePhase::recording);
        for (const auto& followUp : AppModelTestAccess::stopFollowUpStarts(*model)) {
            EXPECT_FALSE(followUp.generateCloudNotes);
        }
    });
}

// A start that is only prepared, and one that runs before the coordinator
// took it, are withdrawn on the spot: the press carries no stop.
TEST_F(AppModelCaptureShortcutTest, AStartNotYetTakenIsWithdrawnOnTheSpot) {
    readyToStart();
    const auto prepared = onMain([&] { return model->prepareStartSession(std::nullopt); });
    ASSERT_TRUE(prepared);
    const auto shortcut = onMain([&] { return model->captureSessionShortcutCommand(); });
    ASSERT_TRUE(shortcut);
    EXPECT_EQ(shortcut->kind, Kind::cancelStart);
    EXPECT_FALSE(shortcut->command) << "a start not yet run needs no stop";
    expectNothingLeft(prepared->core);
    EXPECT_EQ(capture_->callCount(testing::FakeCaptureCall::start), 0u);

    ASSERT_TRUE(runUntil([&] { return model->canStartSession(); }))
        << "the withdrawn start left the capture blocked: " << notice().value_or("");
    std::optional<AppModel::CaptureCommand> running;
    {
        ActorPause pause(executor());
        running = onMain([&] { return model->prepareStartSession(std::nullopt); });
        ASSERT_TRUE(running);
        launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *running, CancellationToken()); });
        onMain([&] {
            const std::optional<AppModel::CaptureShortcutCommand> cancel = model->captureSessionShortcutCommand();
            ASSERT_TRUE(cancel);
            EXPECT_EQ(cancel->kind, Kind::cancelStart);
            EXPECT_FALSE(cancel->command) << "an unclaimed start needs no stop";
            EXPECT_EQ(model->captureStatusLabel(), "Cancelling preparation\u2026");
        });
    }
    expectNothingLeft(running->core);
    onMain([&] { EXPECT_NE(model->phase(), CapturePhase::recording); });
}

TEST_F(AppModelCaptureShortcutTest, AResumeUnderWayIsCancelledAndAStopInFlightTakesNoPress) {
    readyToStart();
    const auto resume = pausedWithAPreparedResume();
    ASSERT_TRUE(resume);
    {
        ActorPause hold(executor());
        launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *resume, CancellationToken()); });
        onMain([&] {
            ASSERT_EQ(model->captureOperation(), CoordinatorOperation::resuming);
            const std::optional<AppModel::CaptureShortcutCommand> cancel = model->captureSessionShortcutCommand();
            ASSERT_TRUE(cancel);
            EXPECT_EQ(cancel->kind, Kind::cancelResume);
            EXPECT_EQ(model->captureStatusLabel(), "Cancelling resume\u2026");
        });
    }
    expectNothingLeft(resume->core);
    onMain([&] { EXPECT_EQ(model->phase(), CapturePhase::paused); });

    // A stop in flight: the key prepares nothing, not even a second stop.
    const auto stop = onMain([&] { return AppModelTestAccess::prepareStopSession(*model, false, false); });
    ASSERT_TRUE(stop);
    {
        ActorPause hold(executor());
        launch([&] { return AppModelTestAccess::executeCaptureCommand(*model, *stop, CancellationToken()); });
        onMain([&] {
            ASSERT_TRUE(model->sessionStopFlight());
            EXPECT_FALSE(model->captureSessionShortcutCommand());
            EXPECT_TRUE(model->handleLocalShortcut(KeyboardShortcutKeyCode::backslash,
                                                   KeyboardShortcutModifiers::command() |
                                                       KeyboardShortcutModifiers::shift(),
                                                   false, false))
                << "the key is still the capture key";
        });
    }
    expectNothingLeft(stop->core);
    onMain([&] { EXPECT_FALSE(isActive(model->phase())); });
}

} // namespace captureshortcuttest
} // namespace nimbra::appmodeltest
