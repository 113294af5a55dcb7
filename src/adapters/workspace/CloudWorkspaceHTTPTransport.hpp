#pragma once

// The HTTPS transport under the workspace client: it sends the one kind of
// request the client builds (a POST of a JSON body to the workspace endpoint)
// and hands back the status and body of the reply, whatever the status.
// Mapping statuses to store errors is the client's business.
//
//     auto transport = CurlCloudWorkspaceTransport::make(executor, endpoint, {});
//     CloudWorkspaceHTTPRequest request{.url = endpoint, .body = json,
//         .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}};
//     CloudWorkspaceHTTPResponse reply = co_await transport->send(request, cancellation);
//
// Failures of `send` are CloudWorkspaceError values (`invalid`,
// `unavailable`, `outcomeUnknown`, `busy`) or CancellationError; see
// `CloudWorkspaceHTTPTransport::send`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/URL.hpp"
#include "foundation/async/CancellationToken.hpp"

#if defined(NIMBRA_TESTING_SEAMS)
#include "adapters/http/CurlTestingSeam.hpp"
#endif

namespace nimbra {

// The fixed limits of a workspace exchange. The time limit is the product's
// value; only the testing seam (CurlTestingSeam) can shorten it, in tests.
namespace CloudWorkspaceHTTPLimits {
// Largest request body and largest reply body, in bytes.
inline constexpr std::size_t maximumBodyBytes = 6'291'456;
// A request carries at most this many header fields.
inline constexpr std::size_t maximumHeaderFields = 8;
// UTF-8 bytes of one header name and of one header value.
inline constexpr std::size_t maximumHeaderNameBytes = 128;
inline constexpr std::size_t maximumHeaderValueBytes = 8'192;
// The one time-out a request may carry: the longest pause without progress
// and the longest whole exchange.
inline constexpr std::chrono::milliseconds timeout{30'000};
} // namespace CloudWorkspaceHTTPLimits

struct CloudWorkspaceHTTPHeader {
    std::string name;
    std::string value;

    bool operator==(const CloudWorkspaceHTTPHeader&) const = default;
};

// One request as the client builds it. The transport sends it only when it
// is exactly the workspace call (see `send`); it never fills anything in.
struct CloudWorkspaceHTTPRequest {
    URL url;                                  // must equal the transport's endpoint
    std::string method = "POST";              // must be "POST"
    std::optional<std::string> body;          // required, at most maximumBodyBytes
    std::chrono::milliseconds timeout = CloudWorkspaceHTTPLimits::timeout; // must be exactly 30 s
    std::vector<CloudWorkspaceHTTPHeader> headers; // sent in this order
    // A read ("get", "list"): safe to send again, so libcurl may resend it by
    // itself on a new connection when a reused one closes before any reply
    // byte. Writes and leases stay false and go out at most once.
    bool replayable = false;

    // The first value of a header; names compare case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// How long the steps of one exchange took, as libcurl measured them, each
// counted from the start of the transfer. A step that did not happen (no new
// connection on a reused one) stays zero.
struct CloudWorkspaceHTTPTiming {
    std::chrono::microseconds nameLookup{0};
    std::chrono::microseconds connect{0};
    std::chrono::microseconds tlsHandshake{0};
    std::chrono::microseconds firstByte{0};
    std::chrono::microseconds total{0};

    bool operator==(const CloudWorkspaceHTTPTiming&) const = default;
};

// A reply with any HTTP status, 2xx or not.
struct CloudWorkspaceHTTPResponse {
    int status = 0;
    std::string body; // complete, at most maximumBodyBytes, maybe empty
    CloudWorkspaceHTTPTiming timing; // a measurement, not part of the reply

    // Replies are equal when status and body are; timing never is.
    bool operator==(const CloudWorkspaceHTTPResponse& other) const {
        return status == other.status && body == other.body;
    }
};

// The rules a request must meet before the transport touches the network.
// Pure functions; the transport refuses a request that breaks any of them
// with `invalid`.
namespace CloudWorkspaceHTTPRequestPolicy {
// A header the transport may send: a non-empty name of HTTP token
// characters of at most maximumHeaderNameBytes, and a value of at most
// maximumHeaderValueBytes that holds no CR, LF or NUL (which would let a
// value forge further header lines).
bool isSendableHeader(const CloudWorkspaceHTTPHeader& header) noexcept;
// In this order: the URL equals `endpoint`; the endpoint's scheme is exactly
// "https"; the method is exactly "POST"; a body is present and at most
// maximumBodyBytes; the time-out is exactly 30 s; at most
// maximumHeaderFields headers, each sendable.
bool isSendable(const CloudWorkspaceHTTPRequest& request, const URL& endpoint) noexcept;
} // namespace CloudWorkspaceHTTPRequestPolicy

// Observation points in the life of an exchange and of a reusable
// connection, for tests that need to act at an exact moment. The client
// never sets them. Each is called with no lock held, from whatever thread
// reaches that moment (the engine strand running the transfer, the transport's
// strand for `resetEntered`, or a cancelling thread); it must not block for long or call back into the
// transport synchronously.
struct CloudWorkspaceHTTPHooks {
    // A transfer reported completion (with or without an error).
    std::function<void()> taskCompleted = [] {};
    // A transfer's connection was torn down.
    std::function<void()> sessionInvalidated = [] {};
    // The result of an exchange (or a connection's own teardown) was decided.
    std::function<void()> barrierBody = [] {};
    // A one-shot transfer or a reusable connection was made.
    std::function<void()> sessionCreated = [] {};
    // A reset of the reusable connections began.
    std::function<void()> resetEntered = [] {};
    // A request is about to start on a reusable connection.
    std::function<void()> beforeNativeStart = [] {};
};

// The seam the workspace client talks through. Implemented over libcurl by
// CurlCloudWorkspaceTransport; tests of the client may supply their own.
class CloudWorkspaceHTTPTransport {
public:
    virtual ~CloudWorkspaceHTTPTransport() = default;

    // Sends `request` and returns the reply for any HTTP status. Fails with:
    // - CancellationError when `cancellation` is already set on entry, or is
    //   set after the result was decided (a reply that arrived is dropped);
    // - CloudWorkspaceError `invalid` for a request that is not exactly the
    //   workspace call (nothing is sent), a redirect (never followed), a
    //   reply over the body limit or without a readable head;
    // - `unavailable` for a network failure or a time-out;
    // - `outcomeUnknown` when `cancellation` is set while the exchange runs:
    //   the transfer is torn down before `send` returns, whatever it had
    //   received;
    // - `busy` for the refusals of the reusable mode.
    virtual boost::asio::awaitable<CloudWorkspaceHTTPResponse> send(CloudWorkspaceHTTPRequest request,
                                                                    CancellationToken cancellation) = 0;

    // Drains and closes every reusable connection; returns at once when the
    // reusable mode is off. Never fails; a caller's cancellation does not
    // stop a reset that has begun.
    virtual boost::asio::awaitable<void> resetTestingConnections() = 0;
};

// How every transfer of a transport is set up beyond the product's fixed
// options. The product uses the default value.
struct CloudWorkspaceTransportConfiguration {
#if defined(NIMBRA_TESTING_SEAMS)
    // Test-only trust of the per-run CA and shorter time limits.
    std::optional<http::CurlTestingSeam> testingSeam;
#endif
};

// The transport on libcurl's multi interface. Each request runs as one
// transfer on a connection of its own that is closed before `send` returns;
// with `reusesTestingConnections` (kept only for an "https" endpoint) up to
// two connections, each bound to one endpoint and one Authorization value,
// stay open between requests.
//
// Thread-safety: runs on its own strand; `send` and `resetTestingConnections`
// may be awaited from any executor. Transfers run on curl engines driven from
// the same executor (one for one-shot exchanges, one per reusable connection),
// each on a strand of its own; no thread is added. Cancellation may come from
// any thread. The transport must outlive every call of it (hold the
// shared_ptr); destroying it stops its engines.
class CurlCloudWorkspaceTransport final : public CloudWorkspaceHTTPTransport {
public:
    static std::shared_ptr<CurlCloudWorkspaceTransport> make(boost::asio::any_io_executor executor, URL endpoint,
                                                             CloudWorkspaceTransportConfiguration configuration,
                                                             CloudWorkspaceHTTPHooks hooks = {},
                                                             bool reusesTestingConnections = false);
    ~CurlCloudWorkspaceTransport() override;

    CurlCloudWorkspaceTransport(const CurlCloudWorkspaceTransport&) = delete;
    CurlCloudWorkspaceTransport& operator=(const CurlCloudWorkspaceTransport&) = delete;

    boost::asio::awaitable<CloudWorkspaceHTTPResponse> send(CloudWorkspaceHTTPRequest request,
                                                            CancellationToken cancellation) override;
    boost::asio::awaitable<void> resetTestingConnections() override;

    const URL& endpoint() const noexcept;
    // Whether the reusable mode is on (asked for, and the endpoint is https).
    bool reusesTestingConnections() const noexcept;

    struct Impl;

private:
    explicit CurlCloudWorkspaceTransport(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace nimbra
