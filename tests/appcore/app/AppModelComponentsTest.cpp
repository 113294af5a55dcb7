// Bringing the components to life over a session coordinator handed in
// (the local mode with a coordinator): the meeting list, the two long-lived
// tasks, the coordinator's failure, and the one-second clock.

#include "appcore/app/AppModelFixture.hpp"

#include "domain/MeetingFixtures.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace {

using testing::FakeCall;
using testing::FakeStoreCall;

// Drives an app model without a cloud account over a session coordinator that the test hands in,
// backed by a fake store. Where a test needs meetings or a failure, it puts them into the store
// before building and starting the model, because the start is what reads the store. Results are
// then read back on the main executor, through the model's getters and an inspection of its tasks.
MeetingSnapshot completedMeeting(const std::string& title, Date createdAt) {
    MeetingSnapshot meeting;
    meeting.session =
        SessionRecord(SessionID::make(), title, createdAt, testing::sampleConfiguration(), std::nullopt);
    meeting.session.state = SessionState::completed;
    return meeting;
}

class AppModelComponentsTest : public AppModelTest {
protected:
    // The fixture keeps its own pointer to the coordinator it hands over, so a test can start or
    // stop a recording without going through the model.
    void buildLocal() {
        ModelOptions options;
        options.configured = false;
        options.accountService = false;
        options.localCoordinator = coordinator_;
        build(options);
    }

    // Must stay declared before the coordinator: members are initialised in declaration order, and
    // the coordinator's initialiser takes this store.
    std::shared_ptr<testing::FakeAdmittedMeetingStore> store_ =
        std::make_shared<testing::FakeAdmittedMeetingStore>(gate_);
    std::shared_ptr<SessionCoordinator> coordinator_ =
        SessionCoordinator::make(executor(), store_, capture_, SessionClock(sharedClock()), gate_, std::nullopt);
};

TEST_F(AppModelComponentsTest, TheMeetingListLoadsNewestFirstAndBothTasksStart) {
    // Seeded older first, 700'000'000 before 700'400'000, so a list that merely kept the seeding
    // order would fail the checks below.
    const MeetingSnapshot older = completedMeeting("Monday review", Date{700'000'000});
    const MeetingSnapshot newer = completedMeeting("Friday retro", Date{700'400'000});
    store_->seed(older);
    store_->seed(newer);
    buildLocal();
    startUp();
    onMain([&] {
        EXPECT_TRUE(model->storageReady());
        EXPECT_FALSE(model->isBusy());
        EXPECT_FALSE(model->notice());
        ASSERT_EQ(model->sessions().size(), 2u);
        EXPECT_EQ(model->sessions()[0].title, "Friday retro");
        EXPECT_EQ(model->sessions()[1].title, "Monday review");
        EXPECT_EQ(model->sessions()[0].phase, CapturePhase::completed);
        EXPECT_EQ(model->phase(), CapturePhase::idle);
        EXPECT_FALSE(model->activeSessionID());
        // Capture can be configured: the audio setup runs over the coordinator.
        EXPECT_TRUE(model->captureCompositionCompatible());
    });
    const AppModelTestAccess::Inspection inspection = inspect();
    EXPECT_TRUE(inspection.observationTaskRunning);
    EXPECT_TRUE(inspection.clockTaskRunning);
    EXPECT_EQ(inspection.snapshotCount, 2u);
    EXPECT_TRUE(inspection.lastSnapshotRevision.has_value());

    // Shutting the tasks down ends both.
    await([&] { return model->shutdownTasks(); });
    // Inspected anew, because the inspection above is a copy taken before the shutdown.
    EXPECT_FALSE(inspect().observationTaskRunning);
    EXPECT_FALSE(inspect().clockTaskRunning);
}

TEST_F(AppModelComponentsTest, ACoordinatorThatCannotOpenItsStoreShowsTheNoticeAndStartsNoTask) {
    // Has to be scripted before startUp, during which the recovery fails.
    store_->script(FakeStoreCall::recover, FakeCall::fail(CloudWorkspaceError(CloudWorkspaceError::Code::unavailable)));
    buildLocal();
    startUp();
    onMain([&] {
        EXPECT_FALSE(model->storageReady());
        EXPECT_FALSE(model->isBusy());
        ASSERT_TRUE(model->notice());
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the notice begins with this sentence.
        EXPECT_EQ(model->notice()->rfind("Saved meetings could not be loaded. Recording has not started. ", 0), 0u)
            << *model->notice();
        EXPECT_GT(model->notice()->size(),
                  std::string_view("Saved meetings could not be loaded. Recording has not started. ").size())
            << "the error's own sentence follows";
        EXPECT_TRUE(model->sessions().empty());
    });
    EXPECT_FALSE(inspect().observationTaskRunning);
    EXPECT_FALSE(inspect().clockTaskRunning);
}

TEST_F(AppModelComponentsTest, WhileRecordingTheClockMovesTheElapsedTimeEverySecond) {
    buildLocal();
    startUp();
    ASSERT_TRUE(onMain([&] { return model->storageReady(); }));
    CaptureConfiguration configuration;
    configuration.sources = {AudioSourceKind::microphone};
    configuration.localeIdentifier = "en-US";
    configuration.bufferDurationSeconds = 4.0;
    (void)run(coordinator_->start(configuration, "Standup"));
    // The recording was started on the coordinator directly, so the model learns of it later and
    // the test has to wait.
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
    // The baseline for both waits: if it reads 0.0, they need at least 1.0 and then 2.0.
    const double started = onMain([&] { return model->elapsedSeconds(); });
    ASSERT_TRUE(onMain([&] { return model->activeSessionID().has_value(); }));

    // The coordinator publishes nothing new; each tick asks it again.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(runUntil([&] { return model->elapsedSeconds() >= started + 1.0; }));
    // Advanced only after the first wait has passed, so a clock that ticked once and then stopped
    // would fail here.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(runUntil([&] { return model->elapsedSeconds() >= started + 2.0; }));
    onMain([&] {
        EXPECT_EQ(model->phase(), CapturePhase::recording);
        EXPECT_EQ(model->sessions().size(), 1u) << "the live meeting is listed";
    });
    (void)attempt(coordinator_->stop());
}

} // namespace
} // namespace nimbra::appmodeltest
