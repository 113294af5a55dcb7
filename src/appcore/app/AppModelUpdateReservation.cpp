// The application model's side of a software update: reserving the work
// gate, waiting for it to settle, and giving the reservation back.

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <utility>

#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/workgate/ApplicationWorkGateAsync.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"

namespace nimbra {

namespace {

void throwIfUpdateCancelled(const CancellationToken& token) {
    if (token.isCancelled()) throw CancellationError();
}

} // namespace

bool AppModel::softwareUpdateQuiet() const {
    const std::shared_ptr<ModeLibraryModel>& modes = modeLibrary_.get();
    const std::shared_ptr<ScreenContextModel>& screen = screenContext_.get();
    return !updateEditorDrafts_->hasDirtyDrafts() && !cloudWorkspaceChanging_.get() && !isActive(phase_.get()) &&
           captureOperation() == CoordinatorOperation::idle && !(accountWorkspace_ && accountWorkspace_->hasWork()) &&
           !(modes && (modes->isLoading() || modes->isSaving() || !modes->activeImportLeases().empty())) &&
           !(screen && screen->hasWork()) && !(cloudPreferences_ && cloudPreferences_->hasPendingChanges());
}

UpdateReservation AppModel::reserveSoftwareUpdate() {
    // Every source of activity the gate cannot see for itself.
    const std::shared_ptr<ModeLibraryModel>& modes = modeLibrary_.get();
    const std::shared_ptr<AudioSetupModel>& audio = audioSetup_.get();
    const bool idle =
        !terminationInProgress_ && !cloudWorkspaceChanging_.get() && !softwareUpdatePreparing_.get() &&
        !updateEditorDrafts_->hasDirtyDrafts() && !accountMutations_.hasAccountWork() && !isActive(phase_.get()) &&
        captureOperation() == CoordinatorOperation::idle && !preparedCaptureCommand_.get() &&
        !sessionStartFlight_.get() && !sessionStopFlight_.get() && !sessionControlFlight_.get() &&
        (!audio || audio->phase() == AudioSetupPhase::idle) && !shortcutRecordingActive_.get() &&
        !overlayAssistPreparing_.get() && !overlayConversationPreparing_.get() && modes &&
        modes->workGate() == workGate_ && modes->updateReady();
    if (!idle) throw CoordinatorError::busy();
    // The gate's refusals pass through.
    UpdateReservation reservation = workGate_->reserveUpdate(UpdateOperationID{UUID::random()});
    // The setter also turns the overlay's focus key off.
    softwareUpdateReservation_ = reservation;
    setSoftwareUpdatePreparing(true);
    return reservation;
}

boost::asio::awaitable<UpdateSettlement> AppModel::settleSoftwareUpdate(UpdateReservation reservation,
                                                                        CancellationToken token) {
    const auto holds = [this, &reservation] {
        return softwareUpdateReservation_ && *softwareUpdateReservation_ == reservation;
    };
    // The reservation must still hold; admitted account work ends first.
    if (!holds()) throw ApplicationWorkGateError(ApplicationWorkGateError::Code::reservationUnavailable);
    throwIfUpdateCancelled(token);
    co_await waitForAccountMutations();
    // The first settlement: admitted work returned.
    const UpdateSettlement first = co_await awaitUpdateSettlement(workGate_, reservation, token);
    if (!first.isSettled()) throw ApplicationWorkGateError::settlementFailed(first);
    // The meeting store has nothing left to write.
    if (cloudMeetingRepository_) cloudMeetingRepository_->assertSoftwareUpdateReady();
    // No store request may leave while the engine replaces the program.
    if (cloudClient_) {
        const std::shared_ptr<CloudWorkspaceClient> client = cloudClient_;
        client->suspendForSoftwareUpdate(reservation.operation());
        softwareUpdateTransportSuspended_ = true;
        co_await client->waitForIdle();
        co_await client->resetTestingConnections();
    } else {
        softwareUpdateTransportSuspended_ = false;
    }
    // The waits above may have outlived the caller or the reservation.
    throwIfUpdateCancelled(token);
    if (!holds()) throw ApplicationWorkGateError(ApplicationWorkGateError::Code::reservationUnavailable);
    // Activity may have started meanwhile: check it all again.
    const UpdateSettlement second = co_await awaitUpdateSettlement(workGate_, reservation, token);
    const std::shared_ptr<ModeLibraryModel>& modes = modeLibrary_.get();
    if (!first.isSettled() || !second.isSettled() || !softwareUpdateQuiet() || shortcutRecordingActive_.get() ||
        (modes && !modes->updateReady())) {
        throw ApplicationWorkGateError::settlementFailed(second);
    }
    co_return second;
}

void AppModel::cancelSoftwareUpdate(const UpdateReservation& reservation) {
    // Only the reservation held now can be cancelled.
    if (!softwareUpdateReservation_ || !(*softwareUpdateReservation_ == reservation)) {
        throw ApplicationWorkGateError(ApplicationWorkGateError::Code::reservationUnavailable);
    }
    const bool resume = softwareUpdateTransportSuspended_ && cloudClient_;
    // Refusals here change nothing.
    if (resume) cloudClient_->validateSoftwareUpdateSuspension(reservation.operation());
    workGate_->cancelBeforeNativeHandoff(reservation);
    // The gate no longer knows the reservation: were the model to keep it,
    // nothing could ever reserve, cancel or quit again. A failed resume is
    // reported after the model let go.
    std::exception_ptr resumeFailure;
    if (resume) {
        try {
            if (softwareUpdateResumeFault_) softwareUpdateResumeFault_();
            cloudClient_->resumeAfterSoftwareUpdate(reservation.operation());
        } catch (...) {
            resumeFailure = std::current_exception();
        }
    }
    // The model forgets the update.
    softwareUpdateTransportSuspended_ = false;
    softwareUpdateReservation_.reset();
    setSoftwareUpdatePreparing(false);
    if (resumeFailure) std::rethrow_exception(resumeFailure);
}

} // namespace nimbra
