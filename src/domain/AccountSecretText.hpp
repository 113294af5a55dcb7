#pragma once

// The credentials of the sign-in flow other than the access token: the
// refresh token, the authorization code of a callback, and the PKCE verifier
// and state of an attempt. Like `AccountAccessToken` each is sent or compared,
// never described, printed or logged: read `value()` only where it is sent or
// checked. One type per kind, so that one is never passed for another.
//
//     AccountRefreshToken token(reply.refreshToken);
//     form.emplace_back("refresh_token", token.value());
//
// Plain values: copies are independent and pass freely between threads.

#include <string>
#include <utility>

#include "domain/Account.hpp"

namespace nimbra {

template <class Kind>
class AccountSecretText {
public:
    using NeverLogged = void; // no log field can be built from it

    AccountSecretText() = default;
    AccountSecretText(std::string value) : value_(std::move(value)) {}
    AccountSecretText(const char* value) : value_(value) {}

    const std::string& value() const noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }
    // The fixed "<account credential>".
    std::string description() const { return std::string(AccountAccessToken::redactedDescription); }

    bool operator==(const AccountSecretText&) const = default;

private:
    std::string value_;
};

using AccountRefreshToken = AccountSecretText<struct AccountRefreshTokenKind>;
using AccountAuthorizationCode = AccountSecretText<struct AccountAuthorizationCodeKind>;
using AccountPKCEVerifier = AccountSecretText<struct AccountPKCEVerifierKind>;
using AccountPKCEState = AccountSecretText<struct AccountPKCEStateKind>;

} // namespace nimbra
