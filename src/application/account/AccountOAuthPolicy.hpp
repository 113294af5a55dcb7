#pragma once

// The rules of the OAuth 2.0 authorization-code flow with PKCE (S256) that the
// sign-in service runs against the hosted identity provider: the PKCE values
// of one attempt, the browser's authorize URL, the check of the callback the
// browser returns, the token text rule, the form encoding of token requests,
// the configuration identifier and the validity of profiles and stored
// sessions.
//
//     AccountPKCE pkce = AccountPKCE::generate();
//     URL authorize = AccountOAuthPolicy::authorizationURL(configuration, pkce);
//     AccountAuthorizationCode code = AccountOAuthPolicy::authorizationCode(callback, configuration, pkce.state.value());
//
// Pure functions, except that building an authorize URL remembers its state
// and a refused callback writes one journal line (AccountCallbackRejection).
// Every function may be called from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/account/StoredAccountSession.hpp"
#include "domain/Account.hpp"
#include "domain/AccountSecretText.hpp"
#include "foundation/URL.hpp"

namespace nimbra {

// The proof key and the anti-forgery state of one sign-in attempt: each 43
// characters of the URL-safe base64 alphabet, made independently. Neither
// may reach a log line.
struct AccountPKCE {
    AccountPKCEVerifier verifier;
    AccountPKCEState state;

    // Two fresh values from 32 secure random bytes each. A failing random
    // source throws AccountAuthFailure(authentication).
    static AccountPKCE generate();

    // The S256 challenge: base64url (no padding) of SHA-256 of the verifier.
    std::string challenge() const;

    bool operator==(const AccountPKCE&) const = default;
};

namespace AccountOAuthPolicy {

// Longest callback URL looked at, in bytes.
inline constexpr std::size_t maximumCallbackBytes = 8'192;
// Longest authorization code accepted, in bytes.
inline constexpr std::size_t maximumCodeBytes = 4'096;
// Longest access or refresh token accepted, in bytes.
inline constexpr std::size_t maximumTokenBytes = 7'993;

// "oauth2/authorize" under the sign-in origin with, in this order:
// response_type, client_id, redirect_uri, scope, state, code_challenge_method,
// code_challenge, and for Google identity_provider and prompt. Remembers the
// state first (AccountCallbackRejection::begin).
URL authorizationURL(const ManagedServiceConfiguration& configuration, const AccountPKCE& pkce);

// The authorization code of `callback` (the URL text the browser reached), or
// the first rule it breaks as an AccountCallbackRejection. A provider error
// with the right state throws AccountAuthFailure: `cancelled` for
// "access_denied", `authentication` otherwise.
AccountAuthorizationCode checkedAuthorizationCode(std::string_view callback,
                                                  const ManagedServiceConfiguration& configuration,
                                                  std::string_view state);

// As `checkedAuthorizationCode`, but a rejection is recorded in the journal
// and thrown as AccountAuthFailure(invalidCallback).
AccountAuthorizationCode authorizationCode(std::string_view callback, const ManagedServiceConfiguration& configuration,
                                           std::string_view state);

// 1 to 7,993 bytes, each a visible ASCII character (0x21–0x7E).
bool tokenText(std::string_view text) noexcept;

// "application/x-www-form-urlencoded" body: names and values percent-encoded
// except ASCII letters, digits and "-._~" (a space is "%20", never "+"),
// "name=value" pairs joined by "&" in the given order.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);

// SHA-256 (64 lower-case hex digits) of the origin, client id, callback and
// API base URL joined by line feeds (plus "testing:" and the identity
// provider in a testing environment).
std::string configurationID(const ManagedServiceConfiguration& configuration);

// Subject 1–256 bytes, optional email ≤ 320 and display name ≤ 256 bytes,
// none empty, none holding a control or format character.
bool validProfile(const AccountProfile& profile);

// Schema 1, a 64-digit lower-case hex configuration id, token texts, a finite
// expiry and a valid profile.
bool validStoredSession(const StoredAccountSession& session);

} // namespace AccountOAuthPolicy
} // namespace nimbra
