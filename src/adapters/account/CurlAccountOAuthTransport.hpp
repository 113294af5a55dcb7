#pragma once

// The sign-in service's HTTP transport: one request to one of the identity
// provider's three endpoints ("oauth2/token", "oauth2/revoke",
// "oauth2/userInfo" under the configured origin), on a fresh connection of
// its own, over https only, with no cookies, no cache and no redirects, a
// 30-second limit and a 65,536-byte cap on the reply body.
//
//     auto transport = std::make_shared<CurlAccountOAuthTransport>(engine, CurlAccountOAuthTransport::Options{origin});
//     AccountOAuthResponse r = co_await transport->send(request, token);
//
// A request that is not exactly one of those endpoints, or is malformed, is
// refused before anything goes on the wire (`invalidConfiguration`). A 3xx
// reply or an oversized body is `invalidResponse`, no reply `network`, a
// cancellation while the request runs `cancelled` (the transfer is torn down
// before `send` returns); a caller cancelled on entry or after the reply
// arrived gets CancellationError.
//
// Thread-safety: `send` may be awaited from any executor, concurrently; the
// transfers run on the engine's strand.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/http/CurlEngine.hpp"
#include "application/account/AccountServicePorts.hpp"

#if defined(NIMBRA_TESTING_SEAMS)
#include "adapters/http/CurlTestingSeam.hpp"
#endif

namespace nimbra {

class CurlAccountOAuthTransport final : public AccountOAuthTransport {
public:
    static constexpr std::size_t maximumRequestBodyBytes = 16'384;
    static constexpr std::size_t maximumResponseBytes = 65'536;
    static constexpr std::size_t maximumHeaderFields = 16;
    static constexpr std::size_t maximumHeaderNameBytes = 128;
    static constexpr std::size_t maximumHeaderValueBytes = 8'192;

    struct Options {
        // The identity provider's origin; none without a service configuration.
        std::optional<URL> origin;
#if defined(NIMBRA_TESTING_SEAMS)
        // CURLOPT_CONNECT_TO entries that map the origin's host to a loopback
        // server, and the test CA's trust.
        std::vector<std::string> connectToForTesting;
        std::optional<http::CurlTestingSeam> testingSeam;
#endif
    };

    // `engine` should keep no connections (each request opens its own).
    CurlAccountOAuthTransport(std::shared_ptr<http::CurlEngine> engine, Options options);

    boost::asio::awaitable<AccountOAuthResponse> send(AccountOAuthRequest request,
                                                      CancellationToken cancellation) override;

    // Whether `request` is one the transport would send (the checks before
    // any network activity).
    bool admits(const AccountOAuthRequest& request) const;

private:
    std::shared_ptr<http::CurlEngine> engine_;
    Options options_;
};

} // namespace nimbra
