/*
 * Exercises how provider work is claimed, run and given back. An operation is built from a
 * request's native side, one claim turns it into a receipt, and finishing the receipt returns what
 * it borrowed; direct calls bundle reservation, operation and release. Refused claims are tried
 * next to valid ones to show that a refusal leaves nothing behind. Where the whole gate has to end
 * up empty, a test makes its own gate, since the fixture's gate carries a live request
 * reservation.
 */
#include <gtest/gtest.h>

#include <optional>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/assistant/AssistantTestSupport.hpp"
#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"

namespace nimbra::assistantprovideroperationtest {
namespace {

using namespace assistanttest;
using Kind = AssistantReservationKind;
using WorkCode = AssistantWorkError::Code;

// Members are initialised in the order they are declared: ownRequest() uses gate and
// context.identity(), so request has to stay below both.
class AssistantProviderOperationTest : public ::testing::Test {
protected:
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    AssistantContextSnapshot context = policytest::MeetingFixture().context();
    AssistantModelConfiguration configuration = policytest::configuration();
    std::shared_ptr<AssistantOwnership> request = ownRequest(context.identity());

    // Makes a request reservation at the shared gate and hands the permit over to an ownership
    // object. The same identity goes into both, and stream claims are later compared with it.
    std::shared_ptr<AssistantOwnership> ownRequest(const AssistantRequestIdentity& identity) {
        auto permit = gate->prepareAssistantReservation(Kind::request, freshCommand(), identity, false, false);
        return AssistantOwnership::make(gate, std::move(permit), identity);
    }
};

// Refused claims must not use up the operation: after a foreign gate and two wrong purposes,
// claimReadiness() on the right gate still succeeds.
TEST_F(AssistantProviderOperationTest, AWrongClaimLeavesTheOperationUnclaimed) {
    auto operation = AssistantProviderOperation::readiness(request->native(), configuration);
    EXPECT_EQ(operation->kind(), AssistantProviderOperationKind::readiness);
    ApplicationWorkGate other;
    EXPECT_EQ(outcomeOf([&] { (void)operation->claimReadiness(other); }), work(WorkCode::incompatibleGate));
    EXPECT_EQ(outcomeOf([&] { (void)operation->claimStream(*gate); }), work(WorkCode::invalidPurpose));
    EXPECT_EQ(outcomeOf([&] { (void)operation->claimCancel(*gate); }), work(WorkCode::invalidPurpose));
    EXPECT_FALSE(operation->isClaimed());
    auto receipt = operation->claimReadiness(*gate);
    EXPECT_EQ(receipt->work()->role(), AssistantProviderWorkRole::apiReceiver);
    receipt->finish();
    // Claimed for good, even after its receipt was finished; the gate check comes first.
    EXPECT_EQ(outcomeOf([&] { (void)operation->claimReadiness(*gate); }), work(WorkCode::alreadyClaimed));
    EXPECT_EQ(outcomeOf([&] { (void)operation->claimReadiness(other); }), work(WorkCode::incompatibleGate));
}

// A claim compares the whole identity, owner and request id, with the one the attempt was reserved
// for. The operation can be built with a mismatch; the refusal comes at claimStream().
TEST_F(AssistantProviderOperationTest, AStreamMustBelongToTheAttemptsRequest) {
    AssistantContextSnapshot foreign = context;
    // The same request id under another owner.
    auto otherOwner = ownRequest(AssistantRequestIdentity(AssistantOwner::meeting(SessionID{uuidOf(99)}),
                                                          context.requestID));
    auto mismatched = AssistantProviderOperation::stream(otherOwner->native(), context, configuration, std::nullopt);
    EXPECT_EQ(outcomeOf([&] { (void)mismatched->claimStream(*gate); }), work(WorkCode::invalidCommand));

    // A storage reservation made without a request identity gives the stream's context nothing to
    // match, so this claim is refused as well.
    auto storage = AssistantOwnership::make(
        gate, gate->prepareAssistantReservation(Kind::storage, freshCommand(), std::nullopt, false, false), std::nullopt);
    auto anonymous = AssistantProviderOperation::stream(storage->native(), context, configuration, std::nullopt);
    EXPECT_EQ(outcomeOf([&] { (void)anonymous->claimStream(*gate); }), work(WorkCode::invalidCommand));

    auto matching = AssistantProviderOperation::stream(request->native(), context, configuration, std::nullopt);
    auto receipt = matching->claimStream(*gate);
    EXPECT_EQ(receipt->context().requestID, context.requestID);
    receipt->finish();
}

TEST_F(AssistantProviderOperationTest, AFailedBorrowLeavesItUnclaimedAndFinishReturnsOnce) {
    auto operation = AssistantProviderOperation::cancel(request->native());
    // Takes the cancel receiver role away beforehand, so the claim has the right gate and purpose
    // and fails on the borrow. Once busy is finished, the same operation can be claimed.
    auto busy = request->native()->borrow(AssistantProviderWorkRole::cancelReceiver);
    EXPECT_EQ(outcomeOf([&] { (void)operation->claimCancel(*gate); }), work(WorkCode::creditUnavailable));
    EXPECT_FALSE(operation->isClaimed());
    busy->finish();
    auto receipt = operation->claimCancel(*gate);
    // Counted while the receipt is open. The count is the same after two finishes, so returning a
    // receipt gives back the role without ending a lease at the gate.
    const auto before = leaseCount(*gate);
    receipt->finish();
    receipt->finish();
    EXPECT_EQ(leaseCount(*gate), before);
    EXPECT_EQ(outcomeOf([&] { (void)request->native()->borrow(AssistantProviderWorkRole::cancelReceiver)->finish(); }),
              ok);
}

// ---- Direct native and transport calls -------------------------------------------------

TEST_F(AssistantProviderOperationTest, DirectCallsReturnEverythingOnceAndACancelSparesTheRequest) {
    auto fresh = std::make_shared<ApplicationWorkGate>();
    auto call = DirectNativeAssistantCall::prepareStream(fresh, context, configuration, std::nullopt);
    ASSERT_NE(call->control(), nullptr);
    // The stream is claimed before the cancel is prepared, so its receipt is open when the cancel
    // arrives and can show the effect.
    auto receipt = call->operation()->claimStream(*fresh);
    auto cancel = DirectNativeAssistantCall::prepareCancel(*call->control());
    auto cancelReceipt = cancel->operation()->claimCancel(*fresh); // a teardown role: no delivery checks
    cancelReceipt->finish();
    cancel->finish();
    cancel->finish();
    // Finishing the cancel call, even twice, doesn't end the stream's reservation; that is left to
    // call->finish() below.
    EXPECT_TRUE(fresh->assistantReservationIsLive(call->command()->ownership()->permit()));
    // The stream's further work sees the cancel.
    EXPECT_EQ(outcomeOf([&] { (void)receipt->work()->fork(AssistantProviderWorkRole::producer); }), cancelled());
    receipt->finish();
    call->finish();
    call->finish();
    expectEmptyGate(*fresh);
    EXPECT_EQ(outcomeOf([&] { (void)DirectNativeAssistantCall::claimCancel(call->command()); }),
              work(WorkCode::invalidPurpose));
}

TEST_F(AssistantProviderOperationTest, PlainStreamsObeyTheLanes) {
    auto fresh = std::make_shared<ApplicationWorkGate>();
    AssistantContextSnapshot notes = policytest::MeetingFixture().context(AssistantAction::generateNotes);
    auto first = DirectNativeAssistantCall::prepareStream(fresh, notes, configuration, false);
    AssistantContextSnapshot again = notes;
    // A new request id rules out a refusal for a duplicate request; what collides is the second
    // notes stream while the first is live.
    again.requestID = RequestID{UUID::random()};
    EXPECT_EQ(outcomeOf([&] { (void)DirectNativeAssistantCall::prepareStream(fresh, again, configuration, false); }),
              busy());
    first->finish();
    expectEmptyGate(*fresh);
    // A background stream must be an ask of a meeting.
    EXPECT_EQ(outcomeOf([&] { (void)DirectNativeAssistantCall::prepareStream(fresh, notes, configuration, true); }),
              work(WorkCode::invalidCommand));
    expectEmptyGate(*fresh);
    auto readiness = DirectNativeAssistantCall::prepareReadiness(fresh, configuration);
    EXPECT_EQ(readiness->control(), nullptr);
    readiness->finish();
    auto transport = DirectAssistantTransportCall::prepare(fresh, context.identity());
    EXPECT_EQ(transport->work()->role(), AssistantProviderWorkRole::transportStream);
    transport->finish();
    transport->finish();
    expectEmptyGate(*fresh);
}

TEST_F(AssistantProviderOperationTest, OnlyABackgroundStreamCarriesTheRecapMark) {
    // Both values run through the same steps on a new gate, so a mark that was constant would fail
    // one of the passes.
    for (const bool background : {true, false}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        auto fresh = std::make_shared<ApplicationWorkGate>();
        auto call = DirectNativeAssistantCall::prepareStream(fresh, context, configuration, background);
        auto receipt = call->operation()->claimStream(*fresh);
        EXPECT_EQ(receipt->meetingRecap().background, background);
        EXPECT_EQ(receipt->context().requestID, context.requestID);
        EXPECT_FALSE(receipt->image().has_value());
        receipt->finish();
        call->finish();
        expectEmptyGate(*fresh);
    }
    // The image form never marks its stream as background work.
    auto fresh = std::make_shared<ApplicationWorkGate>();
    auto call = DirectNativeAssistantCall::prepareStream(fresh, context, configuration, std::nullopt);
    auto receipt = call->operation()->claimStream(*fresh);
    EXPECT_FALSE(receipt->meetingRecap().background);
    receipt->finish();
    call->finish();
    expectEmptyGate(*fresh);
}

TEST(AssistantParallelAdmission, DocumentsAreTwoLowerCaseUUIDs) {
    const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // A valid document is two lower-case ids joined by one dot. The refused ones are, in turn:
    // upper case in the first half, one id without a dot, three ids, an empty second half and an
    // empty first half.
    EXPECT_TRUE(TestingParallelAdmission::isValidDocument(a + "." + b));
    EXPECT_FALSE(TestingParallelAdmission::isValidDocument("0F8FAD5B-D9CB-469F-A165-70867728950E." + b));
    EXPECT_FALSE(TestingParallelAdmission::isValidDocument(a));
    EXPECT_FALSE(TestingParallelAdmission::isValidDocument(a + "." + b + "." + a));
    EXPECT_FALSE(TestingParallelAdmission::isValidDocument(a + "."));
    EXPECT_FALSE(TestingParallelAdmission::isValidDocument("." + b));
}

} // namespace
} // namespace nimbra::assistantprovideroperationtest
