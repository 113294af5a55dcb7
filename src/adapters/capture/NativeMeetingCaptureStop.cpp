// Stopping, finishing and retiring a capture run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "adapters/audio/NativeDeadline.hpp"
#include "adapters/capture/NativeCaptureRun.hpp"
#include "application/workgate/CaptureWorkError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace {

// Ends a capture run: audio stops first, then the speech pipelines finish in parallel under a
// deadline, and the run gives up its place as the current one. Explicit stops enter through
// stopPlain or stopAdmitted, the run's own signal through requestStop, and these paths meet in
// stopRun, which keeps one shared stop task per run. That task executes finish, which turns the
// outcome into events, a continuation result and possibly an exception. State such as current_ and
// stopTask is handled on main_, while finalization runs on the work executor. Scopes forked along
// the way are finished on success and failure alike.
const char* const deadlineText =
    "Capture finalization exceeded its 6-second deadline. Unfinalized audio cannot be recovered; the session is "
    "interrupted.";
const char* const uncleanText = "Native capture did not finish cleanly; the session remains interrupted.";

using PipelineFinalize = std::pair<std::shared_ptr<LocalSpeechPipeline>, std::shared_ptr<NativeCaptureWorkScope>>;

// Stops the audio, then finalizes every pipeline at once. A pairing or
// finalization failure wins over an audio stop failure.
boost::asio::awaitable<void> finalizeRun(std::shared_ptr<NativeAudioCaptureDriver> native,
                                         std::map<AudioSourceKind, std::shared_ptr<LocalSpeechPipeline>> pipelines,
                                         std::map<AudioSourceKind, std::shared_ptr<NativeCaptureWorkScope>> resources,
                                         boost::asio::any_io_executor work) {
    std::exception_ptr audioFailure;
    try {
        co_await native->stop();
    } catch (...) {
        // Kept rather than thrown, so the pipelines still get to finish the audio they already
        // received.
        audioFailure = std::current_exception();
    }
    // Pairing is completed before any child starts. If the second of two sources has no scope, the
    // first one's fork is finished below and no pipeline has begun finishing.
    std::vector<PipelineFinalize> pairs;
    std::exception_ptr pairing;
    try {
        for (const auto& [source, pipeline] : pipelines) {
            auto found = resources.find(source);
            if (found == resources.end()) throw CaptureWorkError(CaptureWorkError::Code::unavailable);
            pairs.emplace_back(pipeline, found->second->fork(NativeCaptureWorkRole::speechFinalize(source)));
        }
    } catch (...) {
        pairing = std::current_exception();
    }
    if (pairing) {
        for (auto& [pipeline, scope] : pairs) scope->finish();
        std::rethrow_exception(pairing);
    }
    std::vector<Task<void>> children;
    for (auto& [pipeline, scope] : pairs) {
        auto body = [pipeline, scope](CancellationToken) -> boost::asio::awaitable<void> {
            std::exception_ptr failure;
            try {
                co_await pipeline->finish(scope);
            } catch (...) {
                failure = std::current_exception();
            }
            scope->finish();
            if (failure) std::rethrow_exception(failure);
        };
        children.push_back(spawnTask(work, CancellationToken(), std::move(body)));
    }
    std::exception_ptr first;
    // The loop keeps joining after a failure, so no child is still running when this returns. The
    // first failure seen in join order cancels the others and is the one reported; later ones are
    // dropped.
    for (auto& child : children) {
        try {
            co_await child.join();
        } catch (...) {
            if (!first) {
                first = std::current_exception();
                for (auto& other : children) other.cancel();
            }
        }
    }
    if (first) std::rethrow_exception(first);
    if (audioFailure) std::rethrow_exception(audioFailure);
}

} // namespace

boost::asio::awaitable<void> NativeMeetingCaptureService::stopPlain() {
    std::shared_ptr<CaptureControl> control;
    // A current run supplies the control; before one exists, a direct startup call does. With
    // neither there is nothing to admit, and dropping the startup token is the whole stop.
    if (current_) {
        control = current_->scope->control();
    } else if (directStartupCall_) {
        control = directStartupCall_->control();
    }
    if (!control) {
        startupToken_.reset();
        co_return;
    }
    auto call = DirectNativeCaptureCall::prepareStop(*control);
    std::exception_ptr failure;
    try {
        co_await stopAdmitted(call->operation());
    } catch (...) {
        failure = std::current_exception();
    }
    call->finish();
    if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> NativeMeetingCaptureService::stopAdmitted(
    std::shared_ptr<NativeCaptureOperation> operation) {
    // Claimed outside the try: if the claim throws there is no receipt to finish. Once it
    // succeeds, each path below reaches receipt->finish() before a failure is rethrown.
    auto receipt = operation->claimStop(*workGate_);
    std::exception_ptr failure;
    try {
        startupToken_.reset();
        // Without a current run, the receipt may still name a run scope, which is retired
        // directly. With one, both scope and identity must match, so a stop admitted for one run
        // cannot end another.
        if (!current_) {
            if (receipt->run()) receipt->run()->retire();
        } else if (receipt->run() == current_->scope && receipt->identity() &&
                   *receipt->identity() == current_->identity) {
            co_await stopRun(current_);
        } else {
            throw CaptureWorkError(CaptureWorkError::Code::invalidPurpose);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
}

void NativeMeetingCaptureService::requestStop(const std::shared_ptr<NativeCaptureRun>& run) {
    // Weak references, so the stored request does not itself keep the service or the run alive. By
    // the time it executes another run may be current, and then it does nothing.
    std::weak_ptr<NativeMeetingCaptureService> weak = weak_from_this();
    std::weak_ptr<NativeCaptureRun> weakRun = run;
    run->stopSignal->request([weak, weakRun]() -> boost::asio::awaitable<void> {
        auto self = weak.lock();
        auto stopping = weakRun.lock();
        if (!self || !stopping || self->current_ != stopping) co_return;
        try {
            co_await self->stopRun(stopping);
        } catch (...) {
        }
    });
}

boost::asio::awaitable<void> NativeMeetingCaptureService::stopRun(std::shared_ptr<NativeCaptureRun> run) {
    startupToken_.reset();
    // A second caller joins the stop in progress and gets its result. On the accepted path nothing
    // suspends between this check and the assignment of stopTask, so two callers on main_ cannot
    // both start one.
    if (Task<void> running = run->stopTask; running.isValid()) {
        co_await running.join();
        co_return;
    }
    std::shared_ptr<NativeCaptureWorkScope> worker;
    std::exception_ptr refused;
    try {
        worker = run->lifetime->fork(NativeCaptureWorkRole::stopWorker());
    } catch (...) {
        refused = std::current_exception();
    }
    // Handled outside the catch block because C++ does not allow co_await in a handler. stopTask
    // stays empty on this path, so a later stop can try the whole sequence again.
    if (refused) {
        // The run cannot be finished now, but its recording must not go on:
        // stop the audio, end the input and cancel recognition before
        // reporting the refusal.
        try {
            co_await run->native->stop();
        } catch (...) {
        }
        for (auto& [source, mailbox] : run->mailboxes) mailbox->finish(std::nullopt);
        scheduleCancellations(run);
        std::rethrow_exception(refused);
    }
    // Done only once the worker scope exists; a refused stop leaves the signal open and the scope
    // unretired.
    run->stopSignal->close();
    run->scope->retire();
    removeLiveTranscript(*run);
    auto body = [self = shared_from_this(), run, worker](CancellationToken) -> boost::asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await self->finish(run, worker);
        } catch (...) {
            failure = std::current_exception();
        }
        worker->finish();
        if (failure) std::rethrow_exception(failure);
    };
    run->stopTask = spawnTask(main_, CancellationToken(), std::move(body));
    // A local copy is joined because endFinish empties run->stopTask before the task itself
    // completes.
    Task<void> task = run->stopTask;
    co_await task.join();
}

boost::asio::awaitable<void> NativeMeetingCaptureService::finish(std::shared_ptr<NativeCaptureRun> run,
                                                                 std::shared_ptr<NativeCaptureWorkScope> work) {
    // Captures its own copies of the pointers and maps, so the work executor does not read the
    // run's members while main_ may change them.
    auto finalization = [native = run->native, pipelines = run->pipelines, resources = run->pipelineResources,
                         executor = executors_.work](std::shared_ptr<NativeCaptureWorkScope>,
                                                     CancellationToken) -> boost::asio::awaitable<void> {
        co_await finalizeRun(native, pipelines, resources, executor);
    };
    std::exception_ptr failure;
    bool deadlinePassed = false;
    try {
        // Only a deadline error sets deadlinePassed, which later selects the gap reason and
        // message. deadlineText spells out its limit, so changing stopDeadlineSeconds_ does not
        // change the wording.
        co_await withNativeDeadline(stopDeadlineSeconds_, work, NativeCaptureDeadlineRole::finalization,
                                    std::move(finalization), CancellationToken(), executors_.work);
    } catch (const NativeDeadlineError&) {
        failure = std::current_exception();
        deadlinePassed = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Back on the actor: the deadline's tasks ran elsewhere.
    co_await boost::asio::post(main_, boost::asio::use_awaitable);
    closeAwayGaps(*run);

    if (!failure) {
        for (AudioSourceKind source : run->sources)
            receive(CaptureEvent::source(source, SourceHealth::stopped), run->identity);
        // Finalization can succeed on a run that had already failed. Its sources are then reported
        // stopped, but the stop still takes the failure path below.
        if (!run->failure) {
            if (run->continuation) run->continuation->finish();
            endFinish(run);
            co_return;
        }
    }

    for (auto& [source, mailbox] : run->mailboxes) mailbox->finish(std::nullopt);
    // A gap is added only when no earlier failure was recorded on the run.
    if (!run->failure) {
        CoverageGap gap{UUID::random(), run->identity.sessionID, std::nullopt, offsetNow(*run), std::nullopt,
                        deadlinePassed ? CoverageGapReason::finalizationTimeout : CoverageGapReason::interrupted};
        receive(CaptureEvent::gap(std::move(gap)), run->identity);
    }
    // The earlier failure wins: if the run had failed and the deadline then passed too, the
    // message is the run's own. The continuation and the caller awaiting the stop receive the same
    // text.
    const std::string message =
        run->failure ? run->failure->message() : std::string(deadlinePassed ? deadlineText : uncleanText);
    if (run->continuation) run->continuation->finish(std::make_exception_ptr(CaptureFailure(message)));
    scheduleCancellations(run);
    endFinish(run);
    throw CaptureFailure(message);
}

void NativeMeetingCaptureService::endFinish(const std::shared_ptr<NativeCaptureRun>& run) {
    // Compared first, so that retiring this run cannot clear a different one that has become
    // current.
    if (current_ == run) current_.reset();
    retiring_ = run->scope;
    if (run->directCall) run->directCall->retire();
    run->lifetime->finish();
    run->stopTask = Task<void>();
}

void NativeMeetingCaptureService::scheduleCancellations(const std::shared_ptr<NativeCaptureRun>& run) {
    for (const auto& [source, pipeline] : run->pipelines) {
        // Both a refused stop and a failed finish call this, possibly for the same run. If the
        // fork works for one source and throws for another, the next call skips the first and
        // retries only the second.
        if (run->cancellationsStarted.contains(source)) continue;
        auto found = run->pipelineResources.find(source);
        if (found == run->pipelineResources.end()) continue;
        std::shared_ptr<NativeCaptureWorkScope> scope;
        try {
            scope = found->second->fork(NativeCaptureWorkRole::speechCancel(source));
        } catch (...) {
            continue; // not marked: a later call may try again
        }
        run->cancellationsStarted.insert(source);
        // Detached, so nobody joins it: the closure holds the pipeline and scope itself, swallows
        // a cancel failure and still finishes the scope.
        auto cancel = [pipeline, scope]() -> boost::asio::awaitable<void> {
            try {
                co_await pipeline->cancel(scope);
            } catch (...) {
            }
            scope->finish();
        };
        boost::asio::co_spawn(main_, std::move(cancel), boost::asio::detached);
    }
}

} // namespace nimbra
