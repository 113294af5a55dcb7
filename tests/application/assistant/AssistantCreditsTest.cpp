/*
 * Exercises the credits that an assistant ownership lends out of the leases its gate reserved. The
 * tests reserve on an ApplicationWorkGate, wrap the permit in an ownership, then borrow from its
 * credit bank (core) or its attempt scope (native) and hand the loan back. Lease counts on the
 * gate tell two phases apart. While open, a return swaps the used lease for a fresh one and the
 * count holds. Once closing or retiring, nothing is finished until the last loan is back, and then
 * the idle leases go together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "application/assistant/AssistantTestSupport.hpp"
#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantCredits.hpp"

namespace nimbra::assistantcreditstest {
namespace {

using namespace assistanttest;
using Kind = AssistantReservationKind;
using Role = AssistantProviderWorkRole;
using WorkCode = AssistantWorkError::Code;

bool registered(const ApplicationWorkGate& gate, const ApplicationWorkLease& lease) {
    return gate.snapshot().activeLeaseIDs.contains(lease.id());
}

// Only a request carries an identity; the other kinds reserve with none. Both flags stay false, so
// a request made here is a foreground one, and two on the same gate need different owners: a
// second call with the default owner 1 would be refused as busy.
std::shared_ptr<AssistantOwnership> own(const std::shared_ptr<ApplicationWorkGate>& gate, Kind kind,
                                        std::uint8_t owner = 1) {
    std::optional<AssistantRequestIdentity> request;
    if (kind == Kind::request) request = meetingRequest(owner, 1);
    auto permit = gate->prepareAssistantReservation(kind, freshCommand(), request, false, false);
    return AssistantOwnership::make(gate, std::move(permit), request);
}

// ---- Credit bank -------------------------------------------------------------------

class AssistantCreditBankTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so the gate comes before the ownership that
    // reserves on it, and the bank reference after the ownership it points into. Storage reserves
    // 3 leases: the admission root and 2 core credits.
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<AssistantOwnership> ownership = own(gate, Kind::storage);
    AssistantCreditBank& bank = *ownership->core();
};

TEST_F(AssistantCreditBankTest, EveryLoanAndReturnExchangesTheLease) {
    const auto reserved = ownership->permit().core();
    auto credit = bank.borrow();
    // The loan is a fresh lease of the same root; the reserved one is gone.
    EXPECT_TRUE(registered(*gate, credit->lease()));
    EXPECT_EQ(credit->lease().rootID(), reserved.back().rootID());
    // The first loan takes the place of the last reserved credit, so back() is the lease that must
    // have vanished.
    EXPECT_FALSE(registered(*gate, reserved.back()));
    EXPECT_EQ(outcomeOf([&] { bank.validate(credit->token(), credit->lease()); }), ok);

    bank.returned(credit->token(), credit->lease());
    // A returned credit can never be validated or returned again.
    EXPECT_EQ(outcomeOf([&] { bank.validate(credit->token(), credit->lease()); }), work(WorkCode::unavailable));
    EXPECT_FALSE(registered(*gate, credit->lease()));
    EXPECT_EQ(leaseCount(*gate), 3);
    bank.returned(credit->token(), credit->lease()); // nothing the second time
    EXPECT_EQ(bank.idleCount(), 2u);
    EXPECT_EQ(leaseCount(*gate), 3);
}

TEST_F(AssistantCreditBankTest, CreditsRunOutAndAreUsedOncePerLoan) {
    auto a = bank.borrow();
    auto b = bank.borrow();
    EXPECT_EQ(outcomeOf([&] { (void)bank.borrow(); }), work(WorkCode::creditUnavailable));
    // Token and lease are checked as a pair: each is good by itself, yet a's token with b's lease
    // is refused.
    EXPECT_EQ(outcomeOf([&] { bank.validate(a->token(), b->lease()); }), work(WorkCode::unavailable));
    bank.returned(a->token(), a->lease());
    EXPECT_EQ(outcomeOf([&] { (void)bank.borrow(); }), ok);
    (void)b;
}

TEST_F(AssistantCreditBankTest, ClosingFinishesIdleCreditsWhenNothingIsOnLoan) {
    auto credit = bank.borrow();
    bank.close();
    EXPECT_EQ(leaseCount(*gate), 3); // one credit out: nothing finished yet
    EXPECT_EQ(outcomeOf([&] { (void)bank.borrow(); }), work(WorkCode::retiring));
    // A continuing credit of this bank may still borrow.
    auto receiver = bank.borrow(credit.get());
    // Credit and receiver now hold both credits. The continuing credit gets past the closing check
    // but finds none left, hence a different code from the one above.
    EXPECT_EQ(outcomeOf([&] { (void)bank.borrow(credit.get()); }), work(WorkCode::creditUnavailable));
    bank.returned(receiver->token(), receiver->lease());
    // Last loan back. The bank finishes its credits instead of exchanging them, so the count falls
    // from 3 to 1.
    bank.returned(credit->token(), credit->lease());
    EXPECT_EQ(bank.idleCount(), 0u);
    EXPECT_EQ(leaseCount(*gate), 1); // only the admission root is left
    bank.close();                    // harmless twice
}

TEST_F(AssistantCreditBankTest, AContinuingCreditOfAnotherBankIsRefused) {
    auto other = own(gate, Kind::context);
    auto foreign = other->core()->borrow();
    auto mine = bank.borrow();
    bank.close();
    // The foreign credit is live on the same gate, but this bank did not lend it, so it opens no
    // way past the closing and the answer is retiring.
    EXPECT_EQ(outcomeOf([&] { (void)bank.borrow(foreign.get()); }), work(WorkCode::retiring));
    // A continuing credit whose lease is gone from the gate.
    gate->finish(mine->lease());
    // This one does belong to the bank, so the check goes on to the gate, which no longer knows
    // the lease; the error is the gate's own.
    EXPECT_EQ(outcomeOf([&] { (void)bank.borrow(mine.get()); }),
              gateError(ApplicationWorkGateError::Code::invalidLease));
}

// ---- Attempt scope: roles ---------------------------------------------------------------

struct RoleCase {
    Kind kind;
    // Roles the attempt starts with, in the order idleRoles() reports them, since the vectors are
    // compared as wholes. Empty for storage and context, whose reservations hold no native leases.
    std::vector<Role> idle;
};

class AssistantAttemptRoles : public ::testing::TestWithParam<RoleCase> {};

TEST_P(AssistantAttemptRoles, ReservationKindsDecideTheRolesLent) {
    auto gate = std::make_shared<ApplicationWorkGate>();
    auto ownership = own(gate, GetParam().kind);
    auto& attempt = *ownership->native();
    EXPECT_EQ(attempt.idleRoles(), GetParam().idle);
    for (Role role : allAssistantProviderWorkRoles) {
        const bool lent = std::find(GetParam().idle.begin(), GetParam().idle.end(), role) != GetParam().idle.end();
        std::shared_ptr<AssistantProviderWorkScope> scope;
        const Outcome outcome = outcomeOf([&] { scope = attempt.borrow(role); });
        EXPECT_EQ(outcome, lent ? ok : work(WorkCode::creditUnavailable));
        if (!scope) continue;
        // Once per loan: the same role again before it is finished is refused.
        EXPECT_EQ(outcomeOf([&] { (void)attempt.borrow(role); }), work(WorkCode::creditUnavailable));
        // Puts the role back, so each pass starts with the same idle set and a refusal can only
        // come from the role under test.
        scope->finish();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssistantAttemptRoles,
    ::testing::Values(RoleCase{Kind::request, {allAssistantProviderWorkRoles.begin(), allAssistantProviderWorkRoles.end()}},
                      RoleCase{Kind::readiness, {Role::apiReceiver, Role::credentialReceiver}},
                      RoleCase{Kind::credential, {Role::apiReceiver, Role::credentialReceiver}},
                      RoleCase{Kind::credentialRemoval, {Role::apiReceiver, Role::credentialReceiver}},
                      RoleCase{Kind::storage, {}}, RoleCase{Kind::context, {}}));

class AssistantAttemptTest : public ::testing::Test {
protected:
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<AssistantOwnership> ownership = own(gate, Kind::request);
    AssistantAttemptScope& attempt = *ownership->native();
};

TEST_F(AssistantAttemptTest, AFinishedScopeNoLongerValidates) {
    auto producer = attempt.borrow(Role::producer);
    const auto lent = producer->lease();
    EXPECT_EQ(outcomeOf([&] { producer->validate(); }), ok);
    producer->finish();
    EXPECT_EQ(outcomeOf([&] { producer->validate(); }), work(WorkCode::unavailable));
    EXPECT_FALSE(registered(*gate, lent));
    EXPECT_EQ(leaseCount(*gate), 16); // a fresh lease of the same root took its place
    producer->finish();               // twice: nothing
    EXPECT_EQ(leaseCount(*gate), 16);
}

TEST_F(AssistantAttemptTest, RetirementSettlesWithTheLastReturn) {
    auto producer = attempt.borrow(Role::producer);
    auto deadline = attempt.borrow(Role::deadline);
    attempt.retire();
    EXPECT_EQ(leaseCount(*gate), 16); // two roles out: nothing finished
    producer->finish();
    EXPECT_EQ(leaseCount(*gate), 16);
    EXPECT_FALSE(attempt.isSettled());
    // The last return finishes the 10 native leases in one go, 16 down to 6.
    deadline->finish();
    EXPECT_TRUE(attempt.isSettled());
    EXPECT_EQ(leaseCount(*gate), 6); // root, 4 core credits, idle cancel lease
    EXPECT_EQ(outcomeOf([&] { (void)attempt.borrow(Role::cleanupWorker); }), work(WorkCode::retiring));
}

TEST_F(AssistantAttemptTest, RetiringWithNothingOnLoanSettlesAtOnce) {
    attempt.retire();
    EXPECT_TRUE(attempt.isSettled());
    EXPECT_EQ(leaseCount(*gate), 6);
}

TEST_F(AssistantAttemptTest, ARetiringAttemptLendsOnlyTeardownRolesUnderALiveParent) {
    auto producer = attempt.borrow(Role::producer);
    attempt.retire();
    // Asked for directly, even a teardown role is refused; the same role forked from the live
    // producer below is lent.
    EXPECT_EQ(outcomeOf([&] { (void)attempt.borrow(Role::cleanupWorker); }), work(WorkCode::retiring));
    std::shared_ptr<AssistantProviderWorkScope> cleanup;
    EXPECT_EQ(outcomeOf([&] { cleanup = producer->fork(Role::cleanupWorker); }), ok);
    EXPECT_EQ(outcomeOf([&] { (void)producer->fork(Role::deadline); }), work(WorkCode::retiring));
    cleanup->finish();
    producer->finish();
    EXPECT_TRUE(attempt.isSettled());
}

TEST_F(AssistantAttemptTest, CancellationStopsDeliveryButNotTeardown) {
    CancellationToken token;
    token.cancel();
    EXPECT_EQ(outcomeOf([&] { attempt.borrow(Role::cancelReceiver, &token)->finish(); }), ok);
    EXPECT_EQ(outcomeOf([&] { (void)attempt.borrow(Role::producer, &token); }), cancelled());
}

TEST_F(AssistantAttemptTest, APendingCancelIsObservedByDeliveryUntilCompletionWins) {
    const auto& permit = ownership->permit();
    const auto root = gate->claimAssistantAdmission(permit, permit.admission());
    const auto cancel = gate->prepareAssistantCancel(permit, freshCommand());
    // This check also marks the cancel as seen, which is why the revocation below comes too late
    // and answers alreadyClaimed.
    EXPECT_EQ(outcomeOf([&] { attempt.validateDelivery(); }), cancelled());
    EXPECT_EQ(gate->revokeAssistantAdmission(permit, cancel, false), PrimaryAdmissionRevocation::alreadyClaimed);

    auto other = own(gate, Kind::request, 2);
    const auto& permit2 = other->permit();
    // Completion begins before the cancel is prepared. The cancel is still accepted, but delivery
    // goes on as if there were none.
    gate->beginAssistantCompletion(permit2);
    (void)gate->prepareAssistantCancel(permit2, freshCommand());
    EXPECT_EQ(outcomeOf([&] { other->native()->validateDelivery(); }), ok);
    (void)root;
}

TEST_F(AssistantAttemptTest, CredentialAccessBelongsToTheCredentialReceiver) {
    auto api = attempt.borrow(Role::apiReceiver);
    EXPECT_EQ(outcomeOf([&] { api->validateCredentialAccess(*gate); }), work(WorkCode::invalidPurpose));
    auto reader = attempt.borrow(Role::credentialReceiver);
    EXPECT_EQ(outcomeOf([&] { reader->validateCredentialAccess(*gate); }), ok);
    ApplicationWorkGate other;
    EXPECT_EQ(outcomeOf([&] { reader->validate(other); }), work(WorkCode::incompatibleGate));
    // A key removal reserved beside the running request takes the key away.
    (void)gate->prepareAssistantReservation(Kind::credentialRemoval, freshCommand(), std::nullopt, false, false);
    // The reader passed this check a moment ago and its loan has not changed. The answer follows
    // the gate's reservations at the time of the call, so an earlier ok does not last.
    EXPECT_EQ(outcomeOf([&] { reader->validateCredentialAccess(*gate); }), work(WorkCode::retiring));
    reader->finish();
    // The role is idle again and the attempt is not retiring. The removal on the gate is what
    // blocks the loan.
    EXPECT_EQ(outcomeOf([&] { (void)attempt.borrow(Role::credentialReceiver); }), work(WorkCode::retiring));
}

TEST(AssistantAttemptControl, ControlFollowsTheOwnershipAndItsIdentity) {
    auto gate = std::make_shared<ApplicationWorkGate>();
    auto request = own(gate, Kind::request);
    const auto attempt = request->native();
    ASSERT_NE(attempt->control(), nullptr);
    EXPECT_EQ(attempt->control()->identity(), *request->identity());
    EXPECT_EQ(attempt->control()->identity().request, meetingRequest(1, 1));
    request.reset(); // the attempt holds its owner weakly
    EXPECT_EQ(attempt->control(), nullptr);
    auto storage = own(gate, Kind::storage);
    // The storage ownership is alive here, unlike the one reset above: a null control can also
    // mean a reservation that is no request.
    EXPECT_EQ(storage->native()->control(), nullptr);
}

TEST(AssistantOwnershipClose, ClosesBankThenAttemptThenReservation) {
    auto gate = std::make_shared<ApplicationWorkGate>();
    auto ownership = own(gate, Kind::request);
    const auto root = gate->claimAssistantAdmission(ownership->permit(), ownership->permit().admission());
    // Keeps one of the 4 core credits out, so the close below cannot drain the bank yet. No native
    // role is borrowed, so the attempt settles at once.
    auto credit = ownership->core()->borrow();
    ownership->close();
    EXPECT_TRUE(ownership->core()->isClosing());
    EXPECT_TRUE(ownership->native()->isSettled());
    EXPECT_TRUE(gate->assistantReservationIsLive(ownership->permit()));
    // Last core loan back: the bank finishes its 4 credits, which leaves the claimed root as the
    // only lease.
    ownership->core()->returned(credit->token(), credit->lease());
    gate->finish(root);
    expectEmptyGate(*gate);
}

} // namespace
} // namespace nimbra::assistantcreditstest
