/*
 * Runs one exchange at a time over a long-lived HTTP session and takes that session down in
 * stages. `make` builds the connection first and the session second, joined by a delegate that
 * holds the connection weakly. A request enters through `attach`, which records the exchange and
 * its task together; `route` then matches each task callback against that pair before passing it
 * on, until `detach` clears both. Teardown moves `state_` one way, from invalidating to
 * invalidated to retired, and retirement waits until no exchange is attached. Shutdowns sleep on
 * waiters that retirement resumes.
 */
#include "adapters/provider/OpenAITestingHTTPConnection.hpp"

#include <utility>

#include "adapters/provider/OpenAIExchange.hpp"
#include "application/context/AssistantPortTypes.hpp"

namespace nimbra {

// The defaulted comparison needs all three fields to be equal, the time-out exactly. A request
// without the header is hashed as an empty string, so two such requests still agree on the digest.
OpenAITestingHTTPConnection::Scope::Scope(const AssistantHTTPRequest& request, AssistantOwner requestOwner)
    : owner(requestOwner), authorizationDigest(crypto::sha256(request.header("Authorization").value_or(std::string()))),
      timeoutInterval(request.timeoutInterval) {}

namespace {

// The session's delegate for a connection. The connection owns its session,
// so a session holding the connection itself would make a cycle that only a
// completed invalidation breaks: a quit that ends before the session reports
// itself invalid (its engine's queue is dropped at exit) would leak both. The
// session reaches the connection weakly; an exchange riding on it, a
// shutdown and a pending barrier each keep the connection alive themselves.
class ConnectionSessionDelegate final : public OpenAIHTTPSessionDelegate {
public:
    explicit ConnectionSessionDelegate(std::weak_ptr<OpenAITestingHTTPConnection> connection)
        : connection_(std::move(connection)) {}

    bool didReceiveResponse(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                            const OpenAIHTTPResponseHead& head) override {
        auto connection = connection_.lock();
        // The locked pointer keeps the connection alive for the length of the call. If it has
        // already gone, the answer is false, as it is when no exchange matches.
        return connection && connection->didReceiveResponse(session, task, head);
    }
    void didReceiveData(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task, std::string_view chunk) override {
        if (auto connection = connection_.lock()) connection->didReceiveData(session, task, chunk);
    }
    void willPerformRedirection(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task) override {
        if (auto connection = connection_.lock()) connection->willPerformRedirection(session, task);
    }
    void didFinishCollectingMetrics(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                    const OpenAIHTTPMetrics& metrics) override {
        if (auto connection = connection_.lock()) connection->didFinishCollectingMetrics(session, task, metrics);
    }
    void didComplete(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                     std::optional<OpenAIHTTPTaskError> error) override {
        if (auto connection = connection_.lock()) connection->didComplete(session, task, error);
    }
    void didBecomeInvalid(const OpenAIHTTPSession* session) override {
        if (auto connection = connection_.lock()) connection->didBecomeInvalid(session);
    }

private:
    std::weak_ptr<OpenAITestingHTTPConnection> connection_;
};

} // namespace

std::shared_ptr<OpenAITestingHTTPConnection> OpenAITestingHTTPConnection::make(
    Scope scope, OpenAIHTTPSessionConfiguration configuration, const OpenAIHTTPSessionFactory& sessions) {
    // The connection must exist before its session, because the delegate handed to the factory
    // needs a weak pointer to it.
    auto connection = std::shared_ptr<OpenAITestingHTTPConnection>(new OpenAITestingHTTPConnection(std::move(scope)));
    // Set here whatever the caller passed; `configuration` is this function's own copy.
    configuration.keepsConnection = true;
    auto session = sessions(configuration, std::make_shared<ConnectionSessionDelegate>(connection));
    // Until the session is stored, `route` finds none and drops callbacks, and `attach` and
    // `keepWarm` return false.
    std::lock_guard lock(connection->mutex_);
    connection->state_.session = std::move(session);
    return connection;
}

bool OpenAITestingHTTPConnection::isIdle() const {
    // The answer can be out of date as soon as the lock is released, so `attach` tests the same
    // conditions again under its own lock.
    std::lock_guard lock(mutex_);
    return !state_.exchange && !state_.invalidating && !state_.retired;
}

bool OpenAITestingHTTPConnection::isInvalidating() const {
    std::lock_guard lock(mutex_);
    return state_.invalidating;
}

bool OpenAITestingHTTPConnection::isRetired() const {
    std::lock_guard lock(mutex_);
    return state_.retired;
}

bool OpenAITestingHTTPConnection::carriesExchange() const {
    std::lock_guard lock(mutex_);
    return state_.exchange != nullptr;
}

std::shared_ptr<OpenAIExchange> OpenAITestingHTTPConnection::route(const OpenAIHTTPSession* session,
                                                                   OpenAIHTTPTaskID task) const {
    std::lock_guard lock(mutex_);
    // Both the session and the task must match. With task 7 attached, a late callback for task 6
    // finds no exchange; after `detach` the stored task is 0, which the explicit test for 0 keeps
    // from matching.
    if (state_.retired || !state_.session || session != state_.session.get() || task == 0 || task != state_.task) {
        return nullptr;
    }
    // Returned as an owning pointer, so the exchange outlives a `detach` on another thread while
    // the caller is still delivering to it.
    return state_.exchange;
}

bool OpenAITestingHTTPConnection::attach(
    const std::shared_ptr<OpenAIExchange>& exchange, const AssistantHTTPRequest& request,
    const std::function<void(std::shared_ptr<OpenAIHTTPSession>, OpenAIHTTPTaskID)>& store) {
    std::lock_guard lock(mutex_);
    auto& s = state_;
    // Test and attachment share one lock, so of two requests racing for an idle connection only
    // one gets it.
    if (!s.session || s.exchange || s.invalidating || s.retired) return false;
    OpenAIHTTPTaskID task = 0;
    try {
        task = s.session->makeTask(request);
    } catch (...) {
        // Nothing has been recorded yet, so a task that could not be made leaves the connection
        // free for another request.
        return false;
    }
    // Runs with `mutex_` held, which is not recursive: `store` must not call back into a member
    // that locks this connection. The exchange learns its session and task before `route` can send
    // it a callback.
    store(s.session, task);
    s.exchange = exchange;
    s.task = task;
    return true;
}

std::shared_ptr<OpenAIHTTPSession> OpenAITestingHTTPConnection::beginInvalidation() {
    std::lock_guard lock(mutex_);
    // Only the call that sets the flag receives the session, so it is invalidated from here once.
    // The exchange stays attached and still gets its callbacks.
    if (state_.invalidating) return nullptr;
    state_.invalidating = true;
    return state_.session;
}

void OpenAITestingHTTPConnection::detach(const OpenAIExchange* exchange) {
    std::lock_guard lock(mutex_);
    // Compared by identity, so a late call from an earlier exchange cannot clear the one attached
    // since.
    if (state_.exchange.get() == exchange) {
        state_.exchange.reset();
        state_.task = 0;
    }
}

bool OpenAITestingHTTPConnection::keepWarm(const URL& url) {
    std::shared_ptr<OpenAIHTTPSession> session;
    {
        std::lock_guard lock(mutex_);
        if (state_.exchange || state_.invalidating || state_.retired || !state_.session) return false;
        // The copy keeps the session alive after unlocking, even if the connection retires and
        // drops its own pointer before the request is sent.
        session = state_.session;
    }
    // Never marks the connection busy: a request arriving meanwhile waits
    // for the one connection behind it.
    return session->sendKeepAlive(url, 10);
}

void OpenAITestingHTTPConnection::finishInvalidationIfDrained() {
    std::vector<OneShot<>> waiters;
    {
        std::lock_guard lock(mutex_);
        auto& s = state_;
        // May be called early or more than once: before invalidation is reported, or while an
        // exchange is attached, it changes nothing, and after retirement there is nothing left to
        // do.
        if (!s.invalidated || s.exchange || s.retired) return;
        s.retired = true;
        s.session.reset();
        // Taken under the lock that sets `retired`, so a shutdown either is in this list or sees
        // the flag and returns without waiting.
        waiters.swap(s.waiters);
    }
    for (auto& waiter : waiters) waiter.resume();
}

boost::asio::awaitable<void> OpenAITestingHTTPConnection::shutdown() {
    // Owned for the whole wait: the transport may drop the connection meanwhile.
    auto self = shared_from_this();
    // An exchange in flight is closed as cancelled.
    std::shared_ptr<OpenAIExchange> exchange;
    {
        std::lock_guard lock(mutex_);
        exchange = state_.exchange;
    }
    if (exchange) exchange->close(AssistantFailureCode::cancelled, true);
    // When invalidation has already begun, by another shutdown for instance, this yields no
    // session and the call merely waits for the same retirement.
    if (auto session = beginInvalidation()) session->invalidateAndCancel();
    // The connection is retired once its last exchange has gone.
    OneShot<> waiter;
    {
        std::lock_guard lock(mutex_);
        // Retirement may have come between the invalidation and this lock; a waiter added after it
        // would never be resumed, since the list is emptied once.
        if (state_.retired) co_return;
        state_.waiters.push_back(waiter);
    }
    co_await waiter.wait();
}

// ---- Routing ----------------------------------------------------------------------

bool OpenAITestingHTTPConnection::didReceiveResponse(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                                     const OpenAIHTTPResponseHead& head) {
    auto exchange = route(session, task);
    return exchange && exchange->didReceiveResponse(session, task, head);
}

void OpenAITestingHTTPConnection::didReceiveData(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                                 std::string_view chunk) {
    if (auto exchange = route(session, task)) exchange->didReceiveData(session, task, chunk);
}

void OpenAITestingHTTPConnection::willPerformRedirection(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task) {
    if (auto exchange = route(session, task)) exchange->willPerformRedirection(session, task);
}

void OpenAITestingHTTPConnection::didFinishCollectingMetrics(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                                             const OpenAIHTTPMetrics& metrics) {
    if (auto exchange = route(session, task)) exchange->didFinishCollectingMetrics(session, task, metrics);
}

void OpenAITestingHTTPConnection::didComplete(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                              std::optional<OpenAIHTTPTaskError> error) {
    // Completion does not free the connection: the exchange and task stay recorded until `detach`,
    // so `attach` goes on refusing requests until then.
    if (auto exchange = route(session, task)) exchange->didComplete(session, task, error);
}

void OpenAITestingHTTPConnection::didBecomeInvalid(const OpenAIHTTPSession* session) {
    std::shared_ptr<OpenAIExchange> exchange;
    std::shared_ptr<OpenAIHTTPSession> own;
    {
        std::lock_guard lock(mutex_);
        auto& s = state_;
        // An old session's invalidation, or one after retirement, changes nothing.
        if (s.retired || !s.session || session != s.session.get()) return;
        // Also covers a session that became invalid without `beginInvalidation`; from here
        // `attach` and `keepWarm` refuse.
        s.invalidating = true;
        s.invalidated = true;
        exchange = s.exchange;
        if (!exchange) {
            // A repeated report while the barrier is pending must not queue a second one.
            if (s.barrierScheduled) return;
            s.barrierScheduled = true;
            // Keeps the session alive for the call below, made after unlocking.
            own = s.session;
        }
    }
    if (exchange) {
        // Its retirement finishes the connection.
        exchange->didBecomeInvalid(session);
        return;
    }
    auto self = shared_from_this();
    // The barrier lets work already on the session's queue run before the connection retires, and
    // its capture keeps the connection alive until then. If the session does not accept the
    // barrier, retirement happens directly.
    if (!own->enqueueBarrier([self] { self->finishInvalidationIfDrained(); })) finishInvalidationIfDrained();
}

} // namespace nimbra
