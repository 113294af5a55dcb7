#pragma once

// Internal to the streaming transport: one admitted request. It owns the
// request's task and, unless it runs on a keep-warm connection, the session
// (a curl engine of its own) the task runs on. It turns the session's
// callbacks into events on the request's stream, bounds what the server may
// send, maps transport errors to failure codes, and decides when the
// request's native resources are really gone.
//
// A request has two ends. Its delivery ends when the exchange is closed (the
// stream finished, failed, or abandoned by its reader). It retires later:
// once its task has completed, its session has been invalidated (or, on a
// keep-warm connection, kept after a clean end) and no callback body still
// runs, a barrier on the session's queue clears it. Only retirement returns
// the `exchange` work scope and wakes a waiting cancel.
//
//     auto exchange = std::make_shared<OpenAIExchange>(scope, hooks, destination, sink, nullptr, factory);
//     OpenAIHTTPEventStream events = exchange->start(request, configuration);
//     … co_await exchange->cancelJoiningSuccessfulEOF();   // returns after retirement
//
// Thread-safety: `start` runs on the transport's strand; `close`, the cancel
// and `setSemanticCompletion` may be called from any thread; the delegate
// callbacks and the barrier run on the session's queue; the termination
// handler wherever the reader ends. They meet only in `state_`, behind
// `mutex_`. Lock order: a connection's lock, then the exchange's, then the
// retirement signal's. Yielding, finishing the stream, cancelling the task,
// invalidating a session, delivering metrics and firing hooks happen with
// no lock held, except `afterNativeTaskAttachment`.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "adapters/provider/OpenAIHTTPSession.hpp"
#include "adapters/provider/OpenAIHTTPTransport.hpp"
#include "adapters/provider/OpenAIWorkLifetimes.hpp"
#include "application/assistant/AssistantCredits.hpp"

namespace nimbra {

class OpenAITestingHTTPConnection;

class OpenAIExchange final : public OpenAIHTTPSessionDelegate, public std::enable_shared_from_this<OpenAIExchange> {
public:
    // Largest chunk and largest body a reply may bring.
    static constexpr std::size_t maximumChunkBytes = 65'536;
    static constexpr std::size_t maximumBodyBytes = 2'097'152;
    // How long a cancel after the reply's final event waits for its clean
    // end on a keep-warm connection.
    static constexpr std::chrono::milliseconds successfulEOFGrace{25};

    struct State {
        std::optional<OpenAIHTTPEventStream::Continuation> continuation;
        std::shared_ptr<OpenAIHTTPSession> session;
        OpenAIHTTPTaskID task = 0;
        std::size_t receivedBytes = 0;
        bool closed = false;
        bool taskCompleted = false;
        bool sessionInvalidated = false;
        int sdkBodies = 0;
        int terminationBodies = 0;
        bool acceptsTermination = true;
        bool uncertain = false;
        bool barrierScheduled = false;
        bool metricsDelivered = false;
        bool reusableSuccess = false;
        bool semanticCompletion = false;
        // Set by the body of `afterNativeTaskAttachment`: start treats the
        // exchange as cancelled.
        bool cancelledAtAttachment = false;
    };

    enum class Callback { sdk, termination };

    // `connection` is the keep-warm connection to run on, or null for a
    // session of the exchange's own, made by `sessions`.
    OpenAIExchange(std::shared_ptr<AssistantProviderWorkScope> resource, OpenAIHTTPRetirementHooks hooks,
                   AssistantHTTPDestination destination, OpenAIHTTPMetricsSink metrics,
                   std::shared_ptr<OpenAITestingHTTPConnection> connection, OpenAIHTTPSessionFactory sessions);
    ~OpenAIExchange() override;

    OpenAIExchange(const OpenAIExchange&) = delete;
    OpenAIExchange& operator=(const OpenAIExchange&) = delete;

    // Creates the task and resumes it (unless the scope may no longer
    // deliver: then the stream ends at once with `cancelled`). Throws
    // AssistantProviderFailure(network) when the keep-warm connection cannot
    // take it, after returning the scope and finishing the retirement.
    OpenAIHTTPEventStream start(const AssistantHTTPRequest& request,
                                const OpenAIHTTPSessionConfiguration& configuration);
    // Ends delivery; the first close decides. No code is a success.
    void close(std::optional<AssistantFailureCode> code, bool finishDelivery);
    // Stops the request and returns after retirement. After the reply's final
    // event on a keep-warm connection, first waits up to 25 ms for its clean end.
    boost::asio::awaitable<void> cancelJoiningSuccessfulEOF();
    // The reader saw the reply's final event.
    void setSemanticCompletion();

    const std::shared_ptr<OpenAIRetirementSignal>& retirement() const noexcept { return retirement_; }
    const std::shared_ptr<AssistantAttemptScope>& attempt() const noexcept { return attempt_; }
    const std::shared_ptr<OpenAITestingHTTPConnection>& connection() const noexcept { return connection_; }
    // A copy of the state without the continuation; for inspection.
    State snapshot() const;

    // The session's callbacks (on its queue).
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
    // Admits one body; `session`/`task` (when given) must be the exchange's own.
    bool enter(Callback kind, const OpenAIHTTPSession* session, std::optional<OpenAIHTTPTaskID> task);
    void leave(Callback kind);
    void yield(OpenAIHTTPEvent event);
    void readerDeparted();
    void scheduleBarrier();
    void barrier();
    void failStart();

    const std::shared_ptr<AssistantProviderWorkScope> resource_;
    const OpenAIHTTPRetirementHooks hooks_;
    const AssistantHTTPDestination destination_;
    const OpenAIHTTPMetricsSink metrics_;
    const std::shared_ptr<OpenAITestingHTTPConnection> connection_;
    const OpenAIHTTPSessionFactory sessions_;
    const std::shared_ptr<OpenAIRetirementSignal> retirement_;
    const std::shared_ptr<AssistantAttemptScope> attempt_;

    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

} // namespace nimbra
