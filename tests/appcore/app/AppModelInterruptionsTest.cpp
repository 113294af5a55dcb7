// System interruptions on a fake port: the port hears whether a meeting
// records; a sleep or a locked session pauses only a recording meeting and
// holds the sleep back until the pause has run (or the login manager's
// limit has passed); the handlers hold the model weakly and their watch ends
// with it.

#include "appcore/app/AppModelFixture.hpp"

namespace nimbra::appmodeltest {
namespace {

class AppModelInterruptionsTest : public AppModelTest {
protected:
    static CaptureConfiguration interruptionTestConfiguration() {
        return CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0};
    }

    // A meeting started straight on the session coordinator, as a capture
    // start leaves it: recording.
    std::shared_ptr<SessionCoordinator> startRecording() {
        const std::shared_ptr<SessionCoordinator> coordinator = inspect().coordinator;
        EXPECT_TRUE(coordinator);
        if (!coordinator) return nullptr;
        await([&] { return coordinator->start(interruptionTestConfiguration(), "Weekly sync"); });
        EXPECT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
        return coordinator;
    }

    // Delivers a sleep on the main thread; whether the model still held the
    // delay when its handler returned.
    bool sleepHeld() {
        return onMain([&] { return interruptions_->sleep(); });
    }
};

TEST_F(AppModelInterruptionsTest, ThePortHearsWhetherAMeetingRecords) {
    build();
    startUp();
    EXPECT_EQ(interruptions_->starts, 1);
    EXPECT_FALSE(interruptions_->recording);

    const std::shared_ptr<SessionCoordinator> coordinator = startRecording();
    ASSERT_TRUE(coordinator);
    // The phase change reaches the port in the turn after it.
    EXPECT_TRUE(runUntil([&] { return interruptions_->recording; })) << "a recording meeting holds the sleep back";

    await([&] { return coordinator->pause(); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused; }));
    EXPECT_TRUE(runUntil([&] { return !interruptions_->recording; })) << "a paused meeting needs no pause before sleep";

    await([&] { return coordinator->resume(); });
    EXPECT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording && interruptions_->recording; }));

    await([&] { return coordinator->stop(); });
    EXPECT_TRUE(runUntil([&] { return !isActive(model->phase()) && !interruptions_->recording; }));
}

TEST_F(AppModelInterruptionsTest, NothingToPauseLetsTheSleepGoOnAtOnce) {
    build();
    startUp();
    onMain([&] { model->setNotice(std::nullopt); });
    // Idle: neither event pauses anything or says anything.
    EXPECT_FALSE(sleepHeld());
    onMain([&] { interruptions_->lock(); });
    onMain([&] {
        EXPECT_FALSE(model->notice());
        EXPECT_EQ(model->phase(), CapturePhase::idle);
        EXPECT_FALSE(model->preparedCaptureCommand());
    });

    // Paused: left alone as well.
    const std::shared_ptr<SessionCoordinator> coordinator = startRecording();
    ASSERT_TRUE(coordinator);
    await([&] { return coordinator->pause(); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused; }));
    EXPECT_FALSE(sleepHeld());
    onMain([&] { interruptions_->lock(); });
    onMain([&] {
        EXPECT_FALSE(model->notice());
        EXPECT_EQ(model->phase(), CapturePhase::paused);
    });
    await([&] { return coordinator->stop(); });
}

TEST_F(AppModelInterruptionsTest, ASleepWhileRecordingPausesTheMeetingAndSaysSo) {
    build();
    startUp();
    const std::shared_ptr<SessionCoordinator> coordinator = startRecording();
    ASSERT_TRUE(coordinator);
    onMain([&] { model->setNotice(std::nullopt); });
    // The sleep waits until the pause has run: the meeting is paused when
    // the delay is let go.
    std::optional<CapturePhase> phaseAtRelease;
    EXPECT_TRUE(onMain([&] { return interruptions_->sleep([&] { phaseAtRelease = model->phase(); }); }));
    ASSERT_TRUE(runUntil([&] { return interruptions_->sleepDelayReleased(); }));
    EXPECT_EQ(phaseAtRelease, CapturePhase::paused);
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused && !model->isBusy(); }));
    onMain([&] {
        EXPECT_EQ(model->notice(), std::optional<std::string>(std::string(systemInterruptionPauseNotice)));
        EXPECT_FALSE(model->preparedCaptureCommand());
        EXPECT_FALSE(model->sessionControlFlight());
    });
    EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.empty());
    // Nothing resumes by itself; a locked session leaves the paused meeting alone.
    onMain([&] { interruptions_->lock(); });
    onMain([&] { EXPECT_EQ(model->phase(), CapturePhase::paused); });
    await([&] { return coordinator->stop(); });
}

TEST_F(AppModelInterruptionsTest, APauseThatHangsHoldsTheSleepNoLongerThanTheLoginManagersLimit) {
    build();
    startUp();
    const std::shared_ptr<SessionCoordinator> coordinator = startRecording();
    ASSERT_TRUE(coordinator);
    // The capture service does not answer the pause.
    capture_->script(testing::FakeCaptureCall::stop, testing::FakeCall::hang());
    EXPECT_TRUE(sleepHeld());
    ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1; }));
    clock_.advance(AppModel::systemSleepDelayLimit - std::chrono::milliseconds(1));
    main.runUntilIdle();
    EXPECT_FALSE(interruptions_->sleepDelayReleased());
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(runUntil([&] { return interruptions_->sleepDelayReleased(); }));
    // The pause still ends once the service answers.
    capture_->releaseHung();
    EXPECT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused && !model->isBusy(); }));
    await([&] { return coordinator->stop(); });
}

TEST_F(AppModelInterruptionsTest, TheHandlersHoldTheModelWeaklyAndTheWatchEndsWithIt) {
    build();
    startUp();
    EXPECT_EQ(interruptions_->starts, 1);
    EXPECT_EQ(activation_->observerCount(), 1u);
    EXPECT_EQ(interruptions_->stops, 0);

    closeModel();
    EXPECT_EQ(interruptions_->stops, 1) << "the port stops watching once the model lets go of it";
    EXPECT_EQ(activation_->observerCount(), 0u);
    // Late events reach nobody: the sleep goes on at once.
    EXPECT_FALSE(sleepHeld());
    onMain([&] {
        interruptions_->lock();
        activation_->notifyBecameActive();
    });
}

} // namespace
} // namespace nimbra::appmodeltest
