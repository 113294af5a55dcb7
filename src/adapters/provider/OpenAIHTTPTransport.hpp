#pragma once

// The streaming HTTPS transport of assistant requests. It sends one request
// per attempt and hands the reply to its caller as it arrives: first the
// response head, then the body in the chunks the network delivered. It never
// interprets the status, the content type or the body; it only guards where
// a request may go, how large it may be, how many run at once, and that every
// request's native resources are released before its work scope is returned.
//
//     auto transport = CurlOpenAITransport::make(executor, gate, AssistantHTTPDestination::openAI());
//     OpenAIHTTPEventStream events = co_await transport->stream(request, identity, producerScope);
//     while (auto event = co_await events.next()) { … }     // headers first, then bytes
//     co_await transport->completed(identity);              // the reply's final event was seen
//     co_await transport->cancel(identity, cleanupScope);   // or: stop it, wait for retirement
//
// Failures: a refused request is AssistantProviderFailure(invalidContext); a
// third request in flight, or a second one for an identity, `rateLimited`;
// after the keep-warm connections were shut down, `cancelled`; work-gate
// errors pass through. The event stream ends normally after a complete
// reply, or with AssistantProviderFailure carrying `timeout`, `network`,
// `invalidResponse` (a redirect, a response from elsewhere), `outputLimit`
// (a chunk over 64 KiB, a body over 2 MiB, a reader 16 events behind) or
// `cancelled`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/provider/OpenAIHTTPMetrics.hpp"
#include "adapters/provider/OpenAIWorkLifetimes.hpp"
#include "application/assistant/AssistantCredits.hpp"
#include "domain/AssistantOwnership.hpp"
#include "foundation/URL.hpp"
#include "foundation/async/AsyncStream.hpp"

#if defined(NIMBRA_TESTING_SEAMS)
#include "adapters/http/CurlTestingSeam.hpp"
#endif

namespace nimbra {

class ApplicationWorkGate;

// The AI provider's Responses endpoint.
namespace OpenAIDestination {
inline constexpr std::string_view address = "https://api.openai.com/v1/responses";
// `address` as a URL.
const URL& url();
} // namespace OpenAIDestination

struct AssistantHTTPHeader {
    std::string name;
    std::string value;

    bool operator==(const AssistantHTTPHeader&) const = default;
};

// One request as the request builders make it. The transport sends it as it
// stands: headers in this order, nothing added but "Host" and
// "Content-Length" (no "Accept", no "Expect").
struct AssistantHTTPRequest {
    // Header the managed service's requests carry their request id in; the
    // remote cancel is addressed by it.
    static constexpr std::string_view requestIDHeader = "X-Nimbra-Request-ID";

    URL url = OpenAIDestination::url();
    std::string method = "POST";
    std::vector<AssistantHTTPHeader> headers;
    std::optional<std::string> body;
    // Seconds; both the longest pause without progress and the longest
    // whole exchange.
    double timeoutInterval = 60;

    // The first value of a header; names compare case-insensitively.
    std::optional<std::string> header(std::string_view name) const;

    bool operator==(const AssistantHTTPRequest&) const = default;
};

// Where a transport may send requests. Fixed for a transport's life.
struct AssistantHTTPDestination {
    static constexpr std::size_t maximumBodyBytes = 2'097'152;
    static constexpr std::size_t maximumHeaderFields = 16;
    static constexpr std::size_t maximumHeaderNameBytes = 128;
    static constexpr double minimumTimeoutInterval = 1;
    static constexpr double maximumTimeoutInterval = 180;

    // The one URL a request must target and a response must come from.
    URL url = OpenAIDestination::url();
    // Largest UTF-8 length of one request header value.
    std::size_t maximumHeaderBytes = 2'048;
    // Whether a cancelled request is also cancelled at the server.
    bool requestsRemoteCancellation = false;

    // {OpenAIDestination::url(), 2048, false}.
    static AssistantHTTPDestination openAI();
    // The managed service's destination: {endpoint, 8192, true}.
    static AssistantHTTPDestination managed(URL endpoint);
#if defined(NIMBRA_TESTING_SEAMS)
    // The provider's destination moved to a loopback server ("https" on
    // "localhost" or "127.0.0.1"; anything else throws std::invalid_argument).
    static AssistantHTTPDestination openAIForTesting(URL loopbackURL);
#endif

    // True only for a present URL equal to `url`.
    bool accepts(const std::optional<URL>& candidate) const;
    // Throws AssistantProviderFailure(invalidContext) unless, in this order:
    // the URL is accepted; the method is "POST"; the time-out is finite and
    // within [1, 180] s; the body is at most 2 MiB; at most 16 headers, each
    // name at most 128 bytes and each value at most `maximumHeaderBytes`.
    // Header lines that could forge further lines (CR, LF, NUL, a name that is
    // not an HTTP token) are refused as well.
    void validate(const AssistantHTTPRequest& request) const;

    bool operator==(const AssistantHTTPDestination&) const = default;
};

// What a transport yields: the head once, first; then body chunks as
// delivered, each at most 65,536 bytes.
struct OpenAIHTTPEvent {
    struct Headers {
        int status = 0;
        std::optional<std::string> contentType; // the "Content-Type" value
        bool operator==(const Headers&) const = default;
    };
    struct Bytes {
        std::string data;
        bool operator==(const Bytes&) const = default;
    };
    std::variant<Headers, Bytes> value;

    static OpenAIHTTPEvent headers(int status, std::optional<std::string> contentType) {
        return OpenAIHTTPEvent{Headers{status, std::move(contentType)}};
    }
    static OpenAIHTTPEvent bytes(std::string data) { return OpenAIHTTPEvent{Bytes{std::move(data)}}; }

    const Headers* asHeaders() const noexcept { return std::get_if<Headers>(&value); }
    const Bytes* asBytes() const noexcept { return std::get_if<Bytes>(&value); }

    bool operator==(const OpenAIHTTPEvent&) const = default;
};

// One request's reply; buffers at most 16 unread events.
using OpenAIHTTPEventStream = AsyncStream<OpenAIHTTPEvent>;
inline constexpr std::size_t openAIHTTPEventBufferLimit = 16;

// Observation points in the life of an exchange, for tests that must act at
// an exact moment. Production leaves them all doing nothing. Each runs on
// the thread that reaches the moment, with no lock held except
// `afterNativeTaskAttachment`, which runs under the exchange's lock and gets
// a body it may run there: the body makes the start treat the exchange as
// cancelled, as a cancel landing right after the attachment would.
struct OpenAIHTTPRetirementHooks {
    std::function<void()> afterAcknowledgements = [] {};
    std::function<void()> barrierBody = [] {};
    std::function<void()> terminationBody = [] {};
    std::function<void()> cancelReceiverEntered = [] {};
    std::function<void()> sessionCreated = [] {};
    std::function<void()> successfulEOFGraceEntered = [] {};
    std::function<void(const std::function<void()>& body)> afterNativeTaskAttachment =
        [](const std::function<void()>&) {};
};

// The port the provider holds its transports through.
class OpenAIHTTPTransport {
public:
    virtual ~OpenAIHTTPTransport() = default;

    // The gate every admission and claim of the transport is made in;
    // compared by object identity with its owner's gate.
    virtual std::shared_ptr<ApplicationWorkGate> workGate() const = 0;
    // Admits and starts one request; `scope` must be the attempt's producer
    // scope, of the same owner as `identity`.
    virtual boost::asio::awaitable<OpenAIHTTPEventStream> stream(
        AssistantHTTPRequest request, AssistantRequestIdentity identity,
        std::shared_ptr<AssistantProviderWorkScope> scope) = 0;
    // Stops the identity's request, waits until its exchange has retired,
    // then sends the remote cancel when one is due. `scope` is the attempt's
    // cancel receiver or clean-up worker. Returns at once without an exchange.
    virtual boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity,
                                                std::shared_ptr<AssistantProviderWorkScope> scope) = 0;
    // The caller has seen the reply's final event: no remote cancel is due
    // any more.
    virtual boost::asio::awaitable<void> completed(AssistantRequestIdentity identity) = 0;
    // A keep-alive request on the idle keep-warm connection; false when there
    // is none to keep warm.
    virtual boost::asio::awaitable<bool> keepTestingConnectionWarm(URL url) = 0;
    // Closes the keep-warm connection; every later admission fails with
    // `cancelled`.
    virtual boost::asio::awaitable<void> shutdownTestingConnections() = 0;
};

// How a transport's transfers are set up beyond the product's fixed options.
// The product uses the default value.
struct CurlOpenAITransportConfiguration {
#if defined(NIMBRA_TESTING_SEAMS)
    // Test-only trust of the per-run CA and shorter limits.
    std::optional<http::CurlTestingSeam> testingSeam;
    // Where the remote cancel goes instead of the real host (CURLOPT_CONNECT_TO
    // entries), for a managed destination on a loopback server.
    std::vector<std::string> connectToForTesting;
#endif
};

class CurlOpenAITransportImpl;

// The transport on libcurl, driven by Asio. Each exchange runs on a curl
// engine of its own (a fresh connection cache, closed when it ends); with
// `reusesTestingConnections` on an https destination, consecutive requests
// of one owner, credential and time-out may instead share one kept
// connection.
//
// Thread-safety: runs on its own strand; every member may be awaited from
// any executor. Transfers run on curl engines driven from the same executor,
// each on a strand of its own; no thread is added. The transport must
// outlive its calls (hold the shared_ptr).
class CurlOpenAITransport final : public OpenAIHTTPTransport {
public:
    static std::shared_ptr<CurlOpenAITransport> make(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<ApplicationWorkGate> workGate,
                                                     AssistantHTTPDestination destination,
                                                     CurlOpenAITransportConfiguration configuration = {},
                                                     OpenAIHTTPRetirementHooks hooks = {},
                                                     bool reusesTestingConnections = false,
                                                     OpenAIHTTPMetricsSink metrics = {});
    ~CurlOpenAITransport() override;

    CurlOpenAITransport(const CurlOpenAITransport&) = delete;
    CurlOpenAITransport& operator=(const CurlOpenAITransport&) = delete;

    std::shared_ptr<ApplicationWorkGate> workGate() const override;
    boost::asio::awaitable<OpenAIHTTPEventStream> stream(AssistantHTTPRequest request,
                                                         AssistantRequestIdentity identity,
                                                         std::shared_ptr<AssistantProviderWorkScope> scope) override;
    boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity,
                                        std::shared_ptr<AssistantProviderWorkScope> scope) override;
    boost::asio::awaitable<void> completed(AssistantRequestIdentity identity) override;
    boost::asio::awaitable<bool> keepTestingConnectionWarm(URL url) override;
    boost::asio::awaitable<void> shutdownTestingConnections() override;

    const AssistantHTTPDestination& destination() const noexcept;
    // Whether keep-warm connections are on (asked for, and the destination is https).
    bool reusesTestingConnections() const noexcept;

private:
    explicit CurlOpenAITransport(std::shared_ptr<CurlOpenAITransportImpl> impl);
    std::shared_ptr<CurlOpenAITransportImpl> impl_;
};

} // namespace nimbra
