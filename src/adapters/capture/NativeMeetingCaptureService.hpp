#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/audio/AudioMailbox.hpp"
#include "adapters/audio/CaptureClock.hpp"
#include "adapters/capture/NativeCapturePreparation.hpp"
#include "adapters/speech/LocalSpeechDriver.hpp"
#include "application/session/CaptureTranscriptIngress.hpp"
#include "application/session/NativeCaptureOperation.hpp"
#include "domain/Account.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class LocalSpeechPipeline;

// The audio driver of one capture run: records the selected sources into
// their mailboxes, and stops, returning its native resources. `stop` also
// accepts a driver that never started, and may be called again.
class NativeAudioCaptureDriver {
public:
    // A source that went away while recording: the meeting offset where its
    // audio ended (it records nothing meanwhile), and whether it captured
    // any before (else its speech pipeline never saw where it stopped).
    struct SourceAway {
        std::int64_t since = 0;
        bool capturedBefore = false;
    };
    // Called with the source's absence, or none when it is back.
    using AvailabilityHandler = std::function<void(AudioSourceKind source, std::optional<SourceAway> away)>;

    virtual ~NativeAudioCaptureDriver() = default;
    // Set before `start`; called from the driver's own executor. A driver
    // whose sources never go away without ending ignores it.
    virtual void setAvailabilityHandler(AvailabilityHandler) {}
    virtual boost::asio::awaitable<void> start(std::set<AudioSourceKind> sources,
                                               std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes) = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
};

// The factories of a capture run: the language check, one speech driver per
// source and the audio driver.
struct NativeCaptureRuntimeDependencies {
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string localeIdentifier)> supportedLocale;
    std::function<std::shared_ptr<LocalSpeechDriver>(std::string locale, std::shared_ptr<NativeCaptureWorkScope>)>
        speechDriver;
    std::function<std::shared_ptr<NativeAudioCaptureDriver>(CaptureClock, std::shared_ptr<NativeCaptureRunScope>)>
        audioDriver;

    // The sound server at `serverAddress` (empty: the user's) and the local
    // recogniser, whose drivers run on `work`.
    static NativeCaptureRuntimeDependencies live(bool fastSpeechResults, boost::asio::any_io_executor work,
                                                 std::string serverAddress = {});
};

// Lets any path ask for a run's stop, once. The `stopDispatch` role it holds
// is returned by the dispatched request when its work ends, or when the
// signal closes without one.
//
// Thread-safety: every member may be called from any thread; the flags sit
// behind one lock that is never held while calling out.
class NativeCaptureStopSignal : public std::enable_shared_from_this<NativeCaptureStopSignal> {
public:
    NativeCaptureStopSignal(std::shared_ptr<NativeCaptureWorkScope> work, std::shared_ptr<NativeCaptureRunScope> run,
                            boost::asio::any_io_executor executor)
        : work_(std::move(work)), run_(std::move(run)), executor_(std::move(executor)) {}

    // Runs `work` once on the executor, unless closed, dispatched or retiring.
    void request(std::function<boost::asio::awaitable<void>()> work);
    // Refuses later requests; returns the role when nothing was dispatched.
    void close();

private:
    struct State {
        bool dispatched = false;
        bool closed = false;
    };
    std::mutex mutex_;
    State state_; // guarded by mutex_
    const std::shared_ptr<NativeCaptureWorkScope> work_;
    const std::shared_ptr<NativeCaptureRunScope> run_;
    const boost::asio::any_io_executor executor_;
};

// Where the capture service runs: its own actor over `main`, and the speech
// pipelines and native deadlines on `work`.
struct CaptureExecutors {
    boost::asio::any_io_executor main;
    boost::asio::any_io_executor work;
};

// The capture adapter: readiness, preparation, and one capture generation at
// a time, whose audio is transcribed on the device and delivered as one
// stream of capture events (transcript updates, source health, coverage
// gaps). The stream holds at most 128 undelivered events; a consumer that
// falls further behind fails the run, and a last reserved place carries the
// open gap that says so. A finished run stays retiring until every native
// role it lent has returned; until then starts and preparations are refused.
//
//     auto capture = NativeMeetingCaptureService::make(executors, gate, profile);
//     CaptureEventStream events = co_await capture->start(configuration, identity);
//     while (auto event = co_await events.next()) { … }
//     co_await capture->stop();
//
// Thread-safety: every operation may be awaited from any executor; the state
// lives on the service's actor. `liveTranscriptUpdates` may be called from
// any thread (it reads a published copy under a lock).
class NativeMeetingCaptureService final : public ScopedMeetingCaptureService,
                                          public CaptureTranscriptSnapshotProviding,
                                          public std::enable_shared_from_this<NativeMeetingCaptureService> {
public:
    static constexpr std::size_t eventLimit = 128;
    static constexpr std::size_t maximumUpdateBytes = 16384;
    // How far a source's decoder may fall behind its capture before the
    // source stops with a "processing buffer filled" gap: a busy machine for
    // a minute costs latency, not words. The configured buffer duration
    // (0.25-8 s) is a floor the minute always exceeds. The bytes hold the
    // minute at 48 kHz stereo; a source of more channels or a higher rate
    // fills them sooner (96 kHz stereo after 30 s).
    static constexpr double processingBufferSeconds = 60.0;
    static constexpr std::size_t processingBufferBytes = 60 * 48'000 * 2 * sizeof(float);

    // The live service: the profile decides transcript freshness and fast
    // results.
    static std::shared_ptr<NativeMeetingCaptureService> make(
        CaptureExecutors executors, std::shared_ptr<ApplicationWorkGate> workGate,
        std::optional<ManagedNativeOptimizationProfile> productionOptimizationProfile, std::string serverAddress = {});
    // With given dependencies and finalization deadline. Transcript
    // freshness is on when the profile or `testingTranscriptFreshness` says so.
    static std::shared_ptr<NativeMeetingCaptureService> make(
        CaptureExecutors executors, NativeCapturePreparationDependencies preparationDependencies,
        std::shared_ptr<ApplicationWorkGate> workGate, NativeCaptureRuntimeDependencies runtimeDependencies,
        double stopDeadlineSeconds, bool testingTranscriptFreshness,
        std::optional<ManagedNativeOptimizationProfile> productionOptimizationProfile);

    NativeMeetingCaptureService(CaptureExecutors executors, NativeCapturePreparationDependencies preparationDependencies,
                                std::shared_ptr<ApplicationWorkGate> workGate,
                                NativeCaptureRuntimeDependencies runtimeDependencies, double stopDeadlineSeconds,
                                bool transcriptFreshness);
    ~NativeMeetingCaptureService() override;

    // MeetingCaptureService
    boost::asio::awaitable<CaptureReadiness> readiness(CaptureConfiguration configuration) override;
    boost::asio::awaitable<CaptureReadiness> prepare(CaptureConfiguration configuration,
                                                     CancellationToken cancellation) override;
    boost::asio::awaitable<CaptureEventStream> start(CaptureConfiguration configuration,
                                                     CaptureIdentity identity) override;
    boost::asio::awaitable<void> stop() override;

    // ScopedMeetingCaptureService
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return workGate_; }
    boost::asio::awaitable<CaptureReadiness> readiness(std::shared_ptr<NativeCaptureOperation> operation) override;
    boost::asio::awaitable<CaptureReadiness> prepare(std::shared_ptr<NativeCaptureOperation> operation,
                                                     CancellationToken cancellation) override;
    boost::asio::awaitable<CaptureEventStream> start(std::shared_ptr<NativeCaptureOperation> operation) override;
    boost::asio::awaitable<void> stop(std::shared_ptr<NativeCaptureOperation> operation) override;

    // CaptureTranscriptSnapshotProviding
    std::vector<TranscriptUpdate> liveTranscriptUpdates(const MeetingSnapshot& meeting) const override;
    std::optional<CaptureRecognitionTiming> recognitionTiming() const override { return std::nullopt; }

    const Strand& strand() const noexcept { return main_; }
    double stopDeadlineSeconds() const noexcept { return stopDeadlineSeconds_; }
    bool transcriptFreshness() const noexcept { return transcriptFreshness_; }

    struct NativeCaptureRun;

private:
    boost::asio::awaitable<CaptureReadiness> readinessPlain(CaptureConfiguration configuration);
    boost::asio::awaitable<CaptureReadiness> readinessAdmitted(std::shared_ptr<NativeCaptureOperation> operation);
    boost::asio::awaitable<CaptureReadiness> preparePlain(CaptureConfiguration configuration,
                                                          CancellationToken cancellation);
    boost::asio::awaitable<CaptureReadiness> prepareAdmitted(std::shared_ptr<NativeCaptureOperation> operation,
                                                             CancellationToken cancellation);
    boost::asio::awaitable<CaptureEventStream> startPlain(CaptureConfiguration configuration, CaptureIdentity identity);
    boost::asio::awaitable<CaptureEventStream> startAdmitted(std::shared_ptr<NativeCaptureOperation> operation);
    boost::asio::awaitable<CaptureEventStream> startClaimed(std::shared_ptr<NativeCaptureOperation> operation,
                                                            std::shared_ptr<NativeCaptureReceipt> receipt, UUID token);
    boost::asio::awaitable<void> stopPlain();
    boost::asio::awaitable<void> stopAdmitted(std::shared_ptr<NativeCaptureOperation> operation);

    void ensureRetiredRunReturned();
    void ensureStartAvailable();
    void ensurePreparationAvailable();
    void checkStartStillWanted(const std::shared_ptr<NativeCaptureRun>& run, const CancellationToken& cancellation) const;

    void receive(CaptureEvent event, const CaptureIdentity& identity);
    void deliver(NativeCaptureRun& run, CaptureEvent event);
    void failed(AudioSourceKind source, CoverageGap gap, CaptureFailure failure, const CaptureIdentity& identity);
    void availabilityChanged(AudioSourceKind source, std::optional<NativeAudioCaptureDriver::SourceAway> away,
                             const CaptureIdentity& identity);
    // The gaps of the sources still away when the run ends.
    void closeAwayGaps(NativeCaptureRun& run);
    void failRun(NativeCaptureRun& run, CaptureFailure failure, bool replace);
    void removeLiveTranscript(NativeCaptureRun& run);
    void requestStop(const std::shared_ptr<NativeCaptureRun>& run);
    boost::asio::awaitable<void> stopRun(std::shared_ptr<NativeCaptureRun> run);
    boost::asio::awaitable<void> finish(std::shared_ptr<NativeCaptureRun> run,
                                        std::shared_ptr<NativeCaptureWorkScope> work);
    void endFinish(const std::shared_ptr<NativeCaptureRun>& run);
    void scheduleCancellations(const std::shared_ptr<NativeCaptureRun>& run);
    std::int64_t offsetNow(const NativeCaptureRun& run) const;
    bool isCurrent(const CaptureIdentity& identity) const;

    const CaptureExecutors executors_;
    const Strand main_;
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    const NativeCapturePreparationDependencies preparationDependencies_;
    const NativeCaptureRuntimeDependencies runtimeDependencies_;
    const double stopDeadlineSeconds_;
    const bool transcriptFreshness_;

    // On the actor.
    std::shared_ptr<NativeCaptureRun> current_;
    // A finished run's scope, until every role it lent has returned. Only
    // the scope: the run itself, with its decoders and sound-server loop,
    // goes once its last words are in its stream.
    std::shared_ptr<NativeCaptureRunScope> retiring_;
    std::optional<UUID> startupToken_;
    std::shared_ptr<DirectNativeCaptureCall> directStartupCall_;
    std::optional<UUID> preparationToken_;

    // The live transcript of the current run, published for readers on any
    // thread; cleared as soon as the run fails, overflows or begins to stop.
    struct LiveTranscript {
        std::shared_ptr<NativeCaptureRunScope> scope;
        CaptureTranscriptIngress ingress;
    };
    mutable std::mutex liveMutex_;
    std::optional<LiveTranscript> live_; // guarded by liveMutex_
};

} // namespace nimbra
