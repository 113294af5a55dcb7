// The closing step of a keyboard Assist press: whatever way the Assist
// handler leaves, this runs once as its last act. It writes the outcome line
// of the live-recap log, gives back what the press still holds (its lease or
// its unclaimed admission, the screen image it published), forgets the
// latency bookkeeping of a request that was never submitted, and ends the
// Assist flight when it is still this press's.

#include "appcore/app/AppModel.hpp"

#include <utility>

#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "appcore/app/AppModelMeetingRecapState.hpp"
#include "appcore/app/AssistPressOutcome.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"

namespace nimbra {

void AppModel::finishOverlayAssist(const OverlayAssistIntent& intent, int outcomeCode, std::optional<UUID> screenImageID,
                                   std::shared_ptr<TestingScreenImageHandoff> handoff,
                                   std::optional<AssistantRequestIdentity> requestIdentity,
                                   std::optional<ApplicationWorkLease> lease) {
    using namespace AssistPressOutcomePolicy;
    ClosingInput input;
    input.hasMeetingRecapStore = recap_->store != nullptr;
    input.pressNumber = intent.pressNumber;
    input.outcomeCode = outcomeCode;
    input.acceptedAt = intent.acceptedAt;
    input.now = clock_->continuousTime();
    input.hasScreenImageID = screenImageID.has_value();
    input.hasScreenImageHandoff = handoff != nullptr;
    input.hasRequestIdentity = requestIdentity.has_value();
    if (overlayAssistFlight_) {
        input.flight = HeldFlight{overlayAssistFlight_->intent.id == intent.id, overlayAssistFlight_->submitting};
    }
    input.hasLease = lease.has_value();
    const ClosingPlan plan = closing(input);

    // In the plan's order, without suspending.
    // The outcome line, only beside a live-recap store.
    if (plan.outcome) write(*plan.outcome);
    // The screen image this press published.
    if (plan.discardScreenImage) handoff->discard(*screenImageID);
    // No latency stage is reported for a request that was never submitted.
    if (plan.dropLatencyFlight && intent.workspace) intent.workspace->latencyDiagnostics().discard(*requestIdentity);
    // Exactly one release in the gate.
    if (plan.release == GateRelease::finishLease) {
        workGate_->finish(*lease);
    } else {
        (void)workGate_->revokeUnclaimedPrimary(intent.admission);
    }
    // A newer press keeps its flight and its preparing flag.
    if (plan.endFlight) {
        // The screen held at this press, when its capture never ran.
        if (intent.screenEnabled) screenContext_.get()->releaseHeldDisplay();
        // The handler itself is the flight's worker and ends right after
        // this; its handle stays with the model until shutdown joins it.
        if (overlayAssistFlight_->worker) keepBackgroundTask(*overlayAssistFlight_->worker);
        overlayAssistFlight_.reset();
        overlayAssistPreparing_.set(false);
    }
}

} // namespace nimbra
