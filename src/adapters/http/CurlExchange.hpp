#pragma once

// HTTP exchanges on a CurlEngine: a plain request/response, or a streaming
// one that hands each reply chunk to a consumer as curl delivers it. Clients
// of outside services (the AI provider, sign-in) build their transports on
// these; they map the outcome to their own errors.
//
//     auto engine = http::CurlEngine::make(executor, {.connectionsKept = 1});
//     http::CurlRequest request{.url = "https://example.test/token", .method = "POST",
//                               .headers = {{"Content-Type", "application/json"}}, .body = json};
//     http::CurlOutcome outcome = co_await http::performExchange(engine, request, cancellation);
//     if (outcome.kind == http::CurlOutcomeKind::reply) use(outcome.head.status, outcome.body);
//
// Rules every exchange keeps:
// - Only https (and http when the request allows it) is spoken; redirects
//   are never followed. A final reply head with a 3xx status and a
//   "Location" is reported as `redirect` (the transfer ends there); any other
//   status, 3xx without "Location" included, is a `reply`.
// - A request body is handed to curl through a read callback that cannot be
//   rewound, so curl never sends it a second time on its own (it would
//   otherwise resend it on a new connection when a reused one closes before
//   any reply byte): such a loss ends as `failed`.
// - No cookies, no .netrc, no stored credentials; nothing is cached.
// - Cancellation may come from any thread, through the token or the Asio way
//   (the loser of `a || b`, a deadline). The exchange is taken out of the
//   engine on its strand, and the call returns only after that: no callback
//   of it (nor the consumer) runs any more, and a connection it left
//   half-used is closed. A token cancelled in time gives `cancelled`.
//
// Thread-safety: the functions may be awaited from any executor; the
// consumers run on the engine's strand and must not block.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/http/CurlEngine.hpp"
#include "foundation/async/CancellationToken.hpp"

#if defined(NIMBRA_TESTING_SEAMS)
#include "adapters/http/CurlTestingSeam.hpp"
#endif

struct curl_slist; // as <curl/curl.h> declares it

namespace nimbra::http {

struct CurlHeader {
    std::string name;
    std::string value;

    bool operator==(const CurlHeader&) const = default;
};

struct CurlRequest {
    std::string url;
    // "GET", "POST", or another method that carries `body`.
    std::string method = "GET";
    // Sent in this order. curl adds only "Host" and, with a body,
    // "Content-Length"; never "Accept" or "Expect: 100-continue".
    std::vector<CurlHeader> headers;
    // Sent once (see above); none sends no body.
    std::optional<std::string> body;
    // The whole exchange, and connecting (TLS handshake included).
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds connectTimeout{30'000};
    // No byte in either direction for this long ends the exchange; none: no
    // such limit (a long-lived stream bounds itself).
    std::optional<std::chrono::seconds> stallLimit;
    // Largest reply body of a plain exchange; a declared or received body
    // beyond it ends as `tooLarge`. Streaming exchanges ignore it.
    std::size_t maximumBodyBytes = 6'291'456;
    // CURLOPT_CONNECT_TO entries ("host:port:connect-host:connect-port"):
    // connect elsewhere while the URL, "Host" and TLS name stay as they are.
    // Tests map a service's host name to the loopback server this way.
    std::vector<std::string> connectTo;
    // Open a connection of its own and close it afterwards, even on an
    // engine that keeps connections.
    bool freshConnection = false;
    // Allow plain http (tests of a local peer only); otherwise https only.
    bool allowsPlainHTTP = false;
#if defined(NIMBRA_TESTING_SEAMS)
    // Test-only trust of the per-run CA and shorter limits; wins over the
    // request's own options.
    std::optional<CurlTestingSeam> testingSeam;
#endif
};

// How long the steps took, each counted from the start of the transfer. A
// step that did not happen (no new connection on a reused one) stays zero.
struct CurlTiming {
    std::chrono::microseconds nameLookup{0};
    std::chrono::microseconds connect{0};
    std::chrono::microseconds tlsHandshake{0};
    std::chrono::microseconds firstByte{0};
    std::chrono::microseconds total{0};

    bool operator==(const CurlTiming&) const = default;
};

// A final reply head (interim 1xx heads are skipped).
struct CurlHead {
    long status = 0;
    std::vector<CurlHeader> headers; // in arrival order, names as sent

    // The first value of a header; names compare case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

enum class CurlOutcomeKind {
    reply,     // a complete reply with any status (3xx without "Location" included)
    redirect,  // a 3xx proposing `location`; not followed, body not read
    tooLarge,  // the body declared or grew beyond maximumBodyBytes
    stopped,   // a streaming consumer asked to stop
    failed,    // no complete reply: network failure, time-out, TLS, a lost write
    cancelled, // the token was cancelled before the outcome was decided
};

struct CurlOutcome {
    CurlOutcomeKind kind = CurlOutcomeKind::failed;
    CurlHead head;        // present for reply, redirect and (when a head came) the others
    std::string body;     // reply of a plain exchange
    std::string location; // redirect
    int error = 0;        // CURLcode of a failure; 0 otherwise
    std::string errorText; // curl's description of a failure, for logs
    CurlTiming timing;
};

// What a streaming exchange hands over, on the engine's strand, in order:
// the final head once (before any chunk), then every body chunk as it
// arrives. Returning false stops the exchange (outcome `stopped`). A redirect
// reaches neither: it is the outcome.
struct CurlStreamConsumer {
    std::function<bool(const CurlHead&)> onHead = [](const CurlHead&) { return true; };
    std::function<bool(std::string_view)> onChunk;
};

// Runs one plain exchange on `engine`. Never throws for what the peer or the
// network does; only for a request libcurl cannot express
// (std::invalid_argument).
boost::asio::awaitable<CurlOutcome> performExchange(std::shared_ptr<CurlEngine> engine, CurlRequest request,
                                                    CancellationToken cancellation);

// Runs one streaming exchange: the body goes to `consumer.onChunk`, not
// into the outcome.
boost::asio::awaitable<CurlOutcome> performStreamingExchange(std::shared_ptr<CurlEngine> engine, CurlRequest request,
                                                             CurlStreamConsumer consumer,
                                                             CancellationToken cancellation);

// The step times curl measured for `easy` (after its transfer).
CurlTiming curlTimingOf(CURL* easy);

// Whether two header names are equal, ASCII letters compared without case.
bool headerNamesEqual(std::string_view a, std::string_view b) noexcept;

// `list` with `line` appended (a header line, or any string-list option of
// curl's). On allocation failure the whole list is freed and std::bad_alloc
// thrown, so no half-built list is ever handed to curl.
curl_slist* appendCurlLine(curl_slist* list, const std::string& line);

// A request body for an easy handle that curl cannot rewind: it is read
// through a callback, and the seek callback refuses, so curl fails the
// transfer (CURLE_SEND_FAIL_REWIND) rather than sending the body again.
// The object must outlive the transfer.
class CurlSendOnceBody {
public:
    explicit CurlSendOnceBody(std::string bytes = {}) : bytes_(std::move(bytes)) {}

    // Makes `easy` a POST of these bytes (with "Content-Length").
    void attachAsPost(CURL* easy);
    // The read callback's work: copies the next bytes into `buffer`.
    std::size_t readInto(char* buffer, std::size_t capacity) noexcept;

private:
    std::string bytes_;
    std::size_t offset_ = 0;
};

} // namespace nimbra::http
