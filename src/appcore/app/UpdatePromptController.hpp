#pragma once

// The launch update prompt: shortly after launch it peeks at the update feed
// by itself and, when a newer build is published, asks once per launch
// whether to update now, later or never for that build. It waits while a
// meeting is captured or an update runs, and keeps a skipped build and a
// remind-later time in the program's settings file. Choosing "Update Now"
// hands over to the gated check of the update controller; the prompt itself
// never downloads anything.
//
//     auto prompt = std::make_shared<UpdatePromptController>(model, updates, bundleInfo, settings, clock, alert, peek);
//     co_await prompt->checkAtLaunch(feedURL, std::nullopt);
//
// Ownership: hold it by shared_ptr (the controller's `prompt`); model and
// controller are held weakly.
//
// Thread-safety: main executor only; the peek runs off it and reports back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/update/UpdateFeedReader.hpp"
#include "appcore/app/SoftwareUpdateController.hpp"
#include "foundation/Clock.hpp"
#include "foundation/URL.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

class AppModel;
class SettingsFile;

using UpdatePromptOffer = UpdateFeedOffer;
// The peek: the newest offer of the feed at the URL, or none.
using UpdateFeedPeekFetch = std::function<boost::asio::awaitable<std::optional<UpdatePromptOffer>>(URL)>;

class UpdatePromptController : public std::enable_shared_from_this<UpdatePromptController> {
public:
    static constexpr std::string_view skippedBuildKey = "NimbraUpdatePromptSkippedBuild";
    static constexpr std::string_view remindAfterKey = "NimbraUpdatePromptRemindAfter";
    static constexpr std::string_view message = "A new version of Nimbra is available";
    static constexpr std::string_view updateNowButton = "Update Now";
    static constexpr std::string_view remindLaterButton = "Remind Me Later";
    static constexpr std::string_view skipButton = "Skip This Version";
    static constexpr std::string_view finishFirstMessage = "Finish current work first";
    static constexpr double remindLaterSeconds = 86'400;
    static constexpr std::chrono::seconds busyWait{30};

    UpdatePromptController(std::weak_ptr<AppModel> model, std::weak_ptr<SoftwareUpdateController> updates,
                           const json::Object& bundleInfo, std::shared_ptr<SettingsFile> defaults,
                           std::shared_ptr<const Clock> clock, UpdateAlertPresenter presentAlert,
                           UpdateFeedPeekFetch peek);

    // Peeks (or takes `testingOffer`), waits while the application is busy,
    // and asks when the offer is still wanted. `token`: the launch task's.
    boost::asio::awaitable<void> checkAtLaunch(std::optional<URL> feedURL, std::optional<UpdatePromptOffer> testingOffer,
                                               CancellationToken token = {});
    bool shouldPrompt(const UpdatePromptOffer& offer) const;
    void present(const UpdatePromptOffer& offer);

    const std::string& installedVersion() const { return installedVersion_; }
    std::uint64_t installedBuild() const { return installedBuild_; }
    bool showing() const { return showing_; }

private:
    bool canInterrupt() const;
    void updateNow();

    std::weak_ptr<AppModel> model_;
    std::weak_ptr<SoftwareUpdateController> updates_;
    std::shared_ptr<SettingsFile> defaults_;
    std::shared_ptr<const Clock> clock_;
    std::string installedVersion_;
    std::uint64_t installedBuild_ = 0;
    UpdateAlertPresenter presentAlert_;
    UpdateFeedPeekFetch peek_;
    bool showing_ = false;
};

// Starts the launch prompt of `updates` once per process: only with an
// update configuration and a rollout profile that uses the prompt. The
// check runs 1.5 seconds later.
void startLaunchPrompt(const std::shared_ptr<SoftwareUpdateController>& updates, const std::shared_ptr<AppModel>& model,
                       const json::Object& bundleInfo, std::shared_ptr<const Clock> clock,
                       UpdateAlertPresenter presentAlert, UpdateFeedPeekFetch peek);

} // namespace nimbra
