/*
 * Builds the identity provider requests and turns its replies into checked values or an
 * AccountAuthFailure. Requests all start in `request`, and the POST ones go through `formRequest`,
 * which adds the encoded body. The two replies that carry data are judged in a fixed order:
 * status, size, JSON decoding, required fields, then the values themselves, so nothing is parsed
 * from an error status or an oversized body. No JsonError leaves these functions: it becomes
 * `invalidResponse`, or false in `invalidGrant`.
 */
#include "adapters/account/CognitoAccountReplies.hpp"

#include "application/account/AccountOAuthPolicy.hpp"
#include "foundation/Text.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::CognitoAccountReplies {
namespace {

using Code = AccountAuthFailure::Code;

AccountOAuthRequest request(const ManagedServiceConfiguration& configuration, std::string method,
                            std::string_view path) {
    // The 30 seconds and the way the URL is built must stay in step with
    // CurlAccountOAuthTransport::admits, which refuses any other timeout and compares the URL with
    // one made by the same appendingPathComponent call.
    AccountOAuthRequest r{std::move(method), configuration.cognitoOrigin().appendingPathComponent(path), {}, {},
                          std::chrono::seconds(30)};
    r.headers.emplace_back("Accept", "application/json");
    return r;
}

AccountOAuthRequest formRequest(const ManagedServiceConfiguration& configuration, std::string_view path,
                                const std::vector<std::pair<std::string, std::string>>& pairs) {
    AccountOAuthRequest r = request(configuration, "POST", path);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = AccountOAuthPolicy::form(pairs);
    return r;
}

// Being [[noreturn]] lets `decoded` end in its catch block without returning a value.
[[noreturn]] void invalid() { throw AccountAuthFailure(Code::invalidResponse); }

json::Value decoded(const std::string& body) {
    try {
        return json::parse(body);
    } catch (const json::JsonError&) {
        invalid();
    }
}

// Folds only A to Z, whatever the locale, so "Bearer" and "BEARER" both become "bearer" and other
// bytes stay as they are.
std::string asciiLowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

// OAuth requires the redirect_uri to be the one sent in the authorize request, and the verifier to
// match the challenge sent there; otherwise the provider refuses the code.
AccountOAuthRequest codeExchangeRequest(const ManagedServiceConfiguration& configuration,
                                        const AccountAuthorizationCode& code, const AccountPKCEVerifier& verifier) {
    return formRequest(configuration, "oauth2/token",
                       {{"grant_type", "authorization_code"},
                        {"client_id", configuration.clientID()},
                        {"code", code.value()},
                        {"redirect_uri", configuration.callbackURL().string()},
                        {"code_verifier", verifier.value()}});
}

AccountOAuthRequest refreshRequest(const ManagedServiceConfiguration& configuration,
                                   const AccountRefreshToken& refreshToken) {
    return formRequest(configuration, "oauth2/token",
                       {{"grant_type", "refresh_token"},
                        {"client_id", configuration.clientID()},
                        {"refresh_token", refreshToken.value()}});
}

// The token travels in a header and not in the URL, since the transport refuses any URL with a
// query.
AccountOAuthRequest userInfoRequest(const ManagedServiceConfiguration& configuration, const std::string& accessToken) {
    AccountOAuthRequest r = request(configuration, "GET", "oauth2/userInfo");
    r.headers.emplace_back("Authorization", "Bearer " + accessToken);
    return r;
}

AccountOAuthRequest revocationRequest(const ManagedServiceConfiguration& configuration,
                                      const AccountRefreshToken& refreshToken) {
    return formRequest(configuration, "oauth2/revoke",
                       {{"client_id", configuration.clientID()}, {"token", refreshToken.value()}});
}

TokenReply tokenReply(const AccountOAuthResponse& response) {
    // A refused refresh token (400 with "invalid_grant") also ends here as plain `authentication`,
    // so a caller that must tell it apart has to ask `invalidGrant` first.
    if (response.status >= 400 && response.status <= 403) throw AccountAuthFailure(Code::authentication);
    if (response.status != 200) throw AccountAuthFailure(Code::network);
    // Checked before parsing: 65,536 bytes still pass, 65,537 do not.
    if (response.body.size() > maximumReplyBytes) invalid();
    const json::Value value = decoded(response.body);
    TokenReply reply;
    try {
        json::ObjectReader r(value);
        reply.accessToken = json::getString(r.required("access_token"));
        // A reply may leave the refresh token out; the field then stays empty and is not an error,
        // and the caller has to decide which token it goes on with.
        if (auto refresh = json::optionalString(r, "refresh_token")) {
            reply.refreshToken = AccountRefreshToken(std::move(*refresh));
        }
        reply.tokenType = json::getString(r.required("token_type"));
        reply.expiresIn = json::getInt64(r.required("expires_in"));
    } catch (const json::JsonError&) {
        invalid();
    }
    if (asciiLowercased(reply.tokenType) != "bearer") invalid();
    // Both ends count as valid: 1 and 86,400 pass, 0 and 86,401 are refused. This keeps zero and
    // negative lifetimes out of any expiry computed from the reply.
    if (reply.expiresIn < 1 || reply.expiresIn > maximumExpiresIn) invalid();
    if (!AccountOAuthPolicy::tokenText(reply.accessToken)) invalid();
    if (reply.refreshToken && !AccountOAuthPolicy::tokenText(reply.refreshToken->value())) invalid();
    return reply;
}

// Never throws for a malformed body: one that does not decode, or has no "error" text, simply
// answers false, and the same response can still be passed to `tokenReply`.
bool invalidGrant(const AccountOAuthResponse& response) {
    if (response.status != 400 || response.body.size() > maximumReplyBytes) return false;
    try {
        const json::Value value = json::parse(response.body);
        return json::getString(json::ObjectReader(value).required("error")) == "invalid_grant";
    } catch (const json::JsonError&) {
        return false;
    }
}

AccountProfile userInfoProfile(const AccountOAuthResponse& response) {
    // Narrower than `tokenReply`: only 401 means the token was refused, so a 403 here is reported
    // as `network`.
    if (response.status == 401) throw AccountAuthFailure(Code::authentication);
    if (response.status != 200) throw AccountAuthFailure(Code::network);
    if (response.body.size() > maximumReplyBytes) invalid();
    const json::Value value = decoded(response.body);
    AccountProfile profile;
    try {
        json::ObjectReader r(value);
        profile.subject = json::getString(r.required("sub"));
        // Email and name may be missing; only "sub" is required.
        profile.email = json::optionalString(r, "email");
        profile.displayName = json::optionalString(r, "name");
    } catch (const json::JsonError&) {
        invalid();
    }
    if (!AccountOAuthPolicy::validProfile(profile)) invalid();
    return profile;
}

// A failed revocation is a value and not an exception, so a sign-out can carry on and report it.
AccountRemoteRevocation revocationOutcome(const AccountOAuthResponse& response) {
    return response.status == 200 ? AccountRemoteRevocation::confirmed : AccountRemoteRevocation::unconfirmed;
}

} // namespace nimbra::CognitoAccountReplies
