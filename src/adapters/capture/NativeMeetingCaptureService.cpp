/*
 * Runs one capture generation at a time and turns its audio pipelines into a bounded event stream.
 * Port calls hop to the `main_` strand, where `current_`, `startupToken_`, `preparationToken_` and
 * `retiring_` decide whether a new prepare or start may enter. A start claims its operation,
 * builds a run, makes it current, prepares the speech pipelines and only then starts the audio
 * driver. Pipeline events come back to the strand through `receive` and `deliver`; a failure is
 * recorded on the run before its stop is requested. The live transcript is the part also read off
 * the strand, so `liveMutex_` guards it.
 */
#include "adapters/capture/NativeMeetingCaptureService.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "adapters/capture/NativeCaptureRun.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace {

const char* const stillRetiringText =
    "The previous native capture is still retiring. Wait for its real cleanup return; an uncertain native release "
    "requires restarting Nimbra.";
const char* const consumerBehindText =
    "The transcript consumer fell behind its 128-event limit. Capture was interrupted to preserve honest coverage.";

// All three fields have to match, so a late callback from an earlier generation of the same
// session is not taken for the current one.
bool sameIdentity(const CaptureIdentity& a, const CaptureIdentity& b) {
    return a.sessionID == b.sessionID && a.generationID == b.generationID &&
           a.startOffsetMicroseconds == b.startOffsetMicroseconds;
}

} // namespace

// ---- Stop signal ---------------------------------------------------------------

void NativeCaptureStopSignal::request(std::function<boost::asio::awaitable<void>()> work) {
    {
        // Testing and marking happen under one lock, so at most one request is dispatched and
        // `close` can tell who has to finish the work scope.
        std::lock_guard lock(mutex_);
        if (state_.closed || state_.dispatched || run_->isRetiring()) return;
        state_.dispatched = true;
    }
    auto dispatched = [scope = work_, work = std::move(work)]() -> boost::asio::awaitable<void> {
        try {
            // The scope may have lost its claim between the request and this point. The work is
            // then skipped, but the scope is still finished.
            scope->validate();
        } catch (...) {
            scope->finish();
            co_return;
        }
        // An exception from the work is swallowed so that the finish below is reached on every
        // path.
        try {
            co_await work();
        } catch (...) {
        }
        scope->finish();
    };
    // The lambda itself is handed over, not the awaitable it returns: co_spawn then keeps the
    // captures alive for as long as the coroutine runs.
    boost::asio::co_spawn(executor_, std::move(dispatched), boost::asio::detached);
}

// The work scope is finished by exactly one side. If nothing was dispatched, that happens here;
// otherwise the dispatched coroutine does it after its work. A second close returns early, and a
// request after close does nothing.
void NativeCaptureStopSignal::close() {
    bool returnScope = false;
    {
        std::lock_guard lock(mutex_);
        if (state_.closed) return;
        state_.closed = true;
        returnScope = !state_.dispatched;
    }
    if (returnScope) work_->finish();
}

// ---- Construction ------------------------------------------------------------------

std::shared_ptr<NativeMeetingCaptureService> NativeMeetingCaptureService::make(
    CaptureExecutors executors, std::shared_ptr<ApplicationWorkGate> workGate,
    std::optional<ManagedNativeOptimizationProfile> profile, std::string serverAddress) {
    // Without a profile both switches are off. The runtime factories have to be built before
    // `executors` is moved into the constructor, because they copy its work executor.
    const bool fast = profile && ManagedOptimizationSwitches::usesFastSpeechResults(*profile);
    const bool fresh = profile && ManagedOptimizationSwitches::usesTranscriptFreshness(*profile);
    auto runtime = NativeCaptureRuntimeDependencies::live(fast, executors.work, std::move(serverAddress));
    return std::make_shared<NativeMeetingCaptureService>(std::move(executors),
                                                         NativeCapturePreparationDependencies::live(),
                                                         std::move(workGate), std::move(runtime), 6.0, fresh);
}

std::shared_ptr<NativeMeetingCaptureService> NativeMeetingCaptureService::make(
    CaptureExecutors executors, NativeCapturePreparationDependencies preparationDependencies,
    std::shared_ptr<ApplicationWorkGate> workGate, NativeCaptureRuntimeDependencies runtimeDependencies,
    double stopDeadlineSeconds, bool testingTranscriptFreshness,
    std::optional<ManagedNativeOptimizationProfile> profile) {
    // Either the explicit flag or the profile is enough to turn the live transcript on.
    const bool fresh =
        testingTranscriptFreshness || (profile && ManagedOptimizationSwitches::usesTranscriptFreshness(*profile));
    return std::make_shared<NativeMeetingCaptureService>(std::move(executors), std::move(preparationDependencies),
                                                         std::move(workGate), std::move(runtimeDependencies),
                                                         stopDeadlineSeconds, fresh);
}

// `main_` is built from the member `executors_`, not from the moved parameter, so `executors_` has
// to stay declared before `main_` in the class.
NativeMeetingCaptureService::NativeMeetingCaptureService(CaptureExecutors executors,
                                                         NativeCapturePreparationDependencies preparationDependencies,
                                                         std::shared_ptr<ApplicationWorkGate> workGate,
                                                         NativeCaptureRuntimeDependencies runtimeDependencies,
                                                         double stopDeadlineSeconds, bool transcriptFreshness)
    : executors_(std::move(executors)), main_(boost::asio::make_strand(executors_.main)),
      workGate_(std::move(workGate)), preparationDependencies_(std::move(preparationDependencies)),
      runtimeDependencies_(std::move(runtimeDependencies)), stopDeadlineSeconds_(stopDeadlineSeconds),
      transcriptFreshness_(transcriptFreshness) {}

NativeMeetingCaptureService::~NativeMeetingCaptureService() = default;

// ---- Port entry points: every one runs on the actor ------------------------------------

boost::asio::awaitable<CaptureReadiness> NativeMeetingCaptureService::readiness(CaptureConfiguration configuration) {
    // shared_from_this() requires the service to be owned by a shared_ptr, as the `make` functions
    // arrange. The overloads taking a configuration create a direct call first for readiness,
    // prepare and start; those taking an operation claim it as it is.
    return callOnActor(main_, shared_from_this(), &NativeMeetingCaptureService::readinessPlain,
                       std::move(configuration));
}
boost::asio::awaitable<CaptureReadiness> NativeMeetingCaptureService::prepare(CaptureConfiguration configuration,
                                                                              CancellationToken cancellation) {
    return callOnActor(main_, shared_from_this(), &NativeMeetingCaptureService::preparePlain, std::move(configuration),
                       std::move(cancellation));
}
boost::asio::awaitable<CaptureEventStream> NativeMeetingCaptureService::start(CaptureConfiguration configuration,
                                                                              CaptureIdentity identity) {
    return callOnActor(main_, shared_from_this(), &NativeMeetingCaptureService::startPlain, std::move(configuration),
                       identity);
}
boost::asio::awaitable<void> NativeMeetingCaptureService::stop() {
    return callOnActor(main_, shared_from_this(), &NativeMeetingCaptureService::stopPlain);
}
boost::asio::awaitable<CaptureReadiness> NativeMeetingCaptureService::readiness(
    std::shared_ptr<NativeCaptureOperation> operation) {
    return callOnActor(main_, shared_from_this(), &NativeMeetingCaptureService::readinessAdmitted,
                       std::move(operation));
}
boost::asio::awaitable<CaptureReadiness> NativeMeetingCaptureService::prepare(
    std::shared_ptr<NativeCaptureOperation> operation, CancellationToken cancellation) {
    return callOnActor(main_, shared_from_this(), &NativeMeetingCaptureService::prepareAdmitted, std::move(operation),
                       std::move(cancellation));
}
boost::asio::awaitable<CaptureEventStream> NativeMeetingCaptureService::start(
    std::shared_ptr<NativeCaptureOperation> operation) {
    return callOnActor(main_, shared_from_this(), &NativeMeetingCaptureService::startAdmitted, std::move(operation));
}
boost::asio::awaitable<void> NativeMeetingCaptureService::stop(std::shared_ptr<NativeCaptureOperation> operation) {
    return callOnActor(main_, shared_from_this(), &NativeMeetingCaptureService::stopAdmitted, std::move(operation));
}

// ---- Readiness and preparation --------------------------------------------------------

void NativeMeetingCaptureService::ensureRetiredRunReturned() {
    // A retired run blocks new work until it has settled, and it is released here, at the next
    // request, not at the moment it settles.
    if (retiring_ && retiring_->isSettled()) retiring_.reset();
    if (retiring_) throw CaptureFailure(stillRetiringText);
}

// The retired run is looked at first, so one that has settled meanwhile does not stand in the way.
// The tokens then catch a start or a preparation that is suspended in a wait, when the strand is
// free to take other calls.
void NativeMeetingCaptureService::ensurePreparationAvailable() {
    ensureRetiredRunReturned();
    if (current_ || startupToken_) throw CaptureFailure("Stop the current capture before preparing another one.");
    if (preparationToken_) throw CaptureFailure("Audio preparation is still finishing. Wait before preparing or starting again.");
}

// A refused reservation is returned as a readiness with every source unavailable instead of being
// thrown, so a caller that only asks gets a state it can show.
boost::asio::awaitable<CaptureReadiness> NativeMeetingCaptureService::readinessPlain(CaptureConfiguration configuration) {
    std::shared_ptr<DirectNativeCaptureCall> call;
    std::shared_ptr<NativeCaptureReceipt> receipt;
    try {
        call = DirectNativeCaptureCall::prepareCheck(workGate_, configuration);
        try {
            receipt = call->operation()->claimRead(*workGate_);
        } catch (...) {
            // The call was created but its claim failed, so it is finished here before the outer
            // handler builds the refusal.
            call->finish();
            throw;
        }
    } catch (...) {
        CaptureReadiness refused;
        for (AudioSourceKind source : configuration.sources)
            refused.sources.push_back(SourceReadiness{
                source, ReadinessState::unavailable, "Audio setup is unavailable while another owned operation is finishing."});
        refused.transcription = ReadinessState::unavailable;
        refused.detail = "Audio setup could not enter its work reservation.";
        co_return refused;
    }
    // No handler surrounds this wait: reaching the two finishes relies on the readiness operations
    // reporting trouble as a state and not throwing.
    CaptureReadiness result = co_await preparationDependencies_.readiness(receipt->configuration());
    receipt->finish();
    call->finish();
    co_return result;
}

boost::asio::awaitable<CaptureReadiness> NativeMeetingCaptureService::readinessAdmitted(
    std::shared_ptr<NativeCaptureOperation> operation) {
    // Unlike prepare and start, this does not look at the current run or the tokens, so a running
    // capture does not by itself refuse it; the claim can.
    auto receipt = operation->claimRead(*workGate_);
    CaptureReadiness result = co_await preparationDependencies_.readiness(receipt->configuration());
    receipt->finish();
    co_return result;
}

boost::asio::awaitable<CaptureReadiness> NativeMeetingCaptureService::preparePlain(CaptureConfiguration configuration,
                                                                                   CancellationToken cancellation) {
    // Checked before a direct call is created, and again in `prepareAdmitted`, which callers with
    // their own operation enter directly.
    ensurePreparationAvailable();
    auto call = DirectNativeCaptureCall::prepareSetup(workGate_, configuration);
    std::exception_ptr failure;
    CaptureReadiness result;
    try {
        result = co_await prepareAdmitted(call->operation(), cancellation);
    } catch (...) {
        // The exception is kept and rethrown later, so success and failure share the one line that
        // finishes the call.
        failure = std::current_exception();
    }
    call->finish();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

boost::asio::awaitable<CaptureReadiness> NativeMeetingCaptureService::prepareAdmitted(
    std::shared_ptr<NativeCaptureOperation> operation, CancellationToken cancellation) {
    // The claim comes first, so every later exit has to finish the receipt, including a refusal by
    // the checks just below.
    auto receipt = operation->claimPrepare(*workGate_);
    try {
        ensurePreparationAvailable();
        cancellation.throwIfCancelled();
    } catch (...) {
        receipt->finish();
        throw;
    }
    // The token is set before the first wait. While this coroutine is suspended, another prepare
    // or start on the strand sees it and is refused.
    const UUID token = UUID::random();
    preparationToken_ = token;
    std::exception_ptr failure;
    CaptureReadiness result;
    try {
        result = co_await preparationDependencies_.prepare(receipt->configuration(), *receipt, cancellation);
        // A cancellation that arrives just as the preparation completes still wins over its
        // result.
        cancellation.throwIfCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (preparationToken_ == token) preparationToken_.reset();
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// ---- Start -------------------------------------------------------------------------------

void NativeMeetingCaptureService::ensureStartAvailable() {
    // Has the same three blockers as preparation, with sentences that fit a start.
    ensureRetiredRunReturned();
    if (current_ || startupToken_) throw CaptureFailure("A capture generation is already active or starting.");
    if (preparationToken_) throw CaptureFailure("Audio preparation is still finishing. Wait before starting capture.");
}

boost::asio::awaitable<CaptureEventStream> NativeMeetingCaptureService::startPlain(CaptureConfiguration configuration,
                                                                                   CaptureIdentity identity) {
    ensureStartAvailable();
    auto call = DirectNativeCaptureCall::prepareStart(workGate_, configuration, identity);
    // Published before the wait so that `startClaimed` can recognise its own operation and attach
    // this call to the run while the start is still in progress.
    directStartupCall_ = call;
    std::exception_ptr failure;
    std::optional<CaptureEventStream> stream;
    try {
        stream.emplace(co_await startAdmitted(call->operation()));
    } catch (...) {
        failure = std::current_exception();
    }
    // On failure the call is retired before it is finished. The shared pointer is cleared only if
    // it still names this call, so that of another start is left alone.
    if (failure) {
        call->retire();
        if (directStartupCall_ == call) directStartupCall_.reset();
        call->finish();
        std::rethrow_exception(failure);
    }
    // Only a run with this very identity takes the call; when `current_` is empty or holds another
    // generation, nothing is attached.
    if (current_ && sameIdentity(current_->identity, identity)) current_->directCall = call;
    if (directStartupCall_ == call) directStartupCall_.reset();
    call->finish();
    co_return std::move(*stream);
}

boost::asio::awaitable<CaptureEventStream> NativeMeetingCaptureService::startAdmitted(
    std::shared_ptr<NativeCaptureOperation> operation) {
    auto receipt = operation->claimStart(*workGate_);
    const UUID token = UUID::random();
    std::exception_ptr failure;
    std::optional<CaptureEventStream> stream;
    try {
        stream.emplace(co_await startClaimed(operation, receipt, token));
    } catch (...) {
        failure = std::current_exception();
    }
    // The comparison protects a start already under way. If start A is waiting and start B is
    // refused, B arrives here with its own token, which was never published, and A's token stays
    // set.
    if (startupToken_ == token) startupToken_.reset();
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*stream);
}

// Run after each wait of the startup, since a stop or a pipeline failure can use the strand
// meanwhile. The order decides what the caller sees: the scope's own error, then cancellation for
// a run that is stopping or replaced, then the recorded failure. A run that both failed and is
// stopping therefore reports cancellation.
void NativeMeetingCaptureService::checkStartStillWanted(const std::shared_ptr<NativeCaptureRun>& run,
                                                        const CancellationToken& cancellation) const {
    run->scope->validateAcquisition();
    if (current_ != run || run->stopTask.isValid() || cancellation.isCancelled()) throw CancellationError();
    if (run->failure) throw CaptureFailure(run->failure->message());
}

boost::asio::awaitable<CaptureEventStream> NativeMeetingCaptureService::startClaimed(
    std::shared_ptr<NativeCaptureOperation> operation, std::shared_ptr<NativeCaptureReceipt> receipt, UUID token) {
    ensureStartAvailable();
    const auto& runScope = receipt->run();
    // The receipt and its run scope must describe the same generation and configuration. The
    // missing-value tests come first because the comparisons dereference both.
    if (!receipt->identity() || !runScope || !sameIdentity(runScope->identity(), *receipt->identity()) ||
        !(runScope->configuration() == receipt->configuration()))
        throw CaptureWorkError(CaptureWorkError::Code::invalidPurpose);
    runScope->validateAcquisition();
    const CaptureConfiguration configuration = receipt->configuration();
    const CaptureIdentity identity = *receipt->identity();
    const double buffer = configuration.bufferDurationSeconds;
    // The limits are inclusive: 0.25 and 8.0 pass, 0.2 is refused. The finiteness test is needed
    // because NaN compares false with both bounds and would slip through.
    if (!std::isfinite(buffer) || buffer < 0.25 || buffer > 8.0 || identity.startOffsetMicroseconds < 0)
        throw CaptureFailure("Capture requires a 0.25–8 second buffer limit and a valid session offset.");

    startupToken_ = token;
    // The start has no caller token of its own: a stop clears the startup
    // token, which is what every check below looks at.
    const CancellationToken cancellation;
    const CaptureReadiness readiness = co_await preparationDependencies_.readiness(configuration);
    runScope->validateAcquisition();
    // A changed token means a stop or another start took over during the wait. The same test
    // follows the locale lookup, before anything is built.
    if (startupToken_ != token || cancellation.isCancelled()) throw CancellationError();
    if (!readiness.canAttemptStart())
        throw CaptureFailure("Prepare the selected sources and local speech assets before recording. " +
                             readiness.detail);

    const std::optional<std::string> locale = co_await runtimeDependencies_.supportedLocale(configuration.localeIdentifier);
    runScope->validateAcquisition();
    if (!locale) throw CaptureFailure("The local transcription language became unavailable.");
    if (startupToken_ != token || cancellation.isCancelled()) throw CancellationError();

    // Build the run.
    auto run = std::make_shared<NativeCaptureRun>();
    run->identity = identity;
    // Ties the host time of this moment to the session offset. Pipelines, the audio driver and
    // `offsetNow` all use this clock, so their offsets share one origin.
    run->clock = CaptureClock{hostSecondsNow(), identity.startOffsetMicroseconds};
    run->sources = configuration.sources;
    run->scope = runScope;
    // One place beyond the limit is kept for the gap that closes a stream
    // whose consumer fell behind.
    auto [stream, continuation] = CaptureEventStream::make(StreamBuffering::bufferingOldest(eventLimit + 1));
    run->continuation = continuation;
    // Each source gets its own mailbox. The configured duration can only lengthen it: a value
    // below `processingBufferSeconds` is raised to that, and a larger one is kept.
    for (AudioSourceKind source : configuration.sources)
        run->mailboxes[source] =
            std::make_shared<AudioMailbox>(std::max(buffer, processingBufferSeconds), processingBufferBytes);
    run->hasTranscriptIngress = transcriptFreshness_;
    run->lifetime = runScope->borrow(NativeCaptureWorkRole::generation());
    std::shared_ptr<NativeCaptureWorkScope> dispatch;
    // The run is not current yet, so no stop would find it. If the second borrow fails, the
    // generation scope has to be returned here.
    try {
        dispatch = runScope->borrow(NativeCaptureWorkRole::stopDispatch());
    } catch (...) {
        run->lifetime->finish();
        throw;
    }
    run->stopSignal = std::make_shared<NativeCaptureStopSignal>(dispatch, runScope, main_);
    run->native = runtimeDependencies_.audioDriver(run->clock, runScope);
    {
        // The run owns the driver, which keeps this handler, so the handler holds the service
        // weakly and forms no ownership cycle. It may be called on another thread, so it only
        // posts to the strand; the identity lets a late post be dropped.
        std::weak_ptr<NativeMeetingCaptureService> weak = weak_from_this();
        const Strand main = main_;
        run->native->setAvailabilityHandler(
            [weak, main, identity](AudioSourceKind source, std::optional<NativeAudioCaptureDriver::SourceAway> away) {
                boost::asio::post(main, [weak, identity, source, away] {
                    if (auto self = weak.lock()) self->availabilityChanged(source, away, identity);
                });
            });
    }
    if (directStartupCall_ && directStartupCall_->operation() == operation) run->directCall = directStartupCall_;
    // Made current before the pipelines exist, because `receive` discards events of a run that is
    // not current, and the preparing events below go through it.
    current_ = run;
    if (transcriptFreshness_) {
        std::lock_guard lock(liveMutex_);
        live_.emplace(LiveTranscript{runScope, CaptureTranscriptIngress(identity, configuration.sources)});
    }

    std::exception_ptr failure;
    try {
        std::weak_ptr<NativeMeetingCaptureService> weak = weak_from_this();
        for (const auto& [source, mailbox] : run->mailboxes) {
            // The scope is entered in the run before the driver is created, so it is on record
            // even if the factory throws.
            auto resource = runScope->borrow(NativeCaptureWorkRole::speechResources(source));
            run->pipelineResources[source] = resource;
            auto driver = runtimeDependencies_.speechDriver(*locale, resource);
            // The pipeline waits until the strand has taken the event. The weak pointer lets the
            // service go away meanwhile, and `receive` drops the event when the identity is no
            // longer current.
            LocalSpeechPipeline::Emit emit = [weak, identity](CaptureEvent event) -> boost::asio::awaitable<void> {
                auto self = weak.lock();
                if (!self) co_return;
                auto step = [self, identity, event = std::move(event)]() mutable -> boost::asio::awaitable<void> {
                    self->receive(std::move(event), identity);
                    co_return;
                };
                co_await callOnActor(self->main_, std::move(step));
            };
            LocalSpeechPipeline::Fail fail = [weak, identity](AudioSourceKind failedSource, CoverageGap gap,
                                                              CaptureFailure error) -> boost::asio::awaitable<void> {
                auto self = weak.lock();
                if (!self) co_return;
                auto step = [self, identity, failedSource, gap = std::move(gap),
                             error = std::move(error)]() mutable -> boost::asio::awaitable<void> {
                    self->failed(failedSource, std::move(gap), std::move(error), identity);
                    co_return;
                };
                co_await callOnActor(self->main_, std::move(step));
            };
            run->pipelines[source] = LocalSpeechPipeline::make(executors_.work, source, identity, std::move(driver),
                                                               resource, mailbox, run->clock, std::move(emit),
                                                               std::move(fail));
            receive(CaptureEvent::source(source, SourceHealth::preparing), identity);
        }

        // The consumer ending its reading stops the run; the run ending the
        // stream itself asks for nothing.
        std::weak_ptr<NativeCaptureRun> weakRun = run;
        auto signal = run->stopSignal;
        // The run is held weakly because it owns the continuation that keeps this handler. Only a
        // cancelled termination, the consumer leaving, asks for a stop, and the stop looks at
        // `current_` again since another run may be in place by the time it executes.
        continuation.onTermination([weak, weakRun, signal](StreamTermination termination) {
            if (termination != StreamTermination::cancelled) return;
            signal->request([weak, weakRun]() -> boost::asio::awaitable<void> {
                auto self = weak.lock();
                auto stopping = weakRun.lock();
                if (!self || !stopping || self->current_ != stopping) co_return;
                co_await self->stopRun(stopping);
            });
        });

        // Every recogniser is prepared before the audio driver starts to fill the mailboxes, so
        // preparation time does not use up their limited room.
        for (const auto& [source, pipeline] : run->pipelines) {
            runScope->validateAcquisition();
            co_await pipeline->prepare();
            checkStartStillWanted(run, cancellation);
        }
        runScope->validateAcquisition();
        co_await run->native->start(configuration.sources, run->mailboxes);
        checkStartStillWanted(run, cancellation);
        // A source reported away during the start stays at preparing; announcing it as running
        // would hide that nothing is being recorded.
        for (AudioSourceKind source : configuration.sources)
            receive(CaptureEvent::source(source, run->away.contains(source) ? SourceHealth::preparing
                                                                                  : SourceHealth::running),
                    identity);
    } catch (...) {
        // Only stored here, because the cleanup below has to wait for `stopRun` and co_await is
        // not allowed inside a handler.
        failure = std::current_exception();
    }
    // The explicit move is needed: `stream` is a structured binding, which a return does not move
    // by itself.
    if (!failure) co_return std::move(stream);

    // The run failure path: its stream ends with the run's failure.
    std::exception_ptr reported = failure;
    // When the work scope only says that it is retiring but the run has recorded why, the caller
    // gets that cause. This must come before the general sentence is filled in below, or that
    // sentence would replace the real error.
    try {
        std::rethrow_exception(failure);
    } catch (const CaptureWorkError& e) {
        if (e.code() == CaptureWorkError::Code::retiring && run->failure)
            reported = std::make_exception_ptr(CaptureFailure(run->failure->message()));
    } catch (...) {
    }
    if (!run->failure)
        run->failure = CaptureFailure(
            "The selected sources could not all start. Check permissions, device availability, and local speech "
            "readiness.");
    // If the run is no longer current, its stop is already in other hands. An error from the stop
    // is dropped so that the reason the start failed is what gets reported.
    if (current_ == run) {
        try {
            co_await stopRun(run);
        } catch (...) {
        }
    }
    // Done whether or not the stop above ran or threw, so no mailbox of the failed run is left
    // open.
    for (auto& [source, mailbox] : run->mailboxes) mailbox->finish(std::nullopt);
    scheduleCancellations(run);
    // A cancelled scope has the last word: its error replaces the reported one. Any other
    // validation error is ignored here.
    try {
        runScope->validateAcquisition();
    } catch (const CoordinatorError& e) {
        if (e.code() == CoordinatorError::Code::cancelled) throw;
    } catch (...) {
    }
    std::rethrow_exception(reported);
}

// ---- Events ----------------------------------------------------------------------------------

bool NativeMeetingCaptureService::isCurrent(const CaptureIdentity& identity) const {
    return current_ && sameIdentity(current_->identity, identity);
}

std::int64_t NativeMeetingCaptureService::offsetNow(const NativeCaptureRun& run) const {
    // If the clock cannot convert the present time, the session's start offset stands in for it.
    return run.clock.offset(hostSecondsNow()).value_or(run.clock.sessionStartMicroseconds);
}

void NativeMeetingCaptureService::receive(CaptureEvent event, const CaptureIdentity& identity) {
    if (!isCurrent(identity)) return;
    auto& run = *current_;
    if (event.kind() == CaptureEvent::Kind::transcript) {
        const TranscriptUpdate& update = event.transcriptUpdate();
        // The size counts bytes, not characters, and a text exactly at the limit passes. A longer
        // one is not delivered: a gap without an end, opening at the update's start, takes its
        // place and the source fails.
        if (update.text.size() > maximumUpdateBytes) {
            CoverageGap gap{UUID::random(), identity.sessionID, update.source, update.startOffsetMicroseconds,
                            std::nullopt, CoverageGapReason::processingOverflow};
            failed(update.source, std::move(gap),
                   CaptureFailure("A local recognition result exceeded the bounded text limit."), identity);
            return;
        }
        // `update` refers into `event`, so the live transcript has to take it before the event is
        // moved on below.
        if (!run.failure && !run.scope->isRetiring() && run.hasTranscriptIngress) {
            std::lock_guard lock(liveMutex_);
            if (live_) live_->ingress.receive(update);
        }
    }
    deliver(run, std::move(event));
}

void NativeMeetingCaptureService::deliver(NativeCaptureRun& run, CaptureEvent event) {
    if (run.overflowed || !run.continuation) return;
    // The stream has one place more than this limit. With the 128 events the message names, an
    // event arriving at 127 buffered is stored as the 128th; one arriving at 128 is lost, and the
    // gap takes the 129th place.
    if (run.continuation->bufferedCount() < eventLimit) {
        const auto result = run.continuation->yield(std::move(event));
        if (!result.isDropped()) return;
        // Not reached while this actor is the only producer; handled the same.
        event = std::move(*result.dropped);
    }
    // The consumer fell behind: this event and every later one are lost. The
    // reserved place carries an open gap from where the loss began, so the
    // meeting shows the missing coverage instead of silently lacking it.
    std::int64_t start = 0;
    switch (event.kind()) {
    case CaptureEvent::Kind::transcript:
        start = event.transcriptUpdate().startOffsetMicroseconds;
        break;
    case CaptureEvent::Kind::gap:
        start = event.coverageGap().startOffsetMicroseconds;
        break;
    // A source event carries no offset of its own, so the loss is dated from now.
    case CaptureEvent::Kind::source:
        start = offsetNow(run);
        break;
    }
    // Set before the run is failed and stopped, because both can lead to more events, which must
    // not follow the closing gap. The gap names no source, since lost events may belong to any of
    // them.
    run.overflowed = true;
    run.continuation->yield(CaptureEvent::gap(CoverageGap{UUID::random(), run.identity.sessionID, std::nullopt, start,
                                                          std::nullopt, CoverageGapReason::processingOverflow}));
    // Here the failure replaces an earlier one, while a source failure keeps the first: the broken
    // stream is what the consumer has to be told about.
    failRun(run, CaptureFailure(consumerBehindText), true);
    requestStop(current_);
}

void NativeMeetingCaptureService::failRun(NativeCaptureRun& run, CaptureFailure failure, bool replace) {
    if (replace || !run.failure) run.failure = std::move(failure);
    removeLiveTranscript(run);
}

void NativeMeetingCaptureService::removeLiveTranscript(NativeCaptureRun& run) {
    run.hasTranscriptIngress = false;
    std::lock_guard lock(liveMutex_);
    // The scope is compared so that cleaning up an old run does not remove the live transcript of
    // a newer one.
    if (live_ && live_->scope == run.scope) live_.reset();
}

void NativeMeetingCaptureService::availabilityChanged(AudioSourceKind source,
                                                      std::optional<NativeAudioCaptureDriver::SourceAway> away,
                                                      const CaptureIdentity& identity) {
    if (!isCurrent(identity)) return;
    auto run = current_;
    // Once a stop is under way the entries in `away` stay as they are, for `closeAwayGaps` to turn
    // into gaps.
    if (run->stopTask.isValid()) return;
    // Away, the source waits for an input to come back, as it waited before
    // its first one. Its gap is known once it is back: the hole in its audio
    // that its pipeline sees (it sees none when nothing came before), or the
    // run's end (closeAwayGaps).
    if (away) {
        run->away[source] = *away;
    } else if (auto found = run->away.find(source); found != run->away.end()) {
        // Copied and erased before any event is sent, so the same absence cannot be reported a
        // second time when the run ends. If nothing was captured before, the gap is sent here:
        // away since 2,000,000 and back at 5,000,000 gives a gap between those offsets. The
        // maximum keeps the end from falling before the start.
        const NativeAudioCaptureDriver::SourceAway ended = found->second;
        run->away.erase(found);
        if (!ended.capturedBefore)
            receive(CaptureEvent::gap(CoverageGap{UUID::random(), identity.sessionID, source, ended.since,
                                                  std::max(ended.since, offsetNow(*run)),
                                                  CoverageGapReason::sourceUnavailable}),
                    identity);
    }
    receive(CaptureEvent::source(source, away ? SourceHealth::preparing : SourceHealth::running), identity);
}

// The map is emptied first, so a second call sends nothing. The run must still be current, because
// `receive` ignores the gaps of any other.
void NativeMeetingCaptureService::closeAwayGaps(NativeCaptureRun& run) {
    const auto away = std::exchange(run.away, {});
    for (const auto& [source, absence] : away) {
        const std::int64_t end = std::max(absence.since, offsetNow(run));
        receive(CaptureEvent::gap(CoverageGap{UUID::random(), run.identity.sessionID, source, absence.since, end,
                                              CoverageGapReason::sourceUnavailable}),
                run.identity);
    }
}

void NativeMeetingCaptureService::failed(AudioSourceKind source, CoverageGap gap, CaptureFailure failure,
                                         const CaptureIdentity& identity) {
    if (!isCurrent(identity)) return;
    // The copy keeps the run alive through the calls below, each of which may itself request a
    // stop if the stream overflows.
    auto run = current_;
    // The source's own gap covers its time away from here on.
    run->away.erase(source);
    // The first failure is kept if there already is one. The gap and the unavailable state are
    // queued before the stop is requested, so the consumer can read what was lost ahead of the
    // stream's end.
    failRun(*run, std::move(failure), false);
    receive(CaptureEvent::gap(std::move(gap)), identity);
    receive(CaptureEvent::source(source, SourceHealth::unavailable), identity);
    requestStop(run);
}

// Takes the mutex instead of hopping to the strand, so the caller gets its answer at once. The
// list is empty when the feature is off, when no run publishes, or when the scope is retiring or
// no longer valid.
std::vector<TranscriptUpdate> NativeMeetingCaptureService::liveTranscriptUpdates(const MeetingSnapshot& meeting) const {
    if (!transcriptFreshness_) return {};
    std::lock_guard lock(liveMutex_);
    if (!live_ || live_->scope->isRetiring()) return {};
    try {
        live_->scope->validateAcquisition();
    } catch (...) {
        return {};
    }
    return live_->ingress.liveTranscriptUpdates(meeting);
}

} // namespace nimbra
