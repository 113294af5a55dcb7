#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "adapters/audio/CaptureStopPoint.hpp"
#include "adapters/audio/MicrophonePolicies.hpp"
#include "adapters/audio/NativeSystemAudioCapture.hpp"
#include "adapters/audio/PulseAudioConnection.hpp"
#include "adapters/capture/NativeMeetingCaptureService.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Actor.hpp"

namespace nimbra {

class PulseMicrophoneStream;
class NativeCallbackDrain;

// The audio driver of one capture generation on the sound server: the
// microphone on the default input, restarted after a configuration change
// (at most 4 times a minute, 0.25 s after the first change), and the
// computer audio of the same generation. A restart the budget refuses leaves
// the microphone away (as without an input) and is tried again once the
// budget allows; the computer audio records on meanwhile. The microphone never records a
// sink's monitor: while the server has no input of its own it records
// nothing, tells the availability handler where its audio ended, and comes
// back on the first input that appears. Stop closes callback admission,
// waits until no callback runs, returns every role it borrowed and ends the
// mailboxes; it is single-flight and also accepts a driver never started.
//
//     auto driver = NativeAudioCapture::make(work, clock, run, {.serverAddress = address});
//     co_await driver->start(sources, mailboxes);
//     co_await driver->stop();
//
// Thread-safety: an actor; every member may be awaited from any executor.
// Sound-server callbacks only offer to mailboxes inside their drain, and
// schedule restarts through a weak reference.
class NativeAudioCapture final : public NativeAudioCaptureDriver,
                                 public Actor,
                                 public std::enable_shared_from_this<NativeAudioCapture> {
public:
    static std::shared_ptr<NativeAudioCapture> make(boost::asio::any_io_executor work, CaptureClock clock,
                                                    std::shared_ptr<NativeCaptureRunScope> run,
                                                    PulseAudioConnection::Settings settings,
                                                    MicrophoneRestartPolicy::Budget restartBudget = {});
    ~NativeAudioCapture() override;

    boost::asio::awaitable<void> start(std::set<AudioSourceKind> sources,
                                       std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes) override;
    boost::asio::awaitable<void> stop() override;
    void setAvailabilityHandler(AvailabilityHandler handler) override;

    // How many times the microphone was restarted, and how many restarts
    // the budget postponed (for inspection).
    int microphoneRestarts() const noexcept { return restarts_.load(); }
    int microphoneRestartsPostponed() const noexcept { return postponed_.load(); }

#if defined(NIMBRA_TESTING_SEAMS)
    // The sound-server connection of a started driver: holding its main
    // loop's lock holds every stream callback still.
    std::shared_ptr<PulseAudioConnection> connectionForTesting() const { return state_.connection; }
#endif

    NativeAudioCapture(boost::asio::any_io_executor work, CaptureClock clock,
                       std::shared_ptr<NativeCaptureRunScope> run, PulseAudioConnection::Settings settings,
                       MicrophoneRestartPolicy::Budget restartBudget = {});

private:
    // On the actor.
    struct State {
        std::shared_ptr<PulseAudioConnection> connection;
        std::unique_ptr<PulseMicrophoneStream> microphone;
        std::shared_ptr<NativeSystemAudioCapture> computer;
        std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes;
        UUID activationToken = UUID::random();
        bool hasStarted = false;
        std::shared_ptr<NativeCaptureWorkScope> microphoneResource;
        std::shared_ptr<NativeCallbackDrain> microphoneDrain;
        std::shared_ptr<NativeCaptureWorkScope> audioResource;
        Task<void> shutdownTask;
        Task<void> microphoneRestartTask;
        std::shared_ptr<MicrophoneRestartPolicy> policy;
        // Where the microphone's audio ended while no input exists.
        std::optional<std::int64_t> microphoneAwaySince;
        // The end of the audio the streams already replaced handed on.
        std::optional<std::int64_t> microphoneCapturedUntil;
        std::uint64_t awayListener = 0;
    };

    boost::asio::awaitable<void> startOnActor(std::set<AudioSourceKind> sources,
                                              std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes);
    boost::asio::awaitable<void> stopOnActor();
    boost::asio::awaitable<void> performStop();
    std::unique_ptr<PulseMicrophoneStream> openMicrophone(const std::shared_ptr<AudioMailbox>& mailbox, UUID token,
                                                          const PulseDeviceInfo& input);
    // On the sound server's thread: asks the actor for a restart, once.
    std::function<void()> changeRequest(UUID token);
    // Stops the microphone now, or at the capture's stop.
    void closeMicrophone(std::optional<CaptureStopPoint> at = std::nullopt);
    void microphoneAway();
    void microphoneBack();
    void scheduleMicrophoneRestart(UUID token);
    // The seconds to wait before trying again when the budget refused.
    std::optional<double> restartMicrophone();

    const boost::asio::any_io_executor work_;
    const CaptureClock clock_;
    const std::shared_ptr<NativeCaptureRunScope> run_;
    const PulseAudioConnection::Settings settings_;
    const MicrophoneRestartPolicy::Budget restartBudget_;
    State state_;
    std::atomic<int> restarts_{0};
    std::atomic<int> postponed_{0};
    std::mutex handlerMutex_;
    AvailabilityHandler availability_;
};

} // namespace nimbra
