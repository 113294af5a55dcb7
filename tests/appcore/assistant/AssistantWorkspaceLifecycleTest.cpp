// The workspace model through the real coordinator at quit, at sign-out and
// while readiness checks overlap.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceFixture.hpp"

#include <string>

namespace nimbra::workspacetest {
namespace {

using nimbra::testing::ReadinessScript;
using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;

// Adds a way to stop a request in the middle of its answer, so that quitting and signing out meet
// a delivery in progress. Tests start the model themselves.
class AssistantWorkspaceLifecycleTest : public AssistantWorkspaceTest {
protected:
    // A question whose answer stops after its first delta until `hold` is released.
    AssistantRequestIdentity streaming(const ConversationID& chat, const std::shared_ptr<ScriptedHold>& hold) {
        provider->scriptStream(StreamScript().started().delta("Part").pause(hold).delta(" more").completed());
        const std::optional<AssistantRequestIdentity> asked = ask(chat, "Long?");
        if (!asked) throw std::runtime_error("refused");
        // EXPECT is used because an ASSERT cannot return from a function with a result. If the
        // wait fails, the identity is still returned and the test goes on.
        EXPECT_TRUE(runUntil([&] {
            const AssistantRequestRecord* r = model->record(*asked);
            return r && r->outputText == "Part";
        }));
        return *asked;
    }
    AssistantRequestState stateOf(const AssistantRequestIdentity& identity) {
        // The record is used without a null test, so the identity must belong to a request the
        // model holds.
        return onMain([&] { return model->record(identity)->state; });
    }
};

// Quitting treats reserved commands by kind: a submit would begin new delivery and is withdrawn,
// while a cancel ends delivery and stays executable.
TEST_F(AssistantWorkspaceLifecycleTest, TerminationRunsAReservedCancelAndWithdrawsAReservedSubmit) {
    startModel(options());
    const ConversationID chat = newChat();
    const ConversationID other = newChat("Other");
    auto hold = std::make_shared<ScriptedHold>();
    const AssistantRequestIdentity running = streaming(chat, hold);
    // Both commands are only prepared, so beginTermination() meets two reservations and no
    // execution of either.
    const AssistantWorkspaceCommand cancel = onMain([&] { return model->prepareCancel(running); });
    const AssistantWorkspaceCommand submit = onMain([&] { return model->prepareSubmission(capture(other, "Queued")); });

    onMain([&] { model->beginTermination(); });
    onMain([&] {
        EXPECT_TRUE(model->preparedCommands().contains(cancel.identity())) << "a cancel must still run";
        EXPECT_FALSE(model->preparedCommands().contains(submit.identity()));
        EXPECT_TRUE(model->pending().empty());
    });
    // The withdrawn submit is refused and its request never reaches the provider.
    EXPECT_FALSE(await([&] { return model->execute(submit); }).has_value());
    // Counted after the refused submit, so the later comparison shows that the cancel opens no
    // further stream.
    const std::size_t streams = provider->streamCalls().size();
    // The reserved cancel runs while quitting.
    await([&] { return model->execute(cancel); });
    EXPECT_EQ(stateOf(running), AssistantRequestState::cancelled);
    EXPECT_EQ(provider->streamCalls().size(), streams);

    auto terminating = start([&] { return model->prepareForTermination(); });
    ASSERT_TRUE(runUntil([&] { return terminating->done; }));
    onMain([&] {
        EXPECT_TRUE(model->preparedCommands().empty());
        EXPECT_TRUE(model->executingCommands().empty());
        EXPECT_TRUE(model->openWork().empty());
    });
    // Leases may be given back some turns after termination reports that it is done, so this waits
    // instead of checking once.
    EXPECT_TRUE(runUntil([&] { return gate->snapshot().activeLeaseIDs.empty(); }));
    EXPECT_TRUE(gate->snapshot().activePrimaryCommandIDs.empty());
    EXPECT_TRUE(gate->snapshot().unclaimedPrimaryCommandIDs.empty());
    // The pause is lifted last, so nothing above can have depended on the answer running to its
    // end.
    hold->release();
}

TEST_F(AssistantWorkspaceLifecycleTest, DisconnectingTheManagedAccountStopsDeliveryAndIgnoresReadiness) {
    startModel(options());
    const ConversationID chat = newChat();
    const ConversationID other = newChat("Other");
    auto hold = std::make_shared<ScriptedHold>();
    const AssistantRequestIdentity running = streaming(chat, hold);
    // Both commands are reserved before the sign-out begins. The submit is withdrawn by it,
    // whereas the cancel must still be executed by its holder.
    const AssistantWorkspaceCommand queued = onMain([&] { return model->prepareSubmission(capture(other, "Queued")); });
    const AssistantWorkspaceCommand cancel = onMain([&] { return model->prepareCancel(running); });
    // A readiness check is under way when the account goes.
    auto check = std::make_shared<ScriptedHold>();
    // The held answer is "ready", the opposite of what a signed-out account should show, so a late
    // result that got through would be visible.
    provider->scriptReadiness({.answer = AssistantProviderReadiness::ready, .hold = check});
    onMain([&] { model->dispatchReadiness(); });
    ASSERT_TRUE(runUntil([&] { return check->waitingCount() == 1; }));

    auto disconnecting = start([&] { return model->disconnectManagedAccount(); });
    // The coordinator's cancellation waits for the reserved cancel, which runs.
    EXPECT_FALSE(runUntil([&] { return disconnecting->done; }, std::chrono::milliseconds(300)));
    // Executing the cancel is what lets the sign-out finish; the two then have to be driven
    // together.
    auto cancelling = start([&] { return model->execute(cancel); });
    ASSERT_TRUE(runUntil([&] { return disconnecting->done && cancelling->done; }));
    ASSERT_FALSE(disconnecting->failure);
    onMain([&] {
        EXPECT_TRUE(model->managedAccountDisconnecting());
        EXPECT_EQ(model->statusDescription(), "Signing out\u2026");
        EXPECT_EQ(model->readiness(), AssistantProviderReadiness::notConfigured);
        EXPECT_FALSE(model->preparedCommands().contains(queued.identity()));
        EXPECT_TRUE(model->preparedCommands().empty()) << "the queued submit withdrawn, the cancel run";
        EXPECT_FALSE(isActive(model->record(running)->state)) << "delivery was stopped and drained";
        EXPECT_FALSE(model->canSubmit(AssistantOwner::conversation(other), AssistantAction::ask, true));
    });
    // The late answer of the earlier check is ignored, and no new check starts.
    const std::size_t checks = provider->readinessCalls().size();
    check->release();
    ASSERT_TRUE(runUntil([&] { return model->openWork().empty() && model->executingCommands().empty(); }));
    onMain([&] { model->dispatchReadiness(); });
    // Gives a wrongly started check the turns it needs to reach the provider; without them the
    // equal count would prove little.
    main.runUntilIdle();
    EXPECT_EQ(provider->readinessCalls().size(), checks);
    EXPECT_EQ(onMain([&] { return model->readiness(); }), AssistantProviderReadiness::notConfigured);
    EXPECT_EQ(onMain([&] { return model->globalNotice(); }), std::nullopt);
    hold->release();
    ASSERT_TRUE(settle());
}

TEST_F(AssistantWorkspaceLifecycleTest, AProviderChangeDuringACheckDropsTheOldResult) {
    startModel(options());
    ASSERT_EQ(onMain([&] { return model->readiness(); }), AssistantProviderReadiness::ready);
    auto first = std::make_shared<ScriptedHold>();
    auto second = std::make_shared<ScriptedHold>();
    // The two checks get different answers in the order they start, ready and then
    // credentialUnavailable, so the published value tells which check it came from.
    provider->scriptReadiness({.answer = AssistantProviderReadiness::ready, .hold = first});
    provider->scriptReadiness({.answer = AssistantProviderReadiness::credentialUnavailable, .hold = second});
    onMain([&] { model->dispatchReadiness(); });
    ASSERT_TRUE(runUntil([&] { return first->waitingCount() == 1; }));
    // The change makes the running check stale and starts another.
    onMain([&] { model->setModelIdentifier("gpt-other"); });
    // Readiness falls back as soon as the model identifier changes, so the earlier "ready" is not
    // shown for a configuration that has not been checked.
    EXPECT_EQ(onMain([&] { return model->readiness(); }), AssistantProviderReadiness::notConfigured);
    ASSERT_TRUE(runUntil([&] { return second->waitingCount() == 1; }));
    first->release();
    // The first check's command has ended; the second still runs.
    ASSERT_TRUE(runUntil([&] { return model->executingCommands().size() == 1; }));
    // Lets everything the first check still has to do run out before readiness is read, so a late
    // publication could not go unnoticed.
    main.runUntilIdle();
    EXPECT_EQ(onMain([&] { return model->readiness(); }), AssistantProviderReadiness::notConfigured)
        << "the stale check's answer is dropped";
    second->release();
    // Only the second check can bring this value, which shows that dropping the stale answer did
    // not stop the current one from being published.
    ASSERT_TRUE(runUntil([&] { return model->readiness() == AssistantProviderReadiness::credentialUnavailable; }));
    EXPECT_EQ(onMain([&] { return model->statusDescription(); }),
              "Your sign-in session is unavailable. Check Account in Settings.");
    ASSERT_TRUE(settle());
}

} // namespace
} // namespace nimbra::workspacetest
