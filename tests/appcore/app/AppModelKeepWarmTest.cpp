// Connection keep-warm over the real managed assistant connection and its
// test server: the first keep-alive 20 seconds after the start, one every
// 20 seconds while the meeting lasts, none once it ended; no loop without
// the rollout that asks for it; a loop whose workspace was replaced ends at
// its next tick.

#include "appcore/app/AppModelFixture.hpp"

#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "domain/AssistantFixtures.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/provider/AssistantStreamServer.hpp"

namespace nimbra::appmodeltest {
namespace {

using namespace std::chrono_literals;

constexpr ManagedNativeOptimizationProfile keepWarmProfile = ManagedNativeOptimizationProfile::latencyFlowV3;

class AppModelKeepWarmTest : public AppModelTest {
protected:
    ~AppModelKeepWarmTest() override {
        // The model and the connection go before the server they talk to.
        if (connection_) await([&] { return connection_->shutdownTestingConnections(); });
        closeModel();
        connection_.reset();
    }

    // The managed connection as the signed-in workspace builds it, pointed
    // at the test server.
    void buildWithManagedConnection(std::optional<ManagedNativeOptimizationProfile> profile) {
        const ManagedServiceConfiguration configuration = appConfiguration(profile);
        OpenAIAssistantProvider::TestingHooks hooks;
        hooks.managedConfiguration = configuration;
        hooks.account = account_;
        hooks.workGate = gate_;
        hooks.reusesTestingConnections = configuration.usesScopedStartupOptimizations();
        OpenAIAssistantProviderEnvironment connectionEnvironment;
        connectionEnvironment.transport.testingSeam =
            http::CurlTestingSeam{testing::TestCertificateAuthority::shared().certificateFile().string(), {}, {}};
        connectionEnvironment.managedBaseURLForTesting = *URL::parse(managed_.managedBaseURL());
        connection_ = OpenAIAssistantProvider::make(executor(), std::move(hooks), std::move(connectionEnvironment));

        AppModel::Environment e = environment({.profile = profile});
        e.cloudAssistantProvider = connection_;
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        ASSERT_EQ(inspect().cloudAssistantTransport, connection_);
    }

    // One answered request, which leaves the connection open for reuse.
    void askOnce() {
        AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
        context.requestID = RequestID{UUID::random()};
        std::get<AssistantMeetingContext>(context.scope.value).sessionID = SessionID{UUID::random()};
        const AssistantModelConfiguration configuration{AssistantProviderKind::managedService, "managed-default", 900,
                                                        45.5};
        auto connection = connection_;
        await([connection, context, configuration]() -> boost::asio::awaitable<void> {
            AssistantProviderEventStream events = co_await connection->stream(context, configuration, {});
            while (co_await events.next()) {
            }
        });
        ASSERT_TRUE(managed_.waitForExchanges(1));
    }

    std::size_t keepAlives() const {
        std::size_t count = 0;
        for (const testing::AssistantExchange& exchange : managed_.exchanges()) {
            if (exchange.kind == testing::AssistantExchange::Kind::keepAlive) ++count;
        }
        return count;
    }

    bool loopRunning() { return inspect().connectionKeepWarmRunning; }

    // Moves the continuous clock on and lets the main executor run what rang.
    void pass(std::chrono::nanoseconds duration) {
        clock_.advance(duration);
        main.runUntilIdle();
    }

    testing::ManagedAssistantServer managed_{{{tokenA, "account-a"}}};
    std::shared_ptr<OpenAIAssistantProvider> connection_;
};

TEST_F(AppModelKeepWarmTest, KeepAlivesEveryTwentySecondsWhileTheMeetingLasts) {
    buildWithManagedConnection(keepWarmProfile);
    askOnce();
    ASSERT_EQ(keepAlives(), 0u);

    // Started without an active meeting, the loop ends at its first tick
    // without a keep-alive.
    onMain([&] { AppModelTestAccess::startConnectionKeepWarm(*model); });
    EXPECT_TRUE(loopRunning());
    pass(20s);
    EXPECT_TRUE(runUntil([&] { return !AppModelTestAccess::inspect(*model).connectionKeepWarmRunning; }));
    EXPECT_EQ(keepAlives(), 0u);

    // A recording meeting; a second start while the loop runs adds nothing.
    const std::shared_ptr<SessionCoordinator> coordinator = inspect().coordinator;
    ASSERT_TRUE(coordinator);
    await([&] { return coordinator->start(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0}, "Sync"); });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
    onMain([&] {
        AppModelTestAccess::startConnectionKeepWarm(*model);
        AppModelTestAccess::startConnectionKeepWarm(*model);
    });

    // Nothing at once, nothing before 20 seconds.
    pass(19s);
    EXPECT_FALSE(managed_.waitForExchanges(2, 300ms)) << "a keep-alive before 20 seconds";
    EXPECT_EQ(keepAlives(), 0u);
    pass(1s);
    ASSERT_TRUE(managed_.waitForExchanges(2));
    EXPECT_TRUE(runUntil([&] { return keepAlives() == 1; }));
    const testing::AssistantExchange keepAlive = managed_.exchanges().back();
    EXPECT_EQ(keepAlive.kind, testing::AssistantExchange::Kind::keepAlive);
    EXPECT_EQ(keepAlive.status, 204);
    // The next one follows: the loop sleeps again once the first keep-alive
    // has answered, which the server cannot tell us, so time moves on a
    // second at a time. One loop only.
    bool again = false;
    for (int second = 0; second < 60 && !again; ++second) {
        pass(1s);
        again = managed_.waitForExchanges(3, 20ms);
    }
    ASSERT_TRUE(again);
    EXPECT_FALSE(managed_.waitForExchanges(4, 300ms)) << "a second loop";
    EXPECT_EQ(keepAlives(), 2u);
    EXPECT_TRUE(loopRunning());

    // The meeting ends: the loop ends at its next tick without a keep-alive.
    await([&] { return coordinator->stop(); });
    ASSERT_TRUE(runUntil([&] { return !isActive(model->phase()); }));
    for (int second = 0; second < 60 && loopRunning(); ++second) pass(1s);
    EXPECT_FALSE(loopRunning());
    EXPECT_EQ(keepAlives(), 2u);
}

TEST_F(AppModelKeepWarmTest, NoLoopWithoutTheRolloutThatAsksForIt) {
    // A profile from before the keep-warm.
    buildWithManagedConnection(ManagedNativeOptimizationProfile::latencyFlowV2);
    onMain([&] { AppModelTestAccess::startConnectionKeepWarm(*model); });
    EXPECT_FALSE(loopRunning());
}

TEST_F(AppModelKeepWarmTest, TheLoopOfAReplacedWorkspaceEndsAtItsTickWithoutAKeepAlive) {
    buildWithManagedConnection(keepWarmProfile);
    askOnce();
    // Account A records; its loop sleeps toward its first keep-alive.
    const std::shared_ptr<SessionCoordinator> coordinatorOfA = inspect().coordinator;
    ASSERT_TRUE(coordinatorOfA);
    await([&] {
        return coordinatorOfA->start(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0}, "A's sync");
    });
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
    onMain([&] { AppModelTestAccess::startConnectionKeepWarm(*model); });
    ASSERT_TRUE(loopRunning());

    // Before it ticks, the account changes: A signs out through the model
    // (its workspace is taken apart), then B signs in and its workspace opens.
    rememberRepository();
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->state().isSignedIn() && !model->accountWorkspace()->isBusy();
    }, 30s));
    account_->setToken(tokenB, accountB);
    onMain([&] { model->accountWorkspace()->signIn(); });
    ASSERT_TRUE(runUntil([&] {
        return model->storageReady() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }, 30s));
    ASSERT_EQ(inspect().cloudSubject, accountB);
    EXPECT_TRUE(loopRunning()) << "nothing but its own tick ends the loop";

    // A's loop ticks: it ends, and nothing was sent for A's workspace.
    pass(20s);
    EXPECT_TRUE(runUntil([&] { return !AppModelTestAccess::inspect(*model).connectionKeepWarmRunning; }));
    EXPECT_FALSE(managed_.waitForExchanges(2, 300ms)) << "a keep-alive after the workspace was replaced";
    EXPECT_EQ(keepAlives(), 0u);

    // A's capture ends (its store closed with its workspace) and its
    // coordinator goes.
    (void)attempt(coordinatorOfA->stop());
    (void)attempt(coordinatorOfA->shutdown());
}

} // namespace
} // namespace nimbra::appmodeltest
