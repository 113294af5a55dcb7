// System interruptions through the model over the real login-manager
// adapter: a private bus and a mock of the login manager, both started and
// stopped by PID. While a meeting records the adapter holds a sleep delay;
// a sleep and the session resigning active reach the model's handlers, and
// the delay's descriptor closes only once the pause has run. Without a login
// manager one line is logged and the model carries on.

#include "appcore/app/AppModelFixture.hpp"

#include <cstdlib>

#include "adapters/system/LogindSystemInterruptions.hpp"
#include "support/system/LogindTestPeers.hpp"

namespace nimbra::appmodellogindtest {
namespace {

using appmodeltest::AppModelTest;
using testing::LogindTestPeers;
using Inhibitor = LogindTestPeers::Inhibitor;
using nimbra::testing::WorkspaceFault;

const Inhibitor sleepDelay{"sleep", "Nimbra", "Pausing the meeting being recorded", "delay"};

// The real adapter between the system and the model, counting what reaches
// the model's handlers and whether the model let go of each sleep delay
// before its handler returned.
class ObservedInterruptions final : public SystemInterruptions {
public:
    explicit ObservedInterruptions(std::shared_ptr<SystemInterruptions> adapter) : adapter_(std::move(adapter)) {}

    void start(SystemInterruptionHandlers handlers) override {
        adapter_->start({
            .willSleep =
                [this, model = std::move(handlers.willSleep)](SleepDelay delay) {
                    ++sleeps;
                    auto released = std::make_shared<bool>(false);
                    auto inner = std::make_shared<SleepDelay>(std::move(delay));
                    model(SleepDelay([this, released, inner] {
                        *released = true;
                        if (phaseNow) phaseAtRelease = phaseNow();
                        inner->release();
                    }));
                    if (*released) ++releasedBeforeReturn;
                },
            .sessionResignedActive =
                [this, model = std::move(handlers.sessionResignedActive)] {
                    ++resignations;
                    model();
                },
        });
    }
    void setRecording(bool recording) override { adapter_->setRecording(recording); }
    void stop() override { adapter_->stop(); }

    int sleeps = 0;
    int releasedBeforeReturn = 0;
    // The model's phase when it let go of the last sleep delay.
    std::function<CapturePhase()> phaseNow;
    std::optional<CapturePhase> phaseAtRelease;
    int resignations = 0;

private:
    std::shared_ptr<SystemInterruptions> adapter_;
};

class AppModelLogindTest : public AppModelTest {
protected:
    void SetUp() override {
        if (auto reason = LogindTestPeers::unavailableReason()) {
            if (std::getenv("NIMBRA_REQUIRE_SYSTEM_BUS") != nullptr) FAIL() << *reason;
            GTEST_SKIP() << *reason;
        }
    }

    ~AppModelLogindTest() override {
        // The model and its adapter go before the bus they talk to.
        closeModel();
        peers_.reset();
    }

    // The model over the real adapter on a private bus, started up and
    // watching.
    void buildOverPrivateBus(bool withLoginManager) {
        peers_ = LogindTestPeers::start(withLoginManager);
        auto watching = std::make_shared<bool>(false);
        auto adapter = LogindSystemInterruptions::make(
            executor(), main.executor(),
            {.busAddress = peers_->address(), .onWatchingForTesting = [watching] { *watching = true; }});
        observed_ = std::make_shared<ObservedInterruptions>(adapter);
        AppModel::Environment e = environment({});
        e.systemInterruptions = observed_;
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        ASSERT_TRUE(runUntil([&] { return *watching; })) << "the adapter never reported watching";
    }

    std::shared_ptr<SessionCoordinator> startRecording() {
        const std::shared_ptr<SessionCoordinator> coordinator = inspect().coordinator;
        EXPECT_TRUE(coordinator);
        if (!coordinator) return nullptr;
        await([&] { return coordinator->start(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0}, "Sync"); });
        EXPECT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
        return coordinator;
    }

    std::unique_ptr<LogindTestPeers> peers_;
    std::shared_ptr<ObservedInterruptions> observed_;
};

TEST_F(AppModelLogindTest, ARecordingMeetingHoldsTheSleepAndTheSystemEventsReachTheModel) {
    buildOverPrivateBus(/*withLoginManager=*/true);
    EXPECT_EQ(peers_->listInhibitors(), std::vector<Inhibitor>{}) << "nothing records yet";

    const std::shared_ptr<SessionCoordinator> coordinator = startRecording();
    ASSERT_TRUE(coordinator);
    EXPECT_EQ(peers_->waitForInhibitors({sleepDelay}), std::vector<Inhibitor>{sleepDelay})
        << "the model told the adapter that a meeting records";

    // The sleep reaches the model, which holds the delay while the pause
    // runs (its checkpoint held a moment by the server) and closes its
    // descriptor once the meeting is paused.
    observed_->phaseNow = [this] { return model->phase(); };
    server().scriptFaults({WorkspaceFault::delayed("put", std::chrono::milliseconds(800))});
    peers_->emitPrepareForSleep(true);
    ASSERT_TRUE(runUntil([&] { return observed_->sleeps == 1; }));
    EXPECT_EQ(observed_->releasedBeforeReturn, 0);
    EXPECT_EQ(peers_->listInhibitors(), std::vector<Inhibitor>{sleepDelay}) << "the delay went before the pause ran";
    ASSERT_TRUE(runUntil([&] { return observed_->phaseAtRelease.has_value(); }));
    EXPECT_EQ(observed_->phaseAtRelease, CapturePhase::paused);
    EXPECT_EQ(peers_->waitForInhibitors({}), std::vector<Inhibitor>{});
    peers_->emitPrepareForSleep(false);

    // A lock, then the session turning inactive.
    peers_->lockSession();
    ASSERT_TRUE(runUntil([&] { return observed_->resignations == 1; }));
    peers_->setSessionActive(false);
    ASSERT_TRUE(runUntil([&] { return observed_->resignations == 2; }));
    EXPECT_EQ(observed_->sleeps, 1);

    // The sleep paused the meeting through the model's own capture command.
    ASSERT_TRUE(runUntil([&] { return !model->isBusy(); }));
    EXPECT_EQ(onMain([&] { return model->phase(); }), CapturePhase::paused);

    // Once nothing records, no delay is held.
    await([&] { return coordinator->stop(); });
    ASSERT_TRUE(runUntil([&] { return !isActive(model->phase()); }));
    EXPECT_EQ(peers_->waitForInhibitors({}), std::vector<Inhibitor>{});
}

TEST_F(AppModelLogindTest, WithoutALoginManagerOneLineIsLoggedAndTheModelCarriesOn) {
    buildOverPrivateBus(/*withLoginManager=*/false);
    const std::shared_ptr<SessionCoordinator> coordinator = startRecording();
    ASSERT_TRUE(coordinator);
    await([&] { return coordinator->stop(); });
    ASSERT_TRUE(runUntil([&] { return !isActive(model->phase()); }));
    // The recording changes went to the adapter; it said once that it cannot watch.
    const auto lines = [&] { return log_->lines("com.tolvane.Nimbra", "SystemInterruptions"); };
    ASSERT_TRUE(runUntil([&] { return !lines().empty(); }));
    main.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(lines(), std::vector<std::string>{"system_interruptions_unavailable reason=no_login_manager "
                                                "error=org.freedesktop.DBus.Error.ServiceUnknown"});
    EXPECT_EQ(observed_->sleeps, 0);
    EXPECT_EQ(observed_->resignations, 0);
    onMain([&] { EXPECT_TRUE(model->storageReady()); });
}

} // namespace
} // namespace nimbra::appmodellogindtest
