#include "adapters/workspace/CloudWorkspaceExchange.hpp"

#include "adapters/http/LocalServiceTrust.hpp"
#include "adapters/workspace/CloudWorkspaceTestingConnection.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string_view>
#include <utility>

namespace nimbra::workspace {
namespace {

using Code = CloudWorkspaceError::Code;

bool isLocationLine(std::string_view line) {
    constexpr std::string_view name = "location:";
    return line.size() >= name.size() && http::headerNamesEqual(line.substr(0, name.size()), name);
}

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

void set(CURL* easy, CURLoption option, long value) {
    curl_easy_setopt(easy, option, value);
}

CloudWorkspaceHTTPTiming timingOf(CURL* easy) {
    const http::CurlTiming timing = http::curlTimingOf(easy);
    return CloudWorkspaceHTTPTiming{
        .nameLookup = timing.nameLookup,
        .connect = timing.connect,
        .tlsHandshake = timing.tlsHandshake,
        .firstByte = timing.firstByte,
        .total = timing.total,
    };
}

} // namespace

CloudWorkspaceExchange::CloudWorkspaceExchange(UUID reservationID, std::shared_ptr<http::CurlEngine> engine,
                                               std::shared_ptr<CloudWorkspaceTestingConnection> connection,
                                               std::shared_ptr<const CloudWorkspaceExchangeSetup> setup)
    : reservationID_(reservationID), engine_(std::move(engine)), connection_(std::move(connection)),
      setup_(std::move(setup)) {
    assert((engine_ == nullptr) != (connection_ == nullptr));
}

CloudWorkspaceExchange::~CloudWorkspaceExchange() {
    // A transfer that never reached an engine (its start was refused) is still ours.
    if (state_.transfer != nullptr) curl_easy_cleanup(state_.transfer);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
}

CURL* CloudWorkspaceExchange::makeTransfer(CloudWorkspaceHTTPRequest& request) {
    bool configured = false;
    CURL* easy = connection_ != nullptr ? connection_->takeTransfer(configured) : curl_easy_init();
    if (easy == nullptr) return nullptr;
    try {
        configure(easy, configured, request);
    } catch (...) {
        curl_easy_cleanup(easy); // not yet anybody's: out of memory for a header line
        throw;
    }
    return easy;
}

void CloudWorkspaceExchange::configure(CURL* easy, bool configured, CloudWorkspaceHTTPRequest& request) {
    if (!configured) configureFixedOptions(easy, request);

    if (connection_ != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, connection_->headerList(request.headers));
    } else {
        // Built aside: a failed append frees the list it was given.
        curl_slist* made = nullptr;
        for (const auto& header : request.headers) {
            // "Name;" is libcurl's spelling of a header sent with an empty
            // value ("Name:" would remove it).
            made = http::appendCurlLine(made, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        }
        // The transport adds nothing of its own: no "Expect: 100-continue"
        // pause for large bodies, no "Accept".
        made = http::appendCurlLine(made, "Expect:");
        headerList_ = http::appendCurlLine(made, "Accept:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList_);
    }
    if (request.replayable) {
        // A read may go out again, so it is handed over whole: libcurl sends
        // head and body in one segment and, when a reused connection closes
        // before any reply byte, sends it again on a new one.
        replayableBody_ = std::move(request.body).value_or(std::string());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(replayableBody_.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, replayableBody_.data());
    } else {
        // curl would silently send a rewindable body again on a new
        // connection when a reused one closes before any reply byte; the
        // write may have been applied, so it fails instead and the client
        // settles it by reading back. The body then follows the head in a
        // segment of its own.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        body_ = http::CurlSendOnceBody(std::move(request.body).value_or(std::string()));
        body_.attachAsPost(easy);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

void CloudWorkspaceExchange::configureFixedOptions(CURL* easy, const CloudWorkspaceHTTPRequest& request) {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.string().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are never followed; a proposed one is refused when its head
    // arrives.
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
    set(easy, CURLOPT_MAXREDIRS, 0L);
    // No stored credentials and no cookies: libcurl keeps none unless asked;
    // .netrc is ignored explicitly.
    set(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(easy, CURLOPT_NOSIGNAL, 1L);
    // The whole exchange and the longest pause without progress are both
    // bounded by the request's time-out (30 s).
    const long timeout = static_cast<long>(request.timeout.count());
    set(easy, CURLOPT_TIMEOUT_MS, timeout);
    set(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout / 1000));
    if (connection_ == nullptr) {
        // A one-shot exchange opens its own connection and closes it.
        set(easy, CURLOPT_FRESH_CONNECT, 1L);
        set(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CloudWorkspaceExchange::onHeader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CloudWorkspaceExchange::onBody);
    http::applyLocalServiceTrust(easy, request.url.string());
#if defined(NIMBRA_TESTING_SEAMS)
    if (setup_->configuration.testingSeam) http::applyCurlTestingSeam(easy, *setup_->configuration.testingSeam);
#endif
}

boost::asio::awaitable<CloudWorkspaceHTTPResponse> CloudWorkspaceExchange::perform(CloudWorkspaceHTTPRequest request) {
    OneShot<CloudWorkspaceHTTPResponse> continuation;
    CURL* transfer = makeTransfer(request);
    if (transfer == nullptr) throw CloudWorkspaceError(Code::unavailable);
    if (connection_ == nullptr) setup_->hooks.sessionCreated();
    {
        std::lock_guard lock(mutex_);
        state_.continuation = continuation;
        state_.transfer = transfer;
    }
    // The start runs at once when this thread may enter the engine's strand:
    // this call only waits for its outcome, so a round through the queue
    // would add latency and nothing else.
    if (connection_ == nullptr) {
        auto self = shared_from_this();
        if (!engine_->dispatch([self] { self->startOnStrand(); })) {
            // The transport is going away: nothing was sent.
            fail(Code::unavailable);
            onTransferDone(CURLE_FAILED_INIT);
        }
    } else {
        setup_->hooks.beforeNativeStart();
        if (connection_->start(shared_from_this(), transfer)) {
            auto self = shared_from_this();
            if (!connection_->engine()->dispatch([self] { self->startOnStrand(); })) connection_->invalidate();
        } else {
            {
                std::lock_guard lock(mutex_);
                state_.sealed = true;
                state_.unstartedFailure = true;
                state_.continuation.reset();
            }
            continuation.fail(std::make_exception_ptr(CloudWorkspaceError(Code::busy)));
        }
    }
    co_return co_await continuation.wait();
}

void CloudWorkspaceExchange::startOnStrand() {
    CURL* transfer = nullptr;
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        transfer = state_.transfer;
        cancelled = state_.cancelled;
    }
    if (transfer == nullptr) return;
    if (cancelled) {
        // Cancelled before it started: nothing goes out.
        if (connection_ != nullptr) {
            connection_->invalidate();
        } else {
            onTransferDone(CURLE_ABORTED_BY_CALLBACK);
        }
        return;
    }
    auto self = shared_from_this();
    if (!engine()->add(transfer, [self](int result) { self->onTransferDone(result); })) {
        if (connection_ != nullptr) {
            fail(Code::unavailable);
        } else {
            onTransferDone(CURLE_FAILED_INIT);
        }
    }
}

void CloudWorkspaceExchange::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (state_.sealed) return;
        state_.cancelled = true;
        state_.failure = Code::outcomeUnknown;
    }
    tearDown();
}

void CloudWorkspaceExchange::fail(CloudWorkspaceError::Code code) {
    {
        std::lock_guard lock(mutex_);
        if (state_.sealed) return;
        if (!state_.failure) state_.failure = code;
    }
    tearDown();
}

void CloudWorkspaceExchange::tearDown() {
    if (connection_ != nullptr) {
        // One cancelled or failed request ends its connection.
        connection_->invalidate();
        return;
    }
    auto self = shared_from_this();
    engine_->post([self] {
        CURL* transfer = nullptr;
        {
            std::lock_guard lock(self->mutex_);
            transfer = self->state_.transfer;
        }
        if (transfer != nullptr && self->engine_->remove(transfer)) self->onTransferDone(CURLE_ABORTED_BY_CALLBACK);
    });
}

std::size_t CloudWorkspaceExchange::onHeader(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto* self = static_cast<CloudWorkspaceExchange*>(opaque);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        self->locationProposed_ = false; // a new head; an interim one is forgotten
        return length;
    }
    if (line != "\r\n" && line != "\n") {
        if (isLocationLine(line)) self->locationProposed_ = true;
        return length;
    }
    CURL* transfer = nullptr;
    {
        std::lock_guard lock(self->mutex_);
        transfer = self->state_.transfer;
    }
    long status = 0;
    curl_easy_getinfo(transfer, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) return length; // an interim head; the real one follows
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // A proposed redirect (a 3xx with a Location) is refused, never
    // followed; any other status is a reply for the client to map, 304 and a
    // 3xx without a Location included. A reply that declares more than the
    // limit is refused before any of its body is read.
    const bool proposesRedirect = status >= 300 && status <= 399 && self->locationProposed_;
    const bool acceptable = !proposesRedirect &&
                            (declared < 0 || static_cast<std::size_t>(declared) <= responseLimit) && status >= 200;
    {
        std::lock_guard lock(self->mutex_);
        if (acceptable && !self->state_.cancelled && !self->state_.sealed) {
            self->state_.response = status;
            return length;
        }
    }
    self->fail(Code::invalid);
    return 0; // ends the transfer
}

std::size_t CloudWorkspaceExchange::onBody(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto* self = static_cast<CloudWorkspaceExchange*>(opaque);
    const std::size_t length = size * count;
    {
        std::lock_guard lock(self->mutex_);
        auto& state = self->state_;
        if (state.response && !state.cancelled && !state.sealed && state.bytes.size() + length <= responseLimit) {
            state.bytes.append(data, length);
            return length;
        }
    }
    self->fail(Code::invalid);
    return 0;
}

void CloudWorkspaceExchange::onTransferDone(int result) {
    CURL* transfer = nullptr;
    bool keepConnection = false;
    {
        std::lock_guard lock(mutex_);
        transfer = state_.transfer; // changes only on this strand from here on
    }
    // Read off the lock: libcurl calls stay out of the critical sections.
    const CloudWorkspaceHTTPTiming timing = transfer != nullptr ? timingOf(transfer) : CloudWorkspaceHTTPTiming{};
    {
        std::lock_guard lock(mutex_);
        if (state_.completed) return;
        state_.completed = true;
        if (result != CURLE_OK && !state_.failure) state_.failure = Code::unavailable;
        state_.transfer = nullptr;
        state_.timing = timing;
        keepConnection = !state_.failure && state_.response && isSuccess(*state_.response);
    }
    setup_->hooks.taskCompleted();
    // The handle is out of the multi handle by now; with a one-shot transfer
    // its connection was closed when the transfer ended. A kept
    // connection's next exchange reuses the handle.
    if (transfer != nullptr) {
        if (connection_ != nullptr && keepConnection) {
            connection_->recycleTransfer(transfer);
        } else {
            curl_easy_cleanup(transfer);
        }
    }
    if (connection_ == nullptr) {
        {
            std::lock_guard lock(mutex_);
            state_.invalidated = true;
        }
        setup_->hooks.sessionInvalidated();
    } else if (!keepConnection) {
        connection_->invalidate();
    }
    // A reply that keeps its connection open waits for no teardown: it is
    // decided here, on the strand, rather than a round of the executor later.
    scheduleBarrier(connection_ != nullptr && keepConnection);
}

void CloudWorkspaceExchange::connectionInvalidated() {
    {
        std::lock_guard lock(mutex_);
        state_.invalidated = true;
    }
    setup_->hooks.sessionInvalidated();
    scheduleBarrier();
}

const std::shared_ptr<http::CurlEngine>& CloudWorkspaceExchange::engine() const {
    return connection_ != nullptr ? connection_->engine() : engine_;
}

bool CloudWorkspaceExchange::postToStrand(std::function<void()> closure) {
    return engine()->post(std::move(closure));
}

void CloudWorkspaceExchange::scheduleBarrier(bool runsNowWhenOnStrand) {
    {
        std::lock_guard lock(mutex_);
        const auto& s = state_;
        bool due = s.completed && s.invalidated;
        if (connection_ != nullptr) {
            // A 2xx reply on an open connection is delivered without waiting
            // for a teardown that will not come.
            due = s.invalidated || (s.completed && !s.cancelled && !s.failure && s.response && isSuccess(*s.response));
        }
        if (!due || s.barrierScheduled || s.sealed) return;
        state_.barrierScheduled = true;
    }
    // The barrier re-checks under the lock that nothing ended the exchange
    // or its connection meanwhile (a cancellation from another thread marks
    // the connection invalidating before it queues the close), so running
    // it now on the strand decides as a queued run would.
    if (runsNowWhenOnStrand && engine()->isRunningOnStrand()) {
        barrier();
        return;
    }
    auto self = shared_from_this();
    // Queued behind every callback already waiting on the strand. A stopped
    // engine has no callbacks left: decide at once.
    if (!postToStrand([self] { self->barrier(); })) barrier();
}

void CloudWorkspaceExchange::barrier() {
    std::optional<OneShot<CloudWorkspaceHTTPResponse>> continuation;
    std::exception_ptr failure;
    CloudWorkspaceHTTPResponse response;
    {
        std::lock_guard lock(mutex_);
        auto& s = state_;
        bool ready = s.invalidated;
        if (connection_ != nullptr && !ready) {
            ready = !s.cancelled && !s.failure && s.response && isSuccess(*s.response) && connection_->isOpen();
        }
        if (!ready || s.sealed) {
            s.barrierScheduled = false;
            return;
        }
        if (s.failure) {
            failure = std::make_exception_ptr(CloudWorkspaceError(*s.failure));
        } else if (s.response) {
            response.status = static_cast<int>(*s.response);
            response.body = std::move(s.bytes);
            response.timing = s.timing;
        } else {
            failure = std::make_exception_ptr(CloudWorkspaceError(Code::invalid));
        }
        continuation = std::move(s.continuation);
        s.continuation.reset();
        s.sealed = true;
        s.bytes.clear();
    }
    setup_->hooks.barrierBody();
    if (connection_ != nullptr) {
        connection_->detach(this);
        connection_->finishInvalidationIfDrained();
    }
    std::vector<OneShot<>> waiters;
    {
        std::lock_guard lock(mutex_);
        state_.retired = true;
        waiters.swap(state_.retirementWaiters);
    }
    if (continuation) {
        if (failure) {
            continuation->fail(failure);
        } else {
            continuation->resume(std::move(response));
        }
    }
    for (auto& waiter : waiters) waiter.resume();
}

bool CloudWorkspaceExchange::unstartedFailure() const {
    std::lock_guard lock(mutex_);
    return state_.unstartedFailure;
}

void CloudWorkspaceExchange::retireAfterUnstartedFailure() {
    std::vector<OneShot<>> waiters;
    {
        std::lock_guard lock(mutex_);
        state_.retired = true;
        waiters.swap(state_.retirementWaiters);
    }
    for (auto& waiter : waiters) waiter.resume();
}

boost::asio::awaitable<void> CloudWorkspaceExchange::waitUntilRetired() {
    OneShot<> waiter;
    {
        std::lock_guard lock(mutex_);
        if (state_.retired) co_return;
        assert(state_.retirementWaiters.size() < 2);
        state_.retirementWaiters.push_back(waiter);
    }
    co_await waiter.wait();
}

} // namespace nimbra::workspace
