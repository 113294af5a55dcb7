#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/audio/AudioMailbox.hpp"
#include "adapters/audio/CaptureClock.hpp"
#include "adapters/audio/CaptureStopPoint.hpp"
#include "adapters/audio/SystemAudioTapAPI.hpp"
#include "application/session/CaptureOwnership.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class RealtimeSystemAudioHandoff;
class RealtimeDrainTimer;

// The computer audio of one capture generation: the default sink's monitor
// recorded into a real-time ring (the sound server's read callback is its IO
// procedure), drained every 5 ms into the mailbox. Start runs within 30
// seconds and teardown within 3; a teardown that cannot confirm every release
// keeps the resources for the rest of the process and poisons the
// process-wide lease, so later starts fail until Nimbra restarts. A
// connection the server closed is a certain release: a sound-server restart
// never forces one.
//
//     auto computer = std::make_shared<NativeSystemAudioCapture>(run, api, SystemAudioCaptureLease::shared(), work);
//     co_await computer->start(mailbox, clock);
//     computer->requestStop(stopPoint);   // refuses audio heard from the stop on, from any thread
//     co_await computer->stop();          // one teardown, shared by every caller
//
// Failures are SystemAudioCaptureError (busy, cancelled, nativeOperation,
// invalidFormat, handoffUnavailable, cleanupRequiresRestart), the work
// scopes' errors, or NativeDeadlineError.
//
// Thread-safety: every member may be called from any thread; the admission
// state sits behind one lock never held while calling out.
class NativeSystemAudioCapture : public std::enable_shared_from_this<NativeSystemAudioCapture> {
public:
    NativeSystemAudioCapture(std::shared_ptr<NativeCaptureRunScope> run, std::shared_ptr<SystemAudioTapAPI> api,
                             SystemAudioCaptureLease& lease, boost::asio::any_io_executor work,
                             double startupDeadlineSeconds = 30, double shutdownDeadlineSeconds = 3);
    ~NativeSystemAudioCapture();

    boost::asio::awaitable<void> start(std::shared_ptr<AudioMailbox> mailbox, CaptureClock clock);
    // Hands on the audio heard before `at` and closes the ring; the streams
    // of one stop share its point (its instant and the time their waits end).
    void requestStop(CaptureStopPoint at = CaptureStopPoint::startingNow());
    boost::asio::awaitable<void> stop();

    struct Resources;

private:
    struct Admission {
        bool started = false;
        bool stopRequested = false;
        std::shared_ptr<RealtimeSystemAudioHandoff> handoff;
        std::shared_ptr<Resources> recorded; // once its recording exists
        std::shared_ptr<NativeCaptureWorkScope> work;
        Task<void> shutdownTask;
        bool leaseHeld = false;
    };

    boost::asio::awaitable<void> cleanup(std::shared_ptr<NativeCaptureWorkScope> work);

    const std::shared_ptr<NativeCaptureRunScope> run_;
    const std::shared_ptr<SystemAudioTapAPI> api_;
    SystemAudioCaptureLease& lease_;
    const boost::asio::any_io_executor work_;
    const double startupDeadlineSeconds_;
    const double shutdownDeadlineSeconds_;
    std::mutex mutex_;
    Admission admission_;                  // guarded by mutex_
    std::shared_ptr<Resources> resources_; // guarded by mutex_
};

} // namespace nimbra
