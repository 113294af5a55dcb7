#pragma once

// Connects the update engine to the application's work gate, so that an
// update is only ever downloaded, verified and installed while the
// application is quiet, and so that the gate knows at every moment how far
// the update has gone. It owns the engine, answers the engine's questions
// (its delegate), and receives the user's choices and the milestones
// through `SafeUpdateUserDriver`.
//
//     auto updates = SoftwareUpdateController::make(main, SoftwareUpdateNativeCommands{}, presentAlert);
//     updates->configure(model, readBundleInfo(), makeEngine, standardDriver);
//     updates->checkForUpdates();           // "Check for Updates…"
//
// A cycle: reserve (model) → settle → check → the user chooses install →
// download → extraction (`nativePreparationStarted`) → receipt,
// authorization, hand-off, `staged` (sequence 0) → `installing` (1) → the
// engine quits the application, and `prepareTermination()` finishes the
// update termination. A failure keeps the reservation (Retry Update); a
// failure before anything was handed off is certain and gives the
// reservation back.
//
// Ownership: hold it by shared_ptr; tasks and callbacks hold it weakly. The
// model is held weakly.
//
// Thread-safety: main executor only (the model's); the engine calls back there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/update/UpdateEngineTypes.hpp"
#include "appcore/app/TerminationOrigin.hpp"
#include "appcore/areas/AppModelPorts.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/Published.hpp"
#include "appcore/update/SoftwareUpdateConfiguration.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/Error.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

class AppModel;

class SafeUpdateUserDriver;
class UpdatePromptController;

// A refusal the controller gives the engine.
class UpdateError final : public Error {
public:
    enum class Code { notReady, invalidCandidate };
    static constexpr std::string_view notReadyText = "Save your changes and finish the meeting before updating.";
    static constexpr std::string_view invalidCandidateText = "The update did not pass verification.";

    explicit UpdateError(Code code) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    std::string description() const override {
        return std::string(code_ == Code::notReady ? notReadyText : invalidCandidateText);
    }
    bool operator==(const UpdateError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

// The two engine commands, injectable; empty members call the engine's own.
struct SoftwareUpdateNativeCommands {
    std::function<void(UpdateEngine&)> start{};
    std::function<void(UpdateEngine&)> check{};
};

// An alert of the controller or the launch prompt: its buttons answer
// 1000, 1001, 1002 in order.
struct UpdateAlert {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;
    bool operator==(const UpdateAlert&) const = default;
};
inline constexpr int firstButtonResponse = 1000;
inline constexpr int secondButtonResponse = 1001;
inline constexpr int thirdButtonResponse = 1002;
// Shows the alert without blocking and calls `answer` once with the
// button's response (any other value: closed without a choice).
using UpdateAlertPresenter = std::function<void(UpdateAlert alert, std::function<void(int)> answer)>;

class SoftwareUpdateController final : public UpdateEngineDelegate,
                                       public std::enable_shared_from_this<SoftwareUpdateController> {
public:
    // ---- Texts ----
    static constexpr std::string_view unavailableStatus = "Updates will be available in the release build.";
    static constexpr std::string_view configuredStatus = "Check for a new version of Nimbra.";
    static constexpr std::string_view adapterRefusedStatus = "Updates could not be started.";
    static constexpr std::string_view finishingWorkStatus = "Finishing current work\u2026";
    static constexpr std::string_view notReadyStatus = UpdateError::notReadyText;
    static constexpr std::string_view checkingStatus = "Checking for updates\u2026";
    static constexpr std::string_view downloadingStatus = "Downloading update\u2026";
    static constexpr std::string_view verifyingStatus = "Verifying update\u2026";
    static constexpr std::string_view restartingStatus = "Restarting to update\u2026";
    static constexpr std::string_view upToDateStatus = "You're up to date, or the update was deferred.";
    static constexpr std::string_view failedStatus =
        "The update could not finish. Retry Update to continue. Current work stays paused until recovery or Quit.";
    static constexpr std::string_view stillRunningStatus =
        "The update is still running. Wait for it to finish, or retry after an error.";
    static constexpr std::string_view modelRefusedQuitStatus = "Nimbra is still finishing work before the update.";
    static constexpr std::string_view resumedMessage = "Finish updating Nimbra?";
    static constexpr std::string_view resumedInformative =
        "An update you previously approved is prepared. Finish the verified update and restart Nimbra.";
    static constexpr std::string_view resumedButton = "Finish Update and Restart";
    static constexpr std::string_view quitMessage = "An update may already be prepared.";
    static constexpr std::string_view quitInformative =
        "Quitting may finish the update you approved. You can retry the update now, or quit Nimbra with your "
        "current work safely paused.";
    // A failure before anything was handed over: the reservation is given back.
    static constexpr std::string_view releasedFailureStatus = "The update could not finish. Your work can continue.";
    static constexpr std::string_view retryButton = "Retry Update";
    static constexpr std::string_view quitButton = "Quit Nimbra";

    // Builds the engine for a valid configuration, with this controller as
    // its delegate and the given user driver.
    using EngineFactory = std::function<std::shared_ptr<UpdateEngine>(
        const SoftwareUpdateConfiguration&, std::weak_ptr<UpdateEngineDelegate>, std::shared_ptr<UpdateEngineUserDriver>)>;

    // `main`: the application model's main executor.
    static std::shared_ptr<SoftwareUpdateController> make(const MainExecutor& main,
                                                          SoftwareUpdateNativeCommands nativeCommands,
                                                          UpdateAlertPresenter presentAlert);
    SoftwareUpdateController(const MainExecutor& main, SoftwareUpdateNativeCommands nativeCommands,
                             UpdateAlertPresenter presentAlert);

    ObjectWillChange& objectWillChange() { return willChange_; }

    // ---- Towards the application ----
    // Only the first call that builds an engine acts. `standard`: the
    // ordinary screens (download progress, errors) the user driver forwards to.
    void configure(const std::shared_ptr<AppModel>& model, const json::Object& bundleInfo, const EngineFactory& makeEngine,
                   std::shared_ptr<UpdateEngineUserDriver> standard);
    void checkForUpdates();
    // The answer to a quit: true quit now, false keep running; none: no
    // update holds the quit (or the reservation was given back and the
    // ordinary drain runs). A signal's or the system's quit never shows an
    // alert: it abandons an update nothing was handed to, and finishes one
    // the engine holds.
    std::optional<bool> prepareTermination(TerminationOrigin origin);
    // Asks the shell to quit again (after "Quit Nimbra" was chosen).
    void setQuitAction(std::function<void()> action) { quitAction_ = std::move(action); }

    const std::string& status() const { return status_.get(); }
    bool isBusy() const { return isBusy_.get(); }
    bool hasUpdater() const { return static_cast<bool>(updater_); }
    bool hasReservation() const { return reservation_.has_value(); }
    bool cycleFailed() const { return cycleFailed_; }
    const std::optional<SoftwareUpdateConfiguration>& configuration() const { return configuration_; }
    std::uint64_t sequence() const { return sequence_; }
    bool reservationSettled() const { return reservationSettled_; }
    bool uncertainNativeState() const { return uncertainNativeState_; }
    bool preparedProofAvailable() const { return preparedProofAvailable_; }
    const std::optional<UpdateFeedItem>& candidate() const { return candidate_; }
    bool hasAuthorization() const { return authorization_.has_value(); }
    const std::shared_ptr<UpdatePromptController>& prompt() const { return prompt_; }
    void setPrompt(std::shared_ptr<UpdatePromptController> prompt) { prompt_ = std::move(prompt); }

    // ---- Towards the engine (delegate) ----
    void mayPerformUpdateCheck() override;
    void shouldProceedWithUpdate(const UpdateFeedItem& item) override;
    void willInstallUpdate(const UpdateFeedItem& item) override;
    void didFinishUpdateCycle(const std::optional<UpdateCycleError>& error) override;

    // ---- Towards the user driver ----
    void choose(UpdateChoice choice, const UpdateFeedItem& item, const UpdateUserState& state, UpdateReply reply);
    void installVerifiedPreparation(UpdateReply reply);
    void confirmResumedInstallation(const UpdateFeedItem& item, const UpdateUserState& state, UpdateReply reply);
    void fail();
    void setNativePreparationStarted(bool started) { nativePreparationStarted_ = started; }
    bool nativePreparationStarted() const { return nativePreparationStarted_; }
    void setStatus(std::string_view status) { status_.set(std::string(status)); }

    // Item acceptance and candidate matching.
    bool accepts(const UpdateFeedItem& item) const;
    bool matchesCandidate(const UpdateFeedItem& item) const;

private:
    void record(NativeUpdateSettlement settlement);
    void setStatusAndNotice(std::string_view text);
    // A failure with nothing handed off and nothing extracted: certain.
    bool failureIsCertain() const;
    void releaseCertainFailure();
    void runCheck(UpdateReservation reservation);
    std::optional<bool> finishTermination(AppModel& model);
    std::optional<bool> abandon(AppModel& model);

    ObjectWillChange willChange_;
    const MainExecutor& main_;
    Published<std::string> status_{willChange_, std::string(unavailableStatus)};
    Published<bool> isBusy_{willChange_, false};
    std::weak_ptr<AppModel> model_;
    std::optional<SoftwareUpdateConfiguration> configuration_;
    std::shared_ptr<UpdateEngine> updater_;
    std::shared_ptr<SafeUpdateUserDriver> userDriver_;
    std::optional<UpdateAdapterAuthority> authority_;
    std::optional<UpdateReservation> reservation_;
    std::optional<InstallAuthorization> authorization_;
    std::optional<UpdateFeedItem> candidate_;
    bool nativePreparationStarted_ = false;
    bool cycleFailed_ = false;
    std::uint64_t sequence_ = 0;
    bool reservationSettled_ = false;
    bool updaterStarted_ = false;
    bool uncertainNativeState_ = false;
    bool preparedProofAvailable_ = false;
    SoftwareUpdateNativeCommands nativeCommands_;
    UpdateAlertPresenter presentAlert_;
    std::shared_ptr<UpdatePromptController> prompt_;
    std::function<void()> quitAction_;
    // "Quit Nimbra" was chosen and the model abandoned the update.
    bool abandoned_ = false;
    bool quitAlertShowing_ = false;
};

} // namespace nimbra
