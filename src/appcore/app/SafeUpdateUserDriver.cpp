/*
 * Stands between the update engine and the standard screens, passing most calls straight through.
 * Calls that bear on installing go to the controller first: a found update's answer, a resumed
 * installation, the start of extraction and the final install request. Errors also reach the
 * controller, which fails the cycle before the screen appears. The controller is locked anew at
 * each of these calls, and when it is gone a pending reply is still answered, so the engine is not
 * left waiting.
 */
#include "appcore/app/SafeUpdateUserDriver.hpp"

#include <utility>

#include "appcore/app/SoftwareUpdateController.hpp"

namespace nimbra {

// The standard driver is owned, the controller is not: the controller keeps this driver in
// `userDriver_`, and a strong pointer back would keep both alive for good.
SafeUpdateUserDriver::SafeUpdateUserDriver(std::shared_ptr<UpdateEngineUserDriver> standard,
                                           std::weak_ptr<SoftwareUpdateController> owner)
    : standard_(std::move(standard)), owner_(std::move(owner)) {}

void SafeUpdateUserDriver::showUserInitiatedUpdateCheck(std::function<void()> cancellation) {
    standard_->showUserInitiatedUpdateCheck(std::move(cancellation));
}

void SafeUpdateUserDriver::showUpdateFound(const UpdateFeedItem& item, const UpdateUserState& state,
                                           UpdateReply reply) {
    // A prepared update being resumed never shows the standard screen.
    if (state.stage == UpdateUserStage::installing) {
        // Closes whatever the standard driver still shows before the controller puts up its own
        // alert.
        standard_->dismissUpdateInstallation();
        if (const auto owner = owner_.lock()) {
            owner->confirmResumedInstallation(item, state, std::move(reply));
        } else {
            reply(UpdateChoice::dismiss);
        }
        return;
    }
    // The standard screen asks; the controller answers the engine.
    std::weak_ptr<SafeUpdateUserDriver> weak = weak_from_this();
    // The answer comes later, so `item` and `state` are copied into the callback. The driver is
    // captured weakly because it owns the standard driver, which may hold the callback for as long
    // as the screen is open.
    standard_->showUpdateFound(item, state,
                               [weak, item, state, reply = std::move(reply)](UpdateChoice choice) mutable {
                                   const auto self = weak.lock();
                                   const auto owner = self ? self->owner_.lock() : nullptr;
                                   if (!owner) {
                                       reply(UpdateChoice::dismiss);
                                       return;
                                   }
                                   owner->choose(choice, item, state, std::move(reply));
                               });
}

void SafeUpdateUserDriver::showUpdateNotFound(std::function<void()> acknowledgement) {
    standard_->showUpdateNotFound(std::move(acknowledgement));
}

void SafeUpdateUserDriver::showUpdaterError(const std::string& text, std::function<void()> acknowledgement) {
    // The cycle is failed whether or not the user acknowledges.
    if (const auto owner = owner_.lock()) owner->fail();
    standard_->showUpdaterError(text, std::move(acknowledgement));
}

void SafeUpdateUserDriver::showDownloadInitiated(std::function<void()> cancellation) {
    standard_->showDownloadInitiated(std::move(cancellation));
}

void SafeUpdateUserDriver::showDownloadExpectedContentLength(std::uint64_t length) {
    standard_->showDownloadExpectedContentLength(length);
}

void SafeUpdateUserDriver::showDownloadDidReceiveData(std::uint64_t length) {
    standard_->showDownloadDidReceiveData(length);
}

void SafeUpdateUserDriver::showDownloadDidStartExtractingUpdate() {
    // From here the reservation is no longer given back on its own.
    if (const auto owner = owner_.lock()) {
        // Set before the screen changes: from now on `failureIsCertain` is false, and a failure
        // keeps the reservation with an uncertain outcome.
        owner->setNativePreparationStarted(true);
        owner->setStatus(SoftwareUpdateController::verifyingStatus);
    }
    standard_->showDownloadDidStartExtractingUpdate();
}

void SafeUpdateUserDriver::showExtractionProgress(double progress) { standard_->showExtractionProgress(progress); }

void SafeUpdateUserDriver::showReadyToInstallAndRelaunch(UpdateReply reply) {
    if (const auto owner = owner_.lock()) {
        // The standard driver is not asked here. The controller answers install once the gate has
        // recorded the update as staged, and dismiss on its other paths.
        owner->installVerifiedPreparation(std::move(reply));
    } else {
        reply(UpdateChoice::skip);
    }
}

void SafeUpdateUserDriver::showInstallingUpdate() { standard_->showInstallingUpdate(); }

void SafeUpdateUserDriver::showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) {
    standard_->showUpdateInstalledAndRelaunched(relaunched, std::move(acknowledgement));
}

void SafeUpdateUserDriver::dismissUpdateInstallation() { standard_->dismissUpdateInstallation(); }

} // namespace nimbra
