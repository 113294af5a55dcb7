#pragma once

// Internal to the workspace transport: a connection kept open between
// requests of one endpoint and one credential. Only the transport's .cpp
// files include this header.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/workspace/CloudWorkspaceExchange.hpp"
#include "adapters/workspace/CloudWorkspaceHTTPTransport.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/URL.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra::workspace {

// The key under which a connection is reused: the endpoint and a digest of
// the Authorization value, so a new token never rides on an old connection
// and the token itself is never kept.
struct CloudWorkspaceConnectionScope {
    URL endpoint;
    crypto::SHA256Digest authorizationDigest{};

    static CloudWorkspaceConnectionScope of(const CloudWorkspaceHTTPRequest& request);
    bool operator==(const CloudWorkspaceConnectionScope&) const = default;
};

// One connection kept open between requests, bound to one scope, carrying at
// most one exchange at a time. It is never reopened: once invalidating it
// accepts nothing and waits to be dropped.
//
// Thread-safety: every member may be called from any thread; the state sits
// behind `mutex_`. Its engine (one multi handle keeping one connection) is the
// exchanges' engine, so their callbacks and the connection's own run one at a
// time on its strand.
class CloudWorkspaceTestingConnection : public std::enable_shared_from_this<CloudWorkspaceTestingConnection> {
public:
    static std::shared_ptr<CloudWorkspaceTestingConnection> make(boost::asio::any_io_executor executor,
                                                                 CloudWorkspaceConnectionScope scope,
                                                                 CloudWorkspaceHTTPHooks hooks);
    ~CloudWorkspaceTestingConnection();

    const CloudWorkspaceConnectionScope& scope() const noexcept { return scope_; }
    const std::shared_ptr<http::CurlEngine>& engine() const noexcept { return engine_; }

    // Reserves the connection for `reservationID`: no exchange, no other
    // reservation, neither invalidating nor retired.
    bool reserve(const UUID& reservationID);
    void releaseUnusedReservation(const UUID& reservationID);
    // Idle (no exchange, no reservation, open), invalidating or retired.
    bool isEvictable() const;
    bool isRetired() const;

    // Hands the connection to `exchange`, whose transfer is `transfer`;
    // false (busy) when the connection cannot take it.
    bool start(const std::shared_ptr<CloudWorkspaceExchange>& exchange, CURL* transfer);
    // Whether a 2xx result may be delivered with the connection left open.
    bool isOpen() const;
    // Closes the connection's session (once); its transfer, if any, ends.
    void invalidate();
    // The exchange's result is delivered: it no longer rides here.
    void detach(const CloudWorkspaceExchange* exchange);
    void finishInvalidationIfDrained();
    // Cancels the exchange it carries, closes, and waits until retired.
    boost::asio::awaitable<void> shutdown();

    // An easy handle for the next exchange: the one the last exchange handed
    // back, or a new one (null when curl cannot make one). `configured` says
    // whether it still carries this connection's fixed options (endpoint,
    // protocols, limits, trust, callbacks): every exchange here sets the
    // same, so only the exchange's own (body, header list, callback data)
    // need setting again.
    CURL* takeTransfer(bool& configured);
    // Takes back the handle of an exchange whose reply kept the connection
    // open; the options that point into the exchange are cleared, the
    // connection's fixed ones stay for the next exchange.
    void recycleTransfer(CURL* transfer);
    // The header list for `fields`, kept while the fields stay the same: a
    // connection carries one credential, so they are the same on every
    // exchange but the first. Called with no transfer of this connection
    // running (it has at most one exchange at a time); owned by the
    // connection.
    curl_slist* headerList(const std::vector<CloudWorkspaceHTTPHeader>& fields);

private:
    CloudWorkspaceTestingConnection(boost::asio::any_io_executor executor, CloudWorkspaceConnectionScope scope,
                                    CloudWorkspaceHTTPHooks hooks);
    void sessionBecameInvalid();

    struct State {
        bool hasSession = true;
        CURL* transfer = nullptr;
        std::shared_ptr<CloudWorkspaceExchange> exchange;
        std::optional<UUID> reservationID;
        bool invalidating = false;
        bool invalidated = false;
        bool barrierScheduled = false;
        bool retired = false;
        std::vector<OneShot<>> waiters; // at most 8
    };

    const CloudWorkspaceConnectionScope scope_;
    const CloudWorkspaceHTTPHooks hooks_;
    const std::shared_ptr<http::CurlEngine> engine_;

    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
    // A new easy handle per call costs its buffers (tens of KiB) and the
    // page faults of touching them again, each call; resetting it costs
    // setting every option again.
    CURL* spareTransfer_ = nullptr; // guarded by mutex_
    // The last exchange's header fields and their list (see headerList).
    std::vector<CloudWorkspaceHTTPHeader> headerFields_; // guarded by mutex_
    curl_slist* headerList_ = nullptr;                   // guarded by mutex_
};

} // namespace nimbra::workspace
