#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "application/assistant/AssistantCredentialCommands.hpp"
#include "application/context/AssistantPolicyFixtures.hpp"
#include "appcore/assistant/AssistantCredentialDraftModel.hpp"
#include "appcore/assistant/MainThreadHarness.hpp"

namespace nimbra::workspacetest {
namespace {

// A key store that claims a key write and finishes it without confirming it,
// as one whose keyring call failed midway: the write stays unresolved in the
// gate until its owner marks it reviewed.
class UnconfirmingKeyStore final : public ScopedAssistantCredentialManaging {
public:
    explicit UnconfirmingKeyStore(std::shared_ptr<ApplicationWorkGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return gate_; }
    boost::asio::awaitable<AssistantCredentialReply> executeAssistantCredential(
        std::shared_ptr<AssistantCredentialOperation> operation, CancellationToken) override {
        auto receipt = operation->claim(*gate_);
        receipt->finish();
        co_return AssistantCredentialReply::removed();
    }

private:
    std::shared_ptr<ApplicationWorkGate> gate_;
};

class AssistantCredentialDraftTest : public ::testing::Test, protected MainThreadHarness {
protected:
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<AssistantCredentialDraftModel> draft =
        onMain([&] { return AssistantCredentialDraftModel::make(main, gate); });

    // A removal whose write the store left unresolved; its execution still
    // open (the write pending) until `finish()`.
    std::shared_ptr<AssistantCredentialExecution> unconfirmedRemoval() {
        auto store = std::make_shared<UnconfirmingKeyStore>(gate);
        auto execution = AssistantCredentialExecution::begin(
            PreparedAssistantCredentialCommand::prepareRemove(gate, policytest::configuration()), *gate);
        try {
            await([&] { return execution->execute(store, {}); });
        } catch (...) {
            // receiverNotAcknowledged: what the draft keeps is the issue.
        }
        return execution;
    }

    bool discard() { return onMain([&] { return draft->discard(); }); }
    std::size_t issueCount() { return onMain([&] { return draft->issues().size(); }); }
    std::optional<std::string> notice() { return onMain([&] { return draft->notice(); }); }
};

TEST_F(AssistantCredentialDraftTest, DiscardSucceedsOnlyWhenIdle) {
    EXPECT_TRUE(discard());
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_EQ(issueCount(), 0u);

    // A pending command keeps the draft, without a notice.
    const ApplicationCommandID pending = ApplicationCommandID::make();
    onMain([&] { draft->setPending(pending); });
    EXPECT_FALSE(discard());
    EXPECT_EQ(notice(), std::nullopt);
    onMain([&] { draft->ended(ApplicationCommandID::make()); });
    EXPECT_EQ(onMain([&] { return draft->pending(); }), std::optional(pending)) << "another command's end";
    onMain([&] { draft->ended(pending); });
    EXPECT_EQ(onMain([&] { return draft->pending(); }), std::nullopt);

    // An unresolved write keeps it until the gate reports it resolved.
    auto execution = unconfirmedRemoval();
    execution->finish();
    const auto issue = execution->issue();
    ASSERT_NE(issue, nullptr);
    onMain([&] { draft->retainIssue(issue); });
    EXPECT_FALSE(discard());
    EXPECT_EQ(issueCount(), 1u);
    EXPECT_EQ(notice(), std::nullopt);
    issue->resolveByOwner(); // elsewhere
    EXPECT_TRUE(discard());
    EXPECT_EQ(issueCount(), 0u);
    EXPECT_TRUE(gate->snapshot().unresolvedWrites.empty());
}

TEST_F(AssistantCredentialDraftTest, RetainKeepsOnlyUnresolvedIssues) {
    auto first = unconfirmedRemoval();
    first->finish();
    auto second = unconfirmedRemoval();
    second->finish();
    onMain([&] { draft->retainIssue(first->issue()); });
    onMain([&] { draft->retainIssue(second->issue()); });
    EXPECT_EQ(issueCount(), 2u);
    // None only prunes; an issue given already resolved is not kept.
    first->issue()->resolveByOwner();
    onMain([&] { draft->retainIssue(nullptr); });
    EXPECT_EQ(issueCount(), 1u);
    onMain([&] { draft->retainIssue(first->issue()); });
    EXPECT_EQ(issueCount(), 1u);
    EXPECT_TRUE(onMain([&] { return draft->issues().contains(second->issue()->id()); }));
    second->issue()->resolveByOwner();
}

TEST_F(AssistantCredentialDraftTest, ResolveActsOnTheHeldIssueObjectOnly) {
    auto gone = unconfirmedRemoval();
    gone->finish();
    auto open = unconfirmedRemoval();
    open->finish();
    onMain([&] { draft->retainIssue(gone->issue()); });
    onMain([&] { draft->retainIssue(open->issue()); });

    // A write reviewed elsewhere meanwhile: the gate refuses the review again.
    gone->issue()->resolveByOwner();
    EXPECT_FALSE(onMain([&] { return draft->resolve(gone->issue()); }));
    EXPECT_EQ(notice(), std::optional<std::string>("The earlier keyring change could not be marked reviewed."));
    EXPECT_EQ(issueCount(), 2u) << "a failed review keeps the issue";

    // Another object for the same write is not the one held: refused, the notice stays.
    const auto copy = std::make_shared<AssistantCredentialWriteIssue>(*open->issue());
    EXPECT_FALSE(onMain([&] { return draft->resolve(copy); }));
    EXPECT_EQ(notice(), std::optional<std::string>(AssistantCredentialDraftModel::resolveFailedNotice));
    EXPECT_TRUE(open->issue()->isUnresolved());

    // The held one is reviewed, and the notice goes.
    EXPECT_TRUE(onMain([&] { return draft->resolve(open->issue()); }));
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_FALSE(open->issue()->isUnresolved());
    EXPECT_FALSE(onMain([&] { return draft->issues().contains(open->issue()->id()); }));
    EXPECT_FALSE(onMain([&] { return draft->resolve(open->issue()); })) << "no longer held";
    EXPECT_TRUE(discard());
    EXPECT_EQ(issueCount(), 0u);
}

TEST_F(AssistantCredentialDraftTest, AcknowledgeIgnoresOtherCommandsAndOtherActions) {
    // A check that is not the pending command, then one that is: neither is a save.
    auto check = AssistantCredentialExecution::begin(
        PreparedAssistantCredentialCommand::prepareCheck(gate, policytest::configuration()), *gate);
    int announcements = 0;
    auto subscription = onMain([&] { return draft->objectWillChange().subscribe([&] { ++announcements; }); });
    onMain([&] { draft->acknowledge(*check); });
    onMain([&] { draft->setPending(check->identity()); });
    announcements = 0;
    onMain([&] { draft->acknowledge(*check); });
    EXPECT_EQ(announcements, 0);
    EXPECT_EQ(onMain([&] { return draft->pending(); }), std::optional(check->identity()));
    EXPECT_EQ(notice(), std::nullopt);
    check->finish();
}

} // namespace
} // namespace nimbra::workspacetest
