/*
 * Admits only requests of one fixed shape and hands them to the bounded HTTP exchange, which does
 * the transfer on the shared engine. `send` runs `admits` first, so a refused request never
 * reaches the engine.
 */
#include "adapters/account/CurlAccountOAuthTransport.hpp"

#include <array>

#include "adapters/account/BoundedAccountHTTP.hpp"

namespace nimbra {
namespace {

using Code = AccountAuthFailure::Code;

constexpr std::array<std::string_view, 3> endpoints{"oauth2/token", "oauth2/revoke", "oauth2/userInfo"};

} // namespace

CurlAccountOAuthTransport::CurlAccountOAuthTransport(std::shared_ptr<http::CurlEngine> engine, Options options)
    : engine_(std::move(engine)), options_(std::move(options)) {}

bool CurlAccountOAuthTransport::admits(const AccountOAuthRequest& request) const {
    // The endpoint: exactly the origin plus one of the three paths.
    if (!options_.origin) return false;
    const URL& url = request.url;
    if (url.query() || url.fragment() || url.user() || url.password()) return false;
    bool known = false;
    for (const std::string_view endpoint : endpoints) {
        // The whole URL is compared, not just its path, so a known path under another origin does
        // not match.
        if (url == options_.origin->appendingPathComponent(endpoint)) known = true;
    }
    if (!known) return false;
    if (request.body.size() > maximumRequestBodyBytes) return false;
    // The limit is fixed: a request asking for any other time is refused, not adjusted, and `send`
    // passes the same 30 seconds on.
    if (request.timeout != std::chrono::seconds(30)) return false;
    // Only the three known endpoints get this far, so the path ending is enough to tell the one
    // GET from the two POSTs.
    const bool userInfo = url.path().ends_with("/userInfo");
    if (request.method != (userInfo ? "GET" : "POST")) return false;
    // The bounded exchange's own rules.
    if (url.scheme() != "https" || !url.host() || url.host()->empty()) return false;
    if (request.headers.size() > maximumHeaderFields) return false;
    for (const auto& [name, value] : request.headers) {
        // Sizes are in bytes and the limits are inclusive: a value of 8,192 bytes passes, 8,193
        // does not.
        if (name.size() > maximumHeaderNameBytes || value.size() > maximumHeaderValueBytes) return false;
    }
    return true;
}

boost::asio::awaitable<AccountOAuthResponse> CurlAccountOAuthTransport::send(AccountOAuthRequest request,
                                                                            CancellationToken cancellation) {
    // Comes before the request check, so an already cancelled caller gets CancellationError even
    // when its request would be refused.
    cancellation.throwIfCancelled();
    if (!admits(request)) throw AccountAuthFailure(Code::invalidConfiguration);

    BoundedAccountHTTPOptions bounded;
#if defined(NIMBRA_TESTING_SEAMS)
    bounded.connectToForTesting = options_.connectToForTesting;
    bounded.testingSeam = options_.testingSeam;
#endif
    co_return co_await BoundedAccountHTTP::send(engine_, std::move(request), maximumResponseBytes,
                                                std::chrono::seconds(30), std::move(bounded), std::move(cancellation));
}

} // namespace nimbra
