// System interruptions: a recording meeting pauses when the computer is
// about to sleep or the login session is locked or switched away, and the
// application becoming active refreshes the cloud workspace. Nothing resumes
// by itself: the user resumes the meeting.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "foundation/Clock.hpp"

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

// The alarm that lets a sleep delay go at the login manager's limit; it is
// cancelled with the pause that held the delay, however that ends.
struct SleepDelayLimit {
    explicit SleepDelayLimit(const Clock& c) : clock(&c) {}
    const Clock* clock;
    std::optional<std::uint64_t> alarm;
    SleepDelayLimit(const SleepDelayLimit&) = delete;
    SleepDelayLimit& operator=(const SleepDelayLimit&) = delete;
    ~SleepDelayLimit() {
        if (alarm) clock->cancelAlarm(*alarm);
    }
};

} // namespace

void AppModel::observeSystemInterruptions() {
    // Installed once.
    if (!workspaceObservers_.empty()) return;
    // The application became active: refresh what other devices changed.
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
    // Sleep, and the session resigning active.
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
    pauseRecordingForSystem(std::make_shared<SleepDelay>(std::move(delay)));
}

void AppModel::systemSessionResignedActive() { pauseRecordingForSystem(nullptr); }

void AppModel::pauseRecordingForSystem(std::shared_ptr<SleepDelay> delay) {
    // Only a recording meeting pauses; preparing, paused, stopping and idle
    // are left alone (and a sleep's delay is let go as this returns).
    if (phase_.get() != CapturePhase::recording) return;
    std::optional<CaptureCommand> command = preparePauseOrResume();
    if (!command) return;
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(),
                                 [weak = weak_from_this(), command = std::move(*command), delay = std::move(delay)](
                                     CancellationToken) mutable -> boost::asio::awaitable<void> {
                                     if (auto self = weak.lock()) {
                                         co_await self->pauseForSystemInterruption(command, std::move(delay));
                                     }
                                 }));
}

boost::asio::awaitable<void> AppModel::pauseForSystemInterruption(CaptureCommand command,
                                                                  std::shared_ptr<SleepDelay> delay) {
    auto self = shared_from_this();
    // The sleep waits until the pause has run, its checkpoint written: a
    // delay let go once the pause is only prepared races the suspend. The
    // login manager goes on by itself after its limit; the delay is let go
    // by then too, so a pause that hangs never holds a later sleep back.
    const std::shared_ptr<const Clock> clock = clock_;
    SleepDelayLimit limit(*clock);
    if (delay) {
        limit.alarm = clock->scheduleAlarm(clock->continuousTime() + systemSleepDelayLimit,
                                           [weak = std::weak_ptr<SleepDelay>(delay), mainExecutor = main_.executor()] {
                                               boost::asio::post(mainExecutor, [weak] {
                                                   if (const auto held = weak.lock()) held->release();
                                               });
                                           });
    }
    co_await executeCaptureCommand(std::move(command));
    if (delay) delay->release();
    if (phase_.get() == CapturePhase::paused) notice_.set(std::string(systemInterruptionPauseNotice));
}

} // namespace nimbra
