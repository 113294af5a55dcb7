#pragma once

// The four exchanges of the sign-in service with the hosted identity provider
// (authorization-code token, refresh, user information, revocation): how each
// request is built and how each reply is judged. Pure functions; the service
// sends the requests through its AccountOAuthTransport.
//
//     AccountOAuthResponse r = co_await transport->send(CognitoAccountReplies::refreshRequest(config, token), t);
//     if (CognitoAccountReplies::invalidGrant(r)) ...;
//     TokenReply reply = CognitoAccountReplies::tokenReply(r);   // or throws AccountAuthFailure
//
// Every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "application/account/AccountServicePorts.hpp"
#include "domain/Account.hpp"
#include "domain/AccountSecretText.hpp"

namespace nimbra::CognitoAccountReplies {

// Largest reply body that is decoded.
inline constexpr std::size_t maximumReplyBytes = 65'536;
// The longest access-token lifetime accepted, in seconds.
inline constexpr std::int64_t maximumExpiresIn = 86'400;

// A checked token or refresh reply. It holds secrets: no output operator, and
// no log field can be built from it or its refresh token.
struct TokenReply {
    using NeverLogged = void;

    std::string accessToken;
    std::optional<AccountRefreshToken> refreshToken;
    std::string tokenType;
    std::int64_t expiresIn = 0;
};

AccountOAuthRequest codeExchangeRequest(const ManagedServiceConfiguration& configuration,
                                        const AccountAuthorizationCode& code, const AccountPKCEVerifier& verifier);
AccountOAuthRequest refreshRequest(const ManagedServiceConfiguration& configuration,
                                   const AccountRefreshToken& refreshToken);
AccountOAuthRequest userInfoRequest(const ManagedServiceConfiguration& configuration, const std::string& accessToken);
AccountOAuthRequest revocationRequest(const ManagedServiceConfiguration& configuration,
                                      const AccountRefreshToken& refreshToken);

// 200 with a body of at most 65,536 bytes that decodes, a "bearer" token type
// (any case), 1 ≤ expires_in ≤ 86,400 and token texts → the reply; otherwise
// `invalidResponse`. 400–403 → `authentication`; any other status `network`.
TokenReply tokenReply(const AccountOAuthResponse& response);

// A refresh refused because the refresh token is no longer valid: 400 with a
// decodable body whose "error" is exactly "invalid_grant".
bool invalidGrant(const AccountOAuthResponse& response);

// The profile of a user-information reply: 200 with a decodable body and a
// valid profile; 401 → `authentication`; another status `network`; anything
// else `invalidResponse`.
AccountProfile userInfoProfile(const AccountOAuthResponse& response);

// 200 → confirmed; anything else unconfirmed.
AccountRemoteRevocation revocationOutcome(const AccountOAuthResponse& response);

} // namespace nimbra::CognitoAccountReplies
