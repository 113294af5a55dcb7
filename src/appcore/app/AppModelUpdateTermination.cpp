// The application model's two ways out of a reserved software update: the
// quit into an installed update, and the quit away from a failed one.

#include "appcore/app/AppModel.hpp"

#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra {

namespace {

bool updateGateQuiet(const ApplicationWorkGateSnapshot& snapshot) {
    if (!snapshot.activeLeaseIDs.empty() || !snapshot.unresolvedWrites.empty()) return false;
    for (const ApplicationEditorPresence& editor : snapshot.editorPresence) {
        if (editor.dirty) return false;
    }
    return true;
}

} // namespace

void AppModel::validateSoftwareUpdateTermination(const InstallAuthorization& authorization,
                                                 const UpdateAdapterAuthority& adapter) const {
    // The program may end for the update only under its own reservation, with nothing else running.
    const bool ready = !softwareUpdateTerminationConsumed_ && softwareUpdateReservation_ &&
                       softwareUpdateReservation_->operation() == authorization.operation() &&
                       !terminationInProgress_ && !accountMutations_.hasAccountWork() && softwareUpdateQuiet();
    if (!ready) throw CoordinatorError::busy();
    // Their errors pass through.
    if (cloudClient_) cloudClient_->validateSoftwareUpdateSuspension(softwareUpdateReservation_->operation());
    workGate_->validateInstallationAuthorization(authorization, adapter);
    // Only an update the engine already holds may end the process.
    const ApplicationWorkGateSnapshot snapshot = workGate_->snapshot();
    const bool handedOver = snapshot.updateStage == UpdateReservationStage::handedOff ||
                            snapshot.updateStage == UpdateReservationStage::staged ||
                            snapshot.updateStage == UpdateReservationStage::installing;
    if (!updateGateQuiet(snapshot) || !handedOver) {
        throw ApplicationWorkGateError(ApplicationWorkGateError::Code::invalidPhase);
    }
}

void AppModel::finishSoftwareUpdateTermination(const InstallAuthorization& authorization,
                                               const UpdateAdapterAuthority& adapter) {
    validateSoftwareUpdateTermination(authorization, adapter);
    // The reservation stays: the engine installs while the process ends.
    softwareUpdateTerminationConsumed_ = true;
    terminationInProgress_ = true;
    announceToEveryArea();
    if (observationTask_) observationTask_->cancel();
    if (clockTask_) clockTask_->cancel();
    unregisterKeyboardShortcuts();
    removeLocalKeyboardMonitor();
    workspaceObservers_.clear();
    applicationObservers_.clear();
    if (windowCapturePrivacy_) windowCapturePrivacy_->finish();
}

void AppModel::finishSoftwareUpdateAbandonment(const UpdateReservation& reservation) {
    // An abandoned update is settled only when its reservation was left behind and nothing else runs.
    const ApplicationWorkGateSnapshot snapshot = workGate_->snapshot();
    const bool leftBehind = snapshot.updateStage == UpdateReservationStage::reserved ||
                            snapshot.updateStage == UpdateReservationStage::outcomeUnknown;
    const bool ready = !terminationInProgress_ && !softwareUpdateTerminationConsumed_ && softwareUpdateReservation_ &&
                       *softwareUpdateReservation_ == reservation && leftBehind && updateGateQuiet(snapshot) &&
                       !accountMutations_.hasAccountWork() && softwareUpdateQuiet();
    if (!ready) throw CoordinatorError::busy();
    // Its error passes through.
    if (cloudClient_) cloudClient_->validateSoftwareUpdateSuspension(reservation.operation());
    // The observers stay: the process ends at once.
    softwareUpdateTerminationConsumed_ = true;
    terminationInProgress_ = true;
    announceToEveryArea();
    if (observationTask_) observationTask_->cancel();
    if (clockTask_) clockTask_->cancel();
    unregisterKeyboardShortcuts();
    removeLocalKeyboardMonitor();
    if (windowCapturePrivacy_) windowCapturePrivacy_->finish();
}

} // namespace nimbra
