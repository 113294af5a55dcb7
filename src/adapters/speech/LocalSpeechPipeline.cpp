/*
 * Moves captured audio into a speech driver and its results back out as transcript events. The
 * driver pulls: its input closure enters nextInput, which reads the mailbox, looks for holes,
 * resamples and stamps the samples, while a separate task passes results to receive. State is
 * touched on the strand, but other calls can run there whenever a coroutine is suspended, so flags
 * are checked again after awaits. Preparation comes first, then finish or cancel ends the mailbox
 * and the driver. The work scopes go back once driver, preparation, results and input have all
 * ended, in whatever order that happens.
 */
#include "adapters/speech/LocalSpeechPipeline.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "adapters/speech/SpeechResampler.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "foundation/async/CancellationToken.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace {

// Text made only of these characters comes back empty, which receive takes as nothing to emit; "
// hi \n" becomes "hi".
std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::string name(AudioSourceKind source) { return std::string(displayName(source)); }

} // namespace

// The pipeline has to be owned by a shared_ptr, because its entry points call shared_from_this and
// its closures call weak_from_this.
std::shared_ptr<LocalSpeechPipeline> LocalSpeechPipeline::make(
    const boost::asio::any_io_executor& executor, AudioSourceKind source, CaptureIdentity identity,
    std::shared_ptr<LocalSpeechDriver> driver, std::shared_ptr<NativeCaptureWorkScope> resource,
    std::shared_ptr<AudioMailbox> mailbox, CaptureClock clock, Emit emit, Fail fail) {
    return std::make_shared<LocalSpeechPipeline>(executor, source, identity, std::move(driver), std::move(resource),
                                                 std::move(mailbox), clock, std::move(emit), std::move(fail));
}

LocalSpeechPipeline::LocalSpeechPipeline(const boost::asio::any_io_executor& executor, AudioSourceKind source,
                                         CaptureIdentity identity, std::shared_ptr<LocalSpeechDriver> driver,
                                         std::shared_ptr<NativeCaptureWorkScope> resource,
                                         std::shared_ptr<AudioMailbox> mailbox, CaptureClock clock, Emit emit,
                                         Fail fail)
    : Actor(executor), source_(source), identity_(identity), driver_(std::move(driver)),
      resource_(std::move(resource)), mailbox_(std::move(mailbox)), clock_(clock), emit_(std::move(emit)),
      fail_(std::move(fail)) {}

// Defined here because the header only forward-declares SpeechResampler, and destroying the
// unique_ptr to it needs the complete type.
LocalSpeechPipeline::~LocalSpeechPipeline() = default;

// Reads an atomic rather than State, so it needs no trip through the strand.
bool LocalSpeechPipeline::hasSettled() const { return settled_.load(); }

boost::asio::awaitable<void> LocalSpeechPipeline::prepare(CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &LocalSpeechPipeline::prepareOnActor, std::move(cancellation));
}

boost::asio::awaitable<void> LocalSpeechPipeline::finish(std::shared_ptr<NativeCaptureWorkScope> scope) {
    return callOnActor(strand(), shared_from_this(), &LocalSpeechPipeline::finishOnActor, std::move(scope));
}

boost::asio::awaitable<void> LocalSpeechPipeline::cancel(std::shared_ptr<NativeCaptureWorkScope> scope) {
    return callOnActor(strand(), shared_from_this(), &LocalSpeechPipeline::cancelOnActor, std::move(scope));
}

// Both the role and the capture identity must match, so a scope issued for another source or
// another run cannot finish or cancel this pipeline.
void LocalSpeechPipeline::checkScope(const NativeCaptureWorkScope& scope, const NativeCaptureWorkRole& expected) const {
    if (!(scope.role() == expected) || !(scope.identity() == identity_))
        throw CaptureWorkError(CaptureWorkError::Code::invalidPurpose);
}

// ---- Preparation -------------------------------------------------------------

boost::asio::awaitable<void> LocalSpeechPipeline::prepareOnActor(CancellationToken cancellation) {
    auto& s = state_;
    resource_->validateAcquisition();
    checkScope(*resource_, NativeCaptureWorkRole::speechResources(source_));
    // Preparation runs at most once: a second call, or one after a cancel, ends as a cancellation.
    // The flags are set only after the fork succeeds, so a throw up to there leaves the state
    // unchanged.
    if (s.canceled || s.preparationStarted) throw CancellationError();
    auto preparation = resource_->fork(NativeCaptureWorkRole::speechPrepare(source_));
    s.preparationStarted = true;
    // Holds settleResources back while the driver is being prepared, even if a cancel completes in
    // the meantime.
    s.preparing = true;

    std::exception_ptr failure;
    try {
        const LocalSpeechAudioFormat format = co_await driver_->prepare();
        resource_->validateAcquisition();
        // A cancel may have run while the driver was preparing; stopping here keeps the results
        // task and the input from being started after it.
        if (s.canceled || cancellation.isCancelled()) throw CancellationError();
        // Must be set before the driver starts pulling, since convert refuses packets without a
        // target format.
        s.analyzerFormat = format;
        s.inputDrain = resource_->fork(NativeCaptureWorkRole::acceptedInputDrain(source_));
        auto results = resource_->fork(NativeCaptureWorkRole::speechResults(source_));
        // The flag starts out true so that a pipeline without a results task can still settle.
        // From here on settling waits for consumeResults to set it again.
        s.resultsEnded = false;
        auto body = [self = shared_from_this(), results](CancellationToken token) -> boost::asio::awaitable<void> {
            co_await self->consumeResults(results, std::move(token));
        };
        // Spawned before the driver starts, so results are read while input flows. The token given
        // to prepare is not passed on; cancelOnActor stops this task through resultsTask. The body
        // owns a reference to the pipeline and keeps it alive while it runs.
        s.resultsTask = spawnTask(strand(), CancellationToken(), std::move(body));
        co_await driver_->start(inputSequence());
        resource_->validateAcquisition();
    } catch (...) {
        // Kept rather than rethrown at once, so that success and failure go through the same
        // cleanup below.
        failure = std::current_exception();
    }
    s.preparing = false;
    preparation->finish();
    // Returns nothing unless finish or cancel has already ended the driver. After a failed prepare
    // one of those two is still needed to give the resource scope back.
    settleResources();
    if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> LocalSpeechPipeline::consumeResults(std::shared_ptr<NativeCaptureWorkScope> results,
                                                                 CancellationToken cancellation) {
    std::optional<RecognitionFailureReason> reason;
    try {
        results->validate();
        // The closure handed to the driver does not own the pipeline, so the two cannot keep each
        // other alive through it. Results that arrive after the pipeline is gone are dropped.
        std::weak_ptr<LocalSpeechPipeline> weak = weak_from_this();
        LocalSpeechEmit emit = [weak](LocalSpeechResult result) -> boost::asio::awaitable<void> {
            if (auto self = weak.lock())
                co_await callOnActor(self->strand(), self, &LocalSpeechPipeline::receive, std::move(result));
        };
        co_await driver_->consumeResults(std::move(emit), cancellation);
    } catch (const CancellationError&) {
        // The task was cancelled: its results end quietly.
    } catch (const LocalSpeechAudioDisordered&) {
        reason = RecognitionFailureReason::outOfOrderAudio;
    } catch (...) {
        reason = RecognitionFailureReason::otherFailure;
    }
    // Awaited after the handlers, because C++ does not allow co_await inside a catch block. The
    // results count as ended only once the failure has been passed on, so the resource is not
    // returned ahead of it.
    if (reason) co_await recognitionFailed(*reason);
    state_.resultsEnded = true;
    state_.resultsTask = Task<void>();
    settleResources();
    results->finish();
}

// Each pull hops to the strand and runs nextInput there. The reference is weak because the driver
// holds the closure; once the pipeline is gone the driver sees a normal end of input.
LocalSpeechInputSequence LocalSpeechPipeline::inputSequence() {
    std::weak_ptr<LocalSpeechPipeline> weak = weak_from_this();
    return LocalSpeechInputSequence{[weak]() -> boost::asio::awaitable<std::optional<AnalyzerInput>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        co_return co_await callOnActor(self->strand(), self, &LocalSpeechPipeline::nextInput);
    }};
}

// ---- Input -------------------------------------------------------------------

boost::asio::awaitable<std::optional<AnalyzerInput>> LocalSpeechPipeline::nextInput() {
    auto& s = state_;
    // Thrown before the count is raised, so the refused call never reaches endInput and the call
    // already running keeps its place.
    if (s.activeInputs != 0) throw CaptureFailure("Local speech requested overlapping input consumers.");
    s.activeInputs = 1;
    std::optional<AnalyzerInput> output;
    std::exception_ptr failure;
    try {
        // One pull may take several packets, because the resampler can swallow a packet without
        // giving samples yet. The loop goes on until there is output, the mailbox ends or fails,
        // or a cancel is seen.
        while (!s.canceled) {
            auto event = co_await mailbox_->next();
            if (!event) {
                output = flushConverter();
                break;
            }
            if (s.canceled) break;
            if (auto* packet = std::get_if<AudioPacket>(&*event)) {
                // Has to run once for each packet and before convert, as it also moves the
                // expected start of the next packet forward.
                if (const auto hole = timelineHole(*packet)) {
                    // The source heard nothing for a while (a suspended
                    // device, a restarted stream, audio the server dropped):
                    // its clock ran on, and the meeting shows the hole. The
                    // converter's tail is not stretched across it.
                    co_await emit_(CaptureEvent::gap(*hole));
                    if (s.canceled) break;
                    // Dropping the converter discards the samples it still buffers, and dropping
                    // the pending start makes the audio after the hole take its own packet's start
                    // time.
                    s.converter.reset();
                    s.pendingInputStart.reset();
                }
                // The exception is carried out of the handler because the report below has to be
                // awaited, which a catch block does not permit.
                std::exception_ptr conversion;
                try {
                    output = convert(*packet);
                } catch (...) {
                    conversion = std::current_exception();
                }
                if (conversion) {
                    // The gap opens at the packet that failed and has no end, since the rethrow
                    // below fails this pull and with it the driver's input.
                    CoverageGap gap{UUID::random(), identity_.sessionID, source_, packet->startMicroseconds,
                                    std::nullopt, CoverageGapReason::recognitionFailure};
                    co_await report(gap, name(source_) + " could not be converted for local transcription.");
                    std::rethrow_exception(conversion);
                }
                if (output || s.canceled) break;
                continue;
            }
            std::string message;
            const CoverageGap gap = mailboxGap(std::get<AudioMailboxFailure>(*event), message);
            co_await report(gap, std::move(message));
            // The audio accepted before the failure is still worth recognising, so the converter's
            // tail goes out as the last input.
            output = flushConverter();
            break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success and on failure alike; without it a finish or cancel waiting for the input
    // would never resume.
    endInput();
    if (failure) std::rethrow_exception(failure);
    co_return output;
}

void LocalSpeechPipeline::endInput() {
    auto& s = state_;
    s.activeInputs -= 1;
    if (s.activeInputs == 0) {
        // The list is emptied before the first waiter resumes, so a waiter is resumed once and a
        // later wait starts from a clean list.
        auto waiters = std::exchange(s.inputWaiters, {});
        for (auto& waiter : waiters) waiter.resume();
    }
    settleResources();
}

// Used where no packet marks the spot: the gap opens at the current host time on the session
// clock, or at the session start when the clock gives no offset for it.
CoverageGap LocalSpeechPipeline::gapNow(CoverageGapReason reason) const {
    const std::int64_t start = clock_.offset(hostSecondsNow()).value_or(clock_.sessionStartMicroseconds);
    return CoverageGap{UUID::random(), identity_.sessionID, source_, start, std::nullopt, reason};
}

CoverageGap LocalSpeechPipeline::mailboxGap(const AudioMailboxFailure& failure, std::string& message) const {
    // A source that ended heard nothing after the last audio it captured,
    // however far behind recognition was when the failure was read (the
    // queued audio comes first): its gap starts there, or at the run's start
    // when it captured nothing.
    const auto fromLastSample = [&] {
        return CoverageGap{UUID::random(), identity_.sessionID, source_,
                           state_.nextPacketStart.value_or(clock_.sessionStartMicroseconds), std::nullopt,
                           CoverageGapReason::sourceUnavailable};
    };
    switch (failure.kind) {
    case AudioMailboxFailure::Kind::sourceStopped:
        message = "The " + name(source_) + " source stopped or changed. Start a new capture generation to continue.";
        return fromLastSample();
    case AudioMailboxFailure::Kind::invalidFormat:
        message = "The " + name(source_) + " audio format became unavailable or unsupported.";
        return fromLastSample();
    case AudioMailboxFailure::Kind::overflow:
        break;
    }
    message = "The " + name(source_) + " processing buffer filled. Capture stopped with an explicit coverage gap.";
    // The mailbox refuses everything after the refused packet, so the
    // coverage it lost does not end with that packet: the gap stays open.
    return CoverageGap{UUID::random(), identity_.sessionID, source_, failure.startMicroseconds, std::nullopt,
                       CoverageGapReason::processingOverflow};
}

boost::asio::awaitable<void> LocalSpeechPipeline::report(CoverageGap gap, std::string message) {
    if (state_.didFail || state_.canceled) co_return;
    // Set before the await, so a second failure that arrives while the callback is suspended is
    // dropped instead of reported twice.
    state_.didFail = true;
    co_await fail_(source_, std::move(gap), CaptureFailure(std::move(message)));
}

// Packet times are compared end to start. 1,600 frames at 16,000 Hz from 0 end at 100,000 µs: a
// next packet at 200,000 is exactly at the limit and leaves no hole, while one at 200,001 gives a
// gap from 100,000 to 200,001. The first packet has nothing to compare with, and an early packet
// gives a negative difference and no gap.
std::optional<CoverageGap> LocalSpeechPipeline::timelineHole(const AudioPacket& packet) {
    auto& s = state_;
    const std::optional<std::int64_t> expected = s.nextPacketStart;
    // Cleared first, so a packet with an unusable sample rate leaves no stale end for the next one
    // to be measured against.
    s.nextPacketStart = std::nullopt;
    if (std::isfinite(packet.sampleRate) && packet.sampleRate > 0) {
        const double duration = static_cast<double>(packet.frameCount()) * 1'000'000.0 / packet.sampleRate;
        s.nextPacketStart = packet.startMicroseconds + static_cast<std::int64_t>(std::llround(duration));
    }
    if (!expected || packet.startMicroseconds - *expected <= timelineHoleMicroseconds) return std::nullopt;
    return CoverageGap{UUID::random(), identity_.sessionID, source_, *expected, packet.startMicroseconds,
                       CoverageGapReason::sourceUnavailable};
}

// ---- Conversion ----------------------------------------------------------------

std::int32_t LocalSpeechPipeline::audioTimescale(double sampleRate) {
    // The rate becomes the timescale of a MediaTime, which is a whole 32-bit number: 16,000
    // passes, 44,100.5 and NaN do not.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || std::floor(sampleRate) != sampleRate ||
        sampleRate > 2147483647.0)
        throw CaptureFailure("Local speech has an unsupported audio timing format.");
    return static_cast<std::int32_t>(sampleRate);
}

std::optional<AnalyzerInput> LocalSpeechPipeline::convert(const AudioPacket& packet) {
    auto& s = state_;
    if (!s.analyzerFormat) throw CaptureFailure("Audio buffer allocation failed.");
    const InputFormat format{packet.sampleRate, packet.samples.size()};
    if (!std::isfinite(format.sampleRate) || format.sampleRate <= 0 || format.channels == 0)
        throw CaptureFailure("Audio buffer allocation failed.");
    // A resampler is built for one input rate, so a change of rate or channel count replaces it,
    // along with what it still buffers.
    if (s.inputFormat && !(*s.inputFormat == format)) s.converter.reset();
    if (!s.converter) {
        s.inputFormat = format;
        try {
            s.converter = std::make_unique<SpeechResampler>(format.sampleRate, s.analyzerFormat->sampleRate);
        } catch (...) {
            throw CaptureFailure("No supported local audio converter is available.");
        }
    }
    const double analyzerRate = s.analyzerFormat->sampleRate;
    // Called only for its check; a rate that cannot serve as a timescale fails here, before
    // samples enter the resampler.
    audioTimescale(analyzerRate);
    // A bound to test, not a size to allocate: 480 frames at 48,000 Hz going to 16,000 Hz give 160
    // + 256 = 416.
    const double capacity =
        std::ceil(static_cast<double>(packet.frameCount()) * analyzerRate / packet.sampleRate) + 256.0;
    if (!(capacity > 0) || !std::isfinite(capacity) || capacity > 4294967295.0)
        throw CaptureFailure("Converted audio requires an unsupported buffer capacity.");
    // Remembers the first packet since the last output. If packets at 0 and 10,000 µs give samples
    // only on the second, those samples are stamped 0, where their audio began.
    if (!s.pendingInputStart) s.pendingInputStart = MediaTime::microseconds(packet.startMicroseconds);
    SpeechResampler::Output converted;
    try {
        converted = s.converter->process(packet.samples, 0);
    } catch (...) {
        throw CaptureFailure("Local audio conversion failed.");
    }
    if (converted.samples.empty()) return std::nullopt;
    auto input = analyzerInput(std::move(converted.samples), *s.pendingInputStart);
    s.pendingInputStart.reset();
    return input;
}

std::optional<AnalyzerInput> LocalSpeechPipeline::flushConverter() {
    auto& s = state_;
    // The flag makes a repeated flush return none, so the tail is delivered once and the pull
    // after it can report the end of input.
    if (s.converterFlushed || !s.converter || !s.analyzerFormat) return std::nullopt;
    SpeechResampler::Output tail;
    try {
        tail = s.converter->flush();
    } catch (...) {
        throw CaptureFailure("Final audio conversion failed.");
    }
    // The resampler hands over its whole tail at once.
    s.converterFlushed = true;
    if (tail.samples.empty()) return std::nullopt;
    // Without a pending start the tail belongs to audio already partly delivered, so it continues
    // right where the last input ended.
    const MediaTime candidate = s.pendingInputStart.value_or(s.lastOutputEnd.value_or(MediaTime::microseconds(0)));
    auto input = analyzerInput(std::move(tail.samples), candidate);
    s.pendingInputStart.reset();
    return input;
}

// Places samples on the timeline and advances lastOutputEnd, the point the next input may not
// start before. With the last end at 0.6 s, a candidate of 0.59 s moves to 0.6 s, and 1,600
// samples at 16,000 Hz then end at 0.7 s.
AnalyzerInput LocalSpeechPipeline::analyzerInput(std::vector<float> samples, MediaTime candidateStart) {
    auto& s = state_;
    const std::int32_t timescale = audioTimescale(s.analyzerFormat->sampleRate);
    if (!candidateStart.isValid() || candidateStart.value < 0)
        throw CaptureFailure("Local speech received an invalid audio start time.");
    MediaTime start = candidateStart;
    // Inputs never overlap; later starts stay, so a hole stays a hole.
    if (s.lastOutputEnd && candidateStart.compare(*s.lastOutputEnd) < 0) start = *s.lastOutputEnd;
    const MediaTime end = start.adding(static_cast<std::int64_t>(samples.size()), timescale);
    // A rounded end would let errors build up from input to input, so it is refused. Microseconds
    // and 48,000 Hz share the timescale 6,000,000, but 22,051 Hz would need 22,051,000,000, which
    // does not fit in 32 bits.
    if (!end.isValid() || end.rounded || end.compare(start) <= 0)
        throw CaptureFailure("Local speech could not represent the converted audio timeline exactly.");
    s.lastOutputEnd = end;
    return AnalyzerInput{std::move(samples), start};
}

// ---- Results -------------------------------------------------------------------

boost::asio::awaitable<void> LocalSpeechPipeline::receive(LocalSpeechResult result) {
    auto& s = state_;
    if (s.canceled) co_return;
    // The last test keeps the end below 2^63 microseconds, so the casts below are defined; the
    // start is covered because it is not later than the end.
    const bool valid = std::isfinite(result.startSeconds) && result.startSeconds >= 0 &&
                       std::isfinite(result.endSeconds) && result.startSeconds <= result.endSeconds &&
                       std::round(result.endSeconds * 1'000'000.0) < 9223372036854775808.0;
    if (!valid) {
        co_await recognitionFailed(RecognitionFailureReason::invalidTimeRange);
        co_return;
    }
    const auto start = static_cast<std::int64_t>(std::round(result.startSeconds * 1'000'000.0));
    const auto end = static_cast<std::int64_t>(std::round(result.endSeconds * 1'000'000.0));
    // Checked before a draft id is taken, so a late repeat of a finalized start neither opens a
    // new segment nor uses up the current one.
    if (s.finalizedStarts.contains(start)) co_return;
    // Partials reuse the open id and the final closes it: two partials and a final share one id,
    // and the next result gets a new one.
    const SegmentID id = s.currentDraftID.value_or(SegmentID::make());
    s.currentDraftID = id;
    if (result.isFinal) {
        s.finalizedStarts.insert(start);
        s.currentDraftID.reset();
    }
    std::string text = trimmed(result.text);
    // Comes after the bookkeeping on purpose: a blank final emits nothing, yet its start stays
    // finalized and its segment id is closed.
    if (text.empty()) co_return;
    TranscriptUpdate update{id, identity_, source_, start, end, std::move(text), result.isFinal};
    co_await emit_(CaptureEvent::transcript(std::move(update)));
}

boost::asio::awaitable<void> LocalSpeechPipeline::recognitionFailed(RecognitionFailureReason reason) {
    if (state_.canceled) co_return;
    std::string message;
    switch (reason) {
    case RecognitionFailureReason::outOfOrderAudio:
        message = "Local recognition failed for " + name(source_) +
                  " because its audio timeline was out of order. Saved finalized text remains available.";
        break;
    case RecognitionFailureReason::invalidTimeRange:
        message = "Local recognition returned an invalid audio time range for " + name(source_) +
                  ". Saved finalized text remains available.";
        break;
    case RecognitionFailureReason::otherFailure:
        message = "Local recognition failed for " + name(source_) + ". Saved finalized text remains available.";
        break;
    }
    // A recognition failure is not tied to a packet, so its gap opens at the present moment and
    // stays open.
    co_await report(gapNow(CoverageGapReason::recognitionFailure), std::move(message));
}

// ---- Finish and cancel -------------------------------------------------------------

boost::asio::awaitable<void> LocalSpeechPipeline::finishOnActor(std::shared_ptr<NativeCaptureWorkScope> scope) {
    scope->validate();
    checkScope(*scope, NativeCaptureWorkRole::speechFinalize(source_));
    // Comes before finalize, which waits for everything up to the end of input: ending the mailbox
    // lets nextInput flush the tail and then report that end.
    mailbox_->finish(std::nullopt);
    co_await driver_->finalize();
    state_.sdkEnded = true;
    // Joined through a copy, because consumeResults replaces state_.resultsTask with an empty task
    // while this call is suspended.
    if (Task<void> results = state_.resultsTask; results.isValid()) co_await results.join();
    co_await waitForInputs();
    settleResources();
}

boost::asio::awaitable<void> LocalSpeechPipeline::cancelOnActor(std::shared_ptr<NativeCaptureWorkScope> scope) {
    scope->validate();
    checkScope(*scope, NativeCaptureWorkRole::speechCancel(source_));
    // Set before the first await, so that from here on packets read from the mailbox are dropped,
    // results are ignored and failures go unreported.
    state_.canceled = true;
    mailbox_->finish(std::nullopt);
    if (state_.resultsTask.isValid()) state_.resultsTask.cancel();
    co_await driver_->cancel();
    state_.sdkEnded = true;
    if (Task<void> results = state_.resultsTask; results.isValid()) {
        // A failure or cancellation of the results task is of no interest here, and letting it out
        // would skip the wait and the return of the resource below.
        try {
            co_await results.join();
        } catch (...) {
        }
    }
    co_await waitForInputs();
    // Released only after the wait, when the pull that was using it has left nextInput.
    state_.converter.reset();
    settleResources();
}

boost::asio::awaitable<void> LocalSpeechPipeline::waitForInputs() {
    if (state_.activeInputs == 0) co_return;
    OneShot<void> waiter;
    // The copy in the list and the local one share their state, so endInput can resume this wait.
    // Nothing suspends between the check and this line, so the last input cannot end unnoticed in
    // between.
    state_.inputWaiters.push_back(waiter);
    co_await waiter.wait();
}

// Called whenever one of the four conditions may have changed; the call that finds all of them met
// does the work. If finish returns from the driver while a pull is active, for instance, it is
// endInput that later completes the set.
void LocalSpeechPipeline::settleResources() {
    auto& s = state_;
    if (!s.sdkEnded || s.preparing || !s.resultsEnded || s.activeInputs != 0) return;
    // The input scope was forked from the resource and is finished before it. The exchange clears
    // the member, so a later call does not finish it again.
    if (s.inputDrain) std::exchange(s.inputDrain, nullptr)->finish();
    if (!s.resourceReturned) {
        s.resourceReturned = true;
        resource_->finish();
        settled_.store(true);
    }
}

} // namespace nimbra
