/*
 * Offers a newer build soon after start-up and turns the user's answer into an update check or a
 * stored setting. startLaunchPrompt creates the prompt and spawns a coroutine that, after a short
 * delay, runs checkAtLaunch; this obtains an offer, filters it and waits for a quiet moment before
 * presenting the alert. The stored skip and reminder settings feed back into the filter on later
 * runs. The update controller owns the prompt, while the prompt holds the controller and the model
 * weakly, so neither is kept alive by a waiting alert.
 */
#include "appcore/app/UpdatePromptController.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "adapters/settings/SettingsFile.hpp"
#include "appcore/app/AppModel.hpp"
#include "foundation/async/Timer.hpp"

namespace nimbra {

UpdatePromptController::UpdatePromptController(std::weak_ptr<AppModel> model,
                                               std::weak_ptr<SoftwareUpdateController> updates,
                                               const json::Object& bundleInfo, std::shared_ptr<SettingsFile> defaults,
                                               std::shared_ptr<const Clock> clock, UpdateAlertPresenter presentAlert,
                                               UpdateFeedPeekFetch peek)
    : model_(std::move(model)), updates_(std::move(updates)), defaults_(std::move(defaults)), clock_(std::move(clock)),
      presentAlert_(std::move(presentAlert)), peek_(std::move(peek)) {
    // The version text is only shown in the alert; whether an offer is newer is decided by build
    // number alone.
    if (const json::Value* version = bundleInfo.find("CFBundleShortVersionString"); version && version->isString()) {
        installedVersion_ = version->asString();
    }
    // A build string that does not parse counts as 0, so an offer with any higher build number
    // passes the first test in shouldPrompt.
    if (const json::Value* build = bundleInfo.find("CFBundleVersion"); build && build->isString()) {
        installedBuild_ = parseUpdateBuildNumber(build->asString()).value_or(0);
    }
}

boost::asio::awaitable<void> UpdatePromptController::checkAtLaunch(std::optional<URL> feedURL,
                                                                   std::optional<UpdatePromptOffer> testingOffer,
                                                                   CancellationToken token) {
    // Keeps the prompt alive across the suspensions below; the object must therefore already be
    // owned by a shared_ptr.
    const std::shared_ptr<UpdatePromptController> self = shared_from_this();
    // The offer from the feed, unless a test supplies one.
    std::optional<UpdatePromptOffer> offer = std::move(testingOffer);
    if (!offer && feedURL && peek_) offer = co_await peek_(*feedURL);
    if (!offer || token.isCancelled()) co_return;
    if (!shouldPrompt(*offer)) co_return;
    // Never in the middle of a meeting or an update.
    while (!canInterrupt()) {
        // canInterrupt is also false once the model is gone, so without this exit the loop would
        // keep polling for a model that cannot come back.
        if (model_.expired() || token.isCancelled()) co_return;
        try {
            co_await sleepUntil(*clock_, clock_->continuousTime() + busyWait, token);
        } catch (const CancellationError&) {
            co_return;
        }
        if (model_.expired() || token.isCancelled()) co_return;
    }
    // The user may have answered meanwhile.
    if (shouldPrompt(*offer)) present(*offer);
}

bool UpdatePromptController::shouldPrompt(const UpdatePromptOffer& offer) const {
    // Equal builds are not an update: with build 120 installed, 120 is refused and 121 goes on to
    // the stored settings.
    if (offer.build <= installedBuild_) return false;
    if (defaults_) {
        // Skipping covers older builds too: after skipping 130, an offer of 125 or 130 stays
        // silent and 131 prompts again.
        if (const auto skipped = defaults_->unsignedValue(skippedBuildKey); skipped && *skipped >= offer.build) {
            return false;
        }
        // A positive difference means the reminder date still lies ahead; once it is reached, the
        // offer may show again.
        if (const auto remindAfter = defaults_->dateValue(remindAfterKey);
            remindAfter && remindAfter->secondsSince(clock_->now()) > 0) {
            return false;
        }
    }
    return true;
}

bool UpdatePromptController::canInterrupt() const {
    const std::shared_ptr<AppModel> model = model_.lock();
    if (!model || isActive(model->phase()) || model->captureOperation() != CoordinatorOperation::idle) return false;
    const std::shared_ptr<SoftwareUpdateController> updates = updates_.lock();
    // A reservation blocks the prompt even when the controller is not busy, because a failed
    // update can keep its reservation for a retry. A missing controller does not block it.
    return !updates || (!updates->isBusy() && !updates->hasReservation());
}

namespace {

// The feed's version text as the alert shows it: the feed is not signed, so
// a text too long for a version, or with line breaks or other control
// characters, gives way to the build number.
std::string shownVersion(const UpdatePromptOffer& offer) {
    constexpr std::size_t longestVersion = 64;
    const std::string& text = offer.version;
    const bool plain = !text.empty() && text.size() <= longestVersion &&
                       std::none_of(text.begin(), text.end(), [](char c) {
                           // Plain char may be signed, so bytes of 0x80 and above could compare as
                           // negative and be taken for control characters; the cast lets UTF-8
                           // text through.
                           const auto byte = static_cast<unsigned char>(c);
                           return byte < 0x20 || byte == 0x7f;
                       });
    return plain ? text : std::to_string(offer.build);
}

} // namespace

void UpdatePromptController::present(const UpdatePromptOffer& offer) {
    // One prompt at a time.
    if (showing_) return;
    // Set before the alert is handed over, so that an answer arriving during that call is not
    // overwritten and the flag left stuck.
    showing_ = true;
    const std::string offered = shownVersion(offer) + " (" + std::to_string(offer.build) + ")";
    const std::string installed = installedVersion_ + " (" + std::to_string(installedBuild_) + ")";
    UpdateAlert alert{std::string(message),
                      "Nimbra " + offered + " is available. You have " + installed +
                          ". Updating finishes your current work first, then restarts Nimbra.",
                      {std::string(updateNowButton), std::string(remindLaterButton), std::string(skipButton)}};
    // The answer: update now, remind later, or skip this build.
    std::weak_ptr<UpdatePromptController> weak = weak_from_this();
    // The build is copied because the offer is a reference that may be gone when the answer
    // arrives; the weak pointer lets the alert outlive the prompt.
    presentAlert_(std::move(alert), [weak, build = offer.build](int response) {
        const auto self = weak.lock();
        if (!self) return;
        // Cleared for every response. Closing the alert without a choice matches no branch below,
        // so nothing is stored and a later check may offer the same build.
        self->showing_ = false;
        if (response == firstButtonResponse) {
            self->updateNow();
        } else if (response == secondButtonResponse) {
            if (self->defaults_) {
                (void)self->defaults_->setDate(remindAfterKey, self->clock_->now().addingSeconds(remindLaterSeconds));
            }
        } else if (response == thirdButtonResponse) {
            if (self->defaults_) (void)self->defaults_->setUnsigned(skippedBuildKey, build);
        }
    });
}

void UpdatePromptController::updateNow() {
    // The state is read afresh, since an update may have started while the alert was open. A
    // reservation normally means one is under way, but after a failed cycle it is allowed through
    // so that this choice acts as a retry.
    const std::shared_ptr<SoftwareUpdateController> updates = updates_.lock();
    // An idle updater checks at once.
    if (updates && updates->hasUpdater() && !updates->isBusy() && (!updates->hasReservation() || updates->cycleFailed())) {
        updates->checkForUpdates();
        return;
    }
    // Otherwise the user learns that the running update must finish first.
    presentAlert_(UpdateAlert{std::string(finishFirstMessage), updates ? updates->status() : std::string(), {}},
                  [](int) {});
}

// Call this after the controller has been configured, since without a configuration it does
// nothing, and with a non-null model, which is dereferenced unchecked.
void startLaunchPrompt(const std::shared_ptr<SoftwareUpdateController>& updates, const std::shared_ptr<AppModel>& model,
                       const json::Object& bundleInfo, std::shared_ptr<const Clock> clock,
                       UpdateAlertPresenter presentAlert, UpdateFeedPeekFetch peek) {
    // Only one prompt, and only where the service profile asks for it.
    if (updates->prompt() || !updates->configuration()) return;
    const std::optional<ManagedServiceConfiguration>& service = model->cloudConfiguration();
    if (!service || !service->nativeOptimizationProfile() ||
        !ManagedOptimizationSwitches::usesUpdatePrompt(*service->nativeOptimizationProfile())) {
        return;
    }
    auto prompt = std::make_shared<UpdatePromptController>(model, updates, bundleInfo, model->settingsFile(), clock,
                                                           std::move(presentAlert), std::move(peek));
    // Stored before the coroutine starts, so a second call finds the prompt and returns early.
    updates->setPrompt(prompt);
    // The first look at the feed waits a moment after start-up.
    const URL feedURL = updates->configuration()->feedURL;
    auto launch = [prompt, clock, feedURL]() -> boost::asio::awaitable<void> {
        try {
            // A cancelled delay only shortens the wait; the feed check below still runs.
            co_await sleepUntil(*clock, clock->continuousTime() + std::chrono::milliseconds(1500));
        } catch (const CancellationError&) {
        }
        co_await prompt->checkAtLaunch(feedURL, std::nullopt);
    };
    // The callable itself is passed, not its result, so that co_spawn keeps the captured prompt,
    // clock and URL alive while the coroutine is suspended. It runs on the model's main executor,
    // as the model and controller state it reads has no locking here.
    boost::asio::co_spawn(model->objectWillChange().mainExecutor().executor(), std::move(launch),
                          boost::asio::detached);
}

} // namespace nimbra
