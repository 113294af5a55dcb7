#pragma once

// The adapter through which Nimbra reaches an AI model. It serves the
// assistant coordinator's admitted operations, the application's plain title
// and recap requests, and prepares a request's screen input ahead of time.
// Each request runs once, as a flight: one streaming HTTPS exchange, with the
// personal key to the AI provider's Responses endpoint or with the account's
// access token to the managed assistant service, its reply decoded event by
// event into the flight's stream, under a time-out, until it completes,
// fails, or is cancelled by the caller or by the stream's consumer.
//
//     auto provider = OpenAIAssistantProvider::make(executor, hooks);        // the application's form
//     AssistantProviderEventStream events = co_await provider->stream(context, configuration, token);
//     while (auto event = co_await events.next()) { … }   // started, deltas, completed; or a failure
//     co_await provider->cancel(context.identity());      // returns once the flight is gone
//
// Failures before a stream is handed out are AssistantProviderFailure (or the
// work gate's AssistantWorkError); afterwards a stream ends normally after a
// completed reply, or with AssistantProviderFailure: `timeout`, `cancelled`,
// or the run's own code. Events are numbered 0, 1, 2… per stream; at most 128
// wait unread. A run with more to deliver waits for the consumer to take one,
// up to a second; a consumer that stalls longer ends the request with
// `outputLimit`.
//
// Thread-safety: an actor. Every member may be awaited from any executor and
// runs on the provider's strand; the configuration is fixed at construction,
// so `localInputPreparationEnabled`, `validConfiguration` and
// `screenOCRProfile` are plain reads callable from any thread. A flight's
// deadline runs off the strand and touches only the flight's finish signal;
// the stream's termination handler runs on whichever thread ends the stream
// and touches only the signal and the flight's callback group. The provider
// must outlive its calls (hold the shared_ptr); flights keep it alive.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/provider/OpenAICredentials.hpp"
#include "adapters/provider/OpenAIHTTPMetrics.hpp"
#include "adapters/provider/OpenAIHTTPTransport.hpp"
#include "adapters/provider/OpenAIWorkLifetimes.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "adapters/screen/TestingNativeLatencyMetric.hpp"
#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "domain/Account.hpp"
#include "foundation/Clock.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class AccountAuthenticating;
class ApplicationWorkGate;
class DirectNativeAssistantCall;
class ManagedAssistantConnection;
class ScreenPointerChannel;
class NimbraKeyringCredentialStore;
class PreparedScreenInput;
class TestingScreenImageHandoff;
class ValidatedScreenImage;

// What a provider needs from its surroundings beyond its configuration.
struct OpenAIAssistantProviderEnvironment {
    // Time-outs count on its continuous time; latency is measured on it and
    // images are checked against its date.
    const Clock* clock = &SystemClock::shared();
#if defined(NIMBRA_TESTING_SEAMS)
    // How the provider's transports set up their transfers (the test CA).
    CurlOpenAITransportConfiguration transport;
    OpenAIHTTPRetirementHooks retirementHooks;
    // The Responses endpoint moved to a loopback server.
    std::optional<URL> responsesURLForTesting;
    // The managed service's API base URL moved to a loopback server.
    std::optional<URL> managedBaseURLForTesting;
    // Makes the transports instead of CurlOpenAITransport (synthetic replies).
    std::function<std::shared_ptr<OpenAIHTTPTransport>(AssistantHTTPDestination destination,
                                                       bool reusesTestingConnections)>
        transportFactoryForTesting;
#endif
};

class OpenAIAssistantProvider final : public AssistantLocalInputPreparing,
                                      public VisualAssistantProvider,
                                      public BackgroundAssistantProvider,
                                      public Actor,
                                      public std::enable_shared_from_this<OpenAIAssistantProvider> {
public:
    // The application's construction: the managed path only.
    struct TestingHooks {
        std::optional<ManagedServiceConfiguration> managedConfiguration;
        std::shared_ptr<AccountAuthenticating> account;
        std::shared_ptr<ApplicationWorkGate> workGate;
        // A recognition profile or overlap makes every configuration invalid.
        std::optional<TestingScreenOCRMode> testingScreenOCR;
        bool testingScreenOCROverlap = false;
        std::shared_ptr<TestingScreenImageHandoff> testingImageHandoff;
        std::shared_ptr<TestingScreenTextHistory> testingScreenTextHistory;
        TestingNativeLatencySink testingLatencyMetrics;
        OpenAIHTTPMetricsSink testingHTTPMetrics;
        bool reusesTestingConnections = false;
        // On-screen guidance: a request that may point asks the service for
        // pointer tags, sends the pointing screenshot, and publishes what the
        // reply points at through this channel. None: no pointing.
        std::shared_ptr<ScreenPointerChannel> testingScreenPointer;
    };

    // The personal-key path to the Responses endpoint over `credentials`,
    // and, with both a configuration and an account, the managed path. The
    // gate is `workGate`, or the store's own when none is given.
    static std::shared_ptr<OpenAIAssistantProvider> make(
        boost::asio::any_io_executor executor, std::shared_ptr<NimbraKeyringCredentialStore> credentials,
        std::shared_ptr<ApplicationWorkGate> workGate, std::optional<ManagedServiceConfiguration> managedConfiguration,
        std::shared_ptr<AccountAuthenticating> account, OpenAIAssistantProviderEnvironment environment = {});
    static std::shared_ptr<OpenAIAssistantProvider> make(boost::asio::any_io_executor executor, TestingHooks hooks,
                                                         OpenAIAssistantProviderEnvironment environment = {});

    ~OpenAIAssistantProvider() override;

    // ---- Ports ----------------------------------------------------------------
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return workGate_; }
    // Never fails: notConfigured for a configuration this provider cannot
    // serve (without touching the gate), credentialUnavailable for every
    // admission, claim or credential failure.
    boost::asio::awaitable<AssistantProviderReadiness> readiness(AssistantModelConfiguration configuration,
                                                                 CancellationToken cancellation) override;
    // A title request; admits its own gate work. Cancelling `cancellation`
    // stops only the admission: the flight ends by its stream, its deadline
    // or `cancel`.
    boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context,
                                                                AssistantModelConfiguration configuration,
                                                                CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context,
                                                                AssistantModelConfiguration configuration,
                                                                ScreenContextImage image,
                                                                CancellationToken cancellation) override;
    // A meeting recap request, marked as background work to the service.
    boost::asio::awaitable<AssistantProviderEventStream> backgroundStream(AssistantContextSnapshot context,
                                                                          AssistantModelConfiguration configuration,
                                                                          CancellationToken cancellation) override;
    // Stops the identity's flight and returns once it has been cleaned up;
    // at once when there is none. Never fails.
    boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity) override;
    boost::asio::awaitable<AssistantProviderReply> executeAssistantProvider(
        std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) override;

    bool localInputPreparationEnabled() const override;
    boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> prepareLocalInput(
        AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
        std::shared_ptr<AssistantAttemptScope> scope, CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantProviderReply> executeAssistantProvider(
        std::shared_ptr<AssistantProviderOperation> operation,
        std::shared_ptr<AssistantPreparedLocalInput> preparedLocalInput, CancellationToken cancellation) override;

    // ---- Connection upkeep -------------------------------------------------------
    // A keep-alive request on the managed service's idle kept connection;
    // false for every missing prerequisite. Never fails.
    boost::asio::awaitable<bool> keepConnectionWarm() override;
    // Empties the hand-off and the text history and closes the kept connection; a managed
    // transport that keeps connections then refuses every request as cancelled. Never fails.
    boost::asio::awaitable<void> shutdownTestingConnections() override;

    // ---- Plain reads -------------------------------------------------------------
    bool validConfiguration(const AssistantModelConfiguration& configuration) const;
    // The profile a request's screen image is read with, or none when the
    // image goes out as it stands.
    std::optional<TestingScreenOCRMode> screenOCRProfile(const AssistantModelConfiguration& configuration) const;
    const UUID& localPreparationIssuer() const noexcept { return localPreparationIssuer_; }
    // Whether the managed transport keeps a connection between requests.
    bool reusesManagedConnections() const noexcept { return reusesManagedConnections_; }
    // Flights registered now; for inspection.
    boost::asio::awaitable<std::size_t> flightCount();

    struct Components; // what the constructors assemble
    OpenAIAssistantProvider(boost::asio::any_io_executor executor, Components components);

private:
    struct Flight {
        UUID token;
        AssistantRequestIdentity transportID;
        AssistantProviderEventStream::Continuation continuation;
        Task<void> producer;
        Task<void> deadline;
        Task<void> cleanup;
        std::shared_ptr<AssistantAttemptScope> scope;
        std::shared_ptr<OpenAIFinishSignal> signal;
        std::shared_ptr<DirectNativeAssistantCall> directOwner;
    };
    struct State {
        std::unordered_map<AssistantRequestIdentity, Flight> flights; // at most 2
    };
    // What begin hands to the request run.
    struct RunInput {
        AssistantContextSnapshot context;
        AssistantModelConfiguration configuration;
        std::optional<ScreenContextImage> image;
        UUID token;
        AssistantRequestIdentity transportID;
        std::shared_ptr<AssistantProviderWorkScope> work;
        std::shared_ptr<OpenAIFinishSignal> signal;
        std::shared_ptr<PreparedScreenInput> prepared;
        std::shared_ptr<const ValidatedScreenImage> validatedImage;
        std::optional<TestingScreenTextHistory::Frozen> screenHistory;
        TestingMeetingRecap meetingRecap;
        TestingParallelAdmission parallelAdmission;
    };
    enum class PlainEntry { plain, image, background };

    // Fails with AssistantWorkError(incompatibleGate) unless every component
    // uses the provider's gate.
    void compatibleComponents() const;
    const OpenAIProviderCredentialReceiver& credentials(const AssistantModelConfiguration& configuration) const;
    const std::shared_ptr<OpenAIHTTPTransport>& transport(const AssistantModelConfiguration& configuration) const;
    const ManagedServiceConfiguration* managedConfiguration() const noexcept;

    // The plain entries' common way onto the strand.
    boost::asio::awaitable<AssistantProviderEventStream> enterPlain(AssistantContextSnapshot context,
                                                                    AssistantModelConfiguration configuration,
                                                                    std::optional<ScreenContextImage> image,
                                                                    PlainEntry entry, CancellationToken cancellation);
    // On the strand.
    boost::asio::awaitable<AssistantProviderEventStream> plainStream(AssistantContextSnapshot context,
                                                                     AssistantModelConfiguration configuration,
                                                                     std::optional<ScreenContextImage> image,
                                                                     PlainEntry entry);
    boost::asio::awaitable<AssistantProviderReply> execute(std::shared_ptr<AssistantProviderOperation> operation,
                                                           CancellationToken cancellation);
    boost::asio::awaitable<AssistantProviderReply> executeReadiness(
        const std::shared_ptr<AssistantProviderOperation>& operation, CancellationToken cancellation);
    AssistantProviderReply executeStream(const std::shared_ptr<AssistantProviderOperation>& operation,
                                         std::shared_ptr<AssistantPreparedLocalInput> prepared);
    boost::asio::awaitable<AssistantProviderReply> executeCancel(
        const std::shared_ptr<AssistantProviderOperation>& operation);
    AssistantProviderEventStream begin(const AssistantProviderStreamReceipt& receipt,
                                       std::shared_ptr<DirectNativeAssistantCall> directOwner,
                                       std::shared_ptr<AssistantPreparedLocalInput> prepared);
    // Ends a flight the hard way: stop requested, producer and deadline
    // cancelled, then wait for its clean-up.
    boost::asio::awaitable<void> stopFlight(const AssistantRequestIdentity& identity);
    boost::asio::awaitable<void> waitForCleanup(const AssistantRequestIdentity& identity);
    boost::asio::awaitable<void> cleanup(AssistantRequestIdentity identity, UUID token,
                                         std::shared_ptr<OpenAIFinishSignal> signal,
                                         std::shared_ptr<OpenAICallbackGroup> callbacks, Task<void> producer,
                                         Task<void> deadline, std::shared_ptr<OpenAIHTTPTransport> transport,
                                         AssistantRequestIdentity transportID,
                                         std::shared_ptr<AssistantProviderWorkScope> cleanupWork,
                                         std::shared_ptr<AssistantProviderWorkScope> terminationWork,
                                         std::shared_ptr<DirectNativeAssistantCall> directOwner,
                                         AssistantProviderEventStream::Continuation continuation);
    boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> prepare(
        AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
        std::shared_ptr<AssistantAttemptScope> scope, CancellationToken cancellation);

    // The request run: one exchange, its reply decoded into the flight's
    // stream. Never throws; every outcome ends the stream through the signal.
    boost::asio::awaitable<void> run(RunInput input, CancellationToken cancellation);
    // Enqueues one event on the current flight of `identity` still carrying
    // `token`; false when it is gone, finished or its buffer is full.
    bool emit(AssistantProviderEvent event, const AssistantRequestIdentity& identity, const UUID& token);
    // Whether an event would now find room in the flight's buffer (also when
    // the flight is gone: `emit` then tells).
    bool hasRoom(const AssistantRequestIdentity& identity, const UUID& token) const;
    // Returns once the flight's buffer has room for one more event, or after
    // the consumer's stall limit, or at once when the flight is gone.
    boost::asio::awaitable<void> awaitRoom(const AssistantRequestIdentity& identity, const UUID& token,
                                           CancellationToken cancellation);
    // Whether the run may go on: its flight is still current and unfinished.
    bool isLive(const AssistantRequestIdentity& identity, const UUID& token, const OpenAIFinishSignal& signal) const;
    void report(TestingNativeLatencyMetric::Phase phase, ContinuousInstant since) const;

    const boost::asio::any_io_executor executor_;
    const Clock& clock_;
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    const std::optional<OpenAIProviderCredentialReceiver> credentials_;
    const std::shared_ptr<OpenAIHTTPTransport> transport_;
    const std::shared_ptr<const ManagedAssistantConnection> managedConnection_;
    const std::optional<OpenAIProviderCredentialReceiver> managedCredentials_;
    const std::shared_ptr<OpenAIHTTPTransport> managedTransport_;
    const std::optional<TestingScreenOCRMode> testingScreenOCR_;
    const bool testingScreenOCROverlap_;
    const std::shared_ptr<TestingScreenImageHandoff> testingImageHandoff_;
    const TestingNativeLatencySink testingLatencyMetrics_;
    const std::shared_ptr<TestingScreenTextHistory> testingScreenTextHistory_;
    const std::shared_ptr<ScreenPointerChannel> testingScreenPointer_;
    const UUID localPreparationIssuer_;
    // Where requests are sent: the builders' URLs, or a test's loopback ones.
    const URL directRequestsURL_;
    const URL managedRequestsURL_;
    const URL managedKeepAliveURL_;
    const bool reusesManagedConnections_;
    State state_; // on the strand only
};

} // namespace nimbra
