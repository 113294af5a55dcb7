/*
 * Tests how the work gate admits commands: preparing an identity, claiming it for a root lease,
 * revoking it, checking continuations and refusing new work under an update reservation. Calls
 * that may be refused go through outcomeOf, so that a refusal can be compared with an expected
 * value just like a success. The first test gives each row of its table a new gate, while the
 * later tables share one gate between their rows, so there a successful claim affects the rows
 * after it. Leases and admissions are handed back by hand, and two of the tests end by checking
 * that no lease is left.
 */
#include <gtest/gtest.h>

#include "application/workgate/WorkGateTestSupport.hpp"

namespace nimbra::workgateadmissiontest {
namespace {

using namespace workgatetest;

constexpr auto kStorage = ApplicationActivity::storageMutation;

// The admission of one command identity as a state machine: from each state,
// what claim, revocation and a fresh preparation of the same identity answer,
// and which state the identity is in afterwards.
TEST(WorkGateAdmission, ClaimRevokeStateMachine) {
    // The drained start is a claim whose root lease has been finished, while the test still holds
    // the old admission.
    enum class Start { prepared, claimed, drained };
    enum class Action { claim, revoke, prepareAgain };
    enum class After { free, prepared, claimed };
    struct Row {
        Start start;
        Action action;
        // Each row fills both result columns but only one is read: revoke rows carry succeeded as
        // a filler, and the claim and prepareAgain rows carry R.
        GateOutcome outcome;                    // claim and prepareAgain
        PrimaryAdmissionRevocation revocation;  // revoke
        After after;
    };
    const auto R = PrimaryAdmissionRevocation::revoked;
    const auto AC = PrimaryAdmissionRevocation::alreadyClaimed;
    const auto UN = PrimaryAdmissionRevocation::unavailable;
    const Row rows[] = {
        {Start::prepared, Action::claim, succeeded, R, After::claimed},
        {Start::prepared, Action::revoke, succeeded, R, After::free},
        {Start::prepared, Action::prepareAgain, gateError(GateCode::primaryIdentityInUse), R, After::prepared},
        {Start::claimed, Action::claim, gateError(GateCode::primaryAlreadyClaimed), R, After::claimed},
        {Start::claimed, Action::revoke, succeeded, AC, After::claimed},
        {Start::claimed, Action::prepareAgain, gateError(GateCode::primaryIdentityInUse), R, After::claimed},
        // A past admission of the identity never works again.
        {Start::drained, Action::claim, gateError(GateCode::invalidPrimaryAdmission), R, After::free},
        {Start::drained, Action::revoke, succeeded, UN, After::free},
        {Start::drained, Action::prepareAgain, succeeded, R, After::prepared},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "start " << int(row.start) << " action " << int(row.action));
        ApplicationWorkGate gate;
        const auto identity = ApplicationCommandID::make();
        const PrimaryAdmission admission = gate.preparePrimary(kStorage, identity);
        std::optional<ApplicationWorkLease> root;
        if (row.start != Start::prepared) root = gate.claimPrimary(admission, kStorage, identity);
        if (row.start == Start::drained) gate.finish(*root);

        std::optional<PrimaryAdmission> fresh;
        switch (row.action) {
        case Action::claim:
            // A refused claim leaves root unassigned, so in the row that claims twice it still
            // holds the first lease, which the cleanup finishes.
            EXPECT_EQ(outcomeOf([&] { root = gate.claimPrimary(admission, kStorage, identity); }), row.outcome);
            break;
        case Action::revoke: EXPECT_EQ(gate.revokeUnclaimedPrimary(admission), row.revocation); break;
        case Action::prepareAgain:
            EXPECT_EQ(outcomeOf([&] { fresh = gate.preparePrimary(kStorage, identity); }), row.outcome);
            break;
        }

        const auto snap = gate.snapshot();
        // It takes both sets to tell the states apart: a prepared identity is in both, a claimed
        // one is in the active set but not in the unclaimed one, and a free one is not active.
        const bool active = snap.activePrimaryCommandIDs.contains(identity);
        const bool unclaimed = snap.unclaimedPrimaryCommandIDs.contains(identity);
        switch (row.after) {
        case After::free: EXPECT_FALSE(active); break;
        case After::prepared: EXPECT_TRUE(active && unclaimed); break;
        case After::claimed: EXPECT_TRUE(active && !unclaimed); break;
        }
        // Clean up whatever is still admitted; the gate must end empty.
        if (fresh) {
            EXPECT_EQ(gate.revokeUnclaimedPrimary(*fresh), R);
        } else if (row.after == After::prepared) {
            // A refused second preparation leaves fresh empty. The original admission must then
            // still be revocable, which shows that the refusal did not disturb it.
            EXPECT_EQ(gate.revokeUnclaimedPrimary(admission), R);
        }
        if (row.after == After::claimed) gate.finish(*root);
        EXPECT_EQ(leaseCount(gate), 0);
        EXPECT_TRUE(gate.snapshot().activePrimaryCommandIDs.empty());
    }
}

// Which check wins when several fail at once.
TEST(WorkGateAdmission, ClaimChecksInOrder) {
    ApplicationWorkGate gate;
    ApplicationWorkGate other;
    const auto identity = ApplicationCommandID::make();
    // Both gates admit the same identity and activity, so what sets the foreign admission apart is
    // the gate that issued it.
    const auto foreign = other.preparePrimary(kStorage, identity);
    const auto admission = gate.preparePrimary(kStorage, identity);

    struct Row {
        const char* name;
        const PrimaryAdmission* admission;
        ApplicationActivity activity;
        ApplicationCommandID identity;
        GateOutcome expected;
    };
    const auto otherIdentity = ApplicationCommandID::make();
    const Row rows[] = {
        {"foreign admission with a wrong activity", &foreign, ApplicationActivity::assistant, identity,
         gateError(GateCode::invalidPrimaryAdmission)},
        {"wrong activity", &admission, ApplicationActivity::assistant, identity,
         gateError(GateCode::primaryAdmissionMismatch)},
        {"wrong identity", &admission, kStorage, otherIdentity, gateError(GateCode::primaryAdmissionMismatch)},
        {"right", &admission, kStorage, identity, succeeded},
        {"second claim", &admission, kStorage, identity, gateError(GateCode::primaryAlreadyClaimed)},
        {"claimed, wrong activity", &admission, ApplicationActivity::assistant, identity,
         gateError(GateCode::primaryAdmissionMismatch)},
    };
    std::optional<ApplicationWorkLease> root;
    // The rows run in order on one gate. The first three refusals must not use up the admission,
    // or the fourth row could not claim it, and the last two need that claim. In the last row the
    // admission is both mismatched and already claimed, and the mismatch is what gets reported.
    for (const Row& row : rows) {
        EXPECT_EQ(outcomeOf([&] { root = gate.claimPrimary(*row.admission, row.activity, row.identity); }), row.expected)
            << row.name;
    }
    ASSERT_TRUE(root);
    EXPECT_EQ(root->activity(), kStorage);
    gate.finish(*root);
    EXPECT_EQ(other.revokeUnclaimedPrimary(foreign), PrimaryAdmissionRevocation::revoked);
    EXPECT_EQ(gate.revokeUnclaimedPrimary(foreign), PrimaryAdmissionRevocation::unavailable);
}

// A lease may act for a command when it is live, belongs to the command's root and names the
// command's activity, and the command has been claimed. Continuations qualify as well as the root
// itself.
TEST(WorkGateAdmission, PrimaryContinuationCheck) {
    ApplicationWorkGate gate;
    const auto identity = ApplicationCommandID::make();
    const auto admission = gate.preparePrimary(kStorage, identity);
    const auto root = gate.claimPrimary(admission, kStorage, identity);
    const auto continuation = gate.retainContinuation(root);
    const auto stranger = gate.admitRoot(kStorage);
    // The core leases of an unclaimed capture admission carry that admission's root.
    const auto capture = gate.prepareCaptureReservation(CaptureReservationKind::storage, ApplicationCommandID::make());

    struct Row {
        const char* name;
        ApplicationWorkLease lease;
        const PrimaryAdmission* admission;
        ApplicationActivity activity;
        GateOutcome expected;
    };
    const Row rows[] = {
        {"root lease", root, &admission, kStorage, succeeded},
        {"continuation", continuation, &admission, kStorage, succeeded},
        {"lease of another root", stranger, &admission, kStorage, gateError(GateCode::primaryAdmissionMismatch)},
        {"other activity", root, &admission, ApplicationActivity::assistant,
         gateError(GateCode::primaryAdmissionMismatch)},
        {"unclaimed admission", capture.core().front(), &capture.admission(), kStorage,
         gateError(GateCode::primaryAdmissionMismatch)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(outcomeOf([&] {
                      // The identity is read from the row's own admission, so a wrong identity is
                      // not what causes the refusals here.
                      gate.validatePrimaryContinuation(row.lease, *row.admission, row.activity,
                                                       row.admission->identity());
                  }),
                  row.expected)
            << row.name;
    }
    gate.finish(continuation);
    // Finishing the continuation ends that one lease: it is now reported as invalid, while the
    // root it came from still passes.
    EXPECT_EQ(outcomeOf([&] { gate.validatePrimaryContinuation(continuation, admission, kStorage, identity); }),
              gateError(GateCode::invalidLease));
    EXPECT_EQ(outcomeOf([&] { gate.validateContinuation(continuation); }), gateError(GateCode::invalidLease));
    EXPECT_EQ(outcomeOf([&] { gate.validateContinuation(root); }), succeeded);

    gate.finish(root);
    gate.finish(stranger);
    // The admission was not claimed, so the test has no root lease object to finish; the
    // revocation gives that lease back, and the core leases are finished by hand.
    EXPECT_EQ(gate.revokeCaptureAdmission(capture, capture.admission(), true), PrimaryAdmissionRevocation::revoked);
    gate.closeCaptureReservation(capture);
    for (const auto& lease : capture.core()) gate.finish(lease);
    EXPECT_EQ(leaseCount(gate), 0);
}

TEST(WorkGateAdmission, UpdateReservationStopsNewCommandsButNotContinuations) {
    ApplicationWorkGate gate;
    const auto root = gate.admitRoot(ApplicationActivity::assistant);
    // The reservation is taken while a root is live, so it does not need an idle gate.
    const auto reservation = gate.reserveUpdate(UpdateOperationID::make());
    EXPECT_EQ(outcomeOf([&] { (void)gate.preparePrimary(kStorage, ApplicationCommandID::make()); }),
              gateError(GateCode::updateInProgress));
    EXPECT_EQ(outcomeOf([&] { (void)gate.admitRoot(kStorage); }), gateError(GateCode::updateInProgress));
    const auto continuation = gate.retainContinuation(root);
    // The two leases are the root and its continuation; the refused calls above left none behind.
    EXPECT_EQ(leaseCount(gate), 2);
    gate.finish(continuation);
    gate.finish(root);
    gate.cancelBeforeNativeHandoff(reservation);
    // A refusal here would throw out of the test, so this line also proves that cancelling the
    // reservation lets new roots in again.
    gate.finish(gate.admitRoot(kStorage));
}

} // namespace
} // namespace nimbra::workgateadmissiontest
