/*
 * Drives capture reservations through the work gate: claiming or revoking the first command,
 * adding stop and pause controls, accepting writes, exchanging leases and closing. A reservation
 * has core and native leases next to the root lease of its admission, and a session also keeps an
 * idle lease ready for a stop. The lease count is the main measure: an armed session has 38, made
 * up of 36 core and native leases, the root and the idle stop lease. Closing refuses new work at
 * once, but the gate keeps its record until the leases under it are back. A full cleanup therefore
 * takes the root, the close, and the core and native leases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "application/workgate/WorkGateTestSupport.hpp"

namespace nimbra::workgatecaptureprotocoltest {
namespace {

using namespace workgatetest;

using Kind = CaptureReservationKind;
using Revocation = PrimaryAdmissionRevocation;

// The stop protocol of a running session, step by step: what each step
// answers, whether a stop is requested afterwards, and how many leases are
// registered (the idle stop lease is re-armed whenever a stop root drains).
TEST(WorkGateCaptureProtocol, StopStateMachine) {
    ApplicationWorkGate gate;
    const auto r = gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make());
    const auto root = gate.claimCaptureAdmission(r, r.admission());
    std::optional<PrimaryAdmission> stop;
    std::optional<ApplicationWorkLease> stopRoot;
    std::optional<Revocation> revocation;

    // The steps form one history and are not separate cases: each starts from the state the
    // previous one left, so adding or moving a step can change what the later ones should expect.
    struct Step {
        const char* name;
        std::function<void()> action;
        GateOutcome outcome;
        std::optional<Revocation> revocation;
        bool requested;
        std::int64_t leases;
    };
    // The last argument is true for a stop and false for a pause. A refused request leaves the
    // variable unassigned: after the second stop fails as busy, it still holds the first
    // admission, which the next step withdraws.
    const auto makeStop = [&] { stop = gate.prepareCaptureControl(r, ApplicationCommandID::make(), true); };
    // The last argument is false for a control admission and true when the reservation's own first
    // admission is revoked.
    const auto revokeStop = [&] { revocation = gate.revokeCaptureAdmission(r, *stop, false); };
    // A requested stop takes over the idle lease, so the count stays at 38, while a pause has no
    // lease waiting and raises it to 39. Once observed, a stop can no longer be withdrawn even
    // though nobody has claimed it, but it can still be claimed, as the step after that shows.
    const Step steps[] = {
        {"armed", [] {}, succeeded, std::nullopt, false, 38},
        {"stop requested", makeStop, succeeded, std::nullopt, true, 38},
        {"second stop while requested", makeStop, coordinatorBusy(), std::nullopt, true, 38},
        {"unobserved stop withdrawn: re-armed", revokeStop, succeeded, Revocation::revoked, false, 38},
        {"stop requested again", makeStop, succeeded, std::nullopt, true, 38},
        {"observed", [&] { EXPECT_TRUE(gate.observeCaptureStop(r)); }, succeeded, std::nullopt, true, 38},
        {"observed twice", [&] { EXPECT_TRUE(gate.observeCaptureStop(r)); }, succeeded, std::nullopt, true, 38},
        {"observed stop counts as claimed", revokeStop, succeeded, Revocation::alreadyClaimed, true, 38},
        {"stop runs", [&] { stopRoot = gate.claimCaptureAdmission(r, *stop); }, succeeded, std::nullopt, true, 38},
        // The idle lease is re-armed; the request keeps its value until the next one.
        {"stop root drains", [&] { gate.finish(*stopRoot); }, succeeded, std::nullopt, true, 38},
        {"stop after a stop that ran", makeStop, succeeded, std::nullopt, true, 38},
        {"pause adds a root of its own", [&] { (void)gate.prepareCaptureControl(r, ApplicationCommandID::make(), false); },
         succeeded, std::nullopt, true, 39},
    };
    for (const Step& step : steps) {
        // Cleared before each step, so that the answer of an earlier revocation cannot pass for
        // one made by this step.
        revocation.reset();
        EXPECT_EQ(outcomeOf(step.action), step.outcome) << step.name;
        EXPECT_EQ(revocation, step.revocation) << step.name;
        EXPECT_EQ(gate.captureStopRequested(r), step.requested) << step.name;
        EXPECT_EQ(leaseCount(gate), step.leases) << step.name;
    }
    ASSERT_TRUE(stopRoot.has_value());
    EXPECT_EQ(stopRoot->activity(), ApplicationActivity::captureAuthority);
    EXPECT_NE(stopRoot->id(), root.id());
}

// Closing a reservation, step by step.
TEST(WorkGateCaptureProtocol, CloseStateMachine) {
    ApplicationWorkGate gate;
    const auto r = gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make());
    const auto root = gate.claimCaptureAdmission(r, r.admission());
    const auto pause = gate.prepareCaptureControl(r, ApplicationCommandID::make(), false);
    const auto pauseRoot = gate.claimCaptureAdmission(r, pause);
    const auto stop = gate.prepareCaptureControl(r, ApplicationCommandID::make(), true);
    // If the exclusive slot is taken, the first call throws and there is nothing to undo. If it is
    // free, the probe takes its own session down again, so the lease count can still be checked
    // for zero afterwards.
    const auto newSession = [&] {
        const auto next = gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make());
        EXPECT_EQ(gate.revokeCaptureAdmission(next, next.admission(), true), Revocation::revoked);
        gate.closeCaptureReservation(next);
        for (const auto& l : next.core()) gate.finish(l);
        for (const auto& l : next.native()) gate.finish(l);
    };

    EXPECT_EQ(leaseCount(gate), 39); // 38 with the idle lease taken by the stop, plus the pause root
    gate.closeCaptureReservation(r);
    EXPECT_EQ(leaseCount(gate), 39); // the idle lease was already taken
    gate.closeCaptureReservation(r);  // a second close changes nothing more
    EXPECT_EQ(leaseCount(gate), 39);

    struct Probe {
        const char* name;
        std::function<void()> action;
        GateOutcome expected;
    };
    const Probe closing[] = {
        {"pause on a closing reservation",
         [&] { (void)gate.prepareCaptureControl(r, ApplicationCommandID::make(), false); },
         captureError(CaptureCode::retiring)},
        {"stop on a closing reservation", [&] { (void)gate.prepareCaptureControl(r, ApplicationCommandID::make(), true); },
         captureError(CaptureCode::retiring)},
        {"write after close", [&] { (void)gate.acceptCaptureWrite(r, r.core().front()); },
         captureError(CaptureCode::creditUnavailable)},
        {"exclusive slot still held", newSession, coordinatorBusy()},
    };
    for (const Probe& probe : closing) EXPECT_EQ(outcomeOf(probe.action), probe.expected) << probe.name;
    EXPECT_TRUE(gate.captureStopRequested(r)); // the record still answers

    // The stop that is withdrawn now does not re-arm a lease on a closing record.
    EXPECT_EQ(gate.revokeCaptureAdmission(r, stop, false), Revocation::revoked);
    // The count drops from 39 to 38 because the withdrawn stop gives its lease back. On an open
    // session the same withdrawal leaves the count unchanged, since the idle lease is armed again.
    EXPECT_EQ(leaseCount(gate), 38);
    // Finishing the pause root and the session root takes the count from 38 to the 36 core and
    // native leases. The slot stays taken until the native ones are back as well.
    gate.finish(pauseRoot);
    gate.finish(root);
    for (const auto& l : r.core()) gate.finish(l);
    EXPECT_EQ(outcomeOf(newSession), coordinatorBusy()); // native leases still out
    for (const auto& l : r.native()) gate.finish(l);

    // The last root drained: the record is gone and answers as unknown.
    EXPECT_FALSE(gate.captureStopRequested(r));
    EXPECT_FALSE(gate.observeCaptureStop(r));
    // This admission was claimed, and a live record would answer alreadyClaimed; unavailable shows
    // that the gate no longer knows the reservation.
    EXPECT_EQ(gate.revokeCaptureAdmission(r, r.admission(), true), Revocation::unavailable);
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureControl(r, ApplicationCommandID::make(), false); }),
              captureError(CaptureCode::retiring));
    EXPECT_EQ(outcomeOf(newSession), succeeded);
    EXPECT_EQ(leaseCount(gate), 0);
    EXPECT_TRUE(gate.snapshot().activePrimaryCommandIDs.empty());
}

// Closing a reservation whose leases were all returned first must not leave a
// record behind (which, for the device kinds, would hold the exclusive capture
// slot until restart).
TEST(WorkGateCaptureProtocol, CloseAfterEveryLeaseReturnedFreesTheRecordAndSlot) {
    // The session kind is left out because it has an idle stop lease that the test cannot finish
    // by hand, so its count would not reach zero before the close.
    for (Kind kind : {Kind::preparation, Kind::observation, Kind::storage}) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(kind));
        ApplicationWorkGate gate;
        const auto r = gate.prepareCaptureReservation(kind, ApplicationCommandID::make());
        const auto root = gate.claimCaptureAdmission(r, r.admission());
        gate.finish(root);
        for (const auto& l : r.core()) gate.finish(l);
        for (const auto& l : r.native()) gate.finish(l);
        // With no lease left, no later finish can remove the record, so the close itself has to do
        // it.
        EXPECT_EQ(leaseCount(gate), 0);
        gate.closeCaptureReservation(r);
        // A closing record also answers retiring, so for the device kinds the stronger proof is
        // the new reservation made below.
        EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureControl(r, ApplicationCommandID::make(), false); }),
                  captureError(CaptureCode::retiring));
        // A device-driving reservation can be made again.
        std::optional<CaptureGateReservation> next;
        EXPECT_EQ(outcomeOf([&] { next = gate.prepareCaptureReservation(Kind::preparation, ApplicationCommandID::make()); }),
                  succeeded);
        if (next) {
            EXPECT_EQ(gate.revokeCaptureAdmission(*next, next->admission(), true), Revocation::revoked);
            gate.closeCaptureReservation(*next);
            for (const auto& l : next->native()) gate.finish(l);
        }
        EXPECT_EQ(leaseCount(gate), 0);
    }
}

// Revoking the first command already refuses claims and writes, but the idle stop lease stays out
// until the explicit close. The count goes from 38 to 37 with the revocation and to 36 with the
// close, which leaves the core and native leases to finish.
TEST(WorkGateCaptureProtocol, RevokingTheInitialCommandClosesButKeepsTheRecordUntilDrained) {
    ApplicationWorkGate gate;
    const auto r = gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make());
    EXPECT_EQ(gate.revokeCaptureAdmission(r, r.admission(), true), Revocation::revoked);
    EXPECT_EQ(leaseCount(gate), 37); // the admission root lease went back
    EXPECT_EQ(gate.revokeCaptureAdmission(r, r.admission(), true), Revocation::unavailable);
    EXPECT_EQ(outcomeOf([&] { (void)gate.claimCaptureAdmission(r, r.admission()); }),
              captureError(CaptureCode::unavailable));
    const auto snap = gate.snapshot();
    // The revoked identity stays listed while leases under its root are out, and it leaves the
    // active set once they are finished.
    EXPECT_TRUE(snap.unclaimedPrimaryCommandIDs.contains(r.admission().identity()));
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptCaptureWrite(r, r.core().front()); }),
              captureError(CaptureCode::creditUnavailable)); // closing: no slots
    gate.closeCaptureReservation(r); // returns the idle stop lease
    EXPECT_EQ(leaseCount(gate), 36);
    for (const auto& l : r.core()) gate.finish(l);
    for (const auto& l : r.native()) gate.finish(l);
    EXPECT_TRUE(gate.snapshot().activePrimaryCommandIDs.empty());
}

// An admission can be claimed only through the reservation it was made for. The three refused
// pairs must leave the admission of r unclaimed, or the fourth row would fail.
TEST(WorkGateCaptureProtocol, ClaimChecks) {
    ApplicationWorkGate gate;
    ApplicationWorkGate other;
    const auto r = gate.prepareCaptureReservation(Kind::observation, ApplicationCommandID::make());
    // This succeeds next to an open observation in the same gate, so a storage reservation does
    // not compete with it for the exclusive slot.
    const auto s = gate.prepareCaptureReservation(Kind::storage, ApplicationCommandID::make());
    const auto foreign = other.prepareCaptureReservation(Kind::observation, ApplicationCommandID::make());
    const auto plain = gate.preparePrimary(ApplicationActivity::contextRead, ApplicationCommandID::make());
    struct Row {
        const char* name;
        const CaptureGateReservation* reservation;
        const PrimaryAdmission* admission;
        GateOutcome expected;
    };
    const auto unavailable = captureError(CaptureCode::unavailable);
    const Row rows[] = {
        {"admission of another reservation", &r, &s.admission(), unavailable},
        {"plain admission", &r, &plain, unavailable},
        {"reservation of another gate", &foreign, &foreign.admission(), unavailable},
        {"own admission", &r, &r.admission(), succeeded},
        {"claimed twice", &r, &r.admission(), gateError(GateCode::primaryAlreadyClaimed)},
    };
    std::optional<ApplicationWorkLease> root;
    for (const Row& row : rows) {
        EXPECT_EQ(outcomeOf([&] { root = gate.claimCaptureAdmission(*row.reservation, *row.admission); }), row.expected)
            << row.name;
    }
    EXPECT_EQ(gate.revokeCaptureAdmission(r, r.admission(), true), Revocation::alreadyClaimed);
    // The admission and the reservation do not belong together, so nothing is revoked, and s can
    // still revoke its own admission below.
    EXPECT_EQ(gate.revokeCaptureAdmission(r, s.admission(), true), Revocation::unavailable);
    EXPECT_EQ(gate.revokeUnclaimedPrimary(plain), Revocation::revoked);
    gate.finish(*root);
    gate.closeCaptureReservation(r);
    // An observation has one native lease and no core leases, so this is the last one of r; the
    // zero count at the end confirms it.
    gate.finish(r.native().front());
    EXPECT_EQ(gate.revokeCaptureAdmission(s, s.admission(), true), Revocation::revoked);
    gate.closeCaptureReservation(s);
    for (const auto& l : s.core()) gate.finish(l);
    EXPECT_EQ(leaseCount(gate), 0);
}

TEST(WorkGateCaptureProtocol, WriteSlotsAreUsedAndGivenBack) {
    ApplicationWorkGate gate;
    const auto r = gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make());
    const auto lease = r.core().front();
    std::vector<AcceptedWrite> writes;
    // Three unresolved writes use up the slots and a fourth is refused. Resolving one makes room
    // for another, which brings the unresolved count back to three.
    for (int i = 0; i < 3; ++i) writes.push_back(gate.acceptCaptureWrite(r, lease));
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptCaptureWrite(r, lease); }), captureError(CaptureCode::creditUnavailable));
    gate.resolveWrite(writes.back(), AcceptedWriteResolution::repositoryAcknowledged, lease);
    writes.pop_back();
    writes.push_back(gate.acceptCaptureWrite(r, lease));
    EXPECT_EQ(gate.snapshot().unresolvedWrites.size(), 3u);

    const auto stranger = gate.admitRoot(ApplicationActivity::captureAuthority);
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptCaptureWrite(r, stranger); }),
              captureError(CaptureCode::creditUnavailable));
    gate.finish(stranger);
    // The slots are full at this point, yet the finished lease is reported as invalid, so the
    // lease is checked before the credit.
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptCaptureWrite(r, stranger); }), gateError(GateCode::invalidLease));

    // After the close, a resolved write gives its slot back to nobody.
    EXPECT_EQ(gate.revokeCaptureAdmission(r, r.admission(), true), Revocation::revoked);
    gate.closeCaptureReservation(r);
    for (const auto& w : writes) gate.resolveWrite(w, AcceptedWriteResolution::explicitlyResolvedByOwner, lease);
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptCaptureWrite(r, lease); }), captureError(CaptureCode::creditUnavailable));
    for (const auto& l : r.core()) gate.finish(l);
    for (const auto& l : r.native()) gate.finish(l);
    EXPECT_EQ(leaseCount(gate), 0);
}

// The exchange ends the old lease and hands out a new one under the same root and activity, so the
// command stays active throughout.
TEST(WorkGateCaptureProtocol, CreditReplacementExchangesALease) {
    ApplicationWorkGate gate;
    const auto r = gate.prepareCaptureReservation(Kind::storage, ApplicationCommandID::make());
    const auto old = r.core().front();
    const auto fresh = gate.replaceCaptureCredit(old);
    EXPECT_NE(fresh.id(), old.id());
    EXPECT_EQ(fresh.rootID(), old.rootID());
    EXPECT_EQ(fresh.activity(), old.activity());
    // The three are the root lease of the unclaimed admission, the fresh lease and the other core
    // lease.
    EXPECT_EQ(leaseCount(gate), 3);
    EXPECT_EQ(outcomeOf([&] { (void)gate.replaceCaptureCredit(old); }), gateError(GateCode::invalidLease));
    const auto stranger = gate.admitRoot(ApplicationActivity::storageMutation);
    // A live lease from outside a capture reservation is refused as unavailable, while the lease
    // already exchanged above is refused as invalid.
    EXPECT_EQ(outcomeOf([&] { (void)gate.replaceCaptureCredit(stranger); }), captureError(CaptureCode::unavailable));
    gate.finish(stranger);
    // The exchanged lease keeps the root live exactly like the old one.
    EXPECT_EQ(gate.revokeCaptureAdmission(r, r.admission(), true), Revocation::revoked);
    gate.closeCaptureReservation(r);
    // After the revocation two leases are still out, this one and fresh, and the identity stays
    // active until both are finished.
    gate.finish(r.core().back());
    EXPECT_EQ(gate.snapshot().activePrimaryCommandIDs.size(), 1u);
    gate.finish(old); // already exchanged: nothing
    EXPECT_EQ(gate.snapshot().activePrimaryCommandIDs.size(), 1u);
    gate.finish(fresh);
    EXPECT_TRUE(gate.snapshot().activePrimaryCommandIDs.empty());
    EXPECT_EQ(leaseCount(gate), 0);
}

} // namespace
} // namespace nimbra::workgatecaptureprotocoltest
