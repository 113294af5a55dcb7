/*
 * Brings one recording of the computer's sound up and down: lease, tap, ring hand-off, recording
 * and drain timer. start builds these step by step into a shared Resources under a deadline,
 * requestStop closes the ring, and stop joins a single cleanup task. The methods meet through the
 * admission flags and pointers guarded by mutex_. Once start has stored its work scope, a failed
 * start leaves its partial resources in place, so stop must be awaited after a failure too.
 */
#include "adapters/audio/NativeSystemAudioCapture.hpp"

#include <vector>

#include "adapters/audio/NativeCallbackDrain.hpp"
#include "adapters/audio/NativeDeadline.hpp"
#include "adapters/audio/PulseSystemAudioStream.hpp"
#include "adapters/audio/RealtimeSystemAudioHandoff.hpp"
#include "adapters/audio/SystemAudioCaptureError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

// The native resources of one start, released in reverse order of creation.
struct NativeSystemAudioCapture::Resources {
    // Passed to the recording. cleanup closes it after stopping the recording and waits until its
    // callbacks have left.
    std::shared_ptr<NativeCallbackDrain> notifications = std::make_shared<NativeCallbackDrain>();
    // Passed to the drain timer. It is separate from notifications so that cleanup can end the
    // producing side first and the consuming side afterwards.
    std::shared_ptr<NativeCallbackDrain> consumer = std::make_shared<NativeCallbackDrain>();
    std::shared_ptr<AudioMailbox> mailbox;
    std::shared_ptr<RealtimeSystemAudioHandoff> handoff;
    std::unique_ptr<SystemAudioTapRecording> recording;
    std::unique_ptr<RealtimeDrainTimer> timer;
};

namespace {

using Code = SystemAudioCaptureError::Code;

// Resources whose release could not be confirmed: a callback may still
// touch them, so they are kept for the rest of the process.
void keepForever(std::shared_ptr<NativeSystemAudioCapture::Resources> resources) {
    static std::mutex mutex;
    // Allocated with new and not deleted, so static destruction at process exit does not release
    // the resources under a callback that is still running.
    static auto* kept = new std::vector<std::shared_ptr<NativeSystemAudioCapture::Resources>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(resources));
}

} // namespace

NativeSystemAudioCapture::NativeSystemAudioCapture(std::shared_ptr<NativeCaptureRunScope> run,
                                                   std::shared_ptr<SystemAudioTapAPI> api,
                                                   SystemAudioCaptureLease& lease, boost::asio::any_io_executor work,
                                                   double startupDeadlineSeconds, double shutdownDeadlineSeconds)
    : run_(std::move(run)), api_(std::move(api)), lease_(lease), work_(std::move(work)),
      startupDeadlineSeconds_(startupDeadlineSeconds), shutdownDeadlineSeconds_(shutdownDeadlineSeconds) {}

// Waits for no callback and returns no lease: that is the work of stop, which has to suspend.
NativeSystemAudioCapture::~NativeSystemAudioCapture() = default;

boost::asio::awaitable<void> NativeSystemAudioCapture::start(std::shared_ptr<AudioMailbox> mailbox, CaptureClock clock) {
    {
        std::lock_guard lock(mutex_);
        // started is not reset, so one object starts at most once: a second call gets busy, even
        // after a completed stop.
        if (admission_.started) throw SystemAudioCaptureError(Code::busy);
        admission_.started = true;
        // A stop that came before the start ends it here, before the lease is taken, so there is
        // nothing to undo.
        if (admission_.stopRequested) throw SystemAudioCaptureError(Code::cancelled);
    }
    run_->validateAcquisition();
    lease_.acquire();
    std::shared_ptr<NativeCaptureWorkScope> work;
    try {
        work = run_->borrow(NativeCaptureWorkRole::plain(NativeCaptureWorkRole::Kind::systemAudioResources));
    } catch (...) {
        // leaseHeld is not set yet, so stop would not give the lease back after this failure.
        lease_.release();
        throw;
    }
    auto resources = std::make_shared<Resources>();
    resources->mailbox = std::move(mailbox);
    {
        // Publishes the work scope and the resources in one step: a stop that finds work runs
        // cleanup, which dereferences resources_. From here on the release belongs to cleanup.
        std::lock_guard lock(mutex_);
        admission_.leaseHeld = true;
        admission_.work = work;
        resources_ = resources;
    }
    auto self = shared_from_this();
    auto stopRequested = [self] {
        std::lock_guard lock(self->mutex_);
        return self->admission_.stopRequested;
    };
    // The native calls below are plain blocking calls that a stop cannot interrupt, so the stop
    // flag and the lost token are checked between them. Capturing self keeps the object alive
    // while the operation runs.
    NativeDeadlineOperation operation = [self, resources, clock, stopRequested](
                                            std::shared_ptr<NativeCaptureWorkScope> worker,
                                            CancellationToken lost) -> boost::asio::awaitable<void> {
        worker->validateAcquisition();
        SystemAudioTap tap;
        try {
            tap = self->api_->defaultTap();
        } catch (const SystemAudioCaptureError&) {
            throw;
        } catch (...) {
            // Foreign exceptions become nativeOperation, while the adapter's own errors pass
            // through with their code intact.
            throw SystemAudioCaptureError(Code::nativeOperation);
        }
        auto handoff = std::make_shared<RealtimeSystemAudioHandoff>(tap.format(), clock, resources->mailbox);
        resources->handoff = handoff;
        {
            // Publishing the hand-off before the next check leaves no gap: a stop requested
            // earlier is seen by that check, and a later one finds the hand-off and closes its
            // ring.
            std::lock_guard lock(self->mutex_);
            self->admission_.handoff = handoff;
        }
        if (stopRequested() || lost.isCancelled()) throw SystemAudioCaptureError(Code::cancelled);
        worker->validateAcquisition();
        try {
            resources->recording = self->api_->record(tap, handoff, resources->notifications);
        } catch (const SystemAudioCaptureError&) {
            throw;
        } catch (...) {
            throw SystemAudioCaptureError(Code::nativeOperation);
        }
        {
            // Must follow the assignment of recording, because requestStop dereferences
            // recorded->recording without a check.
            std::lock_guard lock(self->mutex_);
            self->admission_.recorded = resources;
        }
        resources->timer = std::make_unique<RealtimeDrainTimer>(handoff, resources->consumer);
        // A stop that arrived while the recording was opening must not end in a successful start.
        // The recording and timer stay in resources for cleanup.
        if (stopRequested() || lost.isCancelled()) throw SystemAudioCaptureError(Code::cancelled);
        co_return;
    };
    co_await withNativeDeadline(startupDeadlineSeconds_, work, NativeCaptureDeadlineRole::systemStartup,
                                std::move(operation), CancellationToken(), work_);
}

void NativeSystemAudioCapture::requestStop(CaptureStopPoint at) {
    std::shared_ptr<RealtimeSystemAudioHandoff> handoff;
    std::shared_ptr<Resources> recorded;
    {
        std::lock_guard lock(mutex_);
        // exchange returns the old flag: the first request sees false and hands on the held audio,
        // later ones see true and just close the ring again. stop sets the same flag, and cleanup
        // then hands on the audio itself.
        const bool first = !std::exchange(admission_.stopRequested, true);
        handoff = admission_.handoff;
        if (first) recorded = admission_.recorded;
    }
    // A stream holds its first seconds while its timing settles: that audio
    // was heard before the stop and goes into the ring before it closes.
    if (recorded && handoff) recorded->recording->handOnHeld(at);
    if (handoff) handoff->closeRing();
}

boost::asio::awaitable<void> NativeSystemAudioCapture::stop() {
    Task<void> task;
    {
        std::lock_guard lock(mutex_);
        admission_.stopRequested = true;
        // Tested before work, because a finished cleanup has already reset work.
        if (!admission_.shutdownTask.isValid()) {
            if (!admission_.work) {
                // Nothing native was made; only the lease may be held.
                if (std::exchange(admission_.leaseHeld, false)) lease_.release();
                co_return;
            }
            // Holds self, so a caller that drops its last reference cannot destroy the object in
            // the middle of the teardown.
            auto body = [self = shared_from_this(), work = admission_.work](CancellationToken) -> boost::asio::awaitable<void> {
                co_await self->cleanup(work);
            };
            admission_.shutdownTask = spawnTask(work_, CancellationToken(), std::move(body));
        }
        // Copied under the lock but joined outside it: cleanup takes mutex_ too and could not
        // proceed while a joining caller held it.
        task = admission_.shutdownTask;
    }
    co_await task.join();
}

boost::asio::awaitable<void> NativeSystemAudioCapture::cleanup(std::shared_ptr<NativeCaptureWorkScope> work) {
    std::shared_ptr<Resources> resources;
    {
        std::lock_guard lock(mutex_);
        resources = resources_;
    }
    NativeDeadlineOperation operation = [resources](std::shared_ptr<NativeCaptureWorkScope>,
                                                    CancellationToken) -> boost::asio::awaitable<void> {
        // Without a stop request first, what the stream held is still heard audio.
        if (resources->recording && resources->handoff && !resources->handoff->callbacksDrained())
            resources->recording->handOnHeld(CaptureStopPoint::startingNow());
        if (resources->handoff) resources->handoff->closeRing();
        // Order matters: stop the source of callbacks, refuse new entries, then wait for those
        // already inside.
        if (resources->recording) resources->recording->stop();
        resources->notifications->closeAdmission();
        co_await resources->notifications->waitUntilDrained();
        // Cancelled after the callbacks have left, so the timer can keep emptying the ring while
        // they finish.
        if (resources->timer) resources->timer->cancel();
        resources->consumer->closeAdmission();
        co_await resources->consumer->waitUntilDrained();
        // A failed release is followed by a drain, for up to 64 rounds, and the check after the
        // loop tries once more. That check also runs after a success, so it relies on a repeated
        // release still returning true.
        if (resources->handoff) {
            // What the ring still holds reaches the mailbox before it is freed.
            for (int round = 0; round < 64 && !resources->handoff->release(); ++round) resources->handoff->drainNow();
            if (!resources->handoff->release()) throw SystemAudioCaptureError(Code::cleanupRequiresRestart);
        }
    };
    std::exception_ptr failure;
    try {
        co_await withNativeDeadline(shutdownDeadlineSeconds_, work, NativeCaptureDeadlineRole::systemShutdown,
                                    std::move(operation), CancellationToken(), work_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Uncertain: keep everything and its role, refuse later starts.
        lease_.poison();
        keepForever(resources);
        // Any failure, a missed deadline included, reaches the callers of stop as this one code.
        throw SystemAudioCaptureError(Code::cleanupRequiresRestart);
    }
    {
        std::lock_guard lock(mutex_);
        admission_.work.reset();
        admission_.leaseHeld = false;
    }
    // The lease goes back last, so another capture can acquire it only after this work scope has
    // finished.
    work->finish();
    lease_.release();
}

} // namespace nimbra
