// Connection keep-warm across an account change: the loop started for the
// first account's meeting outlives the sign-out and the next account's
// sign-in only until its next tick, which ends it without a keep-alive.

#include "appcore/app/AppModelFixture.hpp"

#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "domain/AssistantFixtures.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/provider/AssistantStreamServer.hpp"

namespace nimbra::appmodelkeepwarmaccountchangetest {
namespace {

using namespace std::chrono_literals;
using appmodeltest::AppModelTest;
using appmodeltest::appConfiguration;
using clienttest::accountA;
using clienttest::accountB;
using clienttest::tokenA;
using clienttest::tokenB;

constexpr ManagedNativeOptimizationProfile keepWarmProfile = ManagedNativeOptimizationProfile::latencyFlowV3;

class AppModelKeepWarmAccountChangeTest : public AppModelTest {
protected:
    ~AppModelKeepWarmAccountChangeTest() override {
        if (connection_) await([&] { return connection_->shutdownTestingConnections(); });
        closeModel();
        for (const auto& coordinator : retiredCoordinators_) (void)attempt(coordinator->shutdown());
        connection_.reset();
    }

    // The model over the managed connection, pointed at the test server.
    void buildWithManagedConnection() {
        const ManagedServiceConfiguration configuration = appConfiguration(keepWarmProfile);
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
        AppModel::Environment e = environment({.profile = keepWarmProfile});
        e.cloudAssistantProvider = connection_;
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        ASSERT_EQ(inspect().cloudAssistantTransport, connection_);
    }

    std::shared_ptr<SessionCoordinator> startMeeting(const std::string& title) {
        const std::shared_ptr<SessionCoordinator> coordinator = inspect().coordinator;
        EXPECT_TRUE(coordinator);
        if (!coordinator) return nullptr;
        await([&] { return coordinator->start(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 4.0}, title); });
        EXPECT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording; }));
        return coordinator;
    }

    std::vector<testing::AssistantExchange> keepAlives() const {
        std::vector<testing::AssistantExchange> found;
        for (const testing::AssistantExchange& exchange : managed_.exchanges()) {
            if (exchange.kind == testing::AssistantExchange::Kind::keepAlive) found.push_back(exchange);
        }
        return found;
    }

    // One answered request, which leaves a connection open to keep warm.
    void askOnce(std::size_t exchangesAfter) {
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
        ASSERT_TRUE(managed_.waitForExchanges(exchangesAfter));
    }

    bool loopRunning() { return inspect().connectionKeepWarmRunning; }

    void pass(std::chrono::nanoseconds duration) {
        clock_.advance(duration);
        main.runUntilIdle();
    }

    testing::ManagedAssistantServer managed_{{{tokenA, "account-a"}, {tokenB, "account-b"}}};
    std::shared_ptr<OpenAIAssistantProvider> connection_;
    std::vector<std::shared_ptr<SessionCoordinator>> retiredCoordinators_;
};

TEST_F(AppModelKeepWarmAccountChangeTest, TheLoopOfAReplacedWorkspaceEndsWithoutAKeepAlive) {
    buildWithManagedConnection();
    askOnce(1);
    // Account A records; its loop sleeps toward its first keep-alive.
    const std::shared_ptr<SessionCoordinator> coordinatorOfA = startMeeting("A's sync");
    ASSERT_TRUE(coordinatorOfA);
    onMain([&] { model->startConnectionKeepWarmForTesting(); });
    ASSERT_TRUE(loopRunning());

    // Before it ticks, the account changes: A signs out through the model
    // (its workspace is taken apart), then B signs in and its workspace opens.
    rememberRepository();
    retiredCoordinators_.push_back(coordinatorOfA);
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->state().isSignedIn() && !model->accountWorkspace()->isBusy();
    }, 30s));
    account_->setToken(tokenB, accountB);
    onMain([&] { model->accountWorkspace()->signIn(); });
    ASSERT_TRUE(runUntil([&] {
        return model->storageReady() && !model->inspectForTesting().cloudTransitionTaskRunning;
    }, 30s));
    ASSERT_EQ(inspect().cloudSubject, accountB);
    EXPECT_TRUE(loopRunning()) << "nothing but its own tick ends the loop";

    // A's loop ticks: it ends and nothing was sent for A's workspace.
    pass(20s);
    EXPECT_TRUE(runUntil([&] { return !model->inspectForTesting().connectionKeepWarmRunning; }));
    EXPECT_FALSE(managed_.waitForExchanges(2, 300ms)) << "a keep-alive after the workspace was replaced";
    EXPECT_TRUE(keepAlives().empty());

    // A's capture ends (its store closed with its workspace).
    (void)attempt(coordinatorOfA->stop());
}

} // namespace
} // namespace nimbra::appmodelkeepwarmaccountchangetest
