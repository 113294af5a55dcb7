/*
 * Builds the assistant provider from its parts and dispatches its readiness, cancel and stream
 * operations. There are two paths, a personal key against the Responses endpoint and a managed
 * service with an account token, and a path that was not added leaves its members empty, which the
 * checks here treat as not configured. The make functions gather the parts in one Components value
 * that the constructor moves into the members. Operations hop onto the actor's strand; the
 * readiness and stream handlers then claim a receipt against the work gate and finish it on
 * success and failure alike.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "adapters/provider/OpenAIAssistantProvider.hpp"

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/provider/AssistantProviderFailing.hpp"
#include "adapters/provider/ManagedAccountCredentials.hpp"
#include "adapters/provider/ManagedAssistantConnection.hpp"
#include "adapters/provider/NimbraKeyringCredentialStore.hpp"
#include "adapters/provider/OpenAIProviderPolicy.hpp"
#include "adapters/provider/OpenAIRequestBuilder.hpp"
#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace {

using Code = AssistantFailureCode;

using providerfailing::fail;

// False without a configuration and false for one without a native optimization profile, so
// callers may pass an empty optional.
bool usesScreenFollowUp(const std::optional<ManagedServiceConfiguration>& configuration) {
    const auto profile = configuration ? configuration->nativeOptimizationProfile() : std::nullopt;
    return profile && ManagedOptimizationSwitches::usesScreenFollowUp(*profile);
}

} // namespace

// The parts in transit between a make function and the constructor, which empties it by moving.
// `clock` has to be set by then, because the constructor dereferences it. Empty optionals and null
// pointers mean the part is not in use; the three URLs start at the direct endpoint and are
// replaced when the matching path is added.
struct OpenAIAssistantProvider::Components {
    const Clock* clock = nullptr;
    std::shared_ptr<ApplicationWorkGate> workGate;
    std::optional<OpenAIProviderCredentialReceiver> credentials;
    std::shared_ptr<OpenAIHTTPTransport> transport;
    std::shared_ptr<const ManagedAssistantConnection> managedConnection;
    std::optional<OpenAIProviderCredentialReceiver> managedCredentials;
    std::shared_ptr<OpenAIHTTPTransport> managedTransport;
    std::optional<TestingScreenOCRMode> testingScreenOCR;
    bool testingScreenOCROverlap = false;
    std::shared_ptr<TestingScreenImageHandoff> testingImageHandoff;
    TestingNativeLatencySink testingLatencyMetrics;
    std::shared_ptr<TestingScreenTextHistory> testingScreenTextHistory;
    std::shared_ptr<ScreenPointerChannel> testingScreenPointer;
    URL directRequestsURL = OpenAIDestination::url();
    URL managedRequestsURL = OpenAIDestination::url();
    URL managedKeepAliveURL = OpenAIDestination::url();
    bool reusesManagedConnections = false;
};

namespace {

using Components = OpenAIAssistantProvider::Components;

std::shared_ptr<OpenAIHTTPTransport> makeTransport(const boost::asio::any_io_executor& executor,
                                                   const std::shared_ptr<ApplicationWorkGate>& gate,
                                                   AssistantHTTPDestination destination, bool reuses,
                                                   OpenAIHTTPMetricsSink metrics,
                                                   const OpenAIAssistantProviderEnvironment& environment) {
#if defined(NIMBRA_TESTING_SEAMS)
    // A test's factory replaces the whole transport: it sees only the destination and the reuse
    // flag, so the executor, gate and metrics sink passed in here are not used by it.
    if (environment.transportFactoryForTesting) return environment.transportFactoryForTesting(destination, reuses);
    return CurlOpenAITransport::make(executor, gate, std::move(destination), environment.transport,
                                     environment.retirementHooks, reuses, std::move(metrics));
#else
    (void)environment;
    // Without the testing seams the transport options and retirement hooks are left at their
    // defaults, whatever the environment holds.
    return CurlOpenAITransport::make(executor, gate, std::move(destination), {}, {}, reuses, std::move(metrics));
#endif
}

// The personal-key path's transport, bound to the Responses endpoint (or a
// test's loopback stand-in for it).
void addDirectPath(Components& components, const boost::asio::any_io_executor& executor,
                   const OpenAIAssistantProviderEnvironment& environment) {
    AssistantHTTPDestination destination = AssistantHTTPDestination::openAI();
#if defined(NIMBRA_TESTING_SEAMS)
    if (environment.responsesURLForTesting) {
        destination = AssistantHTTPDestination::openAIForTesting(*environment.responsesURLForTesting);
    }
#endif
    // Copied before the next statement moves `destination` away; swapping the two would read a
    // moved-from URL. The direct path asks for no connection reuse and reports no HTTP metrics.
    components.directRequestsURL = destination.url;
    components.transport = makeTransport(executor, components.workGate, std::move(destination), false, {}, environment);
}

// The managed path: the service's connection, the account-token credential
// and a transport bound to its request endpoint. Connections are kept only
// when asked for and the endpoint is https.
void addManagedPath(Components& components, const boost::asio::any_io_executor& executor,
                    const ManagedServiceConfiguration& configuration, std::shared_ptr<AccountAuthenticating> account,
                    bool reuseRequested, OpenAIHTTPMetricsSink metrics,
                    const OpenAIAssistantProviderEnvironment& environment) {
    // The account is shared by the credential and the connection: copied here, moved into the
    // connection on the next line, so this order has to stay.
    components.managedCredentials.emplace(components.workGate,
                                          std::make_shared<ManagedAccountCredentials>(account));
    components.managedConnection = std::make_shared<const ManagedAssistantConnection>(configuration, std::move(account));
    URL base = configuration.assistantAPIBaseURL();
#if defined(NIMBRA_TESTING_SEAMS)
    // Replaced before the request and keep-alive URLs are derived, so both point at the same base.
    if (environment.managedBaseURLForTesting) base = *environment.managedBaseURLForTesting;
#endif
    AssistantHTTPDestination destination =
        AssistantHTTPDestination::managed(base.appendingPathComponent(ManagedAssistantConnection::requestsPath));
    components.managedRequestsURL = destination.url;
    components.managedKeepAliveURL = base.appendingPathComponent("v1/connection-keepalive");
    // Reuse needs both conditions: a request for it with an http base, such as a loopback test
    // server, still gives false, and that same value goes to the member and to the transport.
    const bool reuses = reuseRequested && destination.url.scheme() == "https";
    components.reusesManagedConnections = reuses;
    components.managedTransport =
        makeTransport(executor, components.workGate, std::move(destination), reuses, std::move(metrics), environment);
}

} // namespace

// ---- Construction -----------------------------------------------------------------

std::shared_ptr<OpenAIAssistantProvider> OpenAIAssistantProvider::make(
    boost::asio::any_io_executor executor, std::shared_ptr<NimbraKeyringCredentialStore> credentials,
    std::shared_ptr<ApplicationWorkGate> workGate, std::optional<ManagedServiceConfiguration> managedConfiguration,
    std::shared_ptr<AccountAuthenticating> account, OpenAIAssistantProviderEnvironment environment) {
    Components components;
    components.clock = environment.clock;
    // `credentials` must not be null, since it is dereferenced here when no gate is given and
    // again below in any case. A gate passed in wins over the store's.
    components.workGate = workGate ? std::move(workGate) : credentials->workGate();
    // The text history exists only when the managed profile switches the screen follow-up on;
    // otherwise the pointer stays null and later uses have to test it.
    if (usesScreenFollowUp(managedConfiguration)) {
        components.testingScreenTextHistory = std::make_shared<TestingScreenTextHistory>();
    }
    // The receiver takes the store's own gate, not components.workGate. If the caller passed a
    // different gate, compatibleComponents() finds the mismatch and throws.
    components.credentials.emplace(credentials->workGate(), credentials->providerBackend());
    addDirectPath(components, executor, environment);
    // A managed configuration without an account adds no managed path, so managed requests are
    // then answered as not configured while the direct path still works.
    if (managedConfiguration && account) {
        addManagedPath(components, executor, *managedConfiguration, std::move(account),
                       managedConfiguration->usesScopedStartupOptimizations(), {}, environment);
    }
    return std::make_shared<OpenAIAssistantProvider>(std::move(executor), std::move(components));
}

std::shared_ptr<OpenAIAssistantProvider> OpenAIAssistantProvider::make(boost::asio::any_io_executor executor,
                                                                       TestingHooks hooks,
                                                                       OpenAIAssistantProviderEnvironment environment) {
    // This variant adds no direct path: the personal-key receiver and transport stay empty, so
    // validConfiguration() refuses an openAI configuration here.
    Components components;
    components.clock = environment.clock;
    components.workGate = std::move(hooks.workGate);
    components.testingScreenOCR = hooks.testingScreenOCR;
    components.testingScreenOCROverlap = hooks.testingScreenOCROverlap;
    const auto& managed = hooks.managedConfiguration;
    // The image handoff is dropped unless the managed configuration has a native optimization
    // profile, even if the hooks supply one.
    if (managed && managed->nativeOptimizationProfile()) components.testingImageHandoff = hooks.testingImageHandoff;
    if (usesScreenFollowUp(managed)) {
        // A history supplied by the test is shared with it, so the test can look at what the
        // provider stores; otherwise a fresh one is made.
        components.testingScreenTextHistory = hooks.testingScreenTextHistory
                                                  ? std::move(hooks.testingScreenTextHistory)
                                                  : std::make_shared<TestingScreenTextHistory>();
    }
    components.testingLatencyMetrics = std::move(hooks.testingLatencyMetrics);
    components.testingScreenPointer = std::move(hooks.testingScreenPointer);
    if (managed) {
        // Two switches must agree before reuse is even requested, and addManagedPath() then adds
        // its https condition. With the hook on but the configuration's startup optimizations off,
        // the result is false.
        const bool reuse = hooks.reusesTestingConnections && managed->usesScopedStartupOptimizations();
        addManagedPath(components, executor, *managed, std::move(hooks.account), reuse,
                       std::move(hooks.testingHTTPMetrics), environment);
    }
    return std::make_shared<OpenAIAssistantProvider>(std::move(executor), std::move(components));
}

// The base class is initialized before the members, so it copies `executor` before executor_ takes
// it by move. The clock pointer is dereferenced without a test, so the environment must supply
// one. The preparation issuer is a random UUID drawn anew for this instance.
OpenAIAssistantProvider::OpenAIAssistantProvider(boost::asio::any_io_executor executor, Components components)
    : Actor(executor), executor_(std::move(executor)), clock_(*components.clock),
      workGate_(std::move(components.workGate)), credentials_(std::move(components.credentials)),
      transport_(std::move(components.transport)), managedConnection_(std::move(components.managedConnection)),
      managedCredentials_(std::move(components.managedCredentials)),
      managedTransport_(std::move(components.managedTransport)), testingScreenOCR_(components.testingScreenOCR),
      testingScreenOCROverlap_(components.testingScreenOCROverlap),
      testingImageHandoff_(std::move(components.testingImageHandoff)),
      testingLatencyMetrics_(std::move(components.testingLatencyMetrics)),
      testingScreenTextHistory_(std::move(components.testingScreenTextHistory)),
      testingScreenPointer_(std::move(components.testingScreenPointer)),
      localPreparationIssuer_(UUID::random()), directRequestsURL_(std::move(components.directRequestsURL)),
      managedRequestsURL_(std::move(components.managedRequestsURL)),
      managedKeepAliveURL_(std::move(components.managedKeepAliveURL)),
      reusesManagedConnections_(components.reusesManagedConnections) {}

OpenAIAssistantProvider::~OpenAIAssistantProvider() = default;

// ---- Configuration checks -----------------------------------------------------------

const ManagedServiceConfiguration* OpenAIAssistantProvider::managedConfiguration() const noexcept {
    // Null means there is no managed path. The pointer refers into the connection the provider
    // holds, so it must not be kept beyond the provider's life.
    return managedConnection_ ? &managedConnection_->configuration() : nullptr;
}

// Decides whether a configuration can be served by the parts present, without touching the network
// or the keyring. The provider-wide refusals come first, then the parts of the chosen path are
// checked.
bool OpenAIAssistantProvider::validConfiguration(const AssistantModelConfiguration& configuration) const {
    const ManagedServiceConfiguration* managed = managedConfiguration();
    // An interactive assistant profile binds the provider to the managed service: a personal-key
    // configuration is refused even when its credentials and transport exist.
    if (managed && managed->interactiveAssistantProfile() &&
        configuration.provider != AssistantProviderKind::managedService) {
        return false;
    }
    // Either testing OCR setting refuses the configuration, whichever provider it names.
    if (testingScreenOCROverlap_ || testingScreenOCR_) return false;
    switch (configuration.provider) {
    case AssistantProviderKind::managedService:
        // The connection is tested first because the next call goes through it; the same order
        // protects the direct case below.
        return managedConnection_ && managedConnection_->validConfiguration(configuration) && managedTransport_;
    case AssistantProviderKind::openAI:
        return credentials_ && transport_ && OpenAIRequestBuilder::validConfiguration(configuration);
    }
    // Reached only by a value outside the two enumerators, which is refused like any other
    // unusable configuration.
    return false;
}

// Compares gates by pointer identity, so two separate gates never match however alike they are.
// Absent parts are skipped. The managed receiver needs no test, since addManagedPath() builds it
// from the provider's own gate.
void OpenAIAssistantProvider::compatibleComponents() const {
    const bool compatible = (!credentials_ || credentials_->workGate() == workGate_) &&
                            (!transport_ || transport_->workGate() == workGate_) &&
                            (!managedTransport_ || managedTransport_->workGate() == workGate_);
    if (!compatible) throw AssistantWorkError(AssistantWorkError::Code::incompatibleGate);
}

const OpenAIProviderCredentialReceiver& OpenAIAssistantProvider::credentials(
    const AssistantModelConfiguration& configuration) const {
    // Anything but managedService selects the personal-key receiver. The returned reference points
    // into the provider and lives no longer than it; an empty choice fails with notConfigured
    // instead of falling back to the other path.
    const auto& receiver =
        configuration.provider == AssistantProviderKind::managedService ? managedCredentials_ : credentials_;
    if (!receiver) fail(Code::notConfigured);
    return *receiver;
}

const std::shared_ptr<OpenAIHTTPTransport>& OpenAIAssistantProvider::transport(
    const AssistantModelConfiguration& configuration) const {
    // Chooses by the same rule as credentials(), so a request cannot pair one path's key with the
    // other path's transport.
    const auto& chosen =
        configuration.provider == AssistantProviderKind::managedService ? managedTransport_ : transport_;
    if (!chosen) fail(Code::notConfigured);
    return chosen;
}

std::optional<TestingScreenOCRMode> OpenAIAssistantProvider::screenOCRProfile(
    const AssistantModelConfiguration& configuration) const {
    const ManagedServiceConfiguration* managed = managedConfiguration();
    // A model the configuration lists as a frozen interactive profile gets accurate recognition,
    // ahead of the testing mode. Other models fall through to the testing mode, which may be
    // empty.
    if (managed && managed->interactiveAssistantProfile() &&
        managed->frozenInteractiveProfile(configuration.modelIdentifier)) {
        return TestingScreenOCRMode::accurate;
    }
    return testingScreenOCR_;
}

bool OpenAIAssistantProvider::localInputPreparationEnabled() const {
    const ManagedServiceConfiguration* managed = managedConfiguration();
    // The interactive profile turns preparation on by itself; the testing overlap flag counts only
    // without that profile.
    if (managed && managed->interactiveAssistantProfile()) return true;
    return testingScreenOCROverlap_;
}

// ---- Readiness ----------------------------------------------------------------------

boost::asio::awaitable<AssistantProviderReadiness> OpenAIAssistantProvider::readiness(
    AssistantModelConfiguration configuration, CancellationToken cancellation) {
    // Answered before a call is prepared, so an unusable configuration leaves nothing in the gate
    // to finish.
    if (!validConfiguration(configuration)) co_return AssistantProviderReadiness::notConfigured;
    DirectNativeAssistantCall::Pointer call;
    try {
        // The check runs as an admitted operation like one from outside. If the gate refuses it,
        // the caller gets credentialUnavailable rather than an exception.
        call = DirectNativeAssistantCall::prepareReadiness(workGate_, configuration);
    } catch (...) {
        co_return AssistantProviderReadiness::credentialUnavailable;
    }
    // The pessimistic value also stands when the reply holds something other than a readiness.
    AssistantProviderReadiness result = AssistantProviderReadiness::credentialUnavailable;
    try {
        AssistantProviderReply reply = co_await executeAssistantProvider(call->operation(), cancellation);
        if (const auto* value = std::get_if<AssistantProviderReadiness>(&reply.value)) result = *value;
    } catch (...) {
        result = AssistantProviderReadiness::credentialUnavailable;
    }
    // Reached after success and failure, since the catch above swallows the exception; an early
    // return inside the try would leave the call unfinished.
    call->finish();
    co_return result;
}

boost::asio::awaitable<AssistantProviderReply> OpenAIAssistantProvider::executeAssistantProvider(
    std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) {
    // Runs execute() on the actor's strand, where the provider's state may be touched.
    // shared_from_this() keeps the provider alive across the hop and requires that a shared_ptr
    // owns it, as the make functions arrange.
    co_return co_await callOnActor(strand(), shared_from_this(), &OpenAIAssistantProvider::execute,
                                   std::move(operation), std::move(cancellation));
}

boost::asio::awaitable<AssistantProviderReply> OpenAIAssistantProvider::execute(
    std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) {
    switch (operation->kind()) {
    case AssistantProviderOperationKind::readiness: co_return co_await executeReadiness(operation, cancellation);
    case AssistantProviderOperationKind::cancel: co_return co_await executeCancel(operation);
    // Leaves the switch for the stream start below, which is an ordinary call without suspension
    // and here carries no locally prepared input.
    case AssistantProviderOperationKind::stream: break;
    }
    co_return executeStream(operation, nullptr);
}

AssistantProviderReply OpenAIAssistantProvider::executeStream(const std::shared_ptr<AssistantProviderOperation>& operation,
                                                              std::shared_ptr<AssistantPreparedLocalInput> prepared) {
    // Claimed outside the try: if the claim throws, there is no receipt to finish.
    auto receipt = operation->claimStream(*workGate_);
    try {
        AssistantProviderEventStream events = begin(*receipt, nullptr, std::move(prepared));
        // The receipt covers only the start of the stream. It is finished before the caller reads
        // a single event, so it must not be used to track the stream's life.
        receipt->finish();
        return AssistantProviderReply{std::make_shared<AssistantProviderEventStream>(std::move(events))};
    } catch (...) {
        // A start that failed still has to give its receipt back before the error goes on to the
        // caller.
        receipt->finish();
        throw;
    }
}

boost::asio::awaitable<AssistantProviderReply> OpenAIAssistantProvider::executeReadiness(
    const std::shared_ptr<AssistantProviderOperation>& operation, CancellationToken cancellation) {
    auto receipt = operation->claimReadiness(*workGate_);
    // The error is parked here so that the single finish() below serves both outcomes and runs
    // before anything is rethrown.
    std::exception_ptr failure;
    // Stays as it is when the configuration is refused, so that case answers notConfigured without
    // asking for the key's status.
    AssistantProviderReadiness readiness = AssistantProviderReadiness::notConfigured;
    try {
        // Runs before any credential is used, so parts on different gates end in incompatibleGate
        // and not in a status read under the wrong gate.
        compatibleComponents();
        if (validConfiguration(receipt->configuration())) {
            const OpenAIProviderCredentialReceiver& receiver = credentials(receipt->configuration());
            const AssistantCredentialStatus status = co_await receiver.status(receipt->work(), cancellation);
            readiness = OpenAIProviderPolicy::readiness(status);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return AssistantProviderReply{readiness};
}

// ---- Connection upkeep ----------------------------------------------------------------

boost::asio::awaitable<bool> OpenAIAssistantProvider::keepConnectionWarm() {
    const ManagedServiceConfiguration* managed = managedConfiguration();
    const auto profile = managed ? managed->nativeOptimizationProfile() : std::nullopt;
    // The managed path, a native profile and its keep-warm switch are all needed. False covers
    // both "not in use" and "the attempt failed", so callers cannot tell them apart.
    if (!profile || !ManagedOptimizationSwitches::usesConnectionKeepWarm(*profile) || !managedTransport_) {
        co_return false;
    }
    try {
        co_return co_await managedTransport_->keepTestingConnectionWarm(managedKeepAliveURL_);
    } catch (...) {
        co_return false;
    }
}

boost::asio::awaitable<void> OpenAIAssistantProvider::shutdownTestingConnections() {
    // The local testing data is discarded first and regardless of configuration, so it is gone
    // even when closing the transport fails or does not apply.
    if (testingImageHandoff_) testingImageHandoff_->discard();
    if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
    const ManagedServiceConfiguration* managed = managedConfiguration();
    // The transport is asked to close only under the startup optimizations, the same setting
    // without which the make functions request no connection reuse.
    if (managed && managed->usesScopedStartupOptimizations() && managedTransport_) {
        try {
            co_await managedTransport_->shutdownTestingConnections();
        } catch (...) {
            // Never fails: a transport that cannot close leaves nothing to do here.
        }
    }
}

boost::asio::awaitable<std::size_t> OpenAIAssistantProvider::flightCount() {
    auto self = shared_from_this();
    // The flights are read on the strand because they belong to the actor's state. `self` is held
    // by the closure, not by the coroutine frame, so the closure has to outlive the running
    // coroutine.
    auto count = [self]() -> boost::asio::awaitable<std::size_t> { co_return self->state_.flights.size(); };
    co_return co_await callOnActor(strand(), std::move(count));
}

} // namespace nimbra
