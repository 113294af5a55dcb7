#include "adapters/provider/OpenAIExchange.hpp"

#include <cassert>
#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/provider/OpenAITestingHTTPConnection.hpp"
#include "application/context/AssistantPortTypes.hpp"

namespace nimbra {

OpenAIExchange::OpenAIExchange(std::shared_ptr<AssistantProviderWorkScope> resource, OpenAIHTTPRetirementHooks hooks,
                               AssistantHTTPDestination destination, OpenAIHTTPMetricsSink metrics,
                               std::shared_ptr<OpenAITestingHTTPConnection> connection,
                               OpenAIHTTPSessionFactory sessions)
    : resource_(std::move(resource)), hooks_(std::move(hooks)), destination_(std::move(destination)),
      metrics_(std::move(metrics)), connection_(std::move(connection)), sessions_(std::move(sessions)),
      retirement_(std::make_shared<OpenAIRetirementSignal>()), attempt_(resource_->attempt()) {
    assert(resource_->role() == AssistantProviderWorkRole::exchange);
}

OpenAIExchange::~OpenAIExchange() = default;

OpenAIExchange::State OpenAIExchange::snapshot() const {
    std::lock_guard lock(mutex_);
    State copy = state_;
    copy.continuation.reset();
    return copy;
}

// ---- Start --------------------------------------------------------------------

void OpenAIExchange::failStart() {
    resource_->finish();
    retirement_->finish();
}

OpenAIHTTPEventStream OpenAIExchange::start(const AssistantHTTPRequest& request,
                                            const OpenAIHTTPSessionConfiguration& configuration) {
    // The stream keeps the oldest events when its buffer is full.
    auto [stream, continuation] =
        OpenAIHTTPEventStream::make(StreamBuffering::bufferingOldest(openAIHTTPEventBufferLimit));
    auto self = shared_from_this();
    const std::function<void()> cancelAtAttachment = [this] { state_.cancelledAtAttachment = true; };
    std::shared_ptr<OpenAIHTTPSession> session;
    OpenAIHTTPTaskID task = 0;
    if (connection_) {
        // The connection takes the exchange only when idle.
        const bool attached = connection_->attach(
            self, request, [&](std::shared_ptr<OpenAIHTTPSession> connectionSession, OpenAIHTTPTaskID newTask) {
                std::lock_guard lock(mutex_);
                state_.continuation = continuation;
                state_.session = std::move(connectionSession);
                state_.task = newTask;
                session = state_.session;
                task = newTask;
                hooks_.afterNativeTaskAttachment(cancelAtAttachment);
            });
        if (!attached) {
            failStart();
            throw AssistantProviderFailure(AssistantFailureCode::network);
        }
    } else {
        // A session of its own: a fresh connection cache for this request.
        try {
            session = sessions_(configuration, self);
            task = session->makeTask(request);
        } catch (...) {
            if (session) session->invalidateAndCancel();
            failStart();
            throw AssistantProviderFailure(AssistantFailureCode::network);
        }
        {
            std::lock_guard lock(mutex_);
            state_.continuation = continuation;
            state_.session = session;
            state_.task = task;
            hooks_.afterNativeTaskAttachment(cancelAtAttachment);
        }
        hooks_.sessionCreated();
    }
    // Held weakly: a stream kept by its reader does not keep the exchange.
    std::weak_ptr<OpenAIExchange> weak = self;
    continuation.onTermination([weak](StreamTermination reason) {
        if (reason != StreamTermination::cancelled) return;
        if (auto exchange = weak.lock()) exchange->readerDeparted();
    });
    // A cancel that reached the attempt meanwhile sends nothing.
    bool mayDeliver = true;
    try {
        resource_->validateDelivery();
    } catch (...) {
        mayDeliver = false;
    }
    {
        std::lock_guard lock(mutex_);
        if (state_.cancelledAtAttachment) mayDeliver = false;
    }
    if (mayDeliver) {
        session->resume(task);
    } else {
        close(AssistantFailureCode::cancelled, true);
    }
    return std::move(stream);
}

// ---- Bodies -------------------------------------------------------------------

bool OpenAIExchange::enter(Callback kind, const OpenAIHTTPSession* session, std::optional<OpenAIHTTPTaskID> task) {
    std::lock_guard lock(mutex_);
    auto& s = state_;
    if (session != nullptr && session != s.session.get()) return false;
    if (task && (*task == 0 || *task != s.task)) return false;
    if (kind == Callback::termination) {
        if (!s.acceptsTermination) return false;
        if (s.terminationBodies != 0) {
            s.uncertain = true;
            return false;
        }
        s.terminationBodies = 1;
        return true;
    }
    if (retirement_->isFinished()) return false;
    if (s.sdkBodies != 0) {
        s.uncertain = true;
        return false;
    }
    s.sdkBodies = 1;
    return true;
}

void OpenAIExchange::leave(Callback kind) {
    {
        std::lock_guard lock(mutex_);
        if (kind == Callback::termination) {
            state_.terminationBodies = 0;
        } else {
            state_.sdkBodies = 0;
        }
    }
    scheduleBarrier();
}

bool OpenAIExchange::didReceiveResponse(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                        const OpenAIHTTPResponseHead& head) {
    if (!enter(Callback::sdk, session, task)) return false;
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        closed = state_.closed;
    }
    bool allow = false;
    if (!head.isHTTP || !destination_.accepts(head.url) || closed) {
        close(AssistantFailureCode::invalidResponse, true);
    } else {
        yield(OpenAIHTTPEvent::headers(head.status, head.contentType));
        allow = true;
    }
    leave(Callback::sdk);
    return allow;
}

void OpenAIExchange::didReceiveData(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task, std::string_view chunk) {
    if (!enter(Callback::sdk, session, task)) return;
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        auto& s = state_;
        refused = s.closed || chunk.size() > maximumChunkBytes || s.receivedBytes + chunk.size() > maximumBodyBytes;
        if (!refused) s.receivedBytes += chunk.size();
    }
    if (refused) {
        close(AssistantFailureCode::outputLimit, true);
    } else {
        yield(OpenAIHTTPEvent::bytes(std::string(chunk)));
    }
    leave(Callback::sdk);
}

void OpenAIExchange::willPerformRedirection(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task) {
    // The redirect is never followed, entered or not.
    if (!enter(Callback::sdk, session, task)) return;
    close(AssistantFailureCode::invalidResponse, true);
    leave(Callback::sdk);
}

void OpenAIExchange::didComplete(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                 std::optional<OpenAIHTTPTaskError> error) {
    if (!enter(Callback::sdk, session, task)) return;
    bool invalidated = false;
    {
        std::lock_guard lock(mutex_);
        state_.taskCompleted = true;
    }
    std::optional<AssistantFailureCode> code;
    if (error) {
        switch (*error) {
        case OpenAIHTTPTaskError::timedOut: code = AssistantFailureCode::timeout; break;
        case OpenAIHTTPTaskError::cancelled: code = AssistantFailureCode::cancelled; break;
        case OpenAIHTTPTaskError::other: code = AssistantFailureCode::network; break;
        }
    }
    close(code, true);
    {
        std::lock_guard lock(mutex_);
        invalidated = state_.sessionInvalidated;
    }
    if (invalidated) hooks_.afterAcknowledgements();
    leave(Callback::sdk);
}

void OpenAIExchange::didFinishCollectingMetrics(const OpenAIHTTPSession* session, OpenAIHTTPTaskID task,
                                                const OpenAIHTTPMetrics& metrics) {
    if (!enter(Callback::sdk, session, task)) return;
    bool deliver = false;
    {
        std::lock_guard lock(mutex_);
        deliver = !state_.metricsDelivered;
        state_.metricsDelivered = true;
    }
    if (deliver && metrics_) metrics_(metrics);
    leave(Callback::sdk);
}

void OpenAIExchange::didBecomeInvalid(const OpenAIHTTPSession* session) {
    // The session only: the invalidation belongs to no task.
    if (!enter(Callback::sdk, session, std::nullopt)) return;
    bool completed = false;
    {
        std::lock_guard lock(mutex_);
        state_.sessionInvalidated = true;
        completed = state_.taskCompleted;
    }
    if (completed) hooks_.afterAcknowledgements();
    leave(Callback::sdk);
}

// ---- Delivery -------------------------------------------------------------------

void OpenAIExchange::yield(OpenAIHTTPEvent event) {
    std::optional<OpenAIHTTPEventStream::Continuation> continuation;
    {
        std::lock_guard lock(mutex_);
        if (state_.closed) return;
        continuation = state_.continuation;
    }
    if (!continuation) return;
    // A reader 16 events behind fails the request rather than growing memory.
    // Until then a chunk that finds the buffer full joins the newest one while
    // both fit one chunk: one slow read must not fail a burst of small network
    // reads, and 16 full chunks still bound what waits.
    auto join = [](OpenAIHTTPEvent& newest, OpenAIHTTPEvent& next) {
        auto* held = std::get_if<OpenAIHTTPEvent::Bytes>(&newest.value);
        const auto* more = next.asBytes();
        if (held == nullptr || more == nullptr || held->data.size() + more->data.size() > maximumChunkBytes) {
            return false;
        }
        held->data += more->data;
        return true;
    };
    if (continuation->yield(std::move(event), join).isDropped()) close(AssistantFailureCode::outputLimit, true);
}

void OpenAIExchange::close(std::optional<AssistantFailureCode> code, bool finishDelivery) {
    std::optional<OpenAIHTTPEventStream::Continuation> continuation;
    std::shared_ptr<OpenAIHTTPSession> session;
    OpenAIHTTPTaskID task = 0;
    bool reusable = false;
    // Closed once only.
    {
        std::lock_guard lock(mutex_);
        auto& s = state_;
        if (s.closed) return;
        s.closed = true;
        s.reusableSuccess = !code && s.taskCompleted && connection_ != nullptr;
        reusable = s.reusableSuccess;
        continuation = s.continuation;
        session = s.session;
        task = s.task;
    }
    // Start has not run: nothing to stop, nobody to tell.
    if (!continuation) return;
    // Anything but a clean end on a keep-warm connection ends the session
    // (and with it the connection).
    if (!reusable) {
        if (session && task != 0) session->cancel(task);
        if (connection_) {
            if (auto invalidating = connection_->beginInvalidation()) invalidating->invalidateAndCancel();
        } else if (session) {
            session->invalidateAndCancel();
        }
    }
    // The stream ends outside the lock, with the failure if there is one.
    if (finishDelivery) {
        if (code) {
            continuation->finish(std::make_exception_ptr(AssistantProviderFailure(*code)));
        } else {
            continuation->finish();
        }
    }
}

void OpenAIExchange::readerDeparted() {
    if (!enter(Callback::termination, nullptr, std::nullopt)) return;
    bool keep = false;
    {
        std::lock_guard lock(mutex_);
        // After the final event on a keep-warm connection the reader may
        // leave early: the reply's clean end keeps the connection.
        keep = connection_ != nullptr && state_.semanticCompletion;
    }
    if (!keep) close(AssistantFailureCode::cancelled, false);
    hooks_.terminationBody();
    leave(Callback::termination);
}

void OpenAIExchange::setSemanticCompletion() {
    std::lock_guard lock(mutex_);
    state_.semanticCompletion = true;
}

// ---- Retirement -----------------------------------------------------------------

void OpenAIExchange::scheduleBarrier() {
    std::optional<OpenAIHTTPEventStream::Continuation> continuation;
    std::shared_ptr<OpenAIHTTPSession> session;
    {
        std::lock_guard lock(mutex_);
        auto& s = state_;
        if (!s.taskCompleted || !(s.sessionInvalidated || s.reusableSuccess) || s.uncertain ||
            s.terminationBodies != 0 || s.barrierScheduled) {
            return;
        }
        s.barrierScheduled = true;
        s.acceptsTermination = false;
        continuation = s.continuation;
        session = s.session;
    }
    if (!continuation) return;
    continuation->onTermination([](StreamTermination) {});
    // Queued behind every callback already waiting on the session's queue. A
    // queue that has stopped runs nothing more: decide at once.
    auto self = shared_from_this();
    if (!session || !session->enqueueBarrier([self] { self->barrier(); })) barrier();
}

void OpenAIExchange::barrier() {
    hooks_.barrierBody();
    {
        std::lock_guard lock(mutex_);
        auto& s = state_;
        if (!s.taskCompleted || !(s.sessionInvalidated || s.reusableSuccess) || s.uncertain || s.sdkBodies != 0 ||
            s.terminationBodies != 0) {
            return; // not retried: an exchange in this state never retires
        }
        s.continuation.reset();
        s.task = 0;
        s.session.reset();
    }
    // The exchange leaves its connection, then releases its resource and retirement.
    if (connection_) connection_->detach(this);
    resource_->finish();
    retirement_->finish();
    // A connection waiting to be invalidated may be drained now.
    if (connection_) connection_->finishInvalidationIfDrained();
}

boost::asio::awaitable<void> OpenAIExchange::cancelJoiningSuccessfulEOF() {
    auto self = shared_from_this();
    bool grace = false;
    {
        std::lock_guard lock(mutex_);
        grace = connection_ != nullptr && state_.semanticCompletion && !state_.closed;
    }
    if (grace && !retirement_->isFinished()) {
        // The final event was seen: the clean end is probably on its way.
        hooks_.successfulEOFGraceEntered();
        const auto executor = co_await boost::asio::this_coro::executor;
        auto timer = std::make_shared<boost::asio::steady_timer>(executor, successfulEOFGrace);
        timer->async_wait([self](const boost::system::error_code&) {
            // Expired or cancelled: either way, unless retired by now.
            if (!self->retirement_->isFinished()) self->close(AssistantFailureCode::cancelled, true);
        });
        co_await retirement_->wait();
        timer->cancel();
        co_return;
    }
    // Otherwise the exchange is cancelled and its retirement awaited.
    close(AssistantFailureCode::cancelled, true);
    co_await retirement_->wait();
}

} // namespace nimbra
