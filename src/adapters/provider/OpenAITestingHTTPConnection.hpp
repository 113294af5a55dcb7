#pragma once

// Internal to the streaming transport: a keep-warm connection. Consecutive
// requests of one owner, with one credential and one time-out, run one after
// another on its session (a curl engine keeping one connection), so the
// network connection, once open, is reused; small keep-alive requests keep it
// open between requests. It carries at most one exchange at a time, routes
// its session's callbacks to that exchange, and tears itself down in order:
// once invalidation starts it is never usable again.
//
//     auto connection = OpenAITestingHTTPConnection::make(scope, configuration, factory);
//     connection->keepWarm(url);
//     co_await connection->shutdown();   // returns once retired
//
// Thread-safety: every member may be called from any thread; the state sits
// behind `mutex_`. Callbacks and barriers run on the session's queue. Lock
// order: the connection's lock before an exchange's; closing the exchange,
// invalidating the session, forwarding the invalidation and resuming waiters
// happen with no lock held.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/provider/OpenAIHTTPSession.hpp"
#include "domain/AssistantOwnership.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

class OpenAIExchange;

class OpenAITestingHTTPConnection final : public OpenAIHTTPSessionDelegate,
                                          public std::enable_shared_from_this<OpenAITestingHTTPConnection> {
public:
    // What a request must match to reuse the connection. The credential
    // itself is never kept, only its digest.
    struct Scope {
        AssistantOwner owner;
        crypto::SHA256Digest authorizationDigest{};
        double timeoutInterval = 0;

        Scope(const AssistantHTTPRequest& request, AssistantOwner owner);
        bool operator==(const Scope&) const = default;
    };

    struct State {
        std::shared_ptr<OpenAIHTTPSession> session;
        OpenAIHTTPTaskID task = 0;
        std::shared_ptr<OpenAIExchange> exchange;
        bool invalidating = false;
        bool invalidated = false;
        bool barrierScheduled = false;
        bool retired = false;
        std::vector<OneShot<>> waiters; // shutdowns waiting for retirement
    };

    // A connection on a new session made by `sessions` (keeping one connection).
    static std::shared_ptr<OpenAITestingHTTPConnection> make(Scope scope,
                                                             OpenAIHTTPSessionConfiguration configuration,
                                                             const OpenAIHTTPSessionFactory& sessions);

    const Scope& scope() const noexcept { return scope_; }
    // No exchange, not invalidating, not retired.
    bool isIdle() const;
    bool isInvalidating() const;
    bool isRetired() const;
    bool carriesExchange() const;

    // The exchange its session and task route to, or none.
    std::shared_ptr<OpenAIExchange> route(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task) const;
    // A keep-alive "GET" of `url` (10 s), unless busy, invalidating, retired
    // or without session.
    bool keepWarm(const URL& url);
    // Closes the carried exchange with `cancelled`, invalidates the session
    // and returns once the connection has retired.
    boost::asio::awaitable<void> shutdown();
    // Retires the connection once invalidated with no exchange attached.
    void finishInvalidationIfDrained();

    // For the exchange. Attaches it with a new task for `request`, calling
    // `store` under both locks; false when the connection has no session,
    // carries an exchange, is invalidating or retired, or makes no task.
    bool attach(const std::shared_ptr<OpenAIExchange>& exchange, const AssistantHTTPRequest& request,
                const std::function<void(std::shared_ptr<OpenAIHTTPSession>, OpenAIHTTPTaskID)>& store);
    // Marks the connection invalidating; returns the session to invalidate
    // when this call did so.
    std::shared_ptr<OpenAIHTTPSession> beginInvalidation();
    // The exchange retired: it no longer rides here.
    void detach(const OpenAIExchange* exchange);

    // The session's callbacks, routed to the carried exchange.
    bool didReceiveResponse(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                            const OpenAIHTTPResponseHead& head) override;
    void didReceiveData(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task, std::string_view chunk) override;
    void willPerformRedirection(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task) override;
    void didFinishCollectingMetrics(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                    const OpenAIHTTPMetrics& metrics) override;
    void didComplete(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                     std::optional<OpenAIHTTPTaskError> error) override;
    void didBecomeInvalid(const OpenAIHTTPSession* session) override;

private:
    explicit OpenAITestingHTTPConnection(Scope scope) : scope_(std::move(scope)) {}

    const Scope scope_;
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

} // namespace nimbra
