// System interruptions: a recording meeting pauses when the computer is
// about to sleep or the login session is locked or switched away, and the
// application becoming active refreshes the cloud workspace. Nothing resumes
// by itself: the user resumes the meeting.

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "appcore/app/AppModel.hpp"

#include <optional>
#include <utility>

namespace nimbra {

namespace {

// Stops watching the system when the model lets go of its observers (quit),
// together with the observation that tells the port whether a meeting is
// being recorded.
class InterruptionWatch {
public:
    InterruptionWatch(std::shared_ptr<SystemInterruptions> port, std::optional<ObjectWillChange::Subscription> recording)
        : port_(std::move(port)), recording_(std::move(recording)) {}
    InterruptionWatch(const InterruptionWatch&) = delete;
    InterruptionWatch& operator=(const InterruptionWatch&) = delete;
    ~InterruptionWatch() {
        recording_.reset();
        if (port_) port_->stop();
    }

private:
    std::shared_ptr<SystemInterruptions> port_;
    std::optional<ObjectWillChange::Subscription> recording_;
};

} // namespace

void AppModel::observeSystemInterruptions() {
    // Installed once.
    if (!workspaceObservers_.empty()) return;
    // 1. The application became active: refresh what other devices changed.
    if (applicationActivation_) {
        applicationObservers_.push_back(applicationActivation_->observe([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->keepBackgroundTask(spawnTask(self->main_.executor(), CancellationToken(),
                                               [weak](CancellationToken) -> boost::asio::awaitable<void> {
                                                   if (auto model = weak.lock()) co_await model->refreshCloudWorkspace();
                                               }));
        }));
    }
    // 2., 3. Sleep, and the session resigning active.
    std::optional<ObjectWillChange::Subscription> recording;
    if (systemInterruptions_) {
        SystemInterruptionHandlers handlers;
        handlers.willSleep = [weak = weak_from_this()](SleepDelay delay) {
            if (auto self = weak.lock()) self->systemWillSleep(std::move(delay));
        };
        handlers.sessionResignedActive = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->systemSessionResignedActive();
        };
        // The system shuts down: the application quits as the user's quit does.
        handlers.prepareForShutdown = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->systemWillShutDown();
        };
        systemInterruptions_->start(std::move(handlers));
        // While a meeting records, the port holds the sleep back until the
        // pause is prepared: it learns of every change of the phase, and of
        // the phase now.
        recording = willChange_.subscribe([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->tellSystemWhetherRecording();
        });
        tellSystemWhetherRecording();
    }
    workspaceObservers_.push_back(std::make_shared<InterruptionWatch>(systemInterruptions_, std::move(recording)));
}

void AppModel::tellSystemWhetherRecording() {
    const bool recording = phase_.get() == CapturePhase::recording;
    if (systemToldRecording_ == recording) return;
    systemToldRecording_ = recording;
    systemInterruptions_->setRecording(recording);
}

void AppModel::systemWillSleep(SleepDelay delay) {
    // The pause is prepared (its admission taken) before the sleep goes on;
    // `delay` is let go when this returns.
    systemSessionResignedActive();
    delay.release();
}

void AppModel::systemSessionResignedActive() {
    // Only a recording meeting pauses; preparing, paused, stopping and idle
    // are left alone.
    if (phase_.get() != CapturePhase::recording) return;
    std::optional<CaptureCommand> command = preparePauseOrResume();
    if (!command) return;
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(),
                                 [weak = weak_from_this(), command = std::move(*command)](
                                     CancellationToken) mutable -> boost::asio::awaitable<void> {
                                     if (auto self = weak.lock()) co_await self->pauseForSystemInterruption(command);
                                 }));
}

boost::asio::awaitable<void> AppModel::pauseForSystemInterruption(CaptureCommand command) {
    auto self = shared_from_this();
    co_await executeCaptureCommand(std::move(command));
    if (phase_.get() == CapturePhase::paused) notice_.set(std::string(systemInterruptionPauseNotice));
}

} // namespace nimbra
