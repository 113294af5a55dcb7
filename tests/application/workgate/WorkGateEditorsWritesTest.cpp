/*
 * Checks how an ApplicationWorkGate guards its editor registrations and its accepted writes. Calls
 * run inside outcomeOf, which turns a thrown gate error into a value, and gate.snapshot() then
 * shows the state they left. The two state-machine tables run their rows in order on one gate, so
 * a row starts from what the row before it left and cannot be moved alone. Changing an editor
 * takes its current revision, and during an update an active lease as well; touching a write
 * depends on the lease presented. The limit tests fill a gate to 64 entries and then free one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "application/workgate/WorkGateTestSupport.hpp"

namespace nimbra::workgateeditorswritestest {
namespace {

using namespace workgatetest;

// Larger than any revision reached here. It must still be refused, so a check that only rejected
// expected values below the current one would not pass.
constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::uint64_t>::max();

// One editor through its life: each step's outcome and the presence it leaves.
TEST(WorkGateEditors, RevisionStateMachine) {
    enum class Op { setDirty, validate, unregister };
    // A row uses `dirty` only for setDirty; the validate and unregister rows just fill it with
    // false.
    struct Step {
        Op op;
        bool dirty;
        // The revision the caller believes is current. A fresh registration starts at 0.
        std::uint64_t expectedRevision;
        GateOutcome outcome;
        std::optional<ApplicationEditorPresence> after; // revision and dirty flag; nullopt = gone
    };
    ApplicationWorkGate gate;
    const auto editor = gate.registerEditor(ApplicationEditorPurpose::meetingNotes, false);
    // Builds the whole expected record, so a row also proves that the id and purpose stayed the
    // same.
    const auto presence = [&](bool dirty, std::uint64_t revision) {
        return ApplicationEditorPresence{editor.id(), ApplicationEditorPurpose::meetingNotes, dirty, revision};
    };
    // A conflict means the editor is registered but at another revision; once it is unregistered
    // the answer changes to unavailable, whatever revision is named.
    const auto conflict = gateError(GateCode::editorRevisionConflict);
    const auto gone = gateError(GateCode::editorUnavailable);
    // The revision climbs 0, 1, 2, 3 over the three successful setDirty rows. Refused calls and
    // validate leave it at 3, which is why unregister must name 3.
    const Step steps[] = {
        {Op::setDirty, true, 0, succeeded, presence(true, 1)},
        {Op::setDirty, true, 0, conflict, presence(true, 1)}, // a repeated call is stale
        {Op::setDirty, false, 1, succeeded, presence(false, 2)},
        {Op::setDirty, false, 2, succeeded, presence(false, 3)}, // advances without a change too
        {Op::setDirty, true, kMaxRevision, conflict, presence(false, 3)},
        {Op::validate, false, 2, conflict, presence(false, 3)},
        {Op::validate, false, 3, succeeded, presence(false, 3)},
        {Op::unregister, false, 2, conflict, presence(false, 3)},
        {Op::unregister, false, 3, succeeded, std::nullopt},
        {Op::validate, false, 3, gone, std::nullopt},
        {Op::setDirty, true, 3, gone, std::nullopt},
        {Op::unregister, false, 3, gone, std::nullopt},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << index++);
        // Stays empty when the call throws, so the check of the returned revision runs only after
        // a successful setDirty.
        std::optional<std::uint64_t> returned;
        const GateOutcome outcome = outcomeOf([&] {
            switch (step.op) {
            case Op::setDirty: returned = gate.setEditorDirty(editor, step.dirty, step.expectedRevision); break;
            case Op::validate: gate.validateEditor(editor, step.expectedRevision); break;
            case Op::unregister: gate.unregisterEditor(editor, step.expectedRevision); break;
            }
        });
        EXPECT_EQ(outcome, step.outcome);
        if (returned) {
            // The caller gets the revision to use next: a call that expected 1 returns 2.
            EXPECT_EQ(*returned, step.expectedRevision + 1);
        }
        // Read after refused steps too, which shows that a refusal changes nothing.
        const auto editors = gate.snapshot().editorPresence;
        if (step.after) {
            // Fatal on purpose: front() on an empty list would be undefined behaviour.
            ASSERT_EQ(editors.size(), 1u);
            EXPECT_EQ(editors.front(), *step.after);
        } else {
            EXPECT_TRUE(editors.empty());
        }
    }
}

// Revision 0 is correct for this editor in its own gate, so the refusal comes from the
// registration and not from a stale revision.
TEST(WorkGateEditors, ForeignRegistrationIsUnavailable) {
    ApplicationWorkGate gate;
    ApplicationWorkGate other;
    const auto foreign = other.registerEditor(ApplicationEditorPurpose::mode, true);
    EXPECT_EQ(outcomeOf([&] { gate.validateEditor(foreign, 0); }), gateError(GateCode::editorUnavailable));
    EXPECT_EQ(outcomeOf([&] { (void)gate.setEditorDirty(foreign, false, 0); }), gateError(GateCode::editorUnavailable));
    EXPECT_EQ(outcomeOf([&] { gate.unregisterEditor(foreign, 0); }), gateError(GateCode::editorUnavailable));
    // The refused unregister must not reach through to the gate that owns the editor.
    EXPECT_EQ(other.snapshot().editorPresence.size(), 1u);
}

// Both leases are admitted and the clean editor is registered before the reservation, since
// afterwards the gate refuses such calls without a continuing lease. Storage work and clean
// editors do not block reserveUpdate.
TEST(WorkGateEditors, DuringAnUpdateOnlyContinuingWorkMayChangeEditors) {
    ApplicationWorkGate gate;
    const auto save = gate.admitRoot(ApplicationActivity::storageMutation);
    const auto returned = gate.admitRoot(ApplicationActivity::storageMutation);
    gate.finish(returned);
    const auto editor = gate.registerEditor(ApplicationEditorPurpose::shortcuts, false);
    const auto reservation = gate.reserveUpdate(UpdateOperationID::make());

    struct Row {
        const char* name;
        std::optional<ApplicationWorkLease> continuing;
        GateOutcome expected;
    };
    const Row rows[] = {
        {"no continuing lease", std::nullopt, gateError(GateCode::updateInProgress)},
        {"registered continuing lease", save, succeeded},
        {"returned continuing lease", returned, gateError(GateCode::invalidLease)},
    };
    for (const Row& row : rows) {
        // In the refused rows registerEditor throws first and unregisterEditor is not reached. In
        // the accepted row the new editor is removed again at its initial revision 0, so the rows
        // add no editors.
        EXPECT_EQ(outcomeOf([&] {
                      auto e = gate.registerEditor(ApplicationEditorPurpose::picker, false, row.continuing);
                      gate.unregisterEditor(e, 0, row.continuing);
                  }),
                  row.expected)
            << row.name;
        // The second row moves this editor to revision 1, so the third row's expected 0 is stale.
        // It still reports invalidLease, which shows that the lease is checked before the
        // revision.
        EXPECT_EQ(outcomeOf([&] { (void)gate.setEditorDirty(editor, false, 0, row.continuing); }), row.expected)
            << row.name;
    }
    // The update check comes before the editor lookup.
    ApplicationWorkGate other;
    // Without an update this registration would give editorUnavailable, so the answer reveals
    // which check runs first.
    const auto foreign = other.registerEditor(ApplicationEditorPurpose::mode, false);
    EXPECT_EQ(outcomeOf([&] { gate.unregisterEditor(foreign, 0); }), gateError(GateCode::updateInProgress));
    gate.finish(save);
    gate.cancelBeforeNativeHandoff(reservation);
}

TEST(WorkGateEditors, SixtyFifthEditorExceedsTheLimit) {
    ApplicationWorkGate gate;
    std::vector<ApplicationEditorRegistration> editors;
    // These calls run outside outcomeOf, so a refusal among the first 64 escapes as an exception
    // and fails the test.
    for (int i = 0; i < 64; ++i) editors.push_back(gate.registerEditor(ApplicationEditorPurpose::assistantDraft, false));
    EXPECT_EQ(outcomeOf([&] { (void)gate.registerEditor(ApplicationEditorPurpose::assistantDraft, false); }),
              capacity(ApplicationWorkCapacity::editors));
    // Revision 0 still holds because the editor was never changed. The count goes from 64 to 63,
    // and the next registration fills it again.
    gate.unregisterEditor(editors.back(), 0);
    EXPECT_EQ(outcomeOf([&] { (void)gate.registerEditor(ApplicationEditorPurpose::assistantDraft, false); }),
              succeeded);
}

// Who may mark and resolve a write, step by step.
TEST(WorkGateWrites, MarkAndResolveStateMachine) {
    // The leases differ in one respect at a time: same or other root, root or continuation,
    // storage or assistant, active or returned.
    ApplicationWorkGate gate;
    const auto rootA = gate.admitRoot(ApplicationActivity::storageMutation);
    const auto contA = gate.retainContinuation(rootA);
    const auto rootB = gate.admitRoot(ApplicationActivity::storageMutation);
    const auto contB = gate.retainContinuation(rootB);
    const auto assistantRoot = gate.admitRoot(ApplicationActivity::assistant);
    // Returned while its root stays active, so the refusal it causes is due to the lease itself
    // and not to a finished root.
    const auto finished = gate.retainContinuation(rootA);
    gate.finish(finished);
    const AcceptedWrite write = gate.acceptWrite(contA);
    // The write was accepted through a continuation but is recorded under the root.
    EXPECT_EQ(write.rootID(), rootA.id());

    enum class Op { mark, resolve };
    struct Step {
        const char* name;
        Op op;
        // Used by mark rows only; resolve rows fill it with pending.
        AcceptedWriteState state;
        ApplicationWorkLease lease;
        GateOutcome outcome;
        std::optional<AcceptedWriteState> after; // nullopt: resolved
    };
    using S = AcceptedWriteState;
    const auto unavailable = gateError(GateCode::writeUnavailable);
    // Marking is tied to the write's own root, so contA and rootA may do it and rootB may not.
    // Resolving as the owner also admits rootB, another storage root, but neither its continuation
    // nor the assistant root. After that even rootA finds the write unavailable.
    const Step steps[] = {
        {"mark by own continuation", Op::mark, S::outcomeUnknown, contA, succeeded, S::outcomeUnknown},
        {"mark by own root", Op::mark, S::notAcknowledged, rootA, succeeded, S::notAcknowledged},
        {"any state may follow any", Op::mark, S::pending, contA, succeeded, S::pending},
        {"mark by a storage root of another root", Op::mark, S::outcomeUnknown, rootB, unavailable, S::pending},
        {"mark by a returned lease", Op::mark, S::outcomeUnknown, finished, gateError(GateCode::invalidLease),
         S::pending},
        {"resolve by a storage continuation of another root", Op::resolve, S::pending, contB, unavailable,
         S::pending},
        {"resolve by a root of another activity", Op::resolve, S::pending, assistantRoot, unavailable, S::pending},
        {"resolve by an owner's storage root", Op::resolve, S::pending, rootB, succeeded, std::nullopt},
        {"resolve twice", Op::resolve, S::pending, rootA, unavailable, std::nullopt},
        {"mark after resolution", Op::mark, S::pending, rootA, unavailable, std::nullopt},
    };
    for (const Step& step : steps) {
        const GateOutcome outcome = outcomeOf([&] {
            if (step.op == Op::mark) {
                gate.markWrite(write, step.state, step.lease);
            } else {
                gate.resolveWrite(write, AcceptedWriteResolution::explicitlyResolvedByOwner, step.lease);
            }
        });
        EXPECT_EQ(outcome, step.outcome) << step.name;
        const auto writes = gate.snapshot().unresolvedWrites;
        if (step.after) {
            ASSERT_EQ(writes.size(), 1u) << step.name;
            // The recorded root stays rootA whichever lease made the last mark.
            EXPECT_EQ(writes.front(), (AcceptedWriteIssue{write.id(), rootA.id(), ApplicationActivity::storageMutation,
                                                          *step.after}))
                << step.name;
        } else {
            EXPECT_TRUE(writes.empty()) << step.name;
        }
    }
    // `finished` is left out because it was returned before the steps began.
    for (const auto& lease : {rootA, contA, rootB, contB, assistantRoot}) gate.finish(lease);
    EXPECT_EQ(leaseCount(gate), 0);
}

TEST(WorkGateWrites, AWriteOutlivesTheWorkThatMadeIt) {
    ApplicationWorkGate gate;
    const auto save = gate.admitRoot(ApplicationActivity::storageMutation);
    const auto write = gate.acceptWrite(save);
    gate.finish(save);
    // Returning the lease does not settle its write; the write stays listed until something
    // resolves it.
    EXPECT_EQ(gate.snapshot().unresolvedWrites.size(), 1u);
    // The very lease that made the write can no longer resolve it once returned.
    EXPECT_EQ(outcomeOf([&] { gate.resolveWrite(write, AcceptedWriteResolution::repositoryAcknowledged, save); }),
              gateError(GateCode::invalidLease));
    // A storage root admitted later has no tie to the finished one, yet may resolve the leftover
    // write as owner.
    const auto review = gate.admitRoot(ApplicationActivity::storageMutation);
    gate.resolveWrite(write, AcceptedWriteResolution::explicitlyResolvedByOwner, review);
    gate.finish(review);
    EXPECT_TRUE(gate.snapshot().unresolvedWrites.empty());
}

// Reserved write slots count against the write limit like unresolved writes.
TEST(WorkGateWrites, ReservedSlotsCountAgainstTheWriteLimit) {
    ApplicationWorkGate gate;
    // The slots are taken when a reservation is prepared, before any capture write exists.
    // Together the two hold 4, leaving 60 of 64 for plain writes.
    const auto session = gate.prepareCaptureReservation(CaptureReservationKind::session, ApplicationCommandID::make());
    const auto storage = gate.prepareCaptureReservation(CaptureReservationKind::storage, ApplicationCommandID::make());
    const auto root = gate.admitRoot(ApplicationActivity::storageMutation);
    std::vector<AcceptedWrite> plain;
    for (int i = 0; i < 60; ++i) plain.push_back(gate.acceptWrite(root)); // 60 + 3 + 1 slots = 64
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptWrite(root); }), capacity(ApplicationWorkCapacity::writes));

    // A reservation's write uses its own slot; resolving it gives the slot back
    // to the open reservation, so the gate stays at its limit.
    const auto captureWrite = gate.acceptCaptureWrite(session, session.core().front());
    // Had the slot gone back to the common pool, the count would be 63 and the acceptWrite below
    // would succeed.
    gate.resolveWrite(captureWrite, AcceptedWriteResolution::repositoryAcknowledged, session.core().front());
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptWrite(root); }), capacity(ApplicationWorkCapacity::writes));

    // A plain write does free its slot: 64 falls to 63, one new write fits, and the next is
    // refused.
    gate.resolveWrite(plain.back(), AcceptedWriteResolution::repositoryAcknowledged, root);
    // Drops the resolved write, because the loop below resolves all that remain and a second
    // resolve is an error.
    plain.pop_back();
    plain.push_back(gate.acceptWrite(root));
    EXPECT_EQ(outcomeOf([&] { (void)gate.acceptWrite(root); }), capacity(ApplicationWorkCapacity::writes));
    for (const auto& w : plain) gate.resolveWrite(w, AcceptedWriteResolution::repositoryAcknowledged, root);
    gate.finish(root);
    // Pointers let the loop work on the two reservations themselves and not on copies. Each has
    // its admission revoked and is closed before its leases go back.
    for (const auto* r : {&session, &storage}) {
        EXPECT_EQ(gate.revokeCaptureAdmission(*r, r->admission(), true), PrimaryAdmissionRevocation::revoked);
        gate.closeCaptureReservation(*r);
        for (const auto& lease : r->core()) gate.finish(lease);
        for (const auto& lease : r->native()) gate.finish(lease);
    }
    EXPECT_EQ(leaseCount(gate), 0);
}

} // namespace
} // namespace nimbra::workgateeditorswritestest
