/*
 * Checks an account request against fixed limits, turns it into a single curl transfer and maps
 * the outcome to a response or an AccountAuthFailure. The check comes before the transfer is
 * built, so a refused request never reaches the engine. The HTTP status is not judged here: a
 * reply goes back with its status and body for the caller to interpret.
 */
#include "adapters/account/BoundedAccountHTTP.hpp"

#include "adapters/http/CurlExchange.hpp"

namespace nimbra {

namespace BoundedAccountHTTP {

using Code = AccountAuthFailure::Code;

bool admits(const AccountOAuthRequest& request, std::size_t responseLimit, std::chrono::seconds timeout) {
    const URL& url = request.url;
    // The host is tested for presence before it is dereferenced, so a URL without one is refused
    // here.
    if (url.scheme() != "https" || !url.host() || url.host()->empty()) return false;
    if (url.user() || url.password() || url.query() || url.fragment()) return false;
    if (request.method != "GET" && request.method != "POST") return false;
    if (request.body.size() > maximumRequestBodyBytes) return false;
    // The two time-outs must agree as well as be on the list: a request made for 30 s but sent
    // with 5 s is refused.
    if (timeout != request.timeout || (timeout != std::chrono::seconds(5) && timeout != std::chrono::seconds(30))) {
        return false;
    }
    if (responseLimit != 65'536 && responseLimit != 4'096) return false;
    if (request.headers.size() > maximumHeaderFields) return false;
    for (const auto& [name, value] : request.headers) {
        // The caps apply to each field, so 16 headers at the limit may still add up to 16 × (128 +
        // 8,192) = 133,120 bytes.
        if (name.size() > maximumHeaderNameBytes || value.size() > maximumHeaderValueBytes) return false;
    }
    return true;
}

boost::asio::awaitable<AccountOAuthResponse> send(std::shared_ptr<http::CurlEngine> engine, AccountOAuthRequest request,
                                                  std::size_t responseLimit, std::chrono::seconds timeout,
                                                  BoundedAccountHTTPOptions options, CancellationToken cancellation) {
    cancellation.throwIfCancelled();
    if (!admits(request, responseLimit, timeout)) throw AccountAuthFailure(Code::invalidConfiguration);

    http::CurlRequest curl;
    curl.url = request.url.string();
    curl.method = request.method;
    for (auto& [name, value] : request.headers) curl.headers.push_back(http::CurlHeader{name, value});
    // A body on a GET passes the size check but is not forwarded.
    if (request.method == "POST") curl.body = std::move(request.body);
    curl.timeout = timeout;
    curl.connectTimeout = timeout;
    curl.maximumBodyBytes = responseLimit;
    // Nothing of one request reaches another: a connection of its own.
    curl.freshConnection = true;
#if defined(NIMBRA_TESTING_SEAMS)
    curl.connectTo = std::move(options.connectToForTesting);
    curl.testingSeam = std::move(options.testingSeam);
#else
    (void)options;
#endif

    const http::CurlOutcome outcome = co_await http::performExchange(engine, std::move(curl), cancellation);
    switch (outcome.kind) {
    case http::CurlOutcomeKind::reply:
        // A reply that arrives for a caller who has gone is dropped.
        cancellation.throwIfCancelled();
        co_return AccountOAuthResponse{static_cast<int>(outcome.head.status), outcome.body};
    case http::CurlOutcomeKind::redirect:
    case http::CurlOutcomeKind::tooLarge:
    case http::CurlOutcomeKind::stopped: throw AccountAuthFailure(Code::invalidResponse);
    case http::CurlOutcomeKind::cancelled: throw AccountAuthFailure(Code::cancelled);
    // Leaves the switch for the network failure below, which also covers a kind that no case
    // names.
    case http::CurlOutcomeKind::failed: break;
    }
    throw AccountAuthFailure(Code::network);
}

} // namespace BoundedAccountHTTP

} // namespace nimbra
