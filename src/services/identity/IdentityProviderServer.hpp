#pragma once

#include "services/http/LoopbackHttpsServer.hpp"
#include "services/http/CertificateAuthority.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {
class Clock;
}

namespace nimbra::services {

// One scripted misbehaviour of the identity provider, used up by the next
// request to its endpoint ("authorize", "token", "userInfo", "revoke"; empty:
// any). Faults are taken in the order they were scripted.
struct IdentityFault {
    enum class Kind {
        wrongState,      // authorize: the callback carries another state
        replayCode,      // authorize: the callback carries the last code issued again
        status,          // `status` with `body` (an OAuth error body by default)
        stall,           // nothing is answered until the client or the server closes
        drop,            // the connection closes without a reply
        redirect,        // 302 to another path of this server
        oversizedBody,   // an honest 200 whose body is 65,537 bytes
        lyingLength,     // Content-Length promises more than is sent, then close
        malformedJSON,   // 200 whose body is not JSON
        tokenType,       // token: the reply's token_type is `body`
        expiresIn,       // token: the reply's expires_in is the JSON text `body`
        noRefreshToken,  // token: the reply carries no refresh_token
        otherSubject,    // userInfo: another `sub`
        exactBody,       // `status` with `body` as given (Content-Type application/json)
        delay,           // the normal reply, `delay` later
    };

    Kind kind = Kind::status;
    std::string endpoint;
    int status = 0;
    std::string body;
    std::chrono::milliseconds delay{0};

    static IdentityFault statusReply(std::string endpoint, int status, std::string error = "invalid_request");
    static IdentityFault of(Kind kind, std::string endpoint, std::string body = {});
    static IdentityFault delayed(std::string endpoint, std::chrono::milliseconds delay);
};

struct IdentityProviderOptions {
    std::string clientID = "client42";
    std::string redirectURI = "nimbra://auth/callback";
    // The signed-in user.
    std::string subject = "subject-1";
    std::optional<std::string> email = "user@example.com";
    std::optional<std::string> name = "Test User";
    // expires_in of issued access tokens, in seconds.
    std::int64_t accessTokenLifetime = 3600;
    // A refresh answers with a new refresh token and retires the old one.
    bool rotateRefreshTokens = false;
    // How long an authorization code may be redeemed. Only the newest
    // `IdentityProviderServer::maximumLiveCodes` issued are ever redeemable.
    std::chrono::seconds codeLifetime{60};
    // Wall time for code and token expiry; nullptr uses the system clock. Not
    // owned: it must outlive the server.
    const Clock* clock = nullptr;
    // Listening port on 127.0.0.1; 0 picks a free one.
    std::uint16_t port = 0;
    // A file (written with mode 0600) that keeps the issued tokens across
    // restarts, so a signed-in client stays signed in; empty: memory only.
    std::filesystem::path stateFile{};
    // Off: requests are answered but not kept; `requests()` stays empty.
    bool keepsRequests = true;
    // When set, the provider acts for this user of the computer only: a
    // connection whose client socket another user owns (or whose owner
    // cannot be told) is closed as it is accepted, unanswered, a connection
    // whose request was refused (401, 403) is closed after the answer, and
    // tokens kept by a run that did not check its callers are not loaded.
    std::optional<std::uint32_t> onlyUser{};
    // Where a failure to keep the tokens is reported, one line each; empty:
    // standard error.
    std::function<void(const std::string&)> failureLog{};
};

// A hosted OAuth 2.0 identity provider over HTTPS on loopback: the browser's
// "oauth2/authorize" (302 to the callback with a code and the state, or
// error=access_denied when the user denies), "oauth2/token" (authorization
// code with PKCE S256 and the exact redirect_uri, single-use codes that expire
// on the injected clock; refresh, with optional rotation), "oauth2/userInfo"
// (bearer access token) and "oauth2/revoke" (RFC 7009: 200 whatever the
// token). Errors are RFC 6749 bodies: 400 "invalid_grant" for an unknown,
// used, expired or mismatched code or refresh token, 400 "invalid_request" or
// 401 "invalid_client" for a malformed request or wrong client, 401 for a
// userInfo token that is unknown or expired.
//
// Clients reach it as "https://idp.nimbra.test" with the host mapped to the
// loopback port (the test CA's certificate names that host).
//
//     IdentityProviderServer idp({.clock = &clock});
//     idp.scriptFaults({IdentityFault::statusReply("token", 503)});
//     ... idp.requests() ...
//
// Thread-safety: every member may be called from any thread; requests are
// served one at a time on the server's thread.
class IdentityProviderServer {
public:
    static constexpr std::string_view host = "idp.nimbra.test";
    static constexpr std::string_view origin = "https://idp.nimbra.test";
    // Authorization codes kept, the newest issued; issuing one more drops the
    // oldest.
    static constexpr std::size_t maximumLiveCodes = 32;

    explicit IdentityProviderServer(IdentityProviderOptions options = {},
                                    const CertificateAuthority& authority = CertificateAuthority::shared());
    ~IdentityProviderServer();

    IdentityProviderServer(const IdentityProviderServer&) = delete;
    IdentityProviderServer& operator=(const IdentityProviderServer&) = delete;

    std::uint16_t port() const;
    // "idp.nimbra.test:443:127.0.0.1:<port>", a CURLOPT_CONNECT_TO entry.
    std::string connectTo() const;

    // The next authorization is refused by the user (error=access_denied).
    void denyNextAuthorization();
    // The signed-in user from now on (a later userInfo answers for them).
    void setSubject(std::string subject);

    void scriptFaults(std::vector<IdentityFault> faults);
    std::size_t pendingFaults() const;

    // Every request as read, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // Requests to one endpoint ("token", "userInfo", ...).
    std::vector<RecordedRequest> requestsTo(std::string_view endpoint) const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The subject an access token was issued to, while it is valid; none for
    // an unknown or expired token. For services that accept this
    // provider's tokens.
    std::optional<std::string> subjectOfAccessToken(const std::string& token) const;

    // Refresh tokens currently valid, and revoked ones.
    bool refreshTokenValid(const std::string& token) const;
    std::vector<std::string> revokedTokens() const;

#if defined(NIMBRA_TESTING_SEAMS)
    // Authorization codes issued and neither redeemed nor expired yet.
    std::size_t outstandingCodesForTesting() const;
    // The most entries either of the code tables issuing walks holds (the
    // codes, and the codes by age, redeemed ones among them): what issuing
    // one more may touch.
    std::size_t codesKeptForTesting() const;
#endif

    // The authorize answer for a browser URL (path and query as sent), without
    // HTTP: the callback Location it redirects to. For tests that play the
    // browser in-process.
    std::string authorizeLocation(std::string_view target);

    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace nimbra::services
