#pragma once

// Internal to the workspace transport: one request in flight, and the
// reusable connection that may carry it. Only the transport's .cpp files
// include this header.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/workspace/CloudWorkspaceHTTPTransport.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "adapters/http/CurlExchange.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra::workspace {

class CloudWorkspaceTestingConnection;

// What every exchange of one transport reads, made once with the transport
// and shared rather than copied into each exchange.
struct CloudWorkspaceExchangeSetup {
    CloudWorkspaceTransportConfiguration configuration;
    CloudWorkspaceHTTPHooks hooks;
};

// One request in flight: its transfer, what the reply has brought so far and
// the one decision of its result.
//
// The result is decided once, by a barrier that runs on the transfer's
// engine strand after every callback of the transfer queued before it, and only once the
// transfer has ended and its connection is closed (or, on a reusable
// connection, after a 2xx reply that leaves the connection open). `send`
// therefore never returns while work of its transfer still runs.
//
// Thread-safety: `perform` runs on the transport's strand; `cancel` and
// `fail` may be called from any thread; the transfer callbacks run on the
// engine's strand. All mutable state sits in `state_` behind `mutex_`, and no lock is
// held while a transfer starts or stops, a hook runs or a waiter resumes.
class CloudWorkspaceExchange : public std::enable_shared_from_this<CloudWorkspaceExchange> {
public:
    static constexpr std::size_t responseLimit = CloudWorkspaceHTTPLimits::maximumBodyBytes;

    // Exactly one of `engine` (a one-shot transfer) and `connection`.
    CloudWorkspaceExchange(UUID reservationID, std::shared_ptr<http::CurlEngine> engine,
                           std::shared_ptr<CloudWorkspaceTestingConnection> connection,
                           std::shared_ptr<const CloudWorkspaceExchangeSetup> setup);
    ~CloudWorkspaceExchange();

    CloudWorkspaceExchange(const CloudWorkspaceExchange&) = delete;
    CloudWorkspaceExchange& operator=(const CloudWorkspaceExchange&) = delete;

    // Starts the transfer and waits for its sealed result. Fails with a
    // CloudWorkspaceError; `busy` with `unstartedFailure()` when the
    // connection refused the request before it started.
    boost::asio::awaitable<CloudWorkspaceHTTPResponse> perform(CloudWorkspaceHTTPRequest request);

    // The calling task was cancelled: the result becomes `outcomeUnknown`
    // (replacing any failure) unless it is sealed already; the transfer is
    // torn down.
    void cancel();
    // The first failure wins; the transfer is torn down. No effect once sealed.
    void fail(CloudWorkspaceError::Code code);

    bool unstartedFailure() const;
    // After an unstarted failure the call retires the exchange itself, once
    // the connection has shut down.
    void retireAfterUnstartedFailure();
    // Returns once the result has been delivered (at once if it has been).
    boost::asio::awaitable<void> waitUntilRetired();

    const UUID& reservationID() const noexcept { return reservationID_; }

    // Engine strand only, from the connection: its session became invalid.
    void connectionInvalidated();

private:
    struct State {
        std::optional<OneShot<CloudWorkspaceHTTPResponse>> continuation;
        CURL* transfer = nullptr;       // the running transfer; cleared when it ends
        std::optional<long> response;   // the accepted reply head's status
        std::string bytes;              // the body received so far
        CloudWorkspaceHTTPTiming timing;
        std::optional<CloudWorkspaceError::Code> failure;
        bool cancelled = false;
        bool completed = false;
        bool invalidated = false;
        bool barrierScheduled = false;
        bool unstartedFailure = false;
        bool sealed = false;
        bool retired = false;
        std::vector<OneShot<>> retirementWaiters; // at most 2
    };

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);

    // Takes the request's body over.
    CURL* makeTransfer(CloudWorkspaceHTTPRequest& request);
    // Sets the exchange's options on `easy`; `configured`: the fixed ones
    // are set already (a kept connection's recycled handle).
    void configure(CURL* easy, bool configured, CloudWorkspaceHTTPRequest& request);
    // The options every exchange of the same connection sets alike.
    void configureFixedOptions(CURL* easy, const CloudWorkspaceHTTPRequest& request);
    void startOnStrand();
    void onTransferDone(int result);
    void tearDown();
    void scheduleBarrier(bool runsNowWhenOnStrand = false);
    void barrier();
    const std::shared_ptr<http::CurlEngine>& engine() const;
    bool postToStrand(std::function<void()> closure);

    const UUID reservationID_;
    const std::shared_ptr<http::CurlEngine> engine_; // one-shot only
    const std::shared_ptr<CloudWorkspaceTestingConnection> connection_;
    const std::shared_ptr<const CloudWorkspaceExchangeSetup> setup_;

    // Owned for the transfer's whole life; libcurl reads them while it runs.
    // A write must never go out twice by itself, so the body cannot be rewound.
    http::CurlSendOnceBody body_;
    // A replayable read's body; libcurl reads it in place until the transfer ends.
    std::string replayableBody_;
    curl_slist* headerList_ = nullptr; // a one-shot exchange's; a kept connection owns its own
    bool locationProposed_ = false; // strand only: the reply head being read has a Location

    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

} // namespace nimbra::workspace
