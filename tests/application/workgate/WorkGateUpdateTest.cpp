/*
 * Checks the one update reservation a gate can hold: what blocks it, which stages it passes
 * through, and how waits for its settlement end. The full path is reserveUpdate, candidateReceipt,
 * authorizeInstall, beginNativeHandoff, then recordNativeSettlement with sequence numbers counted
 * from 0. Before the hand-off cancelBeforeNativeHandoff can give the reservation up; after it, an
 * unstaged outcome clears it. Waits passed to awaitSettlement report to a callback, which the
 * tests use to record results. Most tests share the fixture's gate, adapter and operation, while
 * the stage table builds a fresh gate for each cell.
 */
#include <gtest/gtest.h>

#include <vector>

#include "application/workgate/WorkGateTestSupport.hpp"

namespace nimbra::workgateupdatetest {
namespace {

using namespace workgatetest;

// Records what each settlement wait ended with (the lock-based half of the
// awaitable wait; the awaitable itself is tested with real executors).
struct WaitRecorder {
    // Held as GateOutcome so that the list compares directly with values from gateError and
    // capacity.
    std::vector<GateOutcome> errors;
    std::vector<UpdateSettlement> settlements;
    int cancellations = 0;

    // The callback keeps a pointer to this recorder, so the recorder must outlive the waits it
    // makes and must not be moved meanwhile. A result is either a settlement or an exception
    // pointer.
    std::shared_ptr<SettlementWait> make() {
        return std::make_shared<SettlementWait>([this](SettlementWait::Result result) {
            if (auto* s = std::get_if<UpdateSettlement>(&result)) {
                settlements.push_back(*s);
                return;
            }
            try {
                // An exception_ptr can only be inspected by throwing it again. The gate's error is
                // matched first, and a std::logic_error then counts as a cancellation; an
                // exception matching neither leaves the callback.
                std::rethrow_exception(std::get<std::exception_ptr>(result));
            } catch (const ApplicationWorkGateError& e) {
                errors.push_back(e);
            } catch (const std::logic_error&) {
                ++cancellations;
            }
        });
    }
    // Counts endings, not waits, so a wait that completed twice would show up as one too many.
    int completed() const { return static_cast<int>(errors.size() + settlements.size()) + cancellations; }
};

// A type the recorder can tell from a gate error. It is made once and handed to each wait that is
// cancelled.
const std::exception_ptr kCancelled = std::make_exception_ptr(std::logic_error("cancelled"));

// GoogleTest builds a new fixture for each test, so no reservation or lease carries over from one
// to the next.
class WorkGateUpdate : public ::testing::Test {
protected:
    // Must stay declared before `adapter`: members are initialised in declaration order, and the
    // adapter's initialiser calls this gate.
    ApplicationWorkGate gate;
    // Takes the gate's single adapter registration; a second attempt on the same gate gives
    // adapterUnavailable.
    UpdateAdapterAuthority adapter = gate.registerUpdateAdapter();
    UpdateOperationID operation = UpdateOperationID::make();
};

TEST_F(WorkGateUpdate, CaptureWorkDirtyEditorsAndWritesBlockTheReservation) {
    const auto capture = gate.admitRoot(ApplicationActivity::capturePreparation);
    // Adds no entry of its own to the blockers expected below, which name the capture work by its
    // root.
    const auto captureContinuation = gate.retainContinuation(capture);
    const auto teardown = gate.admitRoot(ApplicationActivity::nativeCaptureTeardown);
    const auto save = gate.admitRoot(ApplicationActivity::storageMutation);
    std::vector<AcceptedWrite> writes;
    std::vector<ApplicationEditorRegistration> editors;
    // Several of each kind, so that the error has to list every blocker and not just the first one
    // found.
    for (int i = 0; i < 5; ++i) {
        writes.push_back(gate.acceptWrite(save));
        editors.push_back(gate.registerEditor(ApplicationEditorPurpose::meetingTitle, true));
    }
    (void)gate.registerEditor(ApplicationEditorPurpose::mode, false); // clean editors do not block

    // The gate hands out the ids, so the expected lists are taken from its own snapshot. Of the
    // six editors, the filter keeps the five dirty ones.
    const auto snap = gate.snapshot();
    std::vector<ApplicationEditorPresence> dirty;
    for (const auto& p : snap.editorPresence) {
        if (p.dirty) dirty.push_back(p);
    }
    // `save` is missing from the work listed here although it is active: storage work does not
    // block a reservation, but its unresolved writes do.
    const UpdateReservationBlockers expected{{capture.id(), teardown.id()}, dirty, snap.unresolvedWrites};
    EXPECT_EQ(outcomeOf([&] { (void)gate.reserveUpdate(operation); }),
              GateOutcome(ApplicationWorkGateError::reservationBlocked(expected)));

    // Removes the three kinds of blocker in turn. `save` stays active because it is needed to
    // resolve the writes.
    for (const auto& lease : {capture, captureContinuation, teardown}) gate.finish(lease);
    for (const auto& w : writes) gate.resolveWrite(w, AcceptedWriteResolution::repositoryAcknowledged, save);
    // The expected revision is 0 because registering an editor as dirty does not count as a
    // change.
    for (const auto& e : editors) (void)gate.setEditorDirty(e, false, 0);
    // Only non-capture work is left: the reservation is taken; its settlement waits.
    const auto reservation = gate.reserveUpdate(operation);
    EXPECT_EQ(gate.snapshot().updateStage, UpdateReservationStage::reserved);
    EXPECT_EQ(gate.snapshot().updateOperation, operation);
    // A different operation id does not help; the gate holds one reservation at a time.
    EXPECT_EQ(outcomeOf([&] { (void)gate.reserveUpdate(UpdateOperationID::make()); }),
              gateError(GateCode::updateInProgress));
    gate.finish(save);
    gate.cancelBeforeNativeHandoff(reservation);
}

// The stages of the one reservation: what each step answers from each stage.
TEST_F(WorkGateUpdate, StageStateMachine) {
    enum class Op { authorize, handoff, recordStaged, recordUnstaged, cancel };
    using St = UpdateReservationStage;
    // One operation tried from the row's stage. Cells do not build on each other, as each gets a
    // gate of its own.
    struct Cell {
        Op op;
        GateOutcome outcome;
        std::optional<St> after; // nullopt: no reservation left
    };
    struct Row {
        std::optional<St> start; // nullopt: a reservation that was cleared
        std::vector<Cell> cells;
    };
    const auto phase = gateError(GateCode::invalidPhase);
    const auto gone = gateError(GateCode::reservationUnavailable);
    // Before the hand-off the reservation can be cancelled, and native outcomes are refused even
    // once it is authorized.
    const std::vector<Row> rows = {
        {St::reserved, {{Op::authorize, succeeded, St::authorized}, {Op::cancel, succeeded, std::nullopt}}},
        {St::authorized,
         {{Op::authorize, phase, St::authorized},
          {Op::recordStaged, phase, St::authorized},
          {Op::recordUnstaged, phase, St::authorized},
          {Op::handoff, succeeded, St::handedOff},
          {Op::cancel, succeeded, std::nullopt}}},
    };
    std::vector<Row> all = rows;
    // These four stages answer alike, so their rows are generated. A staged outcome leads to
    // staged even from a later stage such as outcomeUnknown, and an unstaged one clears the
    // reservation.
    for (St from : {St::handedOff, St::staged, St::installing, St::outcomeUnknown}) {
        all.push_back({from,
                       {{Op::authorize, phase, from},
                        {Op::handoff, phase, from},
                        {Op::cancel, phase, from},
                        {Op::recordStaged, succeeded, St::staged},
                        {Op::recordUnstaged, succeeded, std::nullopt}}});
    }
    // The final stage: nothing leads out of it, not even an unstaged outcome, so the gate keeps
    // refusing new work.
    all.push_back({St::replacementCompleted,
                   {{Op::authorize, phase, St::replacementCompleted},
                    {Op::handoff, phase, St::replacementCompleted},
                    {Op::recordStaged, phase, St::replacementCompleted},
                    {Op::recordUnstaged, phase, St::replacementCompleted},
                    {Op::cancel, phase, St::replacementCompleted}}});
    // A cleared reservation answers reservationUnavailable and not invalidPhase, so callers can
    // tell a lost reservation from a wrong step.
    all.push_back({std::nullopt,
                   {{Op::authorize, gone, std::nullopt},
                    {Op::handoff, gone, std::nullopt},
                    {Op::recordStaged, gone, std::nullopt},
                    {Op::cancel, gone, std::nullopt}}});

    for (const Row& row : all) {
        for (const Cell& cell : row.cells) {
            // The operation is printed as its position in Op, from 0 for authorize to 4 for
            // cancel.
            SCOPED_TRACE(::testing::Message() << "from " << (row.start ? rawValue(*row.start) : "cleared") << " op "
                                            << int(cell.op));
            // A fresh gate driven to the row's stage.
            ApplicationWorkGate g;
            const auto a = g.registerUpdateAdapter();
            const auto reservation = g.reserveUpdate(UpdateOperationID::make());
            const auto receipt = g.candidateReceipt(UpdateCandidateID::make(), a);
            // Stays empty for a row that starts at reserved. That row may therefore list only
            // authorize and cancel, because the other operations dereference it.
            std::optional<InstallAuthorization> auth;
            // The number the next native outcome must carry. It goes up with each outcome recorded
            // during the setup.
            std::uint64_t sequence = 0;
            // A cleared row has no stage to drive to, so it goes as far as the hand-off and is
            // then ended by an unstaged outcome.
            const St target = row.start.value_or(St::handedOff);
            if (target != St::reserved) auth = g.authorizeInstall(reservation, receipt);
            if (target != St::reserved && target != St::authorized) g.beginNativeHandoff(*auth, a);
            // Relies on the order of the enumerators: reserved, authorized and handedOff must all
            // come before staged.
            if (target >= St::staged) {
                // Passes through the stages up to the target. For outcomeUnknown it records staged
                // with 0, installing with 1 and outcomeUnknown with 2, leaving `sequence` at 3 for
                // the operation under test.
                for (St s : {St::staged, St::installing, St::outcomeUnknown, St::replacementCompleted}) {
                    if (s > target) break;
                    g.recordNativeSettlement(s == St::staged        ? NativeUpdateSettlement::staged
                                             : s == St::installing ? NativeUpdateSettlement::installing
                                             : s == St::outcomeUnknown ? NativeUpdateSettlement::outcomeUnknown
                                                                       : NativeUpdateSettlement::replacementCompleted,
                                             sequence++, *auth, a);
                }
            }
            if (!row.start) g.recordNativeSettlement(NativeUpdateSettlement::failedUnstaged, sequence++, *auth, a);
            // Confirms the setup before the operation runs. Both sides are empty for a cleared
            // row.
            ASSERT_EQ(g.snapshot().updateStage, row.start);

            const GateOutcome outcome = outcomeOf([&] {
                switch (cell.op) {
                case Op::authorize: (void)g.authorizeInstall(reservation, receipt); break;
                case Op::handoff: g.beginNativeHandoff(*auth, a); break;
                // Uses the next valid number, so a refusal here is about the stage and not a stale
                // event.
                case Op::recordStaged: g.recordNativeSettlement(NativeUpdateSettlement::staged, sequence, *auth, a); break;
                case Op::recordUnstaged:
                    g.recordNativeSettlement(NativeUpdateSettlement::failedUnstaged, sequence, *auth, a);
                    break;
                case Op::cancel: g.cancelBeforeNativeHandoff(reservation); break;
                }
            });
            EXPECT_EQ(outcome, cell.outcome);
            EXPECT_EQ(g.snapshot().updateStage, cell.after);
            // Without a reservation new work is admitted again.
            EXPECT_EQ(outcomeOf([&] { g.finish(g.admitRoot(ApplicationActivity::settings)); }),
                      cell.after ? gateError(GateCode::updateInProgress) : succeeded);
        }
    }
}

TEST_F(WorkGateUpdate, AuthorizationNeedsASettledGateAndTheRegisteredAdapter) {
    // A second gate supplies an adapter and a receipt that are genuine but belong elsewhere.
    ApplicationWorkGate other;
    const auto otherAdapter = other.registerUpdateAdapter();
    EXPECT_EQ(outcomeOf([&] { (void)gate.candidateReceipt(UpdateCandidateID::make(), otherAdapter); }),
              gateError(GateCode::adapterUnavailable));
    // The fixture already registered the adapter, and this refusal leaves that registration
    // working, as the receipt below shows.
    EXPECT_EQ(outcomeOf([&] { (void)gate.registerUpdateAdapter(); }), gateError(GateCode::adapterUnavailable));
    const auto foreignReceipt = other.candidateReceipt(UpdateCandidateID::make(), otherAdapter);
    const auto receipt = gate.candidateReceipt(UpdateCandidateID::make(), adapter);
    EXPECT_EQ(receipt.adapterID(), adapter.id());

    // Clean at this point, because a dirty editor would block the reservation itself.
    const auto editor = gate.registerEditor(ApplicationEditorPurpose::preferences, false);
    const auto save = gate.admitRoot(ApplicationActivity::assistant);
    // A second lease on the same work, needed to clean the editor after `save` has been returned.
    const auto cleanup = gate.retainContinuation(save);
    const auto reservation = gate.reserveUpdate(operation);
    // Admitted work may still change its editor during the reservation.
    EXPECT_EQ(gate.setEditorDirty(editor, true, 0, save), 1u);
    gate.finish(save);

    // The change made through `save` moved the revision from 0 to 1.
    const ApplicationEditorPresence dirty{editor.id(), ApplicationEditorPurpose::preferences, true, 1};
    // The gate is unsettled as well at this point, with a lease active and an editor dirty, so
    // this error shows that the adapter is checked first.
    EXPECT_EQ(outcomeOf([&] { (void)gate.authorizeInstall(reservation, foreignReceipt); }),
              gateError(GateCode::adapterUnavailable)); // before the settlement check
    // The error carries the unsettled state itself, including the dirty editor, so a caller can
    // see what stands in the way.
    EXPECT_EQ(outcomeOf([&] { (void)gate.authorizeInstall(reservation, receipt); }),
              GateOutcome(ApplicationWorkGateError::settlementFailed(UpdateSettlement{operation, false, {dirty}, {}})));
    // The update is still on, so the change needs an active lease, and it must name revision 1
    // left by the earlier change.
    EXPECT_EQ(gate.setEditorDirty(editor, false, 1, cleanup), 2u);
    gate.finish(cleanup);

    // The failed attempts used up neither the reservation nor the receipt; the same pair works
    // once the gate is settled.
    const auto auth = gate.authorizeInstall(reservation, receipt);
    EXPECT_EQ(auth.operation(), operation);
    EXPECT_EQ(auth.candidate(), receipt.candidate());
    EXPECT_EQ(gate.snapshot().updateStage, UpdateReservationStage::authorized);
    EXPECT_EQ(outcomeOf([&] { (void)gate.authorizeInstall(reservation, receipt); }), gateError(GateCode::invalidPhase));
    EXPECT_EQ(outcomeOf([&] { gate.validateInstallationAuthorization(auth, adapter); }), succeeded);
    EXPECT_EQ(outcomeOf([&] { gate.validateInstallationAuthorization(auth, otherAdapter); }),
              gateError(GateCode::adapterUnavailable));

    // Cancelling is still allowed after authorization, and it takes the authorization's validity
    // with it.
    gate.cancelBeforeNativeHandoff(reservation);
    EXPECT_EQ(outcomeOf([&] { gate.validateInstallationAuthorization(auth, adapter); }),
              gateError(GateCode::reservationUnavailable));
    // Cancelling is not idempotent: the second call reports that the reservation is gone.
    EXPECT_EQ(outcomeOf([&] { gate.cancelBeforeNativeHandoff(reservation); }),
              gateError(GateCode::reservationUnavailable));
}

TEST_F(WorkGateUpdate, OutcomesArriveInStrictSequence) {
    const auto reservation = gate.reserveUpdate(operation);
    const auto auth = gate.authorizeInstall(reservation, gate.candidateReceipt(UpdateCandidateID::make(), adapter));
    // Sequence 0 would be the right number, so only the missing hand-off can cause the refusal.
    EXPECT_EQ(outcomeOf([&] { gate.recordNativeSettlement(NativeUpdateSettlement::staged, 0, auth, adapter); }),
              gateError(GateCode::invalidPhase)); // before the hand-off
    gate.beginNativeHandoff(auth, adapter);
    struct Step {
        NativeUpdateSettlement settlement;
        std::uint64_t sequence;
        GateOutcome outcome;
        UpdateReservationStage after;
    };
    using N = NativeUpdateSettlement;
    using St = UpdateReservationStage;
    const auto stale = gateError(GateCode::staleNativeEvent);
    // The gate expects 0, 1, 2 and so on without gaps. Sequence 1 sent first is stale and uses
    // nothing up, so 0 still works next; a repeated 0 or 1 is stale too. The last row sends 5, the
    // correct next number, and is refused only because the replacement is complete.
    const Step steps[] = {
        {N::staged, 1, stale, St::handedOff},
        {N::staged, 0, succeeded, St::staged},
        {N::installing, 0, stale, St::staged},
        {N::installing, 1, succeeded, St::installing},
        {N::outcomeUnknown, 1, stale, St::installing},
        {N::outcomeUnknown, 2, succeeded, St::outcomeUnknown},
        {N::installing, 3, succeeded, St::installing}, // any stage outcome may follow another
        {N::replacementCompleted, 4, succeeded, St::replacementCompleted},
        {N::staged, 5, gateError(GateCode::invalidPhase), St::replacementCompleted},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(outcomeOf([&] { gate.recordNativeSettlement(step.settlement, step.sequence, auth, adapter); }),
                  step.outcome)
            << step.sequence;
        // Checked after refused steps too: a stale event must not move the stage.
        EXPECT_EQ(gate.snapshot().updateStage, step.after);
    }
}

TEST_F(WorkGateUpdate, SettlementWaitsAndTheirEnds) {
    WaitRecorder recorder;
    // An active lease keeps the reservation unsettled; without it the waits below would finish at
    // once and not park.
    const auto lease = gate.admitRoot(ApplicationActivity::assistant);
    const auto reservation = gate.reserveUpdate(operation);

    const auto first = recorder.make();
    const auto second = recorder.make();
    const auto cancelled = recorder.make();
    gate.awaitSettlement(reservation, first);
    gate.awaitSettlement(reservation, second);
    gate.awaitSettlement(reservation, cancelled);
    EXPECT_EQ(recorder.completed(), 0);
    EXPECT_EQ(gate.snapshot().settlementWaiterCount, 3);

    gate.cancelSettlementWait(cancelled, kCancelled);
    // The second cancellation must neither call the callback again nor lower the waiter count
    // twice.
    gate.cancelSettlementWait(cancelled, kCancelled); // completes once
    EXPECT_EQ(recorder.cancellations, 1);
    EXPECT_EQ(gate.snapshot().settlementWaiterCount, 2);

    // A wait for a reservation the gate does not hold ends at once.
    ApplicationWorkGate other;
    // Uses the same operation id on purpose: a reservation from another gate is not accepted just
    // because the operation matches.
    const auto foreign = other.reserveUpdate(operation);
    gate.awaitSettlement(foreign, recorder.make());
    EXPECT_EQ(recorder.errors, std::vector<GateOutcome>{gateError(GateCode::reservationUnavailable)});

    // Admitted work may still be continued during an update. Retaining this before `lease` is
    // returned means that the work never drops to nothing in between.
    const auto continuation = gate.retainContinuation(lease);
    gate.finish(lease);
    EXPECT_TRUE(recorder.settlements.empty()); // work remains
    // Returning the last lease completes both parked waits before finish returns, as the next
    // check requires.
    gate.finish(continuation);
    const UpdateSettlement settled{operation, true, {}, {}};
    EXPECT_EQ(recorder.settlements, (std::vector<UpdateSettlement>{settled, settled}));
    EXPECT_EQ(gate.snapshot().settlementWaiterCount, 0);

    // With no admitted work the settlement is delivered at once.
    gate.awaitSettlement(reservation, recorder.make());
    EXPECT_EQ(recorder.settlements.size(), 3u);
    EXPECT_TRUE(recorder.settlements.back().isSettled());

    // A wait cancelled before it was parked ends with its cancellation.
    const auto early = recorder.make();
    gate.cancelSettlementWait(early, kCancelled);
    // The gate is settled and could deliver at once, but the earlier cancellation wins.
    gate.awaitSettlement(reservation, early);
    EXPECT_EQ(recorder.cancellations, 2);
    // One error, three settlements and two cancellations: every wait made here ended exactly once.
    EXPECT_EQ(recorder.completed(), 6);
}

TEST_F(WorkGateUpdate, ClearingTheReservationEndsEveryParkedWait) {
    // Shared by both halves of the test, so the list of errors grows from one entry to two.
    WaitRecorder recorder;
    // Before the hand-off: the reservation is given up.
    {
        const auto lease = gate.admitRoot(ApplicationActivity::assistant);
        const auto reservation = gate.reserveUpdate(operation);
        gate.awaitSettlement(reservation, recorder.make());
        // The lease is still active, so the wait ends because the reservation is cleared and not
        // because the work is done.
        gate.cancelBeforeNativeHandoff(reservation);
        EXPECT_EQ(recorder.errors, std::vector<GateOutcome>{gateError(GateCode::reservationUnavailable)});
        gate.finish(lease);
    }
    // After the hand-off: an unstaged outcome ends the reservation. A wait
    // parked then (behind an idle lease of running work) must not hang.
    const auto reservation = gate.reserveUpdate(operation);
    // Authorization succeeds because the lease from the first half was returned and the gate is
    // settled.
    const auto auth = gate.authorizeInstall(reservation, gate.candidateReceipt(UpdateCandidateID::make(), adapter));
    gate.beginNativeHandoff(auth, adapter);
    // admitRoot is refused during an update, so this test entry provides the active lease that
    // makes the wait park.
    const auto idle = gate.admitDuringUpdateForTesting(ApplicationActivity::assistant);
    gate.awaitSettlement(reservation, recorder.make());
    EXPECT_EQ(gate.snapshot().settlementWaiterCount, 1);
    gate.recordNativeSettlement(NativeUpdateSettlement::cancelledUnstaged, 0, auth, adapter);
    EXPECT_EQ(recorder.errors, std::vector<GateOutcome>(2, gateError(GateCode::reservationUnavailable)));
    EXPECT_EQ(gate.snapshot().settlementWaiterCount, 0);
    // The work ends after its reservation has gone, and this must not bring a late settlement to a
    // wait that already failed.
    gate.finish(idle);
    EXPECT_TRUE(recorder.settlements.empty());
    // The gate is free again: a new reservation succeeds.
    gate.cancelBeforeNativeHandoff(gate.reserveUpdate(UpdateOperationID::make()));
}

// Parked waits resume on their own executors, possibly on several threads at
// once; each must be handed an error object of its own, never one shared
// mutable exception object.
TEST_F(WorkGateUpdate, EachClearedWaitGetsAnErrorOfItsOwn) {
    struct Row {
        const char* name;
        bool afterHandoff; // cleared by an unstaged outcome rather than given up before the hand-off
    };
    const Row rows[] = {{"given up before the hand-off", false}, {"unstaged outcome", true}};
    // Both rows reuse the fixture's gate and operation, which works because each row clears its
    // reservation and returns its lease.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::exception_ptr> errors;
        const auto record = [&] {
            return std::make_shared<SettlementWait>([&](SettlementWait::Result result) {
                // Inside a callback a fatal assertion only returns from the callback. The count
                // checked after the waits then comes up short and stops the test.
                ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(result));
                errors.push_back(std::get<std::exception_ptr>(result));
            });
        };
        const auto reservation = gate.reserveUpdate(operation);
        std::optional<InstallAuthorization> auth;
        if (row.afterHandoff) {
            auth = gate.authorizeInstall(reservation, gate.candidateReceipt(UpdateCandidateID::make(), adapter));
            gate.beginNativeHandoff(*auth, adapter);
        }
        // Keeps the gate unsettled so that the three waits park and are then cleared together.
        const auto idle = gate.admitDuringUpdateForTesting(ApplicationActivity::assistant);
        for (int i = 0; i < 3; ++i) gate.awaitSettlement(reservation, record());
        if (row.afterHandoff) {
            gate.recordNativeSettlement(NativeUpdateSettlement::failedUnstaged, 0, *auth, adapter);
        } else {
            gate.cancelBeforeNativeHandoff(reservation);
        }
        ASSERT_EQ(errors.size(), 3u);
        for (std::size_t i = 0; i < errors.size(); ++i) {
            // The errors must be equal in content, while the next check demands separate objects.
            EXPECT_EQ(outcomeOf([&] { std::rethrow_exception(errors[i]); }),
                      gateError(GateCode::reservationUnavailable));
            // Comparing exception_ptr values compares the objects they point to, not their
            // contents. With three errors the pairs are 0-1, 0-2 and 1-2.
            for (std::size_t j = i + 1; j < errors.size(); ++j) EXPECT_NE(errors[i], errors[j]) << i << " " << j;
        }
        gate.finish(idle);
    }
}

TEST(WorkGateUpdateLimits, WaitersBeyondTheLimitAreRefused) {
    // The last argument allows two parked waits, so the third one below goes over the limit.
    ApplicationWorkGate gate{ApplicationWorkGateLimits(8, 8, 8, 2)};
    WaitRecorder recorder;
    const auto lease = gate.admitRoot(ApplicationActivity::assistant);
    const auto reservation = gate.reserveUpdate(UpdateOperationID::make());
    gate.awaitSettlement(reservation, recorder.make());
    gate.awaitSettlement(reservation, recorder.make());
    gate.awaitSettlement(reservation, recorder.make());
    // The refusal reaches the caller through the wait's own callback; awaitSettlement itself does
    // not throw.
    EXPECT_EQ(recorder.errors, std::vector<GateOutcome>{capacity(ApplicationWorkCapacity::waiters)});
    EXPECT_EQ(gate.snapshot().settlementWaiterCount, 2);
    // The refused wait did not disturb the two parked ones, and both still receive their
    // settlement.
    gate.finish(lease);
    EXPECT_EQ(recorder.settlements.size(), 2u);
}

} // namespace
} // namespace nimbra::workgateupdatetest
