// The application model's side of a software update over the real gate and
// the real workspace client: reserve, settle, cancel, and the two quits.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppModelFixture.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodelupdatereservationtest {

using appmodeltest::AppModelTest;
using Code = ApplicationWorkGateError::Code;

// Keeps the model and the gate in view together: the helpers act through the model, while
// `stage()` and `stageUpdate` go to the gate directly. That lets a test tell a refusal by the
// model from one by the gate.
class AppModelUpdateReservationTest : public AppModelTest {
protected:
    void ready() {
        build();
        startUp();
        quiet();
    }

    // Start-up work (history, the audio check) runs on after start-up.
    void quiet() {
        // All four conditions must hold in the same look: the mode library ready, the model not
        // busy, the audio setup idle and no account work open. Any of them could otherwise make a
        // reservation fail as busy.
        ASSERT_TRUE(runUntil([&] {
            return model->modeLibrary()->updateReady() && !model->isBusy() &&
                   model->audioSetup()->phase() == AudioSetupPhase::idle &&
                   AppModelTestAccess::openAccountWork(*model).empty();
        }));
    }

    // A single attempt whose refusal reaches the caller, for the tests that expect one;
    // `reserve()` is for those that need the reservation.
    UpdateReservation reserveOnce() {
        return onMain([&] { return model->reserveSoftwareUpdate(); });
    }

    // Start-up work may still refuse for a moment: asked again until granted.
    UpdateReservation reserve() {
        std::optional<UpdateReservation> granted;
        // Only `CoordinatorError` counts as "not yet"; any other exception leaves the loop and
        // fails the test. The result of `runUntil` is not needed, since `granted` tells whether it
        // worked.
        runUntil([&] {
            try {
                granted = model->reserveSoftwareUpdate();
            } catch (const CoordinatorError&) {
            }
            return granted.has_value();
        });
        // Reached when the time ran out without a grant, so a test never goes on with an empty
        // reservation.
        if (!granted) throw CoordinatorError::busy();
        return *granted;
    }

    UpdateSettlement settle(const UpdateReservation& reservation) {
        return await([&] { return model->settleSoftwareUpdate(reservation); });
    }

    std::optional<UpdateReservationStage> stage() { return gate_->snapshot().updateStage; }

    // Takes the reservation through authorization and hand-off to `staged`.
    InstallAuthorization stageUpdate(const UpdateReservation& reservation, const UpdateAdapterAuthority& adapter) {
        // Each step feeds the next: the receipt is needed for the authorization, and the
        // authorization for the hand-off and its settlement. The same adapter must be passed
        // throughout, and the reservation should be settled first, as the callers do.
        const auto receipt = gate_->candidateReceipt(UpdateCandidateID{UUID::random()}, adapter);
        const InstallAuthorization authorization = gate_->authorizeInstall(reservation, receipt);
        gate_->beginNativeHandoff(authorization, adapter);
        gate_->recordNativeSettlement(NativeUpdateSettlement::staged, 0, authorization, adapter);
        return authorization;
    }
};

// Returns the code of a gate error, or `nullopt` when the step succeeds. Exceptions of other types
// pass through, so a comparison with a code cannot succeed by accident.
template <class F>
std::optional<Code> gateFailure(F&& step) {
    try {
        step();
    } catch (const ApplicationWorkGateError& error) {
        return error.code();
    }
    return std::nullopt;
}

// True only for a `CoordinatorError` with the code `busy`. Success and other coordinator codes
// both give `false`, and a gate error escapes to the test.
template <class F>
bool busy(F&& step) {
    try {
        step();
    } catch (const CoordinatorError& error) {
        return error.code() == CoordinatorError::Code::busy;
    }
    return false;
}

TEST_F(AppModelUpdateReservationTest, ReserveRefusesWhileAnythingRuns) {
    ready();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    const std::vector<Case> cases = {
        {"a shortcut being recorded", [&] { model->setShortcutRecording(true); },
         [&] { model->setShortcutRecording(false); }},
        {"an account change", [&] { model->setCloudWorkspaceChanging(true); },
         [&] { model->setCloudWorkspaceChanging(false); }},
    };
    // Each state is undone before the next is arranged, so every refusal has one cause.
    for (const Case& c : cases) {
        onMain(c.arrange);
        EXPECT_TRUE(busy([&] { reserveOnce(); })) << c.name;
        // An empty stage shows that the model refused by itself, before a reservation was made at
        // the gate.
        EXPECT_FALSE(stage()) << c.name << ": the gate was asked";
        onMain(c.undo);
    }
    // A second reserve while one is held.
    const UpdateReservation held = reserve();
    EXPECT_TRUE(busy([&] { reserveOnce(); }));
    onMain([&] { model->cancelSoftwareUpdate(held); });
    // Quitting.
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    EXPECT_TRUE(busy([&] { reserveOnce(); }));
    EXPECT_FALSE(stage());
}

TEST_F(AppModelUpdateReservationTest, SettlingSuspendsTheTransportAndCancelGivesEverythingBack) {
    ready();
    const UpdateReservation reservation = reserve();
    EXPECT_TRUE(onMain([&] { return model->softwareUpdatePreparing(); }));
    EXPECT_EQ(stage(), UpdateReservationStage::reserved);
    EXPECT_TRUE(settle(reservation).isSettled());
    EXPECT_TRUE(onMain([&] { return model->softwareUpdateTransportSuspended(); }));
    // While suspended the client refuses a second operation.
    EXPECT_ANY_THROW(client_->suspendForSoftwareUpdate(UpdateOperationID{UUID::random()}));

    onMain([&] { model->cancelSoftwareUpdate(reservation); });
    EXPECT_FALSE(stage());
    onMain([&] {
        EXPECT_FALSE(model->softwareUpdateReservation());
        EXPECT_FALSE(model->softwareUpdatePreparing());
        EXPECT_FALSE(model->softwareUpdateTransportSuspended());
    });
    // The client was resumed: it takes a new operation.
    const UpdateOperationID next{UUID::random()};
    // Suspending succeeds only if the cancel really resumed the client. The matching resume must
    // carry the same operation id and leaves the client as it was found.
    EXPECT_NO_THROW(client_->suspendForSoftwareUpdate(next));
    client_->resumeAfterSoftwareUpdate(next);
}

TEST_F(AppModelUpdateReservationTest, SettlingAReservationCancelledMeanwhileFails) {
    ready();
    const UpdateReservation reservation = reserve();
    onMain([&] { model->cancelSoftwareUpdate(reservation); });
    // The gate has forgotten the reservation, so settling it and cancelling it a second time both
    // end in `reservationUnavailable` and not in a silent success.
    EXPECT_EQ(gateFailure([&] { settle(reservation); }), Code::reservationUnavailable);
    EXPECT_EQ(gateFailure([&] { onMain([&] { model->cancelSoftwareUpdate(reservation); }); }),
              Code::reservationUnavailable);
}

TEST_F(AppModelUpdateReservationTest, AnAccountChangeStartedWhileSettlingFailsTheSettlement) {
    ready();
    // Admitted work the reservation waits for.
    const ApplicationWorkLease exportWork = gate_->admitRoot(ApplicationActivity::exportFile);
    const UpdateReservation reservation = reserve();
    // Started without waiting; `settle()` would block here, because the lease is only given back
    // further down.
    auto pending = workspacetest::MainThreadHarness::start([&] { return model->settleSoftwareUpdate(reservation); });
    EXPECT_FALSE(pending->done);
    onMain([&] { model->setCloudWorkspaceChanging(true); });
    // Ends the last admitted work while the account change is still on, so the settlement resumes
    // and meets it.
    gate_->finish(exportWork);
    ASSERT_TRUE(runUntil([&] { return pending->done; }));
    ASSERT_TRUE(pending->failure);
    // The failure was stored in the pending result; it is thrown again so that `gateFailure` can
    // read its code.
    EXPECT_EQ(gateFailure([&] { std::rethrow_exception(pending->failure); }), Code::settlementFailed);
    onMain([&] { model->setCloudWorkspaceChanging(false); });
    // A failed settlement does not release the reservation, so it still has to be cancelled, and
    // that must succeed.
    onMain([&] { model->cancelSoftwareUpdate(reservation); });
}

// A resume that fails after the gate cancelled must not leave the model
// holding a reservation the gate no longer knows: nothing could reserve,
// cancel or quit again.
TEST_F(AppModelUpdateReservationTest, ACancelWhoseResumeFailsStillLetsGoOfTheReservation) {
    ready();
    const UpdateReservation reservation = reserve();
    settle(reservation);
    onMain([&] {
        AppModelTestAccess::setSoftwareUpdateResumeFault(*model, [] { throw std::runtime_error("resume refused"); });
    });
    // The resume error reaches the caller, yet the checks below find both the gate and the model
    // without the reservation.
    EXPECT_THROW(onMain([&] { model->cancelSoftwareUpdate(reservation); }), std::runtime_error);
    EXPECT_FALSE(stage());
    onMain([&] {
        EXPECT_FALSE(model->softwareUpdateReservation());
        EXPECT_FALSE(model->softwareUpdatePreparing());
        EXPECT_FALSE(model->softwareUpdateTransportSuspended());
        // The empty function removes the fault, so that the second cancel at the end can resume
        // normally.
        AppModelTestAccess::setSoftwareUpdateResumeFault(*model, {});
    });
    // The client is still suspended for the old operation (the resume did
    // not run); the model reserves again.
    client_->resumeAfterSoftwareUpdate(reservation.operation());
    const UpdateReservation again = reserve();
    onMain([&] { model->cancelSoftwareUpdate(again); });
}

TEST_F(AppModelUpdateReservationTest, EachQuitNeedsItsStageAndHappensOnce) {
    ready();
    const UpdateAdapterAuthority adapter = gate_->registerUpdateAdapter();
    const UpdateReservation reservation = reserve();
    settle(reservation);

    // At `staged` the engine holds a verified update: abandoning it is
    // refused, quitting into it is not.
    const InstallAuthorization authorization = stageUpdate(reservation, adapter);
    EXPECT_TRUE(busy([&] { onMain([&] { model->finishSoftwareUpdateAbandonment(reservation); }); }));
    // Validating uses nothing up: the same authorization and adapter are accepted by the real quit
    // right after it.
    EXPECT_NO_THROW(onMain([&] { model->validateSoftwareUpdateTermination(authorization, adapter); }));
    onMain([&] { model->finishSoftwareUpdateTermination(authorization, adapter); });
    onMain([&] {
        EXPECT_TRUE(model->softwareUpdateTerminationConsumed());
        // Quitting into the update also takes down the model's workspace observers, not just the
        // reservation.
        EXPECT_EQ(AppModelTestAccess::inspect(*model).workspaceObserverCount, 0U);
    });
    // Once one quit is consumed, both kinds are refused as busy, so neither a repeat nor a switch
    // to the other can run the teardown again.
    EXPECT_TRUE(busy([&] { onMain([&] { model->finishSoftwareUpdateTermination(authorization, adapter); }); }));
    EXPECT_TRUE(busy([&] { onMain([&] { model->finishSoftwareUpdateAbandonment(reservation); }); }));
}

TEST_F(AppModelUpdateReservationTest, QuittingIntoTheUpdateIsRefusedBeforeTheHandOffAndAbandonmentIsNot) {
    ready();
    const UpdateAdapterAuthority adapter = gate_->registerUpdateAdapter();
    const UpdateReservation reservation = reserve();
    settle(reservation);
    const auto receipt = gate_->candidateReceipt(UpdateCandidateID{UUID::random()}, adapter);
    const InstallAuthorization authorization = gate_->authorizeInstall(reservation, receipt);
    // `authorized`: neither handed off nor left behind.
    EXPECT_EQ(gateFailure([&] { onMain([&] { model->validateSoftwareUpdateTermination(authorization, adapter); }); }),
              Code::invalidPhase);
    EXPECT_TRUE(busy([&] { onMain([&] { model->finishSoftwareUpdateAbandonment(reservation); }); }));
    // Still before the hand-off: the model may give it back.
    onMain([&] { model->cancelSoftwareUpdate(reservation); });
    EXPECT_FALSE(stage());

    // A fresh reservation at `reserved`: abandonment quits once.
    quiet();
    const UpdateReservation second = reserve();
    settle(second);
    // This reservation was settled but never authorized, so its stage is still `reserved`, where
    // abandonment is allowed. It consumes the one quit, and the repeat below is refused.
    onMain([&] { model->finishSoftwareUpdateAbandonment(second); });
    onMain([&] { EXPECT_TRUE(model->softwareUpdateTerminationConsumed()); });
    EXPECT_TRUE(busy([&] { onMain([&] { model->finishSoftwareUpdateAbandonment(second); }); }));
}

} // namespace nimbra::appmodelupdatereservationtest
