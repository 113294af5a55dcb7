// The provider's credential receiver over a recording credential source: the
// request's scope and role are checked before any source call, the source is
// read under a credentialReceiver scope that always goes back, and a key read
// for a request that stopped meanwhile is never handed on.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/account/AccountAdapterTestSupport.hpp"
#include "adapters/provider/OpenAICredentials.hpp"
#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantCredits.hpp"
#include "application/assistant/AssistantTestSupport.hpp"

namespace nimbra::openaiprovidercredentialreceivertest {
namespace {

using namespace assistanttest;
using Role = AssistantProviderWorkRole;
using WorkCode = AssistantWorkError::Code;

const std::string receiverKey = "sk-" + std::string(21, 'r');

// A credential source that checks its access as a real one does, records what
// it was asked and can act on the request while it "reads".
class RecordingCredentials final : public OpenAICredentials {
public:
    boost::asio::awaitable<AssistantCredentialStatus> status(OpenAICredentialAccess access) override {
        calls.push_back("status");
        access.validate();
        co_return AssistantCredentialStatus::available;
    }
    boost::asio::awaitable<std::optional<AssistantPersonalKey>> readOpenAIKey(OpenAICredentialAccess access) override {
        calls.push_back("read");
        access.validate();
        if (whileReading) whileReading();
        co_return AssistantPersonalKey(std::string(receiverKey));
    }

    std::vector<std::string> calls;
    std::function<void()> whileReading;
};

class OpenAIProviderCredentialReceiverTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& scope : scopes) scope->finish();
        // The request was never started: its admission goes back unclaimed.
        (void)gate->revokeAssistantAdmission(ownership->permit(), ownership->permit().admission(), true);
        ownership->close();
        expectEmptyGate(*gate);
    }

    std::shared_ptr<AssistantProviderWorkScope> borrow(Role role) {
        scopes.push_back(ownership->native()->borrow(role));
        return scopes.back();
    }
    // Whether the attempt can lend its credentialReceiver role again (it is
    // not still on loan from an earlier call).
    bool credentialRoleIsBack() {
        try {
            ownership->native()->borrow(Role::credentialReceiver)->finish();
            return true;
        } catch (const AssistantWorkError&) {
            return false;
        }
    }

    testing::AccountTestPool pool;
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<AssistantOwnership> ownership = AssistantOwnership::make(
        gate,
        gate->prepareAssistantReservation(AssistantReservationKind::request, freshCommand(), meetingRequest(1, 1), false,
                                          false),
        meetingRequest(1, 1));
    std::shared_ptr<RecordingCredentials> source = std::make_shared<RecordingCredentials>();
    OpenAIProviderCredentialReceiver receiver{gate, source};
    std::vector<std::shared_ptr<AssistantProviderWorkScope>> scopes;
};

TEST_F(OpenAIProviderCredentialReceiverTest, StatusFromTheApiReceiverAndReadFromTheProducer) {
    EXPECT_EQ(pool.run(receiver.status(borrow(Role::apiReceiver), CancellationToken())),
              AssistantCredentialStatus::available);
    EXPECT_TRUE(credentialRoleIsBack());
    const std::optional<AssistantPersonalKey> key = pool.run(receiver.read(borrow(Role::producer), CancellationToken()));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->reveal(), receiverKey);
    EXPECT_TRUE(credentialRoleIsBack());
    EXPECT_EQ(source->calls, (std::vector<std::string>{"status", "read"}));
}

TEST_F(OpenAIProviderCredentialReceiverTest, AnotherRoleIsRefusedBeforeTheSourceIsAsked) {
    for (Role role : {Role::producer, Role::deadline, Role::credentialReceiver}) {
        EXPECT_EQ(outcomeOf([&] { (void)pool.run(receiver.status(borrow(role), CancellationToken())); }),
                  work(WorkCode::invalidPurpose));
    }
    for (Role role : {Role::apiReceiver, Role::cleanupWorker, Role::exchange}) {
        EXPECT_EQ(outcomeOf([&] { (void)pool.run(receiver.read(borrow(role), CancellationToken())); }),
                  work(WorkCode::invalidPurpose));
    }
    EXPECT_TRUE(source->calls.empty());
}

TEST_F(OpenAIProviderCredentialReceiverTest, ScopesOfAnotherGateOrAlreadyFinishedAreRefused) {
    auto other = std::make_shared<ApplicationWorkGate>();
    OpenAIProviderCredentialReceiver foreign{other, source};
    auto producer = borrow(Role::producer);
    EXPECT_EQ(outcomeOf([&] { (void)pool.run(foreign.read(producer, CancellationToken())); }),
              work(WorkCode::incompatibleGate));
    producer->finish();
    EXPECT_EQ(outcomeOf([&] { (void)pool.run(receiver.read(producer, CancellationToken())); }),
              work(WorkCode::unavailable));
    CancellationToken stopped;
    stopped.cancel();
    EXPECT_EQ(outcomeOf([&] { (void)pool.run(receiver.status(borrow(Role::apiReceiver), stopped)); }), cancelled());
    EXPECT_TRUE(source->calls.empty());
}

TEST_F(OpenAIProviderCredentialReceiverTest, AKeyReadForARequestThatStoppedMeanwhileIsNotHandedOn) {
    CancellationToken token;
    source->whileReading = [&] { token.cancel(); };
    EXPECT_EQ(outcomeOf([&] { (void)pool.run(receiver.read(borrow(Role::producer), token)); }), cancelled());
    EXPECT_EQ(source->calls, (std::vector<std::string>{"read"}));
    EXPECT_TRUE(credentialRoleIsBack());
    scopes.back()->finish();

    // The attempt retiring while the key is read: the delivery error, no key.
    CancellationToken fresh;
    source->whileReading = [&] { ownership->native()->retire(); };
    EXPECT_EQ(outcomeOf([&] { (void)pool.run(receiver.read(borrow(Role::producer), fresh)); }),
              work(WorkCode::retiring));
}

TEST_F(OpenAIProviderCredentialReceiverTest, TheSourceIsReadUnderACredentialScopeThatChecksTheGate) {
    // The access a source gets runs the credentialReceiver check in the
    // receiver's gate: a source that validates it passes, and the same check
    // with a scope of another role is refused.
    auto producer = borrow(Role::producer);
    OpenAICredentialAccess wrongRole(std::shared_ptr<const AssistantProviderWorkScope>(producer), gate);
    EXPECT_EQ(outcomeOf([&] { wrongRole.validate(); }), work(WorkCode::invalidPurpose));
    auto reader = borrow(Role::credentialReceiver);
    OpenAICredentialAccess right(std::shared_ptr<const AssistantProviderWorkScope>(reader), gate);
    EXPECT_EQ(outcomeOf([&] { right.validate(); }), ok);
    reader->finish();
    EXPECT_EQ(outcomeOf([&] { right.validate(); }), work(WorkCode::unavailable));
}

} // namespace
} // namespace nimbra::openaiprovidercredentialreceivertest
