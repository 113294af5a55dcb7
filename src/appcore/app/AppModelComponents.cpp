// Bringing a freshly built set of component models to life: the mode
// library and the assistant workspace, the session coordinator and the
// meeting list, the snapshot observation and the one-second clock, the audio
// check and the assistant history.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "foundation/async/Timer.hpp"
#include "foundation/memory/FreedMemory.hpp"

namespace nimbra {

boost::asio::awaitable<void> AppModel::initializeComponents(CancellationToken token) {
    auto self = shared_from_this();
    // A stop check ends the call at once and changes nothing further: the
    // teardown that caused it owns `isBusy`.
    auto stopped = [&] { return terminationInProgress_ || token.isCancelled(); };

    // The mode library and the assistant workspace load first: the rest reads them.
    const std::shared_ptr<ModeLibraryModel> modes = modeLibrary_.get();
    co_await modes->initialize();
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    co_await workspace->initialize();
    if (stopped()) co_return;
    // Harmless when start-up already installed them.
    observeSystemInterruptions();
    installLocalKeyboardMonitor();
    configureCurrentShortcuts();
    // Local mode: no meeting list, no tasks.
    const std::shared_ptr<SessionCoordinator> coordinator = coordinator_;
    if (!coordinator) {
        isBusy_.set(false);
        updateAudioSetupAvailability();
        co_return;
    }
    // The meeting store opens under the coordinator.
    std::exception_ptr failure;
    try {
        co_await coordinator->initialize();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (stopped()) co_return;
        notice_.set(std::string(meetingsNotLoadedPrefix) + appmodel::userText(failure));
        isBusy_.set(false);
        updateAudioSetupAvailability();
        co_return;
    }
    if (stopped()) co_return;
    // Storage is ready: the meetings may be shown and asked about.
    storageReady_.set(true);
    noteIncrementalRefresh();
    assistantWorkspace_.get()->setMeetingReady(true);
    co_await refreshHistory(false);
    // The console shows the coordinator's state before any task runs.
    if (stopped()) co_return;
    const CoordinatorSnapshot snapshot = co_await coordinator->snapshot();
    if (stopped()) co_return;
    receive(snapshot);
    startSnapshotObservation(coordinator);
    startClock(coordinator);
    if (stopped()) co_return;
    // The audio devices are checked before the console stops looking busy.
    updateAudioSetupAvailability();
    const std::shared_ptr<AudioSetupModel> audio = audioSetup_.get();
    co_await audio->checkAndWait();
    if (stopped()) co_return;
    co_await refreshAssistantHistory();
    // The history load counts as a fresh refresh.
    noteIncrementalRefresh();
    isBusy_.set(false);
    updateAudioSetupAvailability();
    // The library's documents were read and dropped one by one: the
    // allocator gives their memory back instead of keeping it for good.
    memory::returnFreedMemory();
}

void AppModel::noteIncrementalRefresh() {
    if (appmodel::rolloutUses(cloudConfiguration_, &ManagedOptimizationSwitches::usesIncrementalHistory)) {
        lastCloudRefreshAt_ = clock_->continuousTime();
    }
}

void AppModel::startSnapshotObservation(const std::shared_ptr<SessionCoordinator>& coordinator) {
    // A handle still stored was cancelled by the build or the teardown; it
    // is joined at shutdown all the same.
    if (observationTask_) keepBackgroundTask(*std::exchange(observationTask_, std::nullopt));
    // Holds the model weakly and its own workspace's coordinator strongly.
    observationTask_ = spawnTask(
        main_.executor(), CancellationToken(),
        [weak = weak_from_this(), coordinator](CancellationToken token) -> boost::asio::awaitable<void> {
            AsyncStream<CoordinatorSnapshot> updates = co_await coordinator->updates();
            while (!token.isCancelled()) {
                std::optional<CoordinatorSnapshot> snapshot = co_await updates.next(token);
                if (!snapshot || token.isCancelled()) co_return;
                // A released model drops what arrives.
                if (auto self = weak.lock()) self->receive(*snapshot);
            }
        });
}

void AppModel::startClock(const std::shared_ptr<SessionCoordinator>& coordinator) {
    if (clockTask_) keepBackgroundTask(*std::exchange(clockTask_, std::nullopt));
    clockTask_ = spawnTask(
        main_.executor(), CancellationToken(),
        [weak = weak_from_this(), coordinator, clock = clock_](CancellationToken token) -> boost::asio::awaitable<void> {
            while (!token.isCancelled()) {
                // Continuous time: the tick keeps counting through a sleep.
                try {
                    co_await sleepFor(*clock, std::chrono::seconds(1), token, TimeBase::continuous);
                } catch (const CancellationError&) {
                    co_return;
                }
                bool active = false;
                {
                    auto self = weak.lock();
                    if (!self) co_return;
                    active = isActive(self->phase_.get());
                }
                if (!active) continue;
                // The coordinator computes the elapsed offset when asked, so
                // each tick moves the elapsed time on.
                const CoordinatorSnapshot snapshot = co_await coordinator->snapshot();
                if (token.isCancelled()) co_return;
                if (auto self = weak.lock()) self->receive(snapshot);
            }
        });
}

} // namespace nimbra
