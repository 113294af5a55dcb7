#pragma once

// Internal to the streaming transport: what an exchange and a keep-warm
// connection need of a native HTTP session, apart from libcurl, so that their
// state machines also run on events a test makes up (curl never delivers a
// 65,537-byte chunk; a test can).
//
// A session owns its tasks and one serial delegate queue; every callback of
// its tasks, and every barrier, runs on that queue, one at a time, in order.
// Its delegate is held until the session has reported its invalidation.
//
// Thread-safety: every member of a session may be called from any thread.
// Delegate callbacks come only from the session's queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "adapters/provider/OpenAIHTTPMetrics.hpp"
#include "adapters/provider/OpenAIHTTPTransport.hpp"
#include "foundation/URL.hpp"

namespace nimbra {

class OpenAIHTTPSession;

// A task of a session; 0 is none. Never reused within a process.
using OpenAIHTTPTaskID = std::uint64_t;

// A final response head as the exchange sees it.
struct OpenAIHTTPResponseHead {
    bool isHTTP = true;
    int status = 0;
    std::optional<std::string> contentType;
    std::optional<URL> url; // where the response came from
};

// How a task ended without a clean end.
enum class OpenAIHTTPTaskError { timedOut, cancelled, other };

class OpenAIHTTPSessionDelegate {
public:
    virtual ~OpenAIHTTPSessionDelegate() = default;

    // Returns whether the response is allowed (false: the task stops).
    virtual bool didReceiveResponse(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                    const OpenAIHTTPResponseHead& head) = 0;
    virtual void didReceiveData(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task, std::string_view chunk) = 0;
    // A redirect was proposed; it is never followed (the task stops).
    virtual void willPerformRedirection(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task) = 0;
    virtual void didFinishCollectingMetrics(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                            const OpenAIHTTPMetrics& metrics) = 0;
    virtual void didComplete(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                             std::optional<OpenAIHTTPTaskError> error) = 0;
    virtual void didBecomeInvalid(const OpenAIHTTPSession* session) = 0;
};

// A session's settings: the sanitised configuration of one exchange or
// connection. Nothing is cached, no cookie or stored credential is used, and
// the request's time-out bounds both the whole task and every pause.
struct OpenAIHTTPSessionConfiguration {
    double timeoutInterval = 60;
    // One connection kept open between tasks (a keep-warm connection).
    bool keepsConnection = false;
    CurlOpenAITransportConfiguration transport;
};

class OpenAIHTTPSession {
public:
    virtual ~OpenAIHTTPSession() = default;

    // A new suspended task for `request`. Throws when none can be made.
    virtual OpenAIHTTPTaskID makeTask(const AssistantHTTPRequest& request) = 0;
    virtual void resume(OpenAIHTTPTaskID task) = 0;
    // Stops a task; its completion then reports `cancelled` (also for a task
    // never resumed), unless it had completed already.
    virtual void cancel(OpenAIHTTPTaskID task) = 0;
    // Cancels every task, closes the session's connections and then reports
    // `didBecomeInvalid`; the session is finished for good.
    virtual void invalidateAndCancel() = 0;
    // Runs `body` on the delegate queue after everything queued there before
    // it. False (nothing queued) once the session's queue has stopped.
    virtual bool enqueueBarrier(std::function<void()> body) = 0;
    // A "GET" of `url` whose results nobody reads; false when it cannot start.
    virtual bool sendKeepAlive(const URL& url, double timeoutInterval) = 0;
};

// Makes the session an exchange or a connection runs on.
using OpenAIHTTPSessionFactory = std::function<std::shared_ptr<OpenAIHTTPSession>(
    const OpenAIHTTPSessionConfiguration& configuration, std::shared_ptr<OpenAIHTTPSessionDelegate> delegate)>;

// The libcurl session: one curl engine (a multi handle of its own, so its
// connection cache is this session's alone) on `executor`.
OpenAIHTTPSessionFactory curlOpenAIHTTPSessionFactory(boost::asio::any_io_executor executor);

} // namespace nimbra
