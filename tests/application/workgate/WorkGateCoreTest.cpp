/*
 * Covers the gate's basic rules outside capture: limit validation, error equality, admission up to
 * the lease limit, finishing, continuations and snapshots. The first two tests work on plain
 * values, and the rest share a fixture that gives each test a fresh gate with the standard limits.
 * They take leases, read the gate back through snapshot or leaseCount, and compare refusals
 * through outcomeOf. A recurring theme is that a root stays live until its last lease is returned,
 * and that a refused or repeated call leaves the recorded work unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "application/workgate/WorkGateTestSupport.hpp"

namespace nimbra::workgatecoretest {
namespace {

using namespace workgatetest;

TEST(WorkGateLimits, CheckedConstructorAcceptsTheRangesAndRefusesOutside) {
    struct Row {
        // Signed 64-bit fields let the table hold values outside the ranges, such as -1, and hand
        // them to the constructor unchanged.
        std::int64_t leases, editors, writes, waiters;
        bool accepted;
    };
    // The accepted rows are the lower bounds, the upper bounds and the standard limits. The others
    // break one field at a time, with 0, with one past the maximum (1025 leases, 257 editors or
    // writes, 129 waiters) or with a negative number.
    const Row rows[] = {
        {1, 1, 1, 1, true},          {1024, 256, 256, 128, true}, {128, 64, 64, 32, true},
        {0, 64, 64, 32, false},      {128, 0, 64, 32, false},     {128, 64, 0, 32, false},
        {128, 64, 64, 0, false},     {1025, 64, 64, 32, false},   {128, 257, 64, 32, false},
        {128, 64, 257, 32, false},   {128, 64, 64, 129, false},   {-1, 64, 64, 32, false},
    };
    for (const Row& row : rows) {
        const GateOutcome outcome = outcomeOf([&] {
            ApplicationWorkGateLimits limits(row.leases, row.editors, row.writes, row.waiters);
            // Reached for accepted rows alone, because a refused row throws from the constructor
            // above.
            EXPECT_EQ(limits.maximumWorkLeases(), row.leases);
            EXPECT_EQ(limits.maximumSettlementWaiters(), row.waiters);
        });
        EXPECT_EQ(outcome, row.accepted ? succeeded : gateError(GateCode::invalidLimits))
            << row.leases << " " << row.editors << " " << row.writes << " " << row.waiters;
    }
    const auto standard = ApplicationWorkGateLimits::standard();
    EXPECT_EQ(standard, ApplicationWorkGateLimits(128, 64, 64, 32));
    EXPECT_EQ(ApplicationWorkGate().limits(), standard);
}

TEST(WorkGateError, EqualityComparesCodeAndPayload) {
    using E = ApplicationWorkGateError;
    EXPECT_EQ(E::capacityExceeded(ApplicationWorkCapacity::work), E::capacityExceeded(ApplicationWorkCapacity::work));
    EXPECT_NE(E::capacityExceeded(ApplicationWorkCapacity::work), E::capacityExceeded(ApplicationWorkCapacity::writes));
    EXPECT_NE(E(GateCode::invalidLease), E(GateCode::writeUnavailable));
    // Two settlements with the same operation id must compare equal, so b is copied from a; making
    // a second id would already make them differ.
    UpdateSettlement a{UpdateOperationID::make(), false, {}, {}};
    UpdateSettlement b = a;
    EXPECT_EQ(E::settlementFailed(a), E::settlementFailed(b));
    // Changes a single payload field while code and operation stay the same, so the inequality
    // below can come from nothing else.
    b.allAdmittedWorkReturned = true;
    EXPECT_NE(E::settlementFailed(a), E::settlementFailed(b));
    EXPECT_FALSE(E(GateCode::updateInProgress).description().empty());
}

class WorkGateCore : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so leases or editors left in this gate
    // do not reach the next one.
    ApplicationWorkGate gate;
};

TEST_F(WorkGateCore, AdmitsUpToTheLeaseLimitAndNoMore) {
    std::vector<ApplicationWorkLease> leases;
    // Fills the standard limit of 128, so the next admission is the first that has to be refused.
    for (int i = 0; i < 128; ++i) leases.push_back(gate.admitRoot(ApplicationActivity::contextRead));
    EXPECT_EQ(outcomeOf([&] { (void)gate.admitRoot(ApplicationActivity::contextRead); }),
              capacity(ApplicationWorkCapacity::work));
    EXPECT_EQ(leaseCount(gate), 128);
    // One return makes room for exactly one admission. The new lease has another activity, which
    // shows that the limit is shared and not kept per activity.
    gate.finish(leases.back());
    leases.pop_back();
    leases.push_back(gate.admitRoot(ApplicationActivity::settings));
    EXPECT_EQ(leaseCount(gate), 128);
    for (const auto& lease : leases) gate.finish(lease);
    EXPECT_EQ(leaseCount(gate), 0);
}

TEST_F(WorkGateCore, RootLeasesAreTheirOwnRootAndDistinct) {
    const auto a = gate.admitRoot(ApplicationActivity::exportFile);
    const auto b = gate.admitRoot(ApplicationActivity::exportFile);
    EXPECT_TRUE(a.isRoot());
    EXPECT_EQ(a.activity(), ApplicationActivity::exportFile);
    EXPECT_NE(a.id(), b.id());
    const auto snap = gate.snapshot();
    // Compared as sets, because the order of the active ids carries no meaning.
    EXPECT_EQ(snap.activeLeaseIDs, (std::unordered_set<ApplicationWorkID>{a.id(), b.id()}));
    gate.finish(a);
    gate.finish(b);
}

TEST_F(WorkGateCore, FinishTwiceOrForeignChangesNothing) {
    ApplicationWorkGate other;
    const auto foreign = other.admitRoot(ApplicationActivity::assistant);
    const auto lease = gate.admitRoot(ApplicationActivity::assistant);
    // The continuation keeps the root's work live after the root lease is returned. A second
    // finish that wrongly counted against the root would therefore show up as a missing
    // continuation.
    const auto continuation = gate.retainContinuation(lease);
    gate.finish(lease);
    gate.finish(lease);   // already returned
    gate.finish(foreign); // another gate's
    EXPECT_EQ(gate.snapshot().activeLeaseIDs, std::unordered_set<ApplicationWorkID>{continuation.id()});
    // Handing the foreign lease to the wrong gate must not return it in its own gate either, so it
    // is still out there until other finishes it.
    EXPECT_EQ(leaseCount(other), 1);
    gate.finish(continuation);
    other.finish(foreign);
    EXPECT_EQ(leaseCount(gate), 0);
}

TEST_F(WorkGateCore, ContinuationKeepsTheRootLiveAndItsIdentityInUse) {
    const auto identity = ApplicationCommandID::make();
    const auto admission = gate.preparePrimary(ApplicationActivity::storageMutation, identity);
    const auto root = gate.claimPrimary(admission, ApplicationActivity::storageMutation, identity);
    const auto continuation = gate.retainContinuation(root);
    EXPECT_EQ(continuation.rootID(), root.id());
    EXPECT_EQ(continuation.activity(), root.activity());
    EXPECT_FALSE(continuation.isRoot());

    gate.finish(root);
    // The root lease is gone, but its continuation still holds the command identity, so preparing
    // it again is refused.
    EXPECT_EQ(outcomeOf([&] { (void)gate.preparePrimary(ApplicationActivity::storageMutation, identity); }),
              gateError(GateCode::primaryIdentityInUse));
    // A returned lease cannot be continued, even while its root lives on.
    EXPECT_EQ(outcomeOf([&] { (void)gate.retainContinuation(root); }), gateError(GateCode::invalidLease));

    gate.finish(continuation); // the root drains: the identity is free again
    // Had the identity not been released, this call would throw and fail the test. The admission
    // is then revoked so that the final count can reach 0.
    const auto again = gate.preparePrimary(ApplicationActivity::storageMutation, identity);
    EXPECT_EQ(gate.revokeUnclaimedPrimary(again), PrimaryAdmissionRevocation::revoked);
    EXPECT_EQ(leaseCount(gate), 0);
}

TEST_F(WorkGateCore, SnapshotSortsEditorsAndWritesByIdText) {
    const auto lease = gate.admitRoot(ApplicationActivity::storageMutation);
    std::vector<ApplicationEditorRegistration> editors;
    std::vector<AcceptedWrite> writes;
    for (int i = 0; i < 20; ++i) {
        // Editors and writes are added in turn, with every second editor dirty, so the snapshot
        // has to sort two separate lists of 20.
        editors.push_back(gate.registerEditor(ApplicationEditorPurpose::meetingNotes, i % 2 == 0));
        writes.push_back(gate.acceptWrite(lease));
    }
    const auto snap = gate.snapshot();
    ASSERT_EQ(snap.editorPresence.size(), 20u);
    ASSERT_EQ(snap.unresolvedWrites.size(), 20u);
    EXPECT_TRUE(std::is_sorted(snap.editorPresence.begin(), snap.editorPresence.end(),
                               [](const auto& a, const auto& b) { return a.id.description() < b.id.description(); }));
    EXPECT_TRUE(std::is_sorted(snap.unresolvedWrites.begin(), snap.unresolvedWrites.end(),
                               [](const auto& a, const auto& b) { return a.id.description() < b.id.description(); }));
    EXPECT_EQ(snap.unresolvedWrites.front().state, AcceptedWriteState::pending);
    // The lease that accepted the writes is a root, so its own id is the root id recorded with
    // them.
    EXPECT_EQ(snap.unresolvedWrites.front().rootID, lease.id());
    EXPECT_FALSE(snap.updateOperation.has_value());
    EXPECT_EQ(snap.settlementWaiterCount, 0);
    // The writes are resolved while their lease is still out, and the lease is finished last.
    for (const auto& w : writes) gate.resolveWrite(w, AcceptedWriteResolution::repositoryAcknowledged, lease);
    gate.finish(lease);
}

TEST_F(WorkGateCore, WithContinuationReturnsItsLeaseOnEveryPath) {
    const auto root = gate.admitRoot(ApplicationActivity::contextRead);
    // The body receives a context holding a new continuation of the root, which makes two leases.
    // The nested call continues that continuation and brings the count to 3, and each level
    // returns its own lease when its body ends.
    const int value = gate.withContinuation(root, [&](const ApplicationWorkContext& context) {
        EXPECT_TRUE(context.current.has_value());
        EXPECT_EQ(context.current->rootID(), root.id());
        EXPECT_NE(context.current->id(), root.id());
        EXPECT_EQ(leaseCount(gate), 2);
        // An inner binding hands its own lease.
        gate.withContinuation(*context.current, [&](const ApplicationWorkContext& inner) {
            EXPECT_NE(inner.current->id(), context.current->id());
            EXPECT_EQ(leaseCount(gate), 3);
        });
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(leaseCount(gate), 1);
    // The exception must pass through unchanged, and the count of 1 afterwards shows that the
    // continuation was returned while unwinding.
    EXPECT_THROW(gate.withContinuation(root, [](const ApplicationWorkContext&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(leaseCount(gate), 1);
    gate.finish(root);
    // Set by the body alone, so it stays false if the returned root is rejected before the body is
    // called.
    bool ran = false;
    EXPECT_EQ(outcomeOf([&] { gate.withContinuation(root, [&](const ApplicationWorkContext&) { ran = true; }); }),
              gateError(GateCode::invalidLease));
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace nimbra::workgatecoretest
