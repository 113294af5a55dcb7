#pragma once

// The ports under the sign-in service: where the session is kept between runs,
// how the browser step runs, and how one request reaches the identity
// provider. The adapters implement them (keyring, xdg-open, libcurl); tests
// substitute fakes or the real adapters against a loopback identity provider.
//
//     std::optional<StoredAccountSession> s = co_await store->load(token);
//     std::string callback = co_await browser->authenticate(authorizeURL, callbackURL, token);
//     AccountOAuthResponse r = co_await transport->send(request, token);
//
// Every operation may fail with an AccountAuthFailure, or with
// CancellationError when `cancellation` was already cancelled on entry.
//
// Thread-safety: implementations may be called from any executor; each says
// how it serialises its own work.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/account/StoredAccountSession.hpp"
#include "foundation/URL.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// Where the signed-in session is kept between runs: one record.
class AccountSessionStoring {
public:
    virtual ~AccountSessionStoring() = default;

    // The stored session, or nullopt when none is stored or what is stored
    // cannot be used (it is then left in place). `storageUnavailable` when
    // the store cannot be reached or read.
    virtual boost::asio::awaitable<std::optional<StoredAccountSession>> load(CancellationToken cancellation) = 0;
    // Replaces the stored session. `invalidResponse` for a session that fails
    // the stored-session rules (nothing is written), `storageUnavailable`
    // when the store refuses.
    virtual boost::asio::awaitable<void> save(StoredAccountSession session, CancellationToken cancellation) = 0;
    // Deletes the stored session; deleting nothing succeeds.
    virtual boost::asio::awaitable<void> remove() = 0;
};

// The browser step of a sign-in: shows the authorize URL and returns the
// callback URL the browser reached, exactly as it arrived.
class AccountWebAuthenticating {
public:
    virtual ~AccountWebAuthenticating() = default;

    // `busy` while another session runs, `browserUnavailable` when no browser
    // can be shown, `cancelled` when the session is cancelled or times out.
    virtual boost::asio::awaitable<std::string> authenticate(URL url, URL callbackURL,
                                                             CancellationToken cancellation) = 0;
    // Ends the running session, if any. Never fails.
    virtual void cancel() = 0;
};

// One HTTP request to the identity provider.
struct AccountOAuthRequest {
    std::string method; // "GET" or "POST"
    URL url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::seconds timeout{30};
};

// The reply: status and body (at most the transport's limit). The status is
// not interpreted by the transport.
struct AccountOAuthResponse {
    int status = 0;
    std::string body;

    bool operator==(const AccountOAuthResponse&) const = default;
};

class AccountOAuthTransport {
public:
    virtual ~AccountOAuthTransport() = default;

    // Sends `request` once. `invalidConfiguration` for a request that is not
    // one of the identity provider's endpoints, `invalidResponse` for a
    // redirect or an oversized body, `network` when no reply arrives,
    // `cancelled` when cancelled while running.
    virtual boost::asio::awaitable<AccountOAuthResponse> send(AccountOAuthRequest request,
                                                              CancellationToken cancellation) = 0;
};

} // namespace nimbra
