/*
 * Carries one reusable connection through its life: reserved for a call, started with an exchange,
 * detached when that exchange ends, and finally retired. The mutex guards the shared state, the
 * spare easy handle and the cached header list, and is released before hooks, exchanges or waiters
 * are called. Closing runs from invalidate() through sessionBecameInvalid() to
 * finishInvalidationIfDrained(), which retires the connection once no exchange holds it.
 * shutdown() starts that path and suspends until it is done.
 */
#include "adapters/workspace/CloudWorkspaceTestingConnection.hpp"

#include <cassert>
#include <utility>

namespace nimbra::workspace {

// The scope keeps a SHA-256 digest in place of the Authorization value, so two requests match when
// both URL and credential are the same. A new token for the same endpoint therefore gives a
// different scope and cannot pick up the old connection.
CloudWorkspaceConnectionScope CloudWorkspaceConnectionScope::of(const CloudWorkspaceHTTPRequest& request) {
    return CloudWorkspaceConnectionScope{
        .endpoint = request.url,
        .authorizationDigest = crypto::sha256(request.header("Authorization").value_or(std::string())),
    };
}

std::shared_ptr<CloudWorkspaceTestingConnection> CloudWorkspaceTestingConnection::make(
    boost::asio::any_io_executor executor, CloudWorkspaceConnectionScope scope, CloudWorkspaceHTTPHooks hooks) {
    auto connection = std::shared_ptr<CloudWorkspaceTestingConnection>(
        new CloudWorkspaceTestingConnection(std::move(executor), std::move(scope), std::move(hooks)));
    // Runs once the shared_ptr exists; invalidate() relies on that ownership, because it calls
    // shared_from_this().
    connection->hooks_.sessionCreated();
    return connection;
}

CloudWorkspaceTestingConnection::CloudWorkspaceTestingConnection(boost::asio::any_io_executor executor,
                                                                 CloudWorkspaceConnectionScope scope,
                                                                 CloudWorkspaceHTTPHooks hooks)
    : scope_(std::move(scope)), hooks_(std::move(hooks)),
      // Exactly one connection, kept open between requests.
      engine_(http::CurlEngine::make(std::move(executor), {.connectionsKept = 1, .connectionsPerHost = 1})) {}

CloudWorkspaceTestingConnection::~CloudWorkspaceTestingConnection() {
    // Normally retired already; otherwise this closes the connection.
    engine_->stop();
    if (spareTransfer_ != nullptr) curl_easy_cleanup(spareTransfer_);
    // After the handle: it may still name the list.
    curl_slist_free_all(headerList_);
}

// Hands the handle to the caller, who must give it back through recycleTransfer() or clean it up.
// `configured` is true for a recycled handle, which still carries its earlier options, and false
// for a new one. The result is null if curl_easy_init() fails.
CURL* CloudWorkspaceTestingConnection::takeTransfer(bool& configured) {
    CURL* spare = nullptr;
    {
        std::lock_guard lock(mutex_);
        spare = std::exchange(spareTransfer_, nullptr);
    }
    configured = spare != nullptr;
    return spare != nullptr ? spare : curl_easy_init();
}

void CloudWorkspaceTestingConnection::recycleTransfer(CURL* transfer) {
    // Out of every multi handle by now. No option may point into the
    // exchange that ends (its body, its callbacks' object); the header list
    // is the connection's own.
    curl_easy_setopt(transfer, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(transfer, CURLOPT_READDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(transfer, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(transfer, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(transfer, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    {
        std::lock_guard lock(mutex_);
        // One spare is enough for a connection that runs one exchange at a time; a second handle,
        // or one returned after retirement, is cleaned up below.
        if (spareTransfer_ == nullptr && !state_.retired) {
            spareTransfer_ = transfer;
            return;
        }
    }
    curl_easy_cleanup(transfer);
}

// The list stays owned by the connection. The pointer is good until a call with different fields
// replaces it or the connection is destroyed; a change in field order alone also counts as
// different.
curl_slist* CloudWorkspaceTestingConnection::headerList(const std::vector<CloudWorkspaceHTTPHeader>& fields) {
    std::lock_guard lock(mutex_);
    if (headerList_ != nullptr && fields == headerFields_) return headerList_;
    curl_slist* made = nullptr;
    for (const auto& field : fields) {
        // "Name;" is libcurl's spelling of a header sent with an empty value
        // ("Name:" would remove it).
        made = http::appendCurlLine(made, field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
    }
    // The transport adds nothing of its own: no "Expect: 100-continue" pause
    // for large bodies, no "Accept".
    made = http::appendCurlLine(made, "Expect:");
    made = http::appendCurlLine(made, "Accept:");
    // No transfer of this connection runs: the old list is no longer read.
    curl_slist_free_all(headerList_);
    headerList_ = made;
    headerFields_ = fields;
    return headerList_;
}

// Claims the connection for one call. With A holding the reservation, reserve(B) fails while
// reserve(A) succeeds again, so repeating a claim is harmless.
bool CloudWorkspaceTestingConnection::reserve(const UUID& reservationID) {
    std::lock_guard lock(mutex_);
    auto& s = state_;
    if (s.exchange || (s.reservationID && *s.reservationID != reservationID) || s.invalidating || s.retired) {
        return false;
    }
    s.reservationID = reservationID;
    return true;
}

void CloudWorkspaceTestingConnection::releaseUnusedReservation(const UUID& reservationID) {
    std::lock_guard lock(mutex_);
    // Once start() has turned the reservation into an exchange there is nothing to release, so
    // this can be called on every exit of a call.
    if (!state_.exchange && state_.reservationID == reservationID) state_.reservationID.reset();
}

bool CloudWorkspaceTestingConnection::isEvictable() const {
    std::lock_guard lock(mutex_);
    const auto& s = state_;
    const bool idle = !s.exchange && !s.reservationID && !s.invalidating && !s.retired;
    // A reserved connection is protected even before its exchange starts. One that is already
    // closing counts as evictable although an exchange may still be attached, because shutdown()
    // waits for that exchange to drain.
    return idle || s.invalidating || s.retired;
}

bool CloudWorkspaceTestingConnection::isRetired() const {
    std::lock_guard lock(mutex_);
    return state_.retired;
}

// Turns false as soon as invalidation begins, whereas isRetired() turns true only at its end; in
// between, both are false.
bool CloudWorkspaceTestingConnection::isOpen() const {
    std::lock_guard lock(mutex_);
    return !state_.invalidating && !state_.retired;
}

// Swaps the reservation for the exchange under one lock, so no other call can claim the connection
// in between. A false result leaves the state untouched, and the caller still owns the transfer.
bool CloudWorkspaceTestingConnection::start(const std::shared_ptr<CloudWorkspaceExchange>& exchange,
                                            CURL* transfer) {
    std::lock_guard lock(mutex_);
    auto& s = state_;
    if (!s.hasSession || s.exchange || (s.reservationID && *s.reservationID != exchange->reservationID()) ||
        s.invalidating || s.retired) {
        return false;
    }
    s.reservationID.reset();
    s.exchange = exchange;
    s.transfer = transfer;
    return true;
}

void CloudWorkspaceTestingConnection::invalidate() {
    {
        std::lock_guard lock(mutex_);
        // The first caller does the closing; later ones return here without waiting for it.
        if (state_.invalidating || state_.retired) return;
        state_.invalidating = true;
    }
    // Owned by the closure: the connection may be dropped by the transport
    // before its strand gets to this.
    auto self = shared_from_this();
    const bool posted = engine_->post([self] {
        self->engine_->closeConnections(); // ends the transfer it carries, if any
        self->sessionBecameInvalid();
    });
    // The engine refused the work, so the state change runs on the calling thread; otherwise
    // waiters of shutdown() would not be resumed.
    if (!posted) sessionBecameInvalid();
}

void CloudWorkspaceTestingConnection::sessionBecameInvalid() {
    std::shared_ptr<CloudWorkspaceExchange> exchange;
    {
        std::lock_guard lock(mutex_);
        if (state_.retired) return;
        state_.invalidating = true;
        state_.invalidated = true;
        exchange = state_.exchange;
        if (!exchange) {
            // Repeated notices without an exchange schedule a single barrier.
            if (state_.barrierScheduled) return;
            state_.barrierScheduled = true;
        }
    }
    if (exchange) {
        // No barrier is scheduled on this path. Retirement has to wait until detach() has cleared
        // the exchange and finishInvalidationIfDrained() is called after that.
        exchange->connectionInvalidated();
        return;
    }
    hooks_.sessionInvalidated();
    auto self = shared_from_this();
    auto barrier = [self] {
        self->hooks_.barrierBody();
        self->finishInvalidationIfDrained();
    };
    if (!engine_->post(barrier)) barrier();
}

void CloudWorkspaceTestingConnection::detach(const CloudWorkspaceExchange* exchange) {
    std::lock_guard lock(mutex_);
    // The identity check keeps a late detach by an earlier exchange from clearing the one that has
    // since started.
    if (state_.exchange.get() == exchange) {
        state_.exchange.reset();
        state_.transfer = nullptr;
    }
}

// May be called at any point: it does nothing until the session is invalid and the exchange is
// gone, and nothing again after retirement. Swapping the waiters out under the lock means each is
// resumed once.
void CloudWorkspaceTestingConnection::finishInvalidationIfDrained() {
    std::vector<OneShot<>> waiters;
    {
        std::lock_guard lock(mutex_);
        auto& s = state_;
        if (!s.invalidated || s.exchange || s.retired) return;
        s.retired = true;
        s.hasSession = false;
        waiters.swap(s.waiters);
    }
    // The multi handle is closed already; nothing more may be posted.
    engine_->stop();
    for (auto& waiter : waiters) waiter.resume();
}

boost::asio::awaitable<void> CloudWorkspaceTestingConnection::shutdown() {
    std::shared_ptr<CloudWorkspaceExchange> exchange;
    {
        std::lock_guard lock(mutex_);
        exchange = state_.exchange;
    }
    if (exchange) exchange->cancel();
    invalidate();
    OneShot<> waiter;
    {
        std::lock_guard lock(mutex_);
        // The check and the push share one lock. If retirement could slip in between them, the
        // waiter would join a list that has already been emptied and would wait forever.
        if (state_.retired) co_return;
        assert(state_.waiters.size() < 8);
        state_.waiters.push_back(waiter);
    }
    co_await waiter.wait();
}

} // namespace nimbra::workspace
