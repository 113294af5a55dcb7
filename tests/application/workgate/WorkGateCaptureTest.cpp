/*
 * Checks how ApplicationWorkGate hands out capture reservations: what each kind takes from the
 * lease and write limits, which kinds exclude one another, and which refusal comes first when
 * several apply. The tests drive a local gate through prepare, claim or revoke, close, and the
 * finishing of core and native leases, and end by expecting a lease count of zero. The retire
 * helper runs that ending in one call, while tests that look at the states in between spell the
 * steps out. Refusals are caught by outcomeOf and compared as values, so the gate can be inspected
 * right after a refused call.
 */
#include <gtest/gtest.h>

#include <vector>

#include "application/workgate/WorkGateTestSupport.hpp"

namespace nimbra::workgatecapturetest {
namespace {

using namespace workgatetest;

using Kind = CaptureReservationKind;
const auto kRevoked = PrimaryAdmissionRevocation::revoked;

// Ends a reservation the way its owner does: withdraw the initial command if
// unclaimed (or finish its root), close, then return the core and native leases.
void retire(ApplicationWorkGate& gate, const CaptureGateReservation& r, std::optional<ApplicationWorkLease> root = {}) {
    // A root means the initial command was claimed, so there is no open admission left to revoke
    // and the root lease is finished instead.
    if (root) {
        gate.finish(*root);
    } else {
        EXPECT_EQ(gate.revokeCaptureAdmission(r, r.admission(), true), kRevoked);
    }
    gate.closeCaptureReservation(r);
    // Closing does not return these leases, so each is finished by hand. A kind without core or
    // native leases just gives an empty loop.
    for (const auto& lease : r.core()) gate.finish(lease);
    for (const auto& lease : r.native()) gate.finish(lease);
}

// Measures free write slots by filling them: it accepts writes under a root of its own until the
// gate refuses, then resolves them all and finishes the root, leaving the gate as it was. With a
// session open it gives 64 - 3 = 61. It needs one free lease for that root.
int freeWriteSlots(ApplicationWorkGate& gate) {
    const auto root = gate.admitRoot(ApplicationActivity::storageMutation);
    std::vector<AcceptedWrite> writes;
    // outcomeOf reports success as monostate, so the loop ends at the first refusal. The refused
    // call throws before push_back runs, which keeps the vector's size equal to the accepted
    // writes.
    while (std::holds_alternative<std::monostate>(outcomeOf([&] { writes.push_back(gate.acceptWrite(root)); }))) {
    }
    for (const auto& w : writes) gate.resolveWrite(w, AcceptedWriteResolution::repositoryAcknowledged, root);
    gate.finish(root);
    return static_cast<int>(writes.size());
}

TEST(WorkGateCapture, EachKindReservesExactlyItsShape) {
    struct Row {
        Kind kind;
        ApplicationActivity activity;
        // totalLeases is core plus native, plus one for the initial admission, plus one more where
        // a stop is kept idle: 4 + 32 + 1 + 1 = 38 for a session, 0 + 2 + 1 = 3 for a preparation.
        int core, native, totalLeases, writeSlots;
        bool exclusive, idleStop;
    };
    using A = ApplicationActivity;
    const Row rows[] = {
        {Kind::session, A::captureAuthority, 4, 32, 38, 3, true, true},
        {Kind::nativeDirect, A::captureAuthority, 0, 32, 34, 0, true, true},
        {Kind::preparation, A::capturePreparation, 0, 2, 3, 0, true, false},
        {Kind::observation, A::contextRead, 0, 1, 2, 0, false, false},
        {Kind::storage, A::storageMutation, 2, 0, 3, 1, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(row.kind));
        ApplicationWorkGate gate;
        const auto identity = ApplicationCommandID::make();
        const auto r = gate.prepareCaptureReservation(row.kind, identity);
        EXPECT_EQ(leaseCount(gate), row.totalLeases);
        EXPECT_EQ(static_cast<int>(r.core().size()), row.core);
        EXPECT_EQ(static_cast<int>(r.native().size()), row.native);
        EXPECT_EQ(r.admission().identity(), identity);
        EXPECT_EQ(r.admission().activity(), row.activity);
        // The core and native leases were handed out before this claim, yet they must already
        // carry the id of the root it returns.
        const auto root = gate.claimCaptureAdmission(r, r.admission());
        EXPECT_TRUE(root.isRoot());
        for (const auto* leases : {&r.core(), &r.native()}) {
            for (const auto& lease : *leases) {
                EXPECT_EQ(lease.rootID(), root.id());
                EXPECT_EQ(lease.activity(), row.activity);
            }
        }
        EXPECT_EQ(freeWriteSlots(gate), 64 - row.writeSlots);
        // Probes exclusivity with a second reservation. If it is granted it is retired on the
        // spot, so later checks see the gate unchanged; if it is refused, prepare throws before
        // retire is entered.
        EXPECT_EQ(outcomeOf([&] { retire(gate, gate.prepareCaptureReservation(Kind::preparation, ApplicationCommandID::make())); }),
                  row.exclusive ? coordinatorBusy() : succeeded);
        std::optional<PrimaryAdmission> stop;
        // The last argument asks for the stop, which is granted just to the kinds that keep a
        // lease idle for it.
        EXPECT_EQ(outcomeOf([&] { stop = gate.prepareCaptureControl(r, ApplicationCommandID::make(), true); }),
                  row.idleStop ? succeeded : coordinatorBusy());
        if (stop) {
            // The stop is withdrawn here because retire handles the initial command and the core
            // and native leases, not later controls. Such controls are revoked with false, the
            // initial admission with true.
            EXPECT_EQ(gate.revokeCaptureAdmission(r, *stop, false), kRevoked);
        }
        retire(gate, r, root);
        EXPECT_EQ(leaseCount(gate), 0);
        EXPECT_TRUE(gate.snapshot().activePrimaryCommandIDs.empty());
    }
}

TEST(WorkGateCapture, OneDeviceDrivingReservationAtATime) {
    ApplicationWorkGate gate;
    const auto session = gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make());
    for (Kind kind : {Kind::session, Kind::nativeDirect, Kind::preparation}) {
        EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureReservation(kind, ApplicationCommandID::make()); }),
                  coordinatorBusy());
    }
    // Observation and storage are accepted while the session is open, since neither competes for
    // the exclusive slot.
    const auto observation = gate.prepareCaptureReservation(Kind::observation, ApplicationCommandID::make());
    const auto storage = gate.prepareCaptureReservation(Kind::storage, ApplicationCommandID::make());
    // A closing record still holds the slot until its last root drains.
    EXPECT_EQ(gate.revokeCaptureAdmission(session, session.admission(), true), kRevoked);
    gate.closeCaptureReservation(session);
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureReservation(Kind::nativeDirect, ApplicationCommandID::make()); }),
              coordinatorBusy());
    EXPECT_EQ(gate.snapshot().activePrimaryCommandIDs.count(session.admission().identity()), 1u);
    // Returning these leases drains the session's last work. That frees both its command identity
    // and the exclusive slot, so the nativeDirect reservation below succeeds.
    for (const auto& lease : session.core()) gate.finish(lease);
    for (const auto& lease : session.native()) gate.finish(lease);
    EXPECT_EQ(gate.snapshot().activePrimaryCommandIDs.count(session.admission().identity()), 0u);
    const auto direct = gate.prepareCaptureReservation(Kind::nativeDirect, ApplicationCommandID::make());
    retire(gate, direct);
    retire(gate, observation);
    retire(gate, storage);
    EXPECT_EQ(leaseCount(gate), 0);
}

TEST(WorkGateCapture, AReservationGetsEverythingOrNothing) {
    ApplicationWorkGate gate;
    std::vector<ApplicationWorkLease> filler;
    // A session needs 38 leases and 91 + 38 = 129 is one over the limit of 128, so the refusal
    // must leave the count at 91 and no identity in use.
    for (int i = 0; i < 91; ++i) filler.push_back(gate.admitRoot(ApplicationActivity::assistant));
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make()); }),
              capacity(ApplicationWorkCapacity::work));
    EXPECT_EQ(leaseCount(gate), 91);
    EXPECT_TRUE(gate.snapshot().activePrimaryCommandIDs.empty());
    // Returning a single lease makes the session fit exactly: 90 + 38 = 128.
    gate.finish(filler.back());
    filler.pop_back();
    const auto full = gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make());
    EXPECT_EQ(leaseCount(gate), 128);
    // Even a pause needs a free lease; the stop uses the one kept idle for it.
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureControl(full, ApplicationCommandID::make(), false); }),
              capacity(ApplicationWorkCapacity::work));
    const auto stop = gate.prepareCaptureControl(full, ApplicationCommandID::make(), true);
    EXPECT_EQ(gate.revokeCaptureAdmission(full, stop, false), kRevoked);
    for (const auto& lease : filler) gate.finish(lease);
    retire(gate, full);

    const auto root = gate.admitRoot(ApplicationActivity::storageMutation);
    std::vector<AcceptedWrite> writes;
    // With 62 writes open a session's 3 slots would make 65, over the limit of 64. Leases are
    // plentiful here, so the refusal must name writes, and the count of 1 shows that no lease was
    // kept.
    for (int i = 0; i < 62; ++i) writes.push_back(gate.acceptWrite(root));
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make()); }),
              capacity(ApplicationWorkCapacity::writes));
    EXPECT_EQ(leaseCount(gate), 1);
    // A nativeDirect reservation takes no write slots, so the same nearly full gate still grants
    // it.
    const auto direct = gate.prepareCaptureReservation(Kind::nativeDirect, ApplicationCommandID::make());
    retire(gate, direct);
    for (const auto& w : writes) gate.resolveWrite(w, AcceptedWriteResolution::repositoryAcknowledged, root);
    gate.finish(root);
    EXPECT_EQ(leaseCount(gate), 0);
}

TEST(WorkGateCapture, PreparationChecksInOrder) {
    ApplicationWorkGate gate;
    const auto identity = ApplicationCommandID::make();
    const auto taken = gate.prepareCaptureReservation(Kind::session, identity);
    std::vector<ApplicationWorkLease> filler;
    // The session's 38 leases and these 90 fill all 128, so the capacity check would fail too if
    // it were reached.
    for (int i = 0; i < 90; ++i) filler.push_back(gate.admitRoot(ApplicationActivity::assistant));
    // Identity in use, exclusive slot taken and no room at once: the identity wins.
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureReservation(Kind::session, identity); }),
              gateError(GateCode::primaryIdentityInUse));
    // Slot taken and no room: the slot wins.
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureReservation(Kind::session, ApplicationCommandID::make()); }),
              coordinatorBusy());
    for (const auto& lease : filler) gate.finish(lease);
    const auto claimedRoot = gate.claimCaptureAdmission(taken, taken.admission());
    // The claimed root is finished before the close, the same order retire uses for a claimed
    // command.
    gate.finish(claimedRoot);
    gate.closeCaptureReservation(taken);
    for (const auto& lease : taken.core()) gate.finish(lease);
    for (const auto& lease : taken.native()) gate.finish(lease);
    // Update reserved and identity in use: the update wins.
    const auto pending = gate.preparePrimary(ApplicationActivity::settings, identity);
    const auto reservation = gate.reserveUpdate(UpdateOperationID::make());
    EXPECT_EQ(outcomeOf([&] { (void)gate.prepareCaptureReservation(Kind::observation, identity); }),
              gateError(GateCode::updateInProgress));
    // An admission made before the update was reserved can still be withdrawn while the update is
    // pending.
    EXPECT_EQ(gate.revokeUnclaimedPrimary(pending), kRevoked);
    gate.cancelBeforeNativeHandoff(reservation);
    EXPECT_EQ(leaseCount(gate), 0);
}

} // namespace
} // namespace nimbra::workgatecapturetest
