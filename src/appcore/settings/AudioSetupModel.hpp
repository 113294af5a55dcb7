#pragma once

// Decides, before any meeting is recorded, whether the selected capture
// configuration can be recorded, and prepares it on request. A check only
// observes readiness (permissions, computer audio, the local speech model);
// a preparation may also request permission or fetch the speech model.
// Neither ever starts a recording or a meeting.
//
//     auto audio = AudioSetupModel::make(main, coordinator, configuration, gate);
//     audio->update(configuration, true, true);     // enables it; a check starts
//     co_await audio->checkAndWait();
//     if (audio->canPrepare()) audio->begin(true);
//
// Each check or preparation is a one-shot capture command prepared in the
// work gate and executed by the session coordinator, one worker at a time.
// A result that arrives after the configuration changed, after a cancel or
// after quit is dropped (worker id, delivery epoch and configuration are
// compared when it is delivered). The worker holds the model weakly and
// passes its cancellation token to the coordinator, so cancelling also stops
// a preparation running there. Every prepared command ends revoked or
// finished.
//
// Thread-safety: main executor only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "appcore/observation/Published.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

enum class AudioSetupPhase { idle, checking, preparing, cancelling };

class AudioSetupModel : public std::enable_shared_from_this<AudioSetupModel> {
public:
    static constexpr std::string_view invalidConfigurationNotice =
        "The selected audio configuration is invalid. Choose supported sources and language before preparing.";
    static constexpr std::string_view updateInProgressNotice = "Audio setup is temporarily unavailable during an update.";
    static constexpr std::string_view couldNotBeginNotice =
        "Audio setup could not begin. Wait for the current work to finish and try again.";
    static constexpr std::string_view cancelledNotice =
        "Setup was cancelled. Permission grants and completed downloads remain; recheck when this operation finishes.";
    static constexpr std::string_view preparedNotice =
        "Preparation finished. No meeting or audio capture was started. Choose Start meeting when ready.";
    static constexpr std::string_view preparedPartlyNotice =
        "Preparation finished, but some capabilities remain unavailable. Review the status and repair guidance.";
    static constexpr std::string_view couldNotFinishNotice =
        "Audio setup could not finish. Recheck availability and review the permission and local speech status. No "
        "recording was started.";

    // The service is kept only when it admits commands itself and works on
    // the very gate the model uses (the given one, else the service's own,
    // else a new one); otherwise the model can do nothing.
    static std::shared_ptr<AudioSetupModel> make(MainExecutor& main, std::shared_ptr<CaptureSetupService> service,
                                                 CaptureConfiguration configuration,
                                                 std::shared_ptr<ApplicationWorkGate> workGate);

    ObjectWillChange& objectWillChange() { return willChange_; }

    const CaptureConfiguration& configuration() const { return configuration_.get(); }
    const std::optional<CaptureReadiness>& readiness() const { return readiness_.get(); }
    AudioSetupPhase phase() const { return phase_.get(); }
    const std::optional<std::string>& notice() const { return notice_.get(); }
    // The view clears the notice when the user dismisses it.
    void setNotice(std::optional<std::string> notice) { notice_.set(std::move(notice)); }
    const std::shared_ptr<ApplicationWorkGate>& workGate() const { return workGate_; }
    bool hasService() const { return service_ != nullptr; }

    bool canPrepare() const;
    // An availability check would start now: a service, not quitting,
    // enabled and idle (the guard of `begin(false)`).
    bool acceptsCheck() const {
        return service_ != nullptr && !quitting_ && enabled_ && phase_.get() == AudioSetupPhase::idle;
    }
    // False starts an availability check, true a preparation.
    void begin(bool preparing);
    void cancel();
    void update(CaptureConfiguration configuration, bool enabled, bool recheckOnEnable);
    // Runs or joins an availability check; returns when none runs or is owed.
    boost::asio::awaitable<void> checkAndWait(CancellationToken token = {});
    void quit();
    // Returns once no worker runs, a cancelled one included: after `quit()`
    // a check's worker may still hold its capture admission and its
    // coordinator, and a drain must not close them under it.
    boost::asio::awaitable<void> waitForWorker();

private:
    AudioSetupModel(MainExecutor& main, std::shared_ptr<AdmittedCaptureSetupService> service,
                    CaptureConfiguration configuration, std::shared_ptr<ApplicationWorkGate> workGate);

    struct Outcome {
        std::optional<CaptureReadiness> readiness;
        std::exception_ptr failure;
    };
    static boost::asio::awaitable<void> work(std::weak_ptr<AudioSetupModel> model,
                                             std::shared_ptr<AdmittedCaptureSetupService> service,
                                             std::shared_ptr<PreparedCaptureCommand> command, UUID id, UUID epoch,
                                             CaptureConfiguration configuration, bool preparing,
                                             CancellationToken token);
    void finish(const UUID& id, const UUID& epoch, const CaptureConfiguration& configuration, const Outcome& outcome,
                bool preparing);
    void cancelWorker();

    MainExecutor& main_;
    ObjectWillChange willChange_;
    Published<CaptureConfiguration> configuration_;
    Published<std::optional<CaptureReadiness>> readiness_{willChange_, std::nullopt};
    Published<AudioSetupPhase> phase_{willChange_, AudioSetupPhase::idle};
    Published<std::optional<std::string>> notice_{willChange_, std::nullopt};

    // Main executor only:
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    const std::shared_ptr<AdmittedCaptureSetupService> service_;
    bool enabled_ = false;
    bool quitting_ = false;
    UUID deliveryEpoch_ = UUID::random();
    std::optional<UUID> workerID_;
    std::optional<Task<void>> worker_;
    bool availabilityCheckPending_ = false;
};

} // namespace nimbra
