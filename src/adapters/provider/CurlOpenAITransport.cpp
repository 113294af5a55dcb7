#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "adapters/account/BoundedAccountHTTP.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "adapters/http/CurlGlobal.hpp"
#include "adapters/provider/AssistantProviderFailing.hpp"
#include "adapters/provider/OpenAIExchange.hpp"
#include "adapters/provider/OpenAIHTTPSession.hpp"
#include "adapters/provider/OpenAIHTTPTransport.hpp"
#include "adapters/provider/OpenAITestingHTTPConnection.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {
namespace {

using Role = AssistantProviderWorkRole;

// The longest a remote cancel may take, and the most of its reply read.
constexpr std::chrono::seconds remoteCancelTimeout{5};
constexpr std::size_t remoteCancelResponseLimit = 4'096;

using providerfailing::fail;

// Finishes a scope on every way out of a block.
struct FinishOnExit {
    std::shared_ptr<AssistantProviderWorkScope> scope;
    ~FinishOnExit() {
        if (scope) scope->finish();
    }
};

} // namespace

// The transport's state; strand only unless marked.
class CurlOpenAITransportImpl : public std::enable_shared_from_this<CurlOpenAITransportImpl> {
public:
    // The one shutdown of the keep-warm connections in progress.
    struct ShutdownRun {
        bool finished = false;
        std::vector<OneShot<>> waiters;
    };

    CurlOpenAITransportImpl(boost::asio::any_io_executor executorToUse, std::shared_ptr<ApplicationWorkGate> gate,
                            AssistantHTTPDestination destinationToUse, CurlOpenAITransportConfiguration config,
                            OpenAIHTTPRetirementHooks hooksToUse, bool reuse, OpenAIHTTPMetricsSink sink)
        : strand(boost::asio::make_strand(executorToUse)), executor(executorToUse), workGate(std::move(gate)),
          configuration(std::move(config)), hooks(std::move(hooksToUse)), destination(std::move(destinationToUse)),
          metrics(std::move(sink)), reusesTestingConnections(reuse && destination.url.scheme() == "https"),
          sessions(curlOpenAIHTTPSessionFactory(executorToUse)), cancelEngine(http::CurlEngine::make(executorToUse)) {}

    boost::asio::awaitable<OpenAIHTTPEventStream> stream(AssistantHTTPRequest request, AssistantRequestIdentity identity,
                                                         std::shared_ptr<AssistantProviderWorkScope> scope);
    boost::asio::awaitable<OpenAIHTTPEventStream> begin(AssistantHTTPRequest request, AssistantRequestIdentity identity,
                                                        std::shared_ptr<AssistantProviderWorkScope> receiver);
    boost::asio::awaitable<std::shared_ptr<OpenAITestingHTTPConnection>> testingConnectionFor(
        const AssistantHTTPRequest& request, AssistantRequestIdentity identity,
        OpenAIHTTPSessionConfiguration configuration);
    boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity,
                                        std::shared_ptr<AssistantProviderWorkScope> scope);
    void completed(const AssistantRequestIdentity& identity);
    bool keepTestingConnectionWarm(const URL& url);
    boost::asio::awaitable<void> shutdownTestingConnections();
    void pruneRetired();
    void stop();

    // The configuration of each new session: nothing cached or stored; the
    // time-out is the request's (see `sanitize`).
    OpenAIHTTPSessionConfiguration makeConfiguration() const {
        OpenAIHTTPSessionConfiguration made;
        made.transport = configuration;
        return made;
    }
    static void sanitize(OpenAIHTTPSessionConfiguration& made, double timeoutInterval) {
        made.timeoutInterval = timeoutInterval;
    }
    std::optional<AccountOAuthRequest> remoteCancelRequest(const AssistantHTTPRequest& request) const;

    http::CurlGlobal curl; // first in, last out: libcurl outlives the engines
    Strand strand;
    const boost::asio::any_io_executor executor;
    const std::shared_ptr<ApplicationWorkGate> workGate;
    const CurlOpenAITransportConfiguration configuration;
    const OpenAIHTTPRetirementHooks hooks;
    const AssistantHTTPDestination destination;
    const OpenAIHTTPMetricsSink metrics;
    const bool reusesTestingConnections;
    const OpenAIHTTPSessionFactory sessions;
    // Remote cancels: each on a connection of its own.
    const std::shared_ptr<http::CurlEngine> cancelEngine;

    std::shared_ptr<OpenAITestingHTTPConnection> testingConnection;
    bool testingShutdown = false;
    std::shared_ptr<ShutdownRun> testingShutdownTask;
    std::unordered_set<AssistantRequestIdentity> pendingConnections;
    std::unordered_map<AssistantRequestIdentity, std::shared_ptr<OpenAIExchange>> exchanges;
    std::unordered_map<AssistantRequestIdentity, AccountOAuthRequest> cancellationRequests;
};

// ---- Streaming ----------------------------------------------------------------------

boost::asio::awaitable<OpenAIHTTPEventStream> CurlOpenAITransportImpl::stream(
    AssistantHTTPRequest request, AssistantRequestIdentity identity, std::shared_ptr<AssistantProviderWorkScope> scope) {
    scope->validate(*workGate);
    scope->validateDelivery();
    // Only the attempt's producer streams, and only for its own owner.
    const auto& attemptIdentity = scope->attempt()->identity();
    if (scope->role() != Role::producer || !attemptIdentity || !(attemptIdentity->request.owner == identity.owner)) {
        throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    }
    // The stream runs under a scope of its own, forked from the attempt's.
    auto receiver = scope->fork(Role::transportStream);
    co_return co_await begin(std::move(request), identity, std::move(receiver));
}

boost::asio::awaitable<OpenAIHTTPEventStream> CurlOpenAITransportImpl::begin(
    AssistantHTTPRequest request, AssistantRequestIdentity identity,
    std::shared_ptr<AssistantProviderWorkScope> receiver) {
    // The receiver goes back to the gate on every way out, the stream's included.
    FinishOnExit finishReceiver{receiver};
    receiver->validate(*workGate);
    receiver->validateDelivery();
    destination.validate(request);
    if (testingShutdown) fail(AssistantFailureCode::cancelled);
    // Retired exchanges no longer count.
    pruneRetired();
    // At most two requests at once; a duplicate is refused, not queued.
    if (exchanges.contains(identity) || pendingConnections.contains(identity) ||
        exchanges.size() + pendingConnections.size() > 1) {
        fail(AssistantFailureCode::rateLimited);
    }
    // The connection is pending until the exchange exists.
    pendingConnections.insert(identity);
    std::exception_ptr failure;
    std::optional<OpenAIHTTPEventStream> events;
    try {
        auto made = makeConfiguration();
        receiver->validateDelivery();
        sanitize(made, request.timeoutInterval);
        // A reused testing connection, else a session of its own.
        auto connection = co_await testingConnectionFor(request, identity, made);
        // Others ran while this was suspended.
        receiver->validateDelivery();
        if (testingShutdown) fail(AssistantFailureCode::cancelled);
        pruneRetired();
        if (exchanges.contains(identity) || exchanges.size() > 1) fail(AssistantFailureCode::rateLimited);
        // Registration and start happen without a suspension between
        // them, so a cancel after registration always finds a started exchange.
        auto exchangeScope = receiver->fork(Role::exchange);
        auto exchange = std::make_shared<OpenAIExchange>(exchangeScope, hooks, destination, metrics, connection,
                                                         sessions);
        exchanges[identity] = exchange;
        // The request a cancellation will send to the server, kept for later.
        if (auto cancelRequest = remoteCancelRequest(request)) {
            cancellationRequests.insert_or_assign(identity, std::move(*cancelRequest));
        }
        try {
            events.emplace(exchange->start(request, made));
        } catch (...) {
            exchanges.erase(identity);
            cancellationRequests.erase(identity);
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    pendingConnections.erase(identity);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*events);
}

std::optional<AccountOAuthRequest> CurlOpenAITransportImpl::remoteCancelRequest(
    const AssistantHTTPRequest& request) const {
    if (!destination.requestsRemoteCancellation) return std::nullopt;
    const auto header = request.header(AssistantHTTPRequest::requestIDHeader);
    if (!header) return std::nullopt;
    const auto id = UUID::parse(*header);
    if (!id) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto authorization = request.header("Authorization")) headers.emplace_back("Authorization", *authorization);
    headers.emplace_back("Accept", "application/json");
    return AccountOAuthRequest{
        .method = "POST",
        .url = destination.url.appendingPathComponent(id->uppercaseString()).appendingPathComponent("cancel"),
        .headers = std::move(headers),
        .body = {},
        .timeout = remoteCancelTimeout,
    };
}

void CurlOpenAITransportImpl::pruneRetired() {
    std::erase_if(exchanges, [&](const auto& entry) {
        return entry.second->retirement()->isFinished() && !cancellationRequests.contains(entry.first);
    });
}

// ---- Cancelling ---------------------------------------------------------------------

boost::asio::awaitable<void> CurlOpenAITransportImpl::cancel(AssistantRequestIdentity identity,
                                                             std::shared_ptr<AssistantProviderWorkScope> scope) {
    scope->validate(*workGate);
    // Only the cancel receiver and the clean-up worker may cancel.
    if (scope->role() != Role::cancelReceiver && scope->role() != Role::cleanupWorker) {
        throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    }
    FinishOnExit finishCancel{scope->fork(Role::transportCancel)};
    hooks.cancelReceiverEntered();
    // Nothing to cancel once the exchange is gone.
    auto found = exchanges.find(identity);
    if (found == exchanges.end()) co_return;
    auto exchange = found->second;
    // Only the attempt that started the exchange may cancel it.
    if (exchange->attempt() != scope->attempt()) throw AssistantWorkError(AssistantWorkError::Code::invalidCommand);
    // A reply that already ended well is kept.
    co_await exchange->cancelJoiningSuccessfulEOF();
    // Only after retirement: the server never hears of a cancel before the
    // request is gone here. Its reply, or its failure, changes nothing.
    auto pending = cancellationRequests.extract(identity);
    if (!pending.empty()) {
        BoundedAccountHTTPOptions options;
#if defined(NIMBRA_TESTING_SEAMS)
        options.connectToForTesting = configuration.connectToForTesting;
        options.testingSeam = configuration.testingSeam;
#endif
        try {
            co_await BoundedAccountHTTP::send(cancelEngine, std::move(pending.mapped()), remoteCancelResponseLimit,
                                              remoteCancelTimeout, std::move(options), CancellationToken());
        } catch (...) {
        }
    }
    // Another admission may have registered the identity meanwhile.
    found = exchanges.find(identity);
    if (found != exchanges.end() && found->second == exchange) exchanges.erase(found);
}

void CurlOpenAITransportImpl::completed(const AssistantRequestIdentity& identity) {
    cancellationRequests.erase(identity);
    if (auto found = exchanges.find(identity); found != exchanges.end()) found->second->setSemanticCompletion();
}

// ---- Keep-warm connection -------------------------------------------------------

boost::asio::awaitable<std::shared_ptr<OpenAITestingHTTPConnection>> CurlOpenAITransportImpl::testingConnectionFor(
    const AssistantHTTPRequest& request, AssistantRequestIdentity identity,
    OpenAIHTTPSessionConfiguration configuration) {
    if (!reusesTestingConnections || testingShutdown) co_return nullptr;
    const OpenAITestingHTTPConnection::Scope scope(request, identity.owner);
    // The current connection, when idle and for the same scope; a busy one is not shared.
    if (auto current = testingConnection) {
        if (current->isIdle() && current->scope() == scope) co_return current;
        if (current->carriesExchange() && !current->isInvalidating() && !current->isRetired()) {
            co_return nullptr; // busy: this request takes a session of its own
        }
        // Mismatched, failing or finished: replaced, but only once it is gone.
        co_await current->shutdown();
        if (testingConnection == current) testingConnection.reset();
        // Another request may have made a connection meanwhile.
        if (testingConnection) {
            if (testingConnection->isIdle() && testingConnection->scope() == scope) co_return testingConnection;
            co_return nullptr;
        }
    }
    if (testingShutdown) co_return nullptr;
    testingConnection = OpenAITestingHTTPConnection::make(scope, configuration, sessions);
    hooks.sessionCreated();
    co_return testingConnection;
}

bool CurlOpenAITransportImpl::keepTestingConnectionWarm(const URL& url) {
    if (!reusesTestingConnections || testingShutdown || !testingConnection || !testingConnection->isIdle()) {
        return false;
    }
    return testingConnection->keepWarm(url);
}

boost::asio::awaitable<void> CurlOpenAITransportImpl::shutdownTestingConnections() {
    if (!reusesTestingConnections) co_return;
    testingShutdown = true;
    if (auto running = testingShutdownTask) {
        if (running->finished) co_return;
        OneShot<> waiter;
        running->waiters.push_back(waiter);
        co_await waiter.wait();
        co_return;
    }
    auto connection = testingConnection;
    if (!connection) co_return;
    auto run = std::make_shared<ShutdownRun>();
    testingShutdownTask = run;
    // A task of its own: a caller that gives up waiting does not stop it.
    auto shutdown = [connection, run]() -> boost::asio::awaitable<void> {
        co_await connection->shutdown();
        run->finished = true;
        auto waiters = std::move(run->waiters);
        run->waiters.clear();
        for (auto& waiter : waiters) waiter.resume();
    };
    boost::asio::co_spawn(strand, std::move(shutdown), boost::asio::detached);
    if (!run->finished) {
        OneShot<> waiter;
        run->waiters.push_back(waiter);
        co_await waiter.wait();
    }
    if (testingConnection == connection) testingConnection.reset();
}

void CurlOpenAITransportImpl::stop() {
    for (const auto& [identity, exchange] : exchanges) exchange->close(AssistantFailureCode::cancelled, true);
    if (testingConnection) {
        if (auto session = testingConnection->beginInvalidation()) session->invalidateAndCancel();
    }
    cancelEngine->stop();
}

// ---- The public face ----------------------------------------------------------------

std::shared_ptr<CurlOpenAITransport> CurlOpenAITransport::make(boost::asio::any_io_executor executor,
                                                               std::shared_ptr<ApplicationWorkGate> workGate,
                                                               AssistantHTTPDestination destination,
                                                               CurlOpenAITransportConfiguration configuration,
                                                               OpenAIHTTPRetirementHooks hooks,
                                                               bool reusesTestingConnections,
                                                               OpenAIHTTPMetricsSink metrics) {
    auto impl = std::make_shared<CurlOpenAITransportImpl>(std::move(executor), std::move(workGate),
                                                          std::move(destination), std::move(configuration),
                                                          std::move(hooks), reusesTestingConnections, std::move(metrics));
    return std::shared_ptr<CurlOpenAITransport>(new CurlOpenAITransport(std::move(impl)));
}

CurlOpenAITransport::CurlOpenAITransport(std::shared_ptr<CurlOpenAITransportImpl> impl) : impl_(std::move(impl)) {}

CurlOpenAITransport::~CurlOpenAITransport() {
    // Whatever still runs is cancelled; its sessions close on their own strands.
    auto impl = impl_;
    boost::asio::post(impl->strand, [impl] { impl->stop(); });
}

boost::asio::awaitable<OpenAIHTTPEventStream> CurlOpenAITransport::stream(
    AssistantHTTPRequest request, AssistantRequestIdentity identity, std::shared_ptr<AssistantProviderWorkScope> scope) {
    auto impl = impl_;
    return callOnActor(impl->strand, [impl, request = std::move(request), identity, scope = std::move(scope)]() mutable {
        return impl->stream(std::move(request), identity, std::move(scope));
    });
}

boost::asio::awaitable<void> CurlOpenAITransport::cancel(AssistantRequestIdentity identity,
                                                         std::shared_ptr<AssistantProviderWorkScope> scope) {
    auto impl = impl_;
    return callOnActor(impl->strand,
                       [impl, identity, scope = std::move(scope)]() { return impl->cancel(identity, scope); });
}

boost::asio::awaitable<void> CurlOpenAITransport::completed(AssistantRequestIdentity identity) {
    auto impl = impl_;
    return callOnActor(impl->strand, [impl, identity]() -> boost::asio::awaitable<void> {
        impl->completed(identity);
        co_return;
    });
}

std::shared_ptr<ApplicationWorkGate> CurlOpenAITransport::workGate() const { return impl_->workGate; }

boost::asio::awaitable<bool> CurlOpenAITransport::keepTestingConnectionWarm(URL url) {
    auto impl = impl_;
    return callOnActor(impl->strand, [impl, url = std::move(url)]() -> boost::asio::awaitable<bool> {
        co_return impl->keepTestingConnectionWarm(url);
    });
}

boost::asio::awaitable<void> CurlOpenAITransport::shutdownTestingConnections() {
    auto impl = impl_;
    return callOnActor(impl->strand, [impl]() { return impl->shutdownTestingConnections(); });
}

const AssistantHTTPDestination& CurlOpenAITransport::destination() const noexcept {
    return impl_->destination;
}

bool CurlOpenAITransport::reusesTestingConnections() const noexcept {
    return impl_->reusesTestingConnections;
}

} // namespace nimbra
