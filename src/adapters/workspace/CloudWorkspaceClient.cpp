#include "adapters/workspace/CloudWorkspaceClient.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/workspace/CloudWorkspaceWireProtocol.hpp"
#include "application/workspace/CloudWorkspaceCodec.hpp"
#include "foundation/Locked.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Timer.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;
using CloudWorkspaceWire::Action;

namespace {

[[noreturn]] void fail(Code code) { throw CloudWorkspaceError(code); }

// The behaviour switches, derived from the rollout profile once, at
// construction.
struct Switches {
    bool reusesTestingConnections = false;
    bool singleRPCAdmission = false;    // the one-call request admission works
    bool recordingReliability = false;  // throttling, 5xx rules, read retries, extra cancellation check
    bool writerFencedAdmission = false; // the admission with parent write IDs works
    bool leanWorkspace = false;         // writes are acknowledged by receipts
};

Switches switchesFor(const CloudWorkspaceClientSettings& settings, bool reuseConnections) {
    Switches switches;
    const auto& profile = settings.nativeOptimizationProfile;
    switches.reusesTestingConnections = reuseConnections && settings.usesScopedStartupOptimizations;
    switches.singleRPCAdmission = profile.has_value();
    switches.recordingReliability = profile.has_value();
    switches.writerFencedAdmission = profile && ManagedOptimizationSwitches::usesWriterFencedAdmission(*profile);
    switches.leanWorkspace = profile && ManagedOptimizationSwitches::usesLeanWorkspace(*profile);
    return switches;
}

// Failures of a write that prove the service refused it: they are reported
// as they are, with no read-back.
bool provesWriteRefused(Code code, bool recordingReliability) {
    switch (code) {
    case Code::signedOut:
    case Code::conflict:
    case Code::missing:
    case Code::busy:
    case Code::invalid:
    case Code::limit:
    case Code::parentChanged:
        return true;
    case Code::temporarilyLimited:
        return recordingReliability;
    default:
        return false;
    }
}

// A stored document shows a write when it carries the write's ID and exactly
// the content that was sent.
bool showsWrite(const CloudWorkspaceDocument& document, const CloudWorkspaceWire::WriteRequest& write) {
    return document.writeID == write.writeID && document.data == write.data && document.summary == write.summary &&
           document.active == write.active;
}

bool isUUIDString(const std::string& text) { return UUID::parse(text).has_value(); }

// The product's retry pause: a host-time timer of the async kit, which ends
// with CancellationError the moment `cancellation` is cancelled.
asio::awaitable<void> timerPause(std::chrono::milliseconds duration, CancellationToken cancellation) {
    return sleepFor(duration, std::move(cancellation));
}

// How far one exchange got, for the settling of a write.
struct ExchangeProgress {
    // The request was handed to the transport and may have reached the
    // service. Cleared again when the transport refused it before sending.
    bool handedToTransport = false;
    // The caller's cancellation was found set just before sending.
    bool cancelledBeforeSending = false;
};

} // namespace

CloudWorkspaceClientSettings CloudWorkspaceClientSettings::from(const ManagedServiceConfiguration& configuration) {
    return CloudWorkspaceClientSettings{configuration.apiBaseURL(), configuration.nativeOptimizationProfile(),
                                        configuration.usesScopedStartupOptimizations()};
}

// ---- The actor -----------------------------------------------------------------

struct CloudWorkspaceClient::Impl : Actor, std::enable_shared_from_this<Impl> {
    Impl(const asio::any_io_executor& executor, URL endpointURL, std::shared_ptr<AccountAuthenticating> accountService,
         std::shared_ptr<CloudWorkspaceHTTPTransport> httpTransport, Switches behaviour)
        : Actor(executor), endpoint(std::move(endpointURL)), account(std::move(accountService)),
          transport(std::move(httpTransport)), switches(behaviour), retryPause(timerPause) {
        state.activationEpoch = UUID::random();
    }

    const URL endpoint;
    const std::shared_ptr<AccountAuthenticating> account;
    const std::shared_ptr<CloudWorkspaceHTTPTransport> transport;
    const Switches switches;
    CloudWorkspaceRetryPause retryPause; // set before the first operation, then read only
    CloudWorkspaceWriterIdentity writerIdentity; // set before the first activation, then read only

    // Synchronous from any thread: compared and assigned under the lock only.
    Locked<std::optional<UpdateOperationID>> updateSuspension;

    struct State {
        UUID activationEpoch;                     // the latest activation that resets connections
        std::optional<CloudWorkspaceScope> scope; // none: no account active
        std::size_t activeOperations = 0;         // admitted store operations not yet ended
        std::vector<OneShot<>> idleWaiters;       // callers of waitForIdle, in arrival order
    };
    State state; // strand only

    // ---- Scope and admission ----------------------------------------------------

    void checkScope(const CloudWorkspaceScope& scope) const {
        if (!state.scope || !(*state.scope == scope)) fail(Code::accountChanged);
    }

    // Ends one counted operation exactly once, however the operation ends.
    class OperationGuard {
    public:
        explicit OperationGuard(Impl& owner) : owner_(&owner) {}
        OperationGuard(const OperationGuard&) = delete;
        OperationGuard& operator=(const OperationGuard&) = delete;
        ~OperationGuard() { owner_->leave(); }

    private:
        Impl* owner_; // the operation's frame holds the Impl alive
    };

    // Admission: suspension first (an update in progress refuses all new
    // work), then the caller's scope, then the count.
    [[nodiscard]] std::unique_ptr<OperationGuard> enter(const CloudWorkspaceScope& scope) {
        const bool suspended = updateSuspension.withLock([](const auto& held) { return held.has_value(); });
        if (suspended) fail(Code::busy);
        checkScope(scope);
        ++state.activeOperations;
        return std::make_unique<OperationGuard>(*this);
    }

    void leave() {
        --state.activeOperations;
        if (state.activeOperations != 0) return;
        std::vector<OneShot<>> waiters;
        waiters.swap(state.idleWaiters);
        // Each resumes by a post to its own executor, in this order.
        for (const auto& waiter : waiters) waiter.resume();
    }

    // ---- One exchange and the retry loop ------------------------------------------

    asio::awaitable<json::Object> rpcOnce(json::Object request, Action action, CloudWorkspaceScope scope,
                                          CancellationToken cancellation, ExchangeProgress& progress) {
        // The caller's scope, then its cancellation.
        checkScope(scope);
        cancellation.throwIfCancelled();
        // A fresh token; the account service's failure passes unchanged.
        AccountAccessToken token = co_await account->freshAccessToken(cancellation);
        // The scope may have changed while the token was fetched.
        checkScope(scope);
        if (switches.recordingReliability) cancellation.throwIfCancelled();
        // The token must belong to this scope's account and fit a header.
        CloudWorkspaceWire::checkAccessToken(token, scope);
        // The body (with "version"), refused over the body limit.
        std::string body = CloudWorkspaceWire::encodeRequestBody(std::move(request));
        // The request. A token too long for the Authorization header is
        // refused here, before sending, as the authentication failure it is.
        std::vector<CloudWorkspaceHTTPHeader> headers{
            {"Content-Type", std::string(CloudWorkspaceWire::contentType)},
            {"Authorization", CloudWorkspaceWire::authorizationHeaderValue(token)}};
        CloudWorkspaceHTTPRequest http{.url = endpoint,
                                       .body = std::move(body),
                                       .headers = std::move(headers),
                                       .replayable = action == Action::get || action == Action::list};
        const bool sendable = CloudWorkspaceHTTPRequestPolicy::isSendable(http, endpoint);
        progress.cancelledBeforeSending = cancellation.isCancelled();
        progress.handedToTransport = !progress.cancelledBeforeSending;

        CloudWorkspaceHTTPResponse response;
        bool noReply = false;
        try {
            response = co_await transport->send(std::move(http), cancellation);
        } catch (const CloudWorkspaceError& error) {
            noReply = true;
            // The transport's refusals that happen before anything leaves
            // this process: the reusable mode's `busy`, and a request it
            // will not send.
            if (error.code() == Code::busy || (error.code() == Code::invalid && !sendable)) {
                progress.handedToTransport = false;
            }
        } catch (...) {
            noReply = true;
        }
        // No HTTP reply: a scope change wins, else `unavailable`.
        if (noReply) {
            checkScope(scope);
            fail(Code::unavailable);
        }
        // With a reply: the scope, then cancellation.
        checkScope(scope);
        cancellation.throwIfCancelled();
        // Throttling, the envelope, the account, the error mapping.
        co_return CloudWorkspaceWire::readReply(action, response.status, response.body, scope.subject,
                                                switches.recordingReliability);
    }

    // Repeats a throttled read twice, after 150 ms and then 300 ms; the
    // throttle signal never leaves this loop.
    asio::awaitable<json::Object> rpc(json::Object request, Action action, CloudWorkspaceScope scope,
                                      CancellationToken cancellation, ExchangeProgress& progress) {
        for (int attempt = 0;; ++attempt) {
            try {
                co_return co_await rpcOnce(request, action, scope, cancellation, progress);
            } catch (const CloudWorkspaceWire::ThrottledReadSignal&) {
                // Throttled: pause and try again below.
            }
            if (attempt + 1 >= maximumReadAttempts) fail(Code::temporarilyLimited);
            cancellation.throwIfCancelled();
            checkScope(scope);
            co_await retryPause(attempt == 0 ? firstRetryPause : secondRetryPause, cancellation);
            cancellation.throwIfCancelled();
            checkScope(scope);
        }
    }

    // ---- Store operations, on the strand -------------------------------------------

    asio::awaitable<std::optional<CloudWorkspaceDocument>> get(CloudWorkspaceCollection collection, std::string id,
                                                              CloudWorkspaceScope scope,
                                                              CancellationToken cancellation) {
        auto guard = enter(scope);
        ExchangeProgress progress;
        json::Object reply = co_await rpc(CloudWorkspaceWire::getRequest(collection, id), Action::get, scope,
                                          cancellation, progress);
        co_return CloudWorkspaceWire::readGetReply(reply, id);
    }

    asio::awaitable<CloudWorkspacePage> list(CloudWorkspaceCollection collection, std::optional<std::string> parentID,
                                             std::optional<std::string> cursor, CloudWorkspaceScope scope,
                                             CancellationToken cancellation) {
        auto guard = enter(scope);
        ExchangeProgress progress;
        json::Object reply = co_await rpc(CloudWorkspaceWire::listRequest(collection, parentID, cursor), Action::list,
                                          scope, cancellation, progress);
        co_return CloudWorkspaceWire::readListReply(reply);
    }

    // The conditional write under `put` and both admissions.
    asio::awaitable<CloudWorkspaceDocument> write(CloudWorkspaceWire::WriteRequest write, CloudWorkspaceScope scope,
                                                  CancellationToken cancellation) {
        // Admission.
        auto guard = enter(scope);
        // Nothing is sent unless data and summary are objects within
        // their limits.
        CloudWorkspaceCodec::validateObject(write.data, CloudWorkspaceCodec::maximumDocumentBytes);
        CloudWorkspaceCodec::validateObject(write.summary, CloudWorkspaceCodec::maximumSummaryBytes);
        // The request object.
        write.writerID = scope.writerID;
        write.leanResponse = switches.leanWorkspace;

        // The exchange, and the reply that must show this very write.
        ExchangeProgress progress;
        std::exception_ptr failure;
        try {
            json::Object reply = co_await rpc(CloudWorkspaceWire::writeRequest(write), write.action(), scope,
                                              cancellation, progress);
            co_return CloudWorkspaceWire::readWriteReply(reply, write);
        } catch (...) {
            failure = std::current_exception();
        }

        // Settling the failure.
        // A replaced scope ends the write, whatever happened.
        checkScope(scope);
        // A request that never left this process wrote nothing: its failure
        // (cancellation, the account service's, a token for another account,
        // a refusal before sending) is the answer, never an open outcome.
        if (!progress.handedToTransport) {
            if (progress.cancelledBeforeSending) throw CancellationError();
            std::rethrow_exception(failure);
        }
        // The service's definite refusals pass unchanged.
        try {
            std::rethrow_exception(failure);
        } catch (const CloudWorkspaceError& error) {
            if (provesWriteRefused(error.code(), switches.recordingReliability)) throw;
        } catch (...) {
            // Any other failure leaves the outcome open.
        }
        // A cancelled caller gets no read-back.
        if (cancellation.isCancelled()) fail(Code::outcomeUnknown);
        // Read the document back (a counted operation of its own): it
        // settles the write only when it shows exactly this write.
        std::optional<CloudWorkspaceDocument> stored;
        try {
            stored = co_await get(write.collection, write.id, scope, cancellation);
        } catch (...) {
            stored.reset();
        }
        if (stored && showsWrite(*stored, write)) co_return std::move(*stored);
        fail(Code::outcomeUnknown);
    }

    asio::awaitable<void> remove(CloudWorkspaceCollection collection, std::string id, std::string expectedRevision,
                                 UUID writeID, CloudWorkspaceScope scope, CancellationToken cancellation) {
        auto guard = enter(scope);
        ExchangeProgress progress;
        json::Object reply = co_await rpc(
            CloudWorkspaceWire::deleteRequest(collection, id, expectedRevision, writeID, scope.writerID),
            Action::remove, scope, cancellation, progress);
        CloudWorkspaceWire::readDeleteReply(reply, id, writeID);
    }

    asio::awaitable<void> lease(CloudWorkspaceCollection collection, std::string id, CloudWorkspaceScope scope,
                                CancellationToken cancellation) {
        auto guard = enter(scope);
        ExchangeProgress progress;
        json::Object reply = co_await rpc(CloudWorkspaceWire::leaseRequest(collection, id, scope.writerID),
                                          Action::lease, scope, cancellation, progress);
        CloudWorkspaceWire::readLeaseReply(reply, id, scope.writerID);
    }

    asio::awaitable<void> release(CloudWorkspaceCollection collection, std::string id, CloudWorkspaceScope scope,
                                  CancellationToken cancellation) {
        auto guard = enter(scope);
        ExchangeProgress progress;
        json::Object reply = co_await rpc(CloudWorkspaceWire::releaseRequest(collection, id, scope.writerID),
                                          Action::release, scope, cancellation, progress);
        CloudWorkspaceWire::readReleaseReply(reply, id);
    }

    // ---- Lifecycle, on the strand --------------------------------------------------

    asio::awaitable<void> activate(std::optional<std::string> subject) {
        if (switches.reusesTestingConnections) {
            // Connections opened for the old account must not carry the new
            // one's requests: drop the scope, drain the connections, and bind
            // only if no later activation took over meanwhile.
            const UUID epoch = UUID::random();
            state.activationEpoch = epoch;
            state.scope.reset();
            co_await transport->resetTestingConnections();
            if (!(state.activationEpoch == epoch)) co_return;
        }
        if (subject) {
            const UUID writerID = writerIdentity ? writerIdentity(*subject) : UUID::random();
            state.scope = CloudWorkspaceScope{std::move(*subject), UUID::random(), writerID};
        } else {
            state.scope.reset();
        }
    }

    asio::awaitable<void> waitForIdle() {
        if (state.activeOperations == 0) co_return;
        OneShot<> waiter;
        state.idleWaiters.push_back(waiter);
        co_await waiter.wait();
    }
};

// ---- Construction ------------------------------------------------------------------

CloudWorkspaceClient::CloudWorkspaceClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CloudWorkspaceClient::~CloudWorkspaceClient() = default;

std::shared_ptr<CloudWorkspaceClient> CloudWorkspaceClient::make(asio::any_io_executor executor,
                                                                 const ManagedServiceConfiguration& configuration,
                                                                 std::shared_ptr<AccountAuthenticating> account,
                                                                 bool reuseConnections) {
    return make(std::move(executor), CloudWorkspaceClientSettings::from(configuration), std::move(account),
                reuseConnections, CloudWorkspaceTransportConfiguration{});
}

std::shared_ptr<CloudWorkspaceClient> CloudWorkspaceClient::make(
    asio::any_io_executor executor, CloudWorkspaceClientSettings settings,
    std::shared_ptr<AccountAuthenticating> account, bool reuseConnections,
    CloudWorkspaceTransportConfiguration transportConfiguration) {
    const Switches switches = switchesFor(settings, reuseConnections);
    URL endpoint = CloudWorkspaceWire::endpoint(settings.apiBaseURL);
    const bool transportReuses = switches.reusesTestingConnections && endpoint.scheme() == "https";
    auto transport = CurlCloudWorkspaceTransport::make(executor, endpoint, std::move(transportConfiguration), {},
                                                       transportReuses);
    return make(std::move(executor), std::move(settings), std::move(account), reuseConnections, std::move(transport));
}

std::shared_ptr<CloudWorkspaceClient> CloudWorkspaceClient::make(
    asio::any_io_executor executor, CloudWorkspaceClientSettings settings,
    std::shared_ptr<AccountAuthenticating> account, bool reuseConnections,
    std::shared_ptr<CloudWorkspaceHTTPTransport> transport) {
    auto impl = std::make_shared<Impl>(executor, CloudWorkspaceWire::endpoint(settings.apiBaseURL), std::move(account),
                                       std::move(transport), switchesFor(settings, reuseConnections));
    return std::shared_ptr<CloudWorkspaceClient>(new CloudWorkspaceClient(std::move(impl)));
}

const URL& CloudWorkspaceClient::endpoint() const noexcept { return impl_->endpoint; }

bool CloudWorkspaceClient::reusesTestingConnections() const noexcept {
    return impl_->switches.reusesTestingConnections;
}

void CloudWorkspaceClient::setWriterIdentity(CloudWorkspaceWriterIdentity identity) {
    impl_->writerIdentity = std::move(identity);
}

#if defined(NIMBRA_TESTING_SEAMS)
void CloudWorkspaceClient::setRetryPauseForTesting(CloudWorkspaceRetryPause pause) {
    impl_->retryPause = std::move(pause);
}

CloudWorkspaceRetryPause CloudWorkspaceClient::retryPauseForTesting() const { return impl_->retryPause; }
#endif

// ---- Lifecycle ------------------------------------------------------------------------
//
// Each async member names its operation first and then hands it to the strand:
// the operation owns the Impl (and its arguments) for as long as it runs.

asio::awaitable<void> CloudWorkspaceClient::activate(std::optional<std::string> subject) {
    auto operation = [impl = impl_, subject = std::move(subject)]() mutable {
        return impl->activate(std::move(subject));
    };
    return callOnActor(impl_->strand(), std::move(operation));
}

asio::awaitable<void> CloudWorkspaceClient::resetTestingConnections() {
    auto operation = [impl = impl_]() -> asio::awaitable<void> {
        if (impl->switches.reusesTestingConnections) co_await impl->transport->resetTestingConnections();
    };
    return callOnActor(impl_->strand(), std::move(operation));
}

void CloudWorkspaceClient::suspendForSoftwareUpdate(UpdateOperationID operation) {
    const bool refused = impl_->updateSuspension.withLock([&](auto& held) {
        if (!held) {
            held = operation;
            return false;
        }
        return !(*held == operation);
    });
    if (refused) fail(Code::busy);
}

void CloudWorkspaceClient::validateSoftwareUpdateSuspension(UpdateOperationID operation) const {
    const bool held =
        impl_->updateSuspension.withLock([&](const auto& current) { return current && *current == operation; });
    if (!held) fail(Code::busy);
}

void CloudWorkspaceClient::resumeAfterSoftwareUpdate(UpdateOperationID operation) {
    const bool resumed = impl_->updateSuspension.withLock([&](auto& held) {
        if (!held || !(*held == operation)) return false;
        held.reset();
        return true;
    });
    if (!resumed) fail(Code::busy);
}

asio::awaitable<void> CloudWorkspaceClient::waitForIdle() {
    auto operation = [impl = impl_]() { return impl->waitForIdle(); };
    return callOnActor(impl_->strand(), std::move(operation));
}

// ---- Store ----------------------------------------------------------------------------

asio::awaitable<CloudWorkspaceScope> CloudWorkspaceClient::currentScope() {
    auto operation = [impl = impl_]() -> asio::awaitable<CloudWorkspaceScope> {
        if (!impl->state.scope) fail(Code::signedOut);
        co_return *impl->state.scope;
    };
    return callOnActor(impl_->strand(), std::move(operation));
}

asio::awaitable<void> CloudWorkspaceClient::validate(CloudWorkspaceScope scope) {
    auto operation = [impl = impl_, scope = std::move(scope)]() -> asio::awaitable<void> {
        impl->checkScope(scope);
        co_return;
    };
    return callOnActor(impl_->strand(), std::move(operation));
}

asio::awaitable<std::optional<CloudWorkspaceDocument>> CloudWorkspaceClient::get(CloudWorkspaceCollection collection,
                                                                                std::string id,
                                                                                CloudWorkspaceScope scope,
                                                                                CancellationToken cancellation) {
    auto operation = [impl = impl_, collection, id = std::move(id), scope = std::move(scope),
                      cancellation = std::move(cancellation)]() {
        return impl->get(collection, id, scope, cancellation);
    };
    return callOnActor(impl_->strand(), std::move(operation));
}

asio::awaitable<CloudWorkspacePage> CloudWorkspaceClient::list(CloudWorkspaceCollection collection,
                                                               std::optional<std::string> parentID,
                                                               std::optional<std::string> cursor,
                                                               CloudWorkspaceScope scope,
                                                               CancellationToken cancellation) {
    auto operation = [impl = impl_, collection, parentID = std::move(parentID), cursor = std::move(cursor),
                      scope = std::move(scope), cancellation = std::move(cancellation)]() {
        return impl->list(collection, parentID, cursor, scope, cancellation);
    };
    return callOnActor(impl_->strand(), std::move(operation));
}

asio::awaitable<CloudWorkspaceDocument> CloudWorkspaceClient::put(CloudWorkspaceCollection collection, std::string id,
                                                                  std::optional<std::string> expectedRevision,
                                                                  UUID writeID, std::string data, std::string summary,
                                                                  bool active, CloudWorkspaceScope scope,
                                                                  CancellationToken cancellation) {
    CloudWorkspaceWire::WriteRequest write;
    write.collection = collection;
    write.id = std::move(id);
    write.expectedRevision = std::move(expectedRevision);
    write.writeID = writeID;
    write.data = std::move(data);
    write.summary = std::move(summary);
    write.active = active;
    auto operation = [impl = impl_, write = std::move(write), scope = std::move(scope),
                      cancellation = std::move(cancellation)]() { return impl->write(write, scope, cancellation); };
    return callOnActor(impl_->strand(), std::move(operation));
}

namespace {

CloudWorkspaceWire::WriteRequest admissionWrite(std::string id, std::string parentRevision, UUID writeID,
                                                std::string data, std::string summary) {
    CloudWorkspaceWire::WriteRequest write;
    write.collection = CloudWorkspaceCollection::requests;
    write.id = std::move(id);
    write.writeID = writeID;
    write.data = std::move(data);
    write.summary = std::move(summary);
    write.active = true;
    write.parentRevision = std::move(parentRevision);
    return write;
}

// The admissions' own checks run before anything else, so they refuse even
// while the client is suspended or the scope is stale.
asio::awaitable<CloudWorkspaceDocument> refuseInvalid() {
    fail(Code::invalid);
    co_return CloudWorkspaceDocument{};
}

} // namespace

asio::awaitable<CloudWorkspaceDocument> CloudWorkspaceClient::admitAssistantRequest(std::string id,
                                                                                    std::string parentRevision,
                                                                                    UUID writeID, std::string data,
                                                                                    std::string summary,
                                                                                    CloudWorkspaceScope scope,
                                                                                    CancellationToken cancellation) {
    if (!impl_->switches.singleRPCAdmission || !isUUIDString(parentRevision)) return refuseInvalid();
    auto operation = [impl = impl_,
                      write = admissionWrite(std::move(id), std::move(parentRevision), writeID, std::move(data),
                                             std::move(summary)),
                      scope = std::move(scope),
                      cancellation = std::move(cancellation)]() { return impl->write(write, scope, cancellation); };
    return callOnActor(impl_->strand(), std::move(operation));
}

asio::awaitable<CloudWorkspaceDocument> CloudWorkspaceClient::admitAssistantRequest(
    std::string id, std::string parentRevision, std::vector<UUID> parentWriteIDs, UUID writeID, std::string data,
    std::string summary, CloudWorkspaceScope scope, CancellationToken cancellation) {
    if (!impl_->switches.writerFencedAdmission || !isUUIDString(parentRevision)) return refuseInvalid();
    if (parentWriteIDs.size() < CloudWorkspaceWire::minimumParentWriteIDs ||
        parentWriteIDs.size() > CloudWorkspaceWire::maximumParentWriteIDs) {
        return refuseInvalid();
    }
    for (std::size_t i = 0; i < parentWriteIDs.size(); ++i) {
        for (std::size_t j = i + 1; j < parentWriteIDs.size(); ++j) {
            if (parentWriteIDs[i] == parentWriteIDs[j]) return refuseInvalid();
        }
    }
    auto write = admissionWrite(std::move(id), std::move(parentRevision), writeID, std::move(data), std::move(summary));
    write.parentWriteIDs = std::move(parentWriteIDs);
    auto operation = [impl = impl_, write = std::move(write), scope = std::move(scope),
                      cancellation = std::move(cancellation)]() { return impl->write(write, scope, cancellation); };
    return callOnActor(impl_->strand(), std::move(operation));
}

asio::awaitable<void> CloudWorkspaceClient::remove(CloudWorkspaceCollection collection, std::string id,
                                                   std::string expectedRevision, UUID writeID,
                                                   CloudWorkspaceScope scope, CancellationToken cancellation) {
    auto operation = [impl = impl_, collection, id = std::move(id), expectedRevision = std::move(expectedRevision),
                      writeID, scope = std::move(scope), cancellation = std::move(cancellation)]() {
        return impl->remove(collection, id, expectedRevision, writeID, scope, cancellation);
    };
    return callOnActor(impl_->strand(), std::move(operation));
}

asio::awaitable<void> CloudWorkspaceClient::lease(CloudWorkspaceCollection collection, std::string id,
                                                  CloudWorkspaceScope scope, CancellationToken cancellation) {
    auto operation = [impl = impl_, collection, id = std::move(id), scope = std::move(scope),
                      cancellation = std::move(cancellation)]() {
        return impl->lease(collection, id, scope, cancellation);
    };
    return callOnActor(impl_->strand(), std::move(operation));
}

asio::awaitable<void> CloudWorkspaceClient::release(CloudWorkspaceCollection collection, std::string id,
                                                    CloudWorkspaceScope scope, CancellationToken cancellation) {
    auto operation = [impl = impl_, collection, id = std::move(id), scope = std::move(scope),
                      cancellation = std::move(cancellation)]() {
        return impl->release(collection, id, scope, cancellation);
    };
    return callOnActor(impl_->strand(), std::move(operation));
}

} // namespace nimbra
