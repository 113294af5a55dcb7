#pragma once

// One bounded HTTPS request of the account subsystem and its neighbours: sent
// once, on a connection of its own that is closed afterwards, over https
// only, with no cookies, no cache, no stored credentials and no redirects,
// under a hard time-out and a hard cap on the reply body. The sign-in
// transport sends its identity-provider calls through it (65,536 bytes,
// 30 s); the assistant transport its remote cancels (4,096 bytes, 5 s).
//
//     AccountOAuthResponse reply = co_await BoundedAccountHTTP::send(engine, request, 4'096, 5s, {}, token);
//
// A request outside the bounds is refused before anything goes on the wire
// (AccountAuthFailure `invalidConfiguration`). A 3xx reply or an oversized
// body is `invalidResponse`, no reply `network`, a cancellation while the
// request runs `cancelled` (the transfer is torn down before `send`
// returns); a caller cancelled on entry or after the reply arrived gets
// CancellationError.
//
// Thread-safety: `send` may be awaited from any executor, concurrently; the
// transfers run on the engine's strand.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/http/CurlEngine.hpp"
#include "application/account/AccountServicePorts.hpp"
#include "foundation/async/CancellationToken.hpp"

#if defined(NIMBRA_TESTING_SEAMS)
#include "adapters/http/CurlTestingSeam.hpp"
#endif

namespace nimbra {

struct BoundedAccountHTTPOptions {
#if defined(NIMBRA_TESTING_SEAMS)
    // CURLOPT_CONNECT_TO entries that map a host to a loopback server, and
    // the test CA's trust.
    std::vector<std::string> connectToForTesting;
    std::optional<http::CurlTestingSeam> testingSeam;
#endif
};

namespace BoundedAccountHTTP {

inline constexpr std::size_t maximumRequestBodyBytes = 16'384;
inline constexpr std::size_t maximumHeaderFields = 16;
inline constexpr std::size_t maximumHeaderNameBytes = 128;
inline constexpr std::size_t maximumHeaderValueBytes = 8'192;

// Whether `request` may be sent with these limits: an https URL with a host
// and without user, password, query or fragment; "GET" or "POST"; a body of
// at most 16,384 bytes; `timeout` equal to the request's and 5 or 30 s;
// `responseLimit` 65,536 or 4,096; at most 16 headers of bounded size.
bool admits(const AccountOAuthRequest& request, std::size_t responseLimit, std::chrono::seconds timeout);

// `engine` should keep no connections (every request opens its own).
boost::asio::awaitable<AccountOAuthResponse> send(std::shared_ptr<http::CurlEngine> engine, AccountOAuthRequest request,
                                                  std::size_t responseLimit, std::chrono::seconds timeout,
                                                  BoundedAccountHTTPOptions options, CancellationToken cancellation);

} // namespace BoundedAccountHTTP

} // namespace nimbra
