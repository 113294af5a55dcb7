/*
 * Checks the rules by which ApplicationWorkGate admits, tracks and drains assistant reservations.
 * Two tables drive the static part: which kinds may stand beside which, and how many leases and
 * write slots each kind registers. The other tests walk reservations through their life: prepare,
 * claim or revoke the admission, exchange credits and accept writes, for requests also cancel
 * against completion, then close and return the leases. A closed reservation still counts until
 * the last lease of its root is back, so draining a gate means handing back root, core, native and
 * cancel leases by their own routes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "application/assistant/AssistantTestSupport.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"

namespace nimbra::assistantgatereservationtest {
namespace {

using namespace assistanttest;
using Kind = AssistantReservationKind;
using WorkCode = AssistantWorkError::Code;

struct ReservationShape {
    // The defaults let a bare {Kind::storage} stand for a kind with no identity and both flags
    // off. {Kind::request} written that way lacks the identity a request needs and is refused as
    // invalidCommand.
    Kind kind;
    std::optional<AssistantRequestIdentity> request = std::nullopt;
    bool notesLane = false;
    bool background = false;
};

// The notes flag picks the lane. foreground(1, 1) and foreground(1, 2) are two requests of one
// owner, which may be live together only in different lanes.
ReservationShape foreground(std::uint8_t owner, std::uint8_t request, bool notes = false) {
    return {Kind::request, meetingRequest(owner, request), notes, false};
}
ReservationShape backgroundRequest(std::uint8_t owner, std::uint8_t request) {
    return {Kind::request, meetingRequest(owner, request), false, true};
}

// A new command identity per call keeps the identity check out of the way, so a refusal seen
// through this helper comes from the kinds, the capacity or the state of the gate.
AssistantGateReservation prepare(ApplicationWorkGate& gate, const ReservationShape& shape) {
    return gate.prepareAssistantReservation(shape.kind, freshCommand(), shape.request, shape.notesLane, shape.background);
}

// ---- Which kinds may be live together --------------------------------------------

struct RuleCase {
    // Becomes the suffix of the test name, so googletest wants it unique in the table and made of
    // letters, digits or underscores.
    std::string name;
    std::vector<ReservationShape> live;
    ReservationShape next;
    Outcome expected;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class AssistantReservationRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AssistantReservationRules, RefusesOrAdmitsTheNextReservation) {
    const RuleCase& c = GetParam();
    ApplicationWorkGate gate;
    for (const ReservationShape& shape : c.live) (void)prepare(gate, shape);
    const std::int64_t leasesBefore = leaseCount(gate);
    const std::int64_t recordsBefore = gate.assistantReservationCountForTesting();

    const Outcome outcome = outcomeOf([&] { (void)prepare(gate, c.next); });

    EXPECT_EQ(outcome, c.expected);
    if (outcome != ok) {
        // A refused reservation leaves nothing behind.
        EXPECT_EQ(leaseCount(gate), leasesBefore);
        EXPECT_EQ(gate.assistantReservationCountForTesting(), recordsBefore);
    }
}

// The rules depend on order. A foreground request may join a background one, but a background
// request may not join a foreground one. A key removal may join requests and readiness, while
// these are turned away with retiring once it stands. Busy and retiring are kept apart: a second
// removal is busy, a request during a removal is retiring. BackgroundDoesNotCountAgainstTwo ends
// with 3 requests live, of which 2 are foreground.
INSTANTIATE_TEST_SUITE_P(
    Table, AssistantReservationRules,
    ::testing::Values(
        // Foreground requests: at most two, never the same request, never one owner twice in one lane.
        RuleCase{"TwoForegroundOfDifferentOwners", {foreground(1, 1)}, foreground(2, 1), ok},
        RuleCase{"ThirdForegroundIsBusy", {foreground(1, 1), foreground(2, 1)}, foreground(3, 1), busy()},
        RuleCase{"SameOwnerOtherLane", {foreground(1, 1, false)}, foreground(1, 2, true), ok},
        RuleCase{"SameOwnerSameLane", {foreground(1, 1, true)}, foreground(1, 2, true), busy()},
        RuleCase{"SameRequestOtherLane", {foreground(1, 1, false)}, foreground(1, 1, true), busy()},
        RuleCase{"ForegroundBesideBackground", {backgroundRequest(1, 1)}, foreground(1, 2), ok},
        RuleCase{"BackgroundDoesNotCountAgainstTwo", {backgroundRequest(1, 1), foreground(2, 1)}, foreground(3, 1),
                 ok},
        RuleCase{"BackgroundBesideForeground", {foreground(1, 1)}, backgroundRequest(2, 1), busy()},
        RuleCase{"BackgroundBesideBackground", {backgroundRequest(1, 1)}, backgroundRequest(2, 1), busy()},
        RuleCase{"BackgroundAlone", {{Kind::storage}, {Kind::readiness}}, backgroundRequest(1, 1), ok},
        RuleCase{"RequestWithoutIdentity", {}, {Kind::request}, work(WorkCode::invalidCommand)},
        // Key removal against key users.
        RuleCase{"RequestWhileRemoving", {{Kind::credentialRemoval}}, foreground(1, 1), work(WorkCode::retiring)},
        RuleCase{"BackgroundWhileRemoving", {{Kind::credentialRemoval}}, backgroundRequest(1, 1),
                 work(WorkCode::retiring)},
        RuleCase{"ReadinessWhileRemoving", {{Kind::credentialRemoval}}, {Kind::readiness}, work(WorkCode::retiring)},
        RuleCase{"CredentialWhileRemoving", {{Kind::credentialRemoval}}, {Kind::credential}, work(WorkCode::retiring)},
        RuleCase{"SecondRemoval", {{Kind::credentialRemoval}}, {Kind::credentialRemoval}, busy()},
        RuleCase{"RemovalBesideCredential", {{Kind::credential}}, {Kind::credentialRemoval}, busy()},
        RuleCase{"CredentialBesideCredential", {{Kind::credential}}, {Kind::credential}, busy()},
        RuleCase{"RemovalBesideRequests", {foreground(1, 1), {Kind::readiness}}, {Kind::credentialRemoval}, ok},
        RuleCase{"CredentialBesideRequest", {foreground(1, 1)}, {Kind::credential}, ok},
        RuleCase{"StorageWhileRemoving", {{Kind::credentialRemoval}}, {Kind::storage}, ok},
        RuleCase{"RepairWhileRemoving", {{Kind::credentialRemoval}}, {Kind::repair}, ok},
        RuleCase{"ContextWhileRemoving", {{Kind::credentialRemoval}}, {Kind::context}, ok},
        RuleCase{"ManyStorageKinds", {{Kind::storage}, {Kind::storage}, {Kind::repair}, {Kind::context}},
                 {Kind::context}, ok}),
    [](const auto& info) { return info.param.name; });

TEST(AssistantReservation, ClosingRecordsStillCountUntilTheirLastRootDrains) {
    ApplicationWorkGate gate;
    const auto removal = prepare(gate, {Kind::credentialRemoval});
    // Closing neither revokes the admission nor finishes a credit, so the 5 leases of the removal
    // stay out: root, 2 core, 2 native.
    gate.closeAssistantReservation(removal);
    // Its root lease and credits are still out: the removal still stands.
    EXPECT_EQ(outcomeOf([&] { (void)prepare(gate, foreground(1, 1)); }), work(WorkCode::retiring));
    for (const auto& lease : removal.core()) gate.finish(lease);
    for (const auto& lease : removal.native()) gate.finish(lease);
    // The admission was never claimed, so its root lease is not in the caller's hands yet.
    // Claiming still works on the closed reservation and yields the lease to finish.
    gate.finish(gate.claimAssistantAdmission(removal, removal.admission()));
    EXPECT_EQ(outcomeOf([&] { (void)prepare(gate, foreground(1, 1)); }), ok);
}

// ---- Shapes ----------------------------------------------------------------------

struct ShapeCase {
    Kind kind;
    // Sum of the parts: 1 admission root plus core plus native, and for a request 1 more for the
    // idle cancel lease. Request: 1 + 4 + 10 + 1 = 16; credential: 1 + 2 + 2 = 5.
    std::int64_t leases;
    std::size_t core;
    std::size_t native;
    std::int64_t writeSlots;
    ApplicationActivity activity;
};

class AssistantReservationShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(AssistantReservationShapes, RegistersEveryLeaseAndSlotOfTheKind) {
    const ShapeCase& c = GetParam();
    // Writes limited to exactly the kind's slots: one more unresolved write
    // than they hold must be refused.
    ApplicationWorkGate gate(ApplicationWorkGateLimits(128, 8, std::max<std::int64_t>(c.writeSlots, 1) + 1, 4));
    const auto reservation = gate.prepareAssistantReservation(c.kind, freshCommand(), meetingRequest(1, 1), false, false);
    EXPECT_EQ(leaseCount(gate), c.leases);
    EXPECT_EQ(reservation.core().size(), c.core);
    EXPECT_EQ(reservation.native().size(), c.native);
    EXPECT_EQ(reservation.admission().activity(), c.activity);
    // For readiness the core list is empty, so the body, and with it front(), never runs.
    for (const auto& lease : reservation.core()) EXPECT_EQ(lease.rootID(), reservation.core().front().rootID());
    // The slots held in reserve count against the unresolved-write limit.
    const auto root = gate.admitRoot(ApplicationActivity::storageMutation);
    // Writes left outside the reservation. The limit is max(slots, 1) + 1: context has 0 slots and
    // limit 2, so 2 plain writes fit; storage has 1 and limit 2, request 2 and limit 3, so 1 fits.
    // The write after those must hit the limit, which it would not if a slot had gone unreserved.
    // The root for these writes is admitted only after the lease count was checked, since it adds
    // a lease.
    const std::int64_t free = std::max<std::int64_t>(c.writeSlots, 1) + 1 - c.writeSlots;
    for (std::int64_t i = 0; i < free; ++i) (void)gate.acceptWrite(root);
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptWrite(root); }), capacity(ApplicationWorkCapacity::writes));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssistantReservationShapes,
    ::testing::Values(ShapeCase{Kind::request, 16, 4, 10, 2, ApplicationActivity::assistant},
                      ShapeCase{Kind::storage, 3, 2, 0, 1, ApplicationActivity::storageMutation},
                      ShapeCase{Kind::repair, 3, 2, 0, 2, ApplicationActivity::storageMutation},
                      ShapeCase{Kind::context, 3, 2, 0, 0, ApplicationActivity::contextRead},
                      ShapeCase{Kind::readiness, 3, 0, 2, 0, ApplicationActivity::contextRead},
                      ShapeCase{Kind::credential, 5, 2, 2, 1, ApplicationActivity::credentialAccess},
                      ShapeCase{Kind::credentialRemoval, 5, 2, 2, 1, ApplicationActivity::credentialAccess}));

TEST(AssistantReservation, CapacityIsCheckedBeforeAnythingIsRegistered) {
    ApplicationWorkGate gate(ApplicationWorkGateLimits(20, 8, 64, 4));
    (void)prepare(gate, foreground(1, 1)); // 16 of 20
    // A second request needs 16 more, 32 against a limit of 20. The whole shape is weighed at
    // once, so the 4 free places are not filled before the refusal.
    EXPECT_EQ(outcomeOf([&] { (void)prepare(gate, foreground(2, 1)); }), capacity(ApplicationWorkCapacity::work));
    EXPECT_EQ(leaseCount(gate), 16);
    EXPECT_EQ(outcomeOf([&] { (void)prepare(gate, {Kind::credential}); }), capacity(ApplicationWorkCapacity::work));
    EXPECT_EQ(outcomeOf([&] { (void)prepare(gate, {Kind::context}); }), ok); // 16 + 3 fits
    EXPECT_EQ(leaseCount(gate), 19);
}

// ---- Claim and revocation ----------------------------------------------------------

TEST(AssistantReservation, ClaimOnceThenRevocationAnswersAlreadyClaimed) {
    ApplicationWorkGate gate;
    const auto r = prepare(gate, {Kind::storage});
    const auto root = gate.claimAssistantAdmission(r, r.admission());
    EXPECT_TRUE(root.isRoot());
    // While the root lease is out a second claim says primaryAlreadyClaimed; after its return the
    // same call says unavailable.
    EXPECT_EQ(outcomeOf([&] { (void)gate.claimAssistantAdmission(r, r.admission()); }),
              gateError(ApplicationWorkGateError::Code::primaryAlreadyClaimed));
    EXPECT_EQ(gate.revokeAssistantAdmission(r, r.admission(), true), PrimaryAdmissionRevocation::alreadyClaimed);
    // A claimed admission whose root lease was returned reads as expired.
    gate.finish(root);
    EXPECT_EQ(outcomeOf([&] { (void)gate.claimAssistantAdmission(r, r.admission()); }), work(WorkCode::unavailable));
}

TEST(AssistantReservation, InitialRevocationClosesAndDrainsWithTheLastLease) {
    ApplicationWorkGate gate;
    const auto r = prepare(gate, foreground(1, 1));
    // Takes the unclaimed root away. 14 core and native leases and the idle cancel lease remain;
    // the loops and the close below return them.
    EXPECT_EQ(gate.revokeAssistantAdmission(r, r.admission(), true), PrimaryAdmissionRevocation::revoked);
    EXPECT_TRUE(gate.assistantReservationIsLive(r)); // core and native leases still out
    // Once the admission is revoked the request cannot run, so there is nothing to cancel or
    // complete; both are refused.
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareAssistantCancel(r, freshCommand()); }), work(WorkCode::unavailable));
    EXPECT_EQ(outcomeOf([&] { gate.beginAssistantCompletion(r); }), work(WorkCode::unavailable));
    for (const auto& lease : r.core()) gate.finish(lease);
    for (const auto& lease : r.native()) gate.finish(lease);
    gate.closeAssistantReservation(r); // returns the idle cancel lease
    EXPECT_FALSE(gate.assistantReservationIsLive(r));
    expectEmptyGate(gate);
}

TEST(AssistantReservation, ForeignTokensAreRefused) {
    ApplicationWorkGate gate;
    ApplicationWorkGate other;
    // A reservation of one gate is shown to another. The answers differ by call: claim and credit
    // exchange throw, revocation returns unavailable, the live check is false, and close does
    // nothing, leaving the owning gate's record as it was.
    const auto foreign = prepare(other, foreground(1, 1));
    EXPECT_EQ(outcomeOf([&] { (void)gate.claimAssistantAdmission(foreign, foreign.admission()); }),
              work(WorkCode::unavailable));
    EXPECT_EQ(gate.revokeAssistantAdmission(foreign, foreign.admission(), true), PrimaryAdmissionRevocation::unavailable);
    EXPECT_FALSE(gate.assistantReservationIsLive(foreign));
    EXPECT_EQ(outcomeOf([&] { (void)gate.replaceAssistantCredit(foreign.core().front()); }),
              gateError(ApplicationWorkGateError::Code::invalidLease));
    gate.closeAssistantReservation(foreign);
    EXPECT_TRUE(other.assistantReservationIsLive(foreign));
}

// ---- Cancel protocol ---------------------------------------------------------------

class AssistantCancelProtocol : public ::testing::Test {
protected:
    ApplicationWorkGate gate;
    // Initialised after gate and before root, as declared: root claims the admission of this
    // request, so each test starts with a running request, 16 leases and no cancel.
    AssistantGateReservation request = prepare(gate, foreground(1, 1));
    ApplicationWorkLease root = gate.claimAssistantAdmission(request, request.admission());
};

TEST_F(AssistantCancelProtocol, APendingCancelWinsOverCompletion) {
    const auto cancel = gate.prepareAssistantCancel(request, freshCommand());
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareAssistantCancel(request, freshCommand()); }),
              work(WorkCode::unavailable)); // one cancel at a time
    // Completion loses to the pending cancel, and by losing it marks the cancel as observed. That
    // mark, not a claim, is why the revocation below answers alreadyClaimed.
    EXPECT_EQ(outcomeOf([&] { gate.beginAssistantCompletion(request); }), cancelled());
    // The cancel was seen: it can no longer be withdrawn.
    EXPECT_EQ(gate.revokeAssistantAdmission(request, cancel, false), PrimaryAdmissionRevocation::alreadyClaimed);
    // The cancel command runs and ends; a new idle cancel lease is armed.
    gate.finish(gate.claimAssistantAdmission(request, cancel));
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareAssistantCancel(request, freshCommand()); }), ok);
}

TEST_F(AssistantCancelProtocol, CompletionWinsAndLaterCancelsAreNotObserved) {
    gate.beginAssistantCompletion(request);
    // A cancel prepared after completion has begun is accepted as a command but does not change
    // the outcome; nor does the cancelled continuation below.
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareAssistantCancel(request, freshCommand()); }), ok);
    EXPECT_FALSE(gate.observeAssistantCancel(request));
    gate.cancelAssistantContinuation(request);
    EXPECT_EQ(outcomeOf([&] { gate.beginAssistantCompletion(request); }), ok); // again
}

TEST_F(AssistantCancelProtocol, ACancelledContinuationIsAPendingCancel) {
    gate.cancelAssistantContinuation(request);
    gate.cancelAssistantContinuation(request);
    EXPECT_EQ(outcomeOf([&] { gate.beginAssistantCompletion(request); }), cancelled());
    EXPECT_TRUE(gate.observeAssistantCancel(request));
}

TEST_F(AssistantCancelProtocol, AWithdrawnCancelReturnsToRunning) {
    const auto cancel = gate.prepareAssistantCancel(request, freshCommand());
    // Nothing has observed the cancel yet, so it can still be withdrawn. Had completion been tried
    // first, the answer would be alreadyClaimed.
    EXPECT_EQ(gate.revokeAssistantAdmission(request, cancel, false), PrimaryAdmissionRevocation::revoked);
    EXPECT_FALSE(gate.observeAssistantCancel(request));
    EXPECT_EQ(outcomeOf([&] { gate.beginAssistantCompletion(request); }), ok);
    EXPECT_EQ(leaseCount(gate), 16); // the cancel root drained and a fresh idle cancel lease was armed
}

TEST(AssistantReservation, OnlyRequestsTakeCancels) {
    ApplicationWorkGate gate;
    const auto storage = prepare(gate, {Kind::storage});
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareAssistantCancel(storage, freshCommand()); }),
              work(WorkCode::unavailable));
}

// ---- Credits and writes ----------------------------------------------------------------

TEST(AssistantReservation, CreditExchangeKeepsTheRootAndRetiresTheOldLease) {
    ApplicationWorkGate gate;
    const auto r = prepare(gate, {Kind::storage});
    const auto old = r.core().front();
    const auto fresh = gate.replaceAssistantCredit(old);
    EXPECT_NE(fresh.id(), old.id());
    EXPECT_EQ(fresh.rootID(), old.rootID());
    EXPECT_EQ(fresh.activity(), old.activity());
    EXPECT_EQ(leaseCount(gate), 3);
    EXPECT_EQ(outcomeOf([&] { (void)gate.replaceAssistantCredit(old); }),
              gateError(ApplicationWorkGateError::Code::invalidLease));
    const auto plain = gate.admitRoot(ApplicationActivity::storageMutation);
    // A plain root is a live lease but belongs to no reservation, so the answer is unavailable;
    // the retired credit above is unknown to the gate and gives invalidLease.
    EXPECT_EQ(outcomeOf([&] { (void)gate.replaceAssistantCredit(plain); }), work(WorkCode::unavailable));
}

TEST(AssistantReservation, WriteSlotsAreUsedReturnedAndDroppedOnClose) {
    ApplicationWorkGate gate;
    const auto repair = prepare(gate, {Kind::repair});
    const auto credit = repair.core().front();
    // Repair holds 2 write slots, and one credit may back both writes: it is the slots that run
    // out, not the credit.
    const auto first = gate.acceptAssistantWrite(repair, credit);
    (void)gate.acceptAssistantWrite(repair, credit);
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptAssistantWrite(repair, credit); }), work(WorkCode::creditUnavailable));
    // An acknowledged write gives its slot back while the reservation is open.
    gate.resolveWrite(first, AcceptedWriteResolution::repositoryAcknowledged, credit);
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptAssistantWrite(repair, credit); }), ok);

    const auto context = prepare(gate, {Kind::context});
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptAssistantWrite(context, context.core().front()); }),
              work(WorkCode::creditUnavailable));
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptAssistantWrite(repair, context.core().front()); }),
              work(WorkCode::creditUnavailable)); // a lease of another reservation

    const auto storage = prepare(gate, {Kind::storage});
    const auto write = gate.acceptAssistantWrite(storage, storage.core().front());
    // Closed while the write is unresolved. Resolving it afterwards still succeeds, but the slot
    // is dropped, so storage ends with 0 slots where an open reservation would have 1 again.
    gate.closeAssistantReservation(storage);
    gate.closeAssistantReservation(storage); // twice: nothing more
    gate.resolveWrite(write, AcceptedWriteResolution::repositoryAcknowledged, storage.core().front());
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptAssistantWrite(storage, storage.core().front()); }),
              work(WorkCode::creditUnavailable)); // a closing reservation gets no slot back
}

TEST(AssistantReservation, LiveAfterCloseUntilTheLastLeaseOfTheRoot) {
    ApplicationWorkGate gate;
    const auto r = prepare(gate, {Kind::credential});
    const auto root = gate.claimAssistantAdmission(r, r.admission());
    // The claimed root goes back first, yet the reservation stays live, because core and native
    // leases hang on the same root. The count runs 5, 4, then 2 after the core loop, 1, 0.
    gate.finish(root);
    gate.closeAssistantReservation(r);
    EXPECT_TRUE(gate.assistantReservationIsLive(r));
    for (const auto& lease : r.core()) gate.finish(lease);
    gate.finish(r.native()[0]);
    EXPECT_TRUE(gate.assistantReservationIsLive(r));
    gate.finish(r.native()[1]);
    EXPECT_FALSE(gate.assistantReservationIsLive(r));
    expectEmptyGate(gate);
}

TEST(AssistantReservation, AnUpdateReservationStopsNewAssistantWork) {
    ApplicationWorkGate gate;
    (void)gate.reserveUpdate(UpdateOperationID::make());
    EXPECT_EQ(outcomeOf([&] { (void)prepare(gate, {Kind::context}); }),
              gateError(ApplicationWorkGateError::Code::updateInProgress));
}

TEST(AssistantReservation, AnIdentityInUseIsRefused) {
    ApplicationWorkGate gate;
    const auto identity = freshCommand();
    (void)gate.prepareAssistantReservation(Kind::context, identity, std::nullopt, false, false);
    // Two context reservations may stand side by side, so it is the repeated command identity that
    // is refused here.
    EXPECT_EQ(outcomeOf([&] {
                  (void)gate.prepareAssistantReservation(Kind::context, identity, std::nullopt, false, false);
              }),
              gateError(ApplicationWorkGateError::Code::primaryIdentityInUse));
}

} // namespace
} // namespace nimbra::assistantgatereservationtest
