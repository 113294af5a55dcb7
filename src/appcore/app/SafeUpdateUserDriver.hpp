#pragma once

// The application's user driver for the update engine. It leaves every
// ordinary screen (check progress, download progress, errors, relaunch
// notices) to the standard driver, and takes over exactly the three moments
// at which an update could move past the work gate: the user's choice on a
// found update, the start of extraction, and the request to install and
// relaunch. Those go to the update controller, which decides with the gate
// before anything is answered; the engine's own reply for a found update is
// only ever answered by the controller, or with dismiss.
//
//     auto driver = std::make_shared<SafeUpdateUserDriver>(standard, controller);
//
// Thread-safety: main executor only; the owner is held weakly.

#include <memory>

#include "adapters/update/UpdateEngineTypes.hpp"

namespace nimbra {

class SoftwareUpdateController;

class SafeUpdateUserDriver final : public UpdateEngineUserDriver,
                                   public std::enable_shared_from_this<SafeUpdateUserDriver> {
public:
    SafeUpdateUserDriver(std::shared_ptr<UpdateEngineUserDriver> standard, std::weak_ptr<SoftwareUpdateController> owner);

    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateFound(const UpdateFeedItem& item, const UpdateUserState& state, UpdateReply reply) override;
    void showUpdateNotFound(std::function<void()> acknowledgement) override;
    void showUpdaterError(const std::string& text, std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()> cancellation) override;
    void showDownloadExpectedContentLength(std::uint64_t length) override;
    void showDownloadDidReceiveData(std::uint64_t length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionProgress(double progress) override;
    void showReadyToInstallAndRelaunch(UpdateReply reply) override;
    void showInstallingUpdate() override;
    void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) override;
    void dismissUpdateInstallation() override;

private:
    std::shared_ptr<UpdateEngineUserDriver> standard_;
    std::weak_ptr<SoftwareUpdateController> owner_;
};

} // namespace nimbra
