#include "adapters/workspace/CloudWorkspaceHTTPTransport.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "adapters/http/CurlExchange.hpp"
#include "adapters/http/CurlGlobal.hpp"
#include "adapters/workspace/CloudWorkspaceExchange.hpp"
#include "adapters/workspace/CloudWorkspaceTestingConnection.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {
namespace {

using Code = CloudWorkspaceError::Code;
using workspace::CloudWorkspaceConnectionScope;
using workspace::CloudWorkspaceExchange;
using workspace::CloudWorkspaceTestingConnection;

// Calls of the reusable mode in progress at once, and connections kept.
constexpr std::size_t maximumPendingCalls = 4;
constexpr std::size_t maximumConnections = 2;

// RFC 9110 token characters.
bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace

std::optional<std::string> CloudWorkspaceHTTPRequest::header(std::string_view name) const {
    for (const auto& field : headers) {
        if (http::headerNamesEqual(field.name, name)) return field.value;
    }
    return std::nullopt;
}

namespace CloudWorkspaceHTTPRequestPolicy {

bool isSendableHeader(const CloudWorkspaceHTTPHeader& header) noexcept {
    if (header.name.empty() || header.name.size() > CloudWorkspaceHTTPLimits::maximumHeaderNameBytes) return false;
    if (!std::all_of(header.name.begin(), header.name.end(), isTokenCharacter)) return false;
    if (header.value.size() > CloudWorkspaceHTTPLimits::maximumHeaderValueBytes) return false;
    return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool isSendable(const CloudWorkspaceHTTPRequest& request, const URL& endpoint) noexcept {
    if (!(request.url == endpoint)) return false;
    if (endpoint.scheme() != "https") return false;
    if (request.method != "POST") return false;
    if (!request.body || request.body->size() > CloudWorkspaceHTTPLimits::maximumBodyBytes) return false;
    if (request.timeout != CloudWorkspaceHTTPLimits::timeout) return false;
    if (request.headers.size() > CloudWorkspaceHTTPLimits::maximumHeaderFields) return false;
    return std::all_of(request.headers.begin(), request.headers.end(), isSendableHeader);
}

} // namespace CloudWorkspaceHTTPRequestPolicy

// ---- The transport's state ---------------------------------------------------

struct CurlCloudWorkspaceTransport::Impl : std::enable_shared_from_this<Impl> {
    // A reset of the reusable connections; strand only.
    struct ResetRun {
        bool finished = false;
        std::vector<OneShot<>> waiters;
    };
    struct ResetInProgress {
        UUID id;
        std::shared_ptr<ResetRun> run;
    };

    Impl(boost::asio::any_io_executor executor, URL endpointURL, CloudWorkspaceTransportConfiguration config,
         CloudWorkspaceHTTPHooks callbacks, bool reuse)
        : strand(boost::asio::make_strand(executor)), endpoint(std::move(endpointURL)),
          configuration(std::move(config)), hooks(std::move(callbacks)),
          reusesTestingConnections(reuse && endpoint.scheme() == "https"),
          exchangeSetup(std::make_shared<const workspace::CloudWorkspaceExchangeSetup>(
              workspace::CloudWorkspaceExchangeSetup{configuration, hooks})),
          oneShotEngine(http::CurlEngine::make(executor)) {}

    boost::asio::awaitable<CloudWorkspaceHTTPResponse> send(CloudWorkspaceHTTPRequest request,
                                                            CancellationToken cancellation);
    boost::asio::awaitable<std::shared_ptr<CloudWorkspaceTestingConnection>> reusableConnection(
        const CloudWorkspaceHTTPRequest& request, UUID callEpoch, UUID reservationID);
    boost::asio::awaitable<void> resetTestingConnections();
    boost::asio::awaitable<void> waitForReset(std::shared_ptr<ResetRun> run);
    void endCall(const UUID& reservationID, const std::shared_ptr<CloudWorkspaceTestingConnection>& connection);
    void stop();

    // A call's reservation only has to differ from every other of this
    // transport: a count does, without a draw from the system's random
    // source on every call.
    UUID nextReservationID() {
        UUID::Bytes bytes{};
        std::uint64_t count = ++reservationsMade;
        for (std::size_t i = bytes.size(); count != 0; --i, count >>= 8) bytes[i - 1] = static_cast<std::uint8_t>(count);
        return UUID(bytes);
    }

    http::CurlGlobal curl; // first in, last out: libcurl outlives the engines
    Strand strand;
    const URL endpoint;
    const CloudWorkspaceTransportConfiguration configuration;
    const CloudWorkspaceHTTPHooks hooks;
    const bool reusesTestingConnections;
    const std::shared_ptr<const workspace::CloudWorkspaceExchangeSetup> exchangeSetup;
    // One-shot exchanges: each opens a connection of its own and closes it.
    const std::shared_ptr<http::CurlEngine> oneShotEngine;

    // Reusable mode; strand only.
    std::vector<std::shared_ptr<CloudWorkspaceTestingConnection>> connections; // creation order, at most two
    std::vector<UUID> pending;                                                 // at most four
    std::unordered_map<UUID, std::shared_ptr<CloudWorkspaceExchange>> exchanges;
    std::optional<ResetInProgress> reset;
    UUID epoch = UUID::random();
    std::uint64_t reservationsMade = 0;
};

boost::asio::awaitable<CloudWorkspaceHTTPResponse> CurlCloudWorkspaceTransport::Impl::send(
    CloudWorkspaceHTTPRequest request, CancellationToken cancellation) {
    // A call cancelled before anything exists ends as a cancellation.
    cancellation.throwIfCancelled();
    // Only the workspace call goes out; anything else is refused before
    // the network is touched.
    if (!CloudWorkspaceHTTPRequestPolicy::isSendable(request, endpoint)) throw CloudWorkspaceError(Code::invalid);
    // Each call has a reservation id, and the epoch it started in.
    const UUID reservationID = nextReservationID();
    const UUID callEpoch = epoch;

    std::shared_ptr<CloudWorkspaceTestingConnection> connection;
    std::exception_ptr failure;
    std::optional<CloudWorkspaceHTTPResponse> response;
    bool unstarted = false;
    try {
        // The reusable mode admits at most four calls and none during a
        // reset; it re-checks after looking, because looking may suspend.
        if (reusesTestingConnections) {
            if (reset || pending.size() >= maximumPendingCalls) throw CloudWorkspaceError(Code::busy);
            pending.push_back(reservationID);
            connection = co_await reusableConnection(request, callEpoch, reservationID);
            cancellation.throwIfCancelled();
            if (reset || epoch != callEpoch) throw CloudWorkspaceError(Code::busy);
        } else {
            cancellation.throwIfCancelled();
        }
        auto exchange = std::make_shared<CloudWorkspaceExchange>(
            reservationID, connection ? nullptr : oneShotEngine, connection, exchangeSetup);
        if (reusesTestingConnections) exchanges.emplace(reservationID, exchange);
        // Cancellation tears the transfer down from whatever thread
        // cancels; the result still comes only from the exchange's barrier.
        try {
            CancellationRegistration registration = cancellation.onCancel([exchange] { exchange->cancel(); });
            response = co_await exchange->perform(std::move(request));
        } catch (...) {
            unstarted = exchange->unstartedFailure();
            if (!unstarted) throw;
        }
        if (unstarted) {
            // The connection refused to start: close it for good first.
            co_await connection->shutdown();
            exchange->retireAfterUnstartedFailure();
            throw CloudWorkspaceError(Code::busy);
        }
        // A reply that arrived for a call cancelled meanwhile is dropped.
        cancellation.throwIfCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    // Every exit.
    endCall(reservationID, connection);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*response);
}

void CurlCloudWorkspaceTransport::Impl::endCall(const UUID& reservationID,
                                                const std::shared_ptr<CloudWorkspaceTestingConnection>& connection) {
    if (connection) connection->releaseUnusedReservation(reservationID);
    std::erase(pending, reservationID);
    exchanges.erase(reservationID);
}

boost::asio::awaitable<std::shared_ptr<CloudWorkspaceTestingConnection>>
CurlCloudWorkspaceTransport::Impl::reusableConnection(const CloudWorkspaceHTTPRequest& request, UUID callEpoch,
                                                      UUID reservationID) {
    const auto scope = CloudWorkspaceConnectionScope::of(request);
    for (int round = 0; round < 2; ++round) {
        // Nothing is handed out during a reset or to a call from before one.
        if (reset || epoch != callEpoch) co_return nullptr;
        // Reuse an open connection of the same endpoint and credential.
        for (const auto& candidate : connections) {
            if (candidate->scope() == scope && candidate->reserve(reservationID)) co_return candidate;
        }
        if (round == 1) break;
        // Make room by evicting at most one connection, then look once more.
        auto found = std::find_if(connections.begin(), connections.end(),
                                  [](const auto& candidate) { return candidate->isEvictable(); });
        if (found == connections.end()) break;
        auto victim = *found;
        co_await victim->shutdown();
        std::erase(connections, victim);
    }
    // Two connections busy: the call goes on a one-shot transfer.
    if (connections.size() >= maximumConnections) co_return nullptr;
    // Room for another connection.
    auto created = CloudWorkspaceTestingConnection::make(strand.get_inner_executor(), scope, hooks);
    connections.push_back(created);
    if (created->reserve(reservationID)) co_return created;
    co_return nullptr;
}

boost::asio::awaitable<void> CurlCloudWorkspaceTransport::Impl::waitForReset(std::shared_ptr<ResetRun> run) {
    if (run->finished) co_return;
    OneShot<> waiter;
    run->waiters.push_back(waiter);
    co_await waiter.wait();
}

boost::asio::awaitable<void> CurlCloudWorkspaceTransport::Impl::resetTestingConnections() {
    if (!reusesTestingConnections) co_return;
    // One reset at a time: a second caller waits for the first.
    if (reset) {
        const ResetInProgress current = *reset;
        co_await waitForReset(current.run);
        if (reset && reset->id == current.id) {
            connections.clear();
            reset.reset();
        }
        co_return;
    }
    // Calls that began before now find the epoch changed.
    epoch = UUID::random();
    const UUID id = UUID::random();
    std::vector<std::shared_ptr<CloudWorkspaceExchange>> runningExchanges;
    for (const auto& [reservation, exchange] : exchanges) runningExchanges.push_back(exchange);
    auto runningConnections = connections;
    auto run = std::make_shared<ResetRun>();
    // Its own task: a caller that gives up waiting does not stop the drain.
    boost::asio::co_spawn(
        strand,
        [run, runningExchanges, runningConnections]() -> boost::asio::awaitable<void> {
            for (const auto& exchange : runningExchanges) exchange->cancel();
            for (const auto& exchange : runningExchanges) co_await exchange->waitUntilRetired();
            for (const auto& connection : runningConnections) co_await connection->shutdown();
            run->finished = true;
            auto waiters = std::move(run->waiters);
            run->waiters.clear();
            for (auto& waiter : waiters) waiter.resume();
        },
        boost::asio::detached);
    // This reset is the one in progress.
    reset = ResetInProgress{id, run};
    hooks.resetEntered();
    co_await waitForReset(run);
    // Only the reset that is still current drops the connections.
    if (reset && reset->id == id) {
        connections.clear();
        reset.reset();
    }
}

void CurlCloudWorkspaceTransport::Impl::stop() {
    oneShotEngine->stop();
    for (const auto& connection : connections) connection->engine()->stop();
}

// ---- The public face -----------------------------------------------------------

std::shared_ptr<CurlCloudWorkspaceTransport> CurlCloudWorkspaceTransport::make(
    boost::asio::any_io_executor executor, URL endpoint, CloudWorkspaceTransportConfiguration configuration,
    CloudWorkspaceHTTPHooks hooks, bool reusesTestingConnections) {
    auto impl = std::make_shared<Impl>(std::move(executor), std::move(endpoint), std::move(configuration),
                                       std::move(hooks), reusesTestingConnections);
    return std::shared_ptr<CurlCloudWorkspaceTransport>(new CurlCloudWorkspaceTransport(std::move(impl)));
}

CurlCloudWorkspaceTransport::CurlCloudWorkspaceTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CurlCloudWorkspaceTransport::~CurlCloudWorkspaceTransport() {
    impl_->stop();
}

boost::asio::awaitable<CloudWorkspaceHTTPResponse> CurlCloudWorkspaceTransport::send(CloudWorkspaceHTTPRequest request,
                                                                                     CancellationToken cancellation) {
    // Not a coroutine itself: the operation object is built here and owned
    // by callOnActor for the whole call.
    auto impl = impl_;
    // Called once: the request (a body of up to 6 MiB) moves on, uncopied.
    return callOnActor(impl->strand,
                       [impl, request = std::move(request), cancellation = std::move(cancellation)]() mutable {
                           return impl->send(std::move(request), std::move(cancellation));
                       });
}

boost::asio::awaitable<void> CurlCloudWorkspaceTransport::resetTestingConnections() {
    auto impl = impl_;
    return callOnActor(impl->strand, [impl]() { return impl->resetTestingConnections(); });
}

const URL& CurlCloudWorkspaceTransport::endpoint() const noexcept {
    return impl_->endpoint;
}

bool CurlCloudWorkspaceTransport::reusesTestingConnections() const noexcept {
    return impl_->reusesTestingConnections;
}

} // namespace nimbra
