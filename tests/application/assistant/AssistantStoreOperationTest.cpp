/*
 * Follows store operations from a claimed command to an empty gate, with close attention to what
 * remains of a write that was not confirmed. Claiming a command gives a root lease, an operation
 * is built on the two, and a claim on the operation gives a receipt. Building a write also opens a
 * write issue at the gate, which outlives the operation unless it is acknowledged. Receipt and
 * operation are finished first, then the ownership is closed and the root finished; direct calls
 * do the latter part in finish().
 */
#include <gtest/gtest.h>

#include <optional>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/assistant/AssistantTestSupport.hpp"
#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"

namespace nimbra::assistantstoreoperationtest {
namespace {

using namespace assistanttest;
using Command = PreparedAssistantCommand;
using WorkCode = AssistantWorkError::Code;

// Looks the issue up by id among the gate's unresolved writes. An empty result means that the gate
// doesn't list it, not that its state is unknown.
std::optional<AcceptedWriteState> stateOf(const ApplicationWorkGate& gate, const AssistantWriteIssue& issue) {
    for (const auto& row : gate.snapshot().unresolvedWrites) {
        if (row.id == issue.id()) return row.state;
    }
    return std::nullopt;
}

class AssistantStoreOperationTest : public ::testing::Test {
protected:
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    AssistantRequestRecord record =
        policytest::recordIn(AssistantRequestState::completed, policytest::MeetingFixture().context());

    // Command and root lease belong together: building an operation takes both, and end() needs
    // both to give everything back.
    struct Claimed {
        Command::Pointer command;
        ApplicationWorkLease root;
    };
    // A claimed storage command, as the coordinator holds it while it runs.
    Claimed claimedEdit() {
        auto command = Command::prepareEdit(gate, record, "notes", std::nullopt, std::nullopt, false);
        return {command, command->claim(*gate)};
    }
    // Building the write takes a credit and the reservation's write slot at once, before any
    // claim, so a second call on the same claimed edit is refused.
    std::shared_ptr<AssistantStoreOperation> requestWrite(const Claimed& c) {
        return AssistantStoreOperation::write(
            {AssistantWritePayload::Request{record, AssistantStoreWriteMode::checkpoint(1)}}, c.command, c.root);
    }
    // Closes the ownership and then finishes the root lease. The tests finish their operations and
    // receipts before calling this.
    void end(const Claimed& c) {
        c.command->ownership()->close();
        gate->finish(c.root);
    }
};

// ---- Claims -----------------------------------------------------------------------

TEST_F(AssistantStoreOperationTest, EachClaimTakesOnlyItsOwnKindAndOnlyOnce) {
    const auto c = claimedEdit();
    auto write = requestWrite(c);
    // A storage command holds two credits: the write and its receipt take both.
    auto history = Command::prepareHistory(gate, record.owner());
    const auto historyRoot = history->claim(*gate);
    auto read = AssistantStoreOperation::read({AssistantStoreReadPayload::History{record.owner()}}, history,
                                              historyRoot);
    ApplicationWorkGate other;

    // The first refusal shows the order of checks: claimRead() is the wrong purpose for a write
    // too, yet the foreign gate is what gets reported.
    EXPECT_EQ(outcomeOf([&] { (void)write->claimRead(other); }), work(WorkCode::incompatibleGate));
    EXPECT_EQ(outcomeOf([&] { (void)write->claimRead(*gate); }), work(WorkCode::invalidPurpose));
    EXPECT_EQ(outcomeOf([&] { (void)write->claimRecovery(*gate); }), work(WorkCode::invalidPurpose));
    EXPECT_EQ(outcomeOf([&] { (void)read->claimWrite(*gate); }), work(WorkCode::invalidPurpose));
    auto receipt = write->claimWrite(*gate); // the wrong claims left it unclaimed
    EXPECT_EQ(outcomeOf([&] { (void)write->claimWrite(*gate); }), work(WorkCode::alreadyClaimed));
    EXPECT_EQ(read->owner(), std::optional(record.owner()));
    EXPECT_EQ(write->owner(), std::optional(record.owner()));

    // Finishing without a claim ends the operation for good: a later claim of the right kind is
    // refused as unavailable, not as alreadyClaimed.
    read->finish();
    EXPECT_EQ(outcomeOf([&] { (void)read->claimRead(*gate); }), work(WorkCode::unavailable)); // finished, never claimed
    EXPECT_EQ(receipt->acknowledge(), record);
    receipt->finish();
    write->finish();
    end(c);
    history->ownership()->close();
    gate->finish(historyRoot);
    expectEmptyGate(*gate);
}

TEST_F(AssistantStoreOperationTest, AClaimSucceedsWhileTheBankClosesAsLongAsTheCreditLives) {
    const auto c = claimedEdit();
    auto write = requestWrite(c);
    // Closing the bank after the write was built doesn't take back the credit it already holds, so
    // the claim and the receipt's validation still go through.
    c.command->ownership()->core()->close();
    auto receipt = write->claimWrite(*gate);
    EXPECT_EQ(outcomeOf([&] { receipt->validate(); }), ok);
    receipt->finish();
    write->finish();
    end(c);
    // Two write issues of this reservation: the claimed one outcomeUnknown.
    EXPECT_EQ(gate->snapshot().unresolvedWrites.size(), 1u);
}

TEST_F(AssistantStoreOperationTest, AnOperationNeedsTheCommandsClaimedRoot) {
    const auto c = claimedEdit();
    // The stranger is a storage root admitted by the same gate, so what is refused is that it
    // isn't the root this command was claimed for.
    const auto stranger = gate->admitRoot(ApplicationActivity::storageMutation);
    EXPECT_EQ(outcomeOf([&] {
                  (void)AssistantStoreOperation::read({AssistantStoreReadPayload::History{record.owner()}}, c.command,
                                                      stranger);
              }),
              gateError(ApplicationWorkGateError::Code::primaryAdmissionMismatch));
    gate->finish(stranger);
    end(c);
    expectEmptyGate(*gate);
}

TEST_F(AssistantStoreOperationTest, AWriteWithoutAFreeSlotGivesItsCreditBack) {
    const auto c = claimedEdit(); // a storage reservation holds one write slot
    auto first = requestWrite(c);
    auto bank = c.command->ownership()->core();
    EXPECT_EQ(outcomeOf([&] { (void)requestWrite(c); }), work(WorkCode::creditUnavailable));
    // A storage command has two credits. The refused write borrowed the second and gave it back,
    // leaving 1 busy and 1 idle; a leaked credit would read 2 and 0.
    EXPECT_EQ(bank->busyCount(), 1u); // only the first operation's credit
    EXPECT_EQ(bank->idleCount(), 1u);
    first->finish();
    end(c);
}

// ---- Write issues stay until acknowledged, repaired or dismissed ------------------------

TEST_F(AssistantStoreOperationTest, AnUnclaimedWriteIsNotAcknowledgedUntilItsOwnerDismissesIt) {
    const auto c = claimedEdit();
    auto write = requestWrite(c);
    const auto issue = write->issue();
    EXPECT_EQ(stateOf(*gate, *issue), AcceptedWriteState::pending);
    // Still pending: nothing to dismiss yet.
    EXPECT_EQ(outcomeOf([&] { issue->resolveByOwner(); }), work(WorkCode::receiverNotAcknowledged));
    // No claim was made, so no receiver took the write up and it ends as notAcknowledged; after a
    // claim the same finish leaves outcomeUnknown.
    write->finish();
    write->finish();
    end(c);
    EXPECT_EQ(stateOf(*gate, *issue), AcceptedWriteState::notAcknowledged);
    EXPECT_TRUE(issue->isUnresolved());
    // An unresolved write blocks a software update …
    EXPECT_EQ(outcomeOf([&] { (void)gate->reserveUpdate(UpdateOperationID::make()); }).index(), 1u);
    issue->resolveByOwner();
    EXPECT_FALSE(issue->isUnresolved());
    // A second dismissal is an error, unlike a second acknowledgement, which succeeds.
    EXPECT_EQ(outcomeOf([&] { issue->resolveByOwner(); }), work(WorkCode::receiverNotAcknowledged));
    expectEmptyGate(*gate); // … and the dismissal leaves no lease behind
}

// Once a write has been claimed, a store may have saved it before the receipt was finished, so a
// missing acknowledgement can't be recorded as a failed write.
TEST_F(AssistantStoreOperationTest, AReceiptFinishedWithoutAcknowledgementLeavesTheOutcomeUnknown) {
    const auto c = claimedEdit();
    auto write = requestWrite(c);
    auto receipt = write->claimWrite(*gate);
    receipt->finish();
    receipt->finish();
    write->finish();
    end(c);
    EXPECT_EQ(stateOf(*gate, *write->issue()), AcceptedWriteState::outcomeUnknown);

    // A repair saves it again: its store's acknowledgement resolves the issue.
    const auto repair = Command::prepareRepair(gate, write->issue());
    const auto root = repair->claim(*gate);
    auto credit = repair->ownership()->core()->borrow();
    // A credit of another root may not resolve it; the repair's own storage root may.
    EXPECT_EQ(outcomeOf([&] { write->issue()->acknowledge(credit->lease()); }),
              gateError(ApplicationWorkGateError::Code::writeUnavailable));
    write->issue()->acknowledge(root);
    EXPECT_FALSE(write->issue()->isUnresolved());
    EXPECT_EQ(outcomeOf([&] { write->issue()->acknowledge(root); }), ok); // resolved already counts as acknowledged
    // This credit was borrowed straight from the bank with no receipt to return it, so it goes
    // back by hand before the ownership closes.
    repair->ownership()->core()->returned(credit->token(), credit->lease());
    repair->ownership()->close();
    gate->finish(root);
    expectEmptyGate(*gate);
}

TEST_F(AssistantStoreOperationTest, AcknowledgingTwiceSucceedsWhileTheReceiverIsOnLoan) {
    const auto c = claimedEdit();
    auto write = requestWrite(c);
    auto receipt = write->claimWrite(*gate);
    (void)receipt->acknowledge();
    EXPECT_EQ(outcomeOf([&] { (void)receipt->acknowledge(); }), ok);
    receipt->finish();
    EXPECT_EQ(outcomeOf([&] { (void)receipt->acknowledge(); }), work(WorkCode::unavailable));
    write->finish();
    end(c);
    expectEmptyGate(*gate);
}

TEST_F(AssistantStoreOperationTest, ARecoveryOfAnUnavailableKindIsNotAcknowledged) {
    auto call = DirectAssistantStoreCall::prepareRecovery(gate, policytest::baseDate, AssistantOwnerKind::meeting);
    auto receipt = call->operation()->claimRecovery(*gate);
    AssistantRepositoryRecoveryReport report;
    // The report names the very kind that was to be recovered as unavailable, so acknowledge()
    // refuses it and the claimed recovery ends as outcomeUnknown.
    report.unavailableKinds.insert(AssistantOwnerKind::meeting);
    EXPECT_EQ(outcomeOf([&] { (void)receipt->acknowledge(report); }), work(WorkCode::receiverNotAcknowledged));
    receipt->finish();
    call->finish();
    call->finish();
    EXPECT_EQ(stateOf(*gate, *call->operation()->issue()), AcceptedWriteState::outcomeUnknown);
    EXPECT_EQ(call->operation()->recoveryKind(), std::optional(AssistantOwnerKind::meeting));
    // The issue is still listed after the call has finished; it has to be dismissed before the
    // gate can count as empty.
    call->operation()->issue()->resolveByOwner();
    expectEmptyGate(*gate);
}

// ---- Direct store calls ------------------------------------------------------------------

TEST_F(AssistantStoreOperationTest, APlainSaveNeverClaimedStaysNotAcknowledged) {
    auto call = DirectAssistantStoreCall::prepareWrite(gate, record, AssistantStoreWriteMode::checkpoint(1));
    EXPECT_TRUE(call->command()->requestIdentity().has_value());
    call->finish();
    EXPECT_EQ(stateOf(*gate, *call->operation()->issue()), AcceptedWriteState::notAcknowledged);
    // No lease is left although the unresolved issue remains: a write issue doesn't hold one.
    EXPECT_EQ(leaseCount(*gate), 0);
}

TEST_F(AssistantStoreOperationTest, APlainReadReturnsEverythingAndACancelledOneReservesNothing) {
    auto call = DirectAssistantStoreCall::prepareRead(gate, {AssistantStoreReadPayload::Request{record.identity()}});
    auto receipt = call->operation()->claimRead(*gate);
    receipt->finish();
    call->finish();
    expectEmptyGate(*gate);
    CancellationToken token;
    // Cancelled before the call starts, and the empty gate afterwards shows that nothing was
    // reserved.
    token.cancel();
    EXPECT_EQ(outcomeOf([&] {
                  (void)DirectAssistantStoreCall::prepareRead(
                      gate, {AssistantStoreReadPayload::History{record.owner()}}, &token);
              }),
              cancelled());
    expectEmptyGate(*gate);
}

} // namespace
} // namespace nimbra::assistantstoreoperationtest
