// A shutdown through the model over the real login-manager adapter (a
// private bus and a mock of the login manager, started and stopped by PID):
// while the application runs it holds a shutdown delay; the shutdown asks
// the shell to quit, and the delay is let go when the drain has ended. With
// no shell to quit, the shutdown is not held, and a cancelled shutdown is
// held again.

#include "appcore/app/AppModelFixture.hpp"

#include <cstdlib>

#include "adapters/system/LogindSystemInterruptions.hpp"
#include "support/system/LogindTestPeers.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodelterminationlogindtest {
namespace {

using appmodeltest::AppModelTest;
using testing::LogindTestPeers;
using Inhibitor = LogindTestPeers::Inhibitor;

const Inhibitor shutdownDelay{"shutdown", "Nimbra", "Saving the meeting and notes before quitting", "delay"};

class AppModelTerminationLogindTest : public AppModelTest {
protected:
    void SetUp() override {
        if (auto reason = LogindTestPeers::unavailableReason()) {
            if (std::getenv("NIMBRA_REQUIRE_SYSTEM_BUS") != nullptr) FAIL() << *reason;
            GTEST_SKIP() << *reason;
        }
    }

    ~AppModelTerminationLogindTest() override {
        // The model and its adapter go before the bus they talk to.
        closeModel();
        peers_.reset();
    }

    // The model over the real adapter on a private bus, started up and
    // watching; `withShell`: the shell's quit is installed.
    void buildOverPrivateBus(bool withShell) {
        peers_ = LogindTestPeers::start(/*withLoginManager=*/true);
        auto watching = std::make_shared<bool>(false);
        auto adapter = LogindSystemInterruptions::make(
            executor(), main.executor(),
            {.busAddress = peers_->address(), .onWatchingForTesting = [watching] { *watching = true; }});
        AppModel::Environment e = environment({});
        e.systemInterruptions = adapter;
        model = onMain([&] { return AppModel::make(std::move(e)); });
        if (withShell) onMain([&] { model->setTerminationRequestAction([this] { ++quitRequests_; }); });
        startUp();
        ASSERT_TRUE(runUntil([&] { return *watching; })) << "the adapter never reported watching";
    }

    // Runs the model until the login manager lists `expected`.
    bool inhibitorsBecome(const std::vector<Inhibitor>& expected) {
        return runUntil([&] { return peers_->listInhibitors() == expected; }, std::chrono::seconds(5));
    }

    std::unique_ptr<LogindTestPeers> peers_;
    int quitRequests_ = 0;
};

TEST_F(AppModelTerminationLogindTest, AShutdownAsksTheShellToQuitAndIsHeldUntilTheDrainEnded) {
    buildOverPrivateBus(/*withShell=*/true);
    ASSERT_TRUE(inhibitorsBecome({shutdownDelay})) << "the running application holds a shutdown";

    peers_->emitPrepareForShutdown(true);
    ASSERT_TRUE(runUntil([&] { return quitRequests_ == 1; })) << "the shell's quit was not asked for";
    EXPECT_EQ(onMain([&] { return model->terminationOrigin(); }), TerminationOrigin::system);
    EXPECT_EQ(peers_->listInhibitors(), std::vector<Inhibitor>{shutdownDelay}) << "held until the drain ends";

    // The shell's quit runs the drain.
    await([&] { return model->prepareForTermination(); });
    EXPECT_TRUE(inhibitorsBecome({})) << "still listed: " << peers_->listInhibitors().size();
    // A cancelled shutdown after the quit holds nothing again.
    peers_->emitPrepareForShutdown(false);
    main.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(peers_->listInhibitors(), std::vector<Inhibitor>{});
}

TEST_F(AppModelTerminationLogindTest, WithoutAShellTheShutdownGoesOnAndACancelledOneIsHeldAgain) {
    buildOverPrivateBus(/*withShell=*/false);
    ASSERT_TRUE(inhibitorsBecome({shutdownDelay}));

    peers_->emitPrepareForShutdown(true);
    EXPECT_TRUE(inhibitorsBecome({})) << "nothing quits, so nothing holds the shutdown";
    peers_->emitPrepareForShutdown(false);
    EXPECT_TRUE(inhibitorsBecome({shutdownDelay})) << "a cancelled shutdown is held again";
    onMain([&] { EXPECT_FALSE(AppModelTestAccess::inspect(*model).terminationInProgress); });
}

} // namespace
} // namespace nimbra::appmodelterminationlogindtest
