#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/audio/AudioMailbox.hpp"
#include "adapters/audio/CaptureClock.hpp"
#include "adapters/speech/LocalSpeechDriver.hpp"
#include "application/session/CaptureOwnership.hpp"
#include "application/session/SessionPorts.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class SpeechResampler;

// A failure of the recogniser's result stream caused by input that went
// back in time.
class LocalSpeechAudioDisordered final : public Error {
public:
    std::string description() const override { return "Local speech input went back in time."; }
};

// Transcribes one source of one capture run: reads the source's mailbox,
// converts each packet to the recogniser's format (channels averaged,
// resampled), stamps it on the meeting timeline (never overlapping the
// previous input) and feeds the local speech driver; turns the driver's
// results into transcript updates. A mailbox, conversion or recognition
// failure becomes one coverage gap with its sentence, reported at most once
// and never after a cancel. A packet that starts well after the previous one
// ended (the source heard nothing meanwhile) is delivered as a closed
// `sourceUnavailable` gap over the hole, and capture goes on.
//
//     auto pipeline = LocalSpeechPipeline::make(executor, source, identity, driver, resource, mailbox,
//                                               clock, emit, fail);
//     co_await pipeline->prepare();
//     …
//     co_await pipeline->finish(finalizeScope);   // or cancel(cancelScope)
//
// Every partial between two finals shares the final's segment id; a start
// that was finalized is never reported again.
//
// Thread-safety: an actor; every member may be awaited from any executor.
// The callbacks are awaited in order from the pipeline's strand.
class LocalSpeechPipeline : public Actor, public std::enable_shared_from_this<LocalSpeechPipeline> {
public:
    using Emit = std::function<boost::asio::awaitable<void>(CaptureEvent)>;
    using Fail = std::function<boost::asio::awaitable<void>(AudioSourceKind, CoverageGap, CaptureFailure)>;

    static std::shared_ptr<LocalSpeechPipeline> make(const boost::asio::any_io_executor& executor,
                                                     AudioSourceKind source, CaptureIdentity identity,
                                                     std::shared_ptr<LocalSpeechDriver> driver,
                                                     std::shared_ptr<NativeCaptureWorkScope> resource,
                                                     std::shared_ptr<AudioMailbox> mailbox, CaptureClock clock,
                                                     Emit emit, Fail fail);
    ~LocalSpeechPipeline();

    // A packet starting more than this after the previous one's end leaves a hole.
    static constexpr std::int64_t timelineHoleMicroseconds = 100'000;

    // Prepares and starts the driver; returns once it pulls input.
    boost::asio::awaitable<void> prepare(CancellationToken cancellation = {});
    // Ends the input, lets the driver recognise what was captured and waits
    // for results and input to end. `scope` is speechFinalize(source).
    boost::asio::awaitable<void> finish(std::shared_ptr<NativeCaptureWorkScope> scope);
    // Drops pending audio and results and cancels the driver. `scope` is
    // speechCancel(source).
    boost::asio::awaitable<void> cancel(std::shared_ptr<NativeCaptureWorkScope> scope);

    AudioSourceKind source() const noexcept { return source_; }
    // Whether the resource role has been returned (for inspection).
    bool hasSettled() const;

    LocalSpeechPipeline(const boost::asio::any_io_executor& executor, AudioSourceKind source,
                        CaptureIdentity identity, std::shared_ptr<LocalSpeechDriver> driver,
                        std::shared_ptr<NativeCaptureWorkScope> resource, std::shared_ptr<AudioMailbox> mailbox,
                        CaptureClock clock, Emit emit, Fail fail);

private:
    enum class RecognitionFailureReason { outOfOrderAudio, invalidTimeRange, otherFailure };

    struct InputFormat {
        double sampleRate = 0;
        std::size_t channels = 0;
        bool operator==(const InputFormat&) const = default;
    };

    // Touched only on the strand.
    struct State {
        std::optional<LocalSpeechAudioFormat> analyzerFormat;
        std::unique_ptr<SpeechResampler> converter;
        std::optional<InputFormat> inputFormat;
        Task<void> resultsTask;
        std::optional<SegmentID> currentDraftID;
        std::set<std::int64_t> finalizedStarts;
        std::optional<MediaTime> lastOutputEnd;
        std::optional<MediaTime> pendingInputStart;
        std::optional<std::int64_t> nextPacketStart; // where the last packet ended
        bool converterFlushed = false;
        bool didFail = false;
        bool canceled = false;
        bool preparing = false;
        bool preparationStarted = false;
        bool sdkEnded = false;
        bool resultsEnded = true;
        int activeInputs = 0;
        std::shared_ptr<NativeCaptureWorkScope> inputDrain;
        std::vector<OneShot<void>> inputWaiters;
        bool resourceReturned = false;
    };

    boost::asio::awaitable<void> prepareOnActor(CancellationToken cancellation);
    boost::asio::awaitable<void> finishOnActor(std::shared_ptr<NativeCaptureWorkScope> scope);
    boost::asio::awaitable<void> cancelOnActor(std::shared_ptr<NativeCaptureWorkScope> scope);
    boost::asio::awaitable<void> consumeResults(std::shared_ptr<NativeCaptureWorkScope> results,
                                                CancellationToken cancellation);
    boost::asio::awaitable<std::optional<AnalyzerInput>> nextInput();
    // A closed gap from the previous packet's end when this one starts later
    // than `timelineHoleMicroseconds` after it.
    std::optional<CoverageGap> timelineHole(const AudioPacket& packet);
    boost::asio::awaitable<void> receive(LocalSpeechResult result);
    boost::asio::awaitable<void> recognitionFailed(RecognitionFailureReason reason);
    boost::asio::awaitable<void> report(CoverageGap gap, std::string message);
    boost::asio::awaitable<void> waitForInputs();
    void endInput();
    void settleResources();
    LocalSpeechInputSequence inputSequence();
    void checkScope(const NativeCaptureWorkScope& scope, const NativeCaptureWorkRole& expected) const;

    std::optional<AnalyzerInput> convert(const AudioPacket& packet);
    std::optional<AnalyzerInput> flushConverter();
    AnalyzerInput analyzerInput(std::vector<float> samples, MediaTime candidateStart);
    static std::int32_t audioTimescale(double sampleRate);

    CoverageGap gapNow(CoverageGapReason reason) const;
    CoverageGap mailboxGap(const AudioMailboxFailure& failure, std::string& message) const;

    const AudioSourceKind source_;
    const CaptureIdentity identity_;
    const std::shared_ptr<LocalSpeechDriver> driver_;
    const std::shared_ptr<NativeCaptureWorkScope> resource_;
    const std::shared_ptr<AudioMailbox> mailbox_;
    const CaptureClock clock_;
    const Emit emit_;
    const Fail fail_;
    State state_;
    std::atomic<bool> settled_{false};
};

} // namespace nimbra
