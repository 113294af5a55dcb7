/*
 * Builds the authorize URL of a sign-in, checks the callback that comes back, and decides whether
 * tokens, profiles and stored sessions are well formed. One AccountPKCE joins both halves:
 * authorizationURL() sends its state and the digest of its verifier, and the same state must later
 * be given to authorizationCode() for comparison. There a broken callback rule is logged and
 * becomes an AccountAuthFailure, while a provider's own error passes through without a log line.
 */
#include "application/account/AccountOAuthPolicy.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <set>

#include "application/account/AccountCallbackRejection.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/Text.hpp"

namespace nimbra {
namespace {

using Code = AccountAuthFailure::Code;
using Rejection = AccountCallbackRejection;
using RejectionKind = AccountCallbackRejection::Kind;

// 32 bytes are 256 bits, and at 6 bits a character they need 43 characters, the shortest length
// PKCE allows for a verifier.
std::string randomValue() {
    std::array<std::uint8_t, 32> bytes{};
    try {
        crypto::fillSecureRandom(bytes);
    } catch (const crypto::RandomSourceError&) {
        throw AccountAuthFailure(Code::authentication);
    }
    std::string value = crypto::base64URLEncode(bytes);
    // Must follow the encoding, which would otherwise see zeros. Only the raw bytes are cleared;
    // the returned text still holds the value.
    crypto::secureWipe(bytes.data(), bytes.size());
    return value;
}

bool isFormLiteral(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void appendFormEncoded(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // Plain char may be signed, and a byte such as 0xC3 would then give a negative index into
        // hex. As unsigned, "é" (C3 A9) becomes "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if (isFormLiteral(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

// The maximum is in bytes. The UTF-8 check comes before the two character scans, so they run on
// well-formed text only.
bool boundedText(const std::string& text, std::size_t maximum) {
    return !text.empty() && text.size() <= maximum && text::isValidUTF8(text) &&
           !text::containsControlCharacter(text) && !text::containsFormatCharacter(text);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

} // namespace

// Two separate draws, because the state travels openly in the browser's URL and must reveal
// nothing about the verifier.
AccountPKCE AccountPKCE::generate() {
    AccountPKCE pkce;
    pkce.verifier = randomValue();
    pkce.state = randomValue();
    return pkce;
}

// Hashes the verifier's 43-character text, not the 32 bytes behind it, since the text is what the
// provider receives and hashes for comparison.
std::string AccountPKCE::challenge() const { return crypto::base64URLEncode(crypto::sha256(verifier.value())); }

namespace AccountOAuthPolicy {

URL authorizationURL(const ManagedServiceConfiguration& configuration, const AccountPKCE& pkce) {
    // The attempt is remembered first, so a late callback of it can be told
    // from a forged one.
    AccountCallbackRejection::begin(pkce.state.value());

    std::string scope;
    for (const std::string_view s : ManagedServiceConfiguration::scopes) {
        if (!scope.empty()) scope += ' ';
        scope += s;
    }
    std::vector<URLQueryItem> items{
        {"response_type", "code"},
        {"client_id", configuration.clientID()},
        {"redirect_uri", configuration.callbackURL().string()},
        {"scope", scope},
        {"state", pkce.state.value()},
        {"code_challenge_method", "S256"},
        {"code_challenge", pkce.challenge()},
    };
    // The prompt value is a space-separated pair that asks Google for the account chooser and the
    // consent page.
    if (configuration.identityProvider() == ManagedIdentityProvider::google) {
        items.push_back({"identity_provider", "Google"});
        items.push_back({"prompt", "select_account consent"});
    }
    return configuration.cognitoOrigin().appendingPathComponent("oauth2/authorize").replacingQueryItems(items);
}

// Rules run from cheap to specific, and the first one broken is the one reported. The size limit
// comes before parsing to bound that work, and the state is compared before a provider error is
// believed, so a callback with a foreign state cannot end the attempt as cancelled.
AccountAuthorizationCode checkedAuthorizationCode(std::string_view callback,
                                                  const ManagedServiceConfiguration& configuration,
                                                  std::string_view state) {
    // Nothing longer is looked at.
    if (callback.size() > maximumCallbackBytes) throw Rejection(RejectionKind::tooLong);
    // It must be a URL.
    const std::optional<URL> url = URL::parse(callback);
    if (!url) throw Rejection(RejectionKind::unparsable);
    // The expected callback's scheme, host and path, exactly.
    const URL& expected = configuration.callbackURL();
    if (url->scheme() != expected.scheme()) throw Rejection(RejectionKind::schemeMismatch);
    if (url->host() != expected.host()) throw Rejection(RejectionKind::hostMismatch);
    if (url->path() != expected.path()) throw Rejection(RejectionKind::pathMismatch);
    // Nothing else in the authority, and no fragment (an empty one counts).
    if (url->user() || url->password()) throw Rejection(RejectionKind::hasUserOrPassword);
    if (url->port()) throw Rejection(RejectionKind::hasPort);
    if (url->fragment()) throw Rejection(RejectionKind::hasFragment);

    // Only the four known parameters, each once, each with a value ("a="
    // is an empty value; "a" has none).
    static const std::set<std::string, std::less<>> known{"code", "state", "error", "error_description"};
    std::optional<std::string> code;
    std::optional<std::string> receivedState;
    std::optional<std::string> error;
    std::set<std::string, std::less<>> seen;
    // "error_description" is held to the same rules as the others, but its value is dropped.
    for (URLQueryItem& item : url->queryItems()) {
        if (!known.contains(item.name)) throw Rejection(RejectionKind::unexpectedParam, item.name);
        // insert() reports false for a name already seen, so "code=a&code=b" is refused instead of
        // one value being picked.
        if (!seen.insert(item.name).second) throw Rejection(RejectionKind::duplicateParam, item.name);
        if (!item.value) throw Rejection(RejectionKind::paramWithoutValue, item.name);
        if (item.name == "code") code = std::move(item.value);
        else if (item.name == "state") receivedState = std::move(item.value);
        else if (item.name == "error") error = std::move(item.value);
    }

    // The attempt's own state.
    if (!receivedState) throw Rejection(RejectionKind::stateMissing);
    // The received state goes along so that the log can give its length and look it up among
    // earlier attempts.
    if (*receivedState != state) throw Rejection(RejectionKind::stateMismatch, *receivedState);

    // A provider error: the user's refusal is a cancellation.
    if (error) {
        if (code) throw Rejection(RejectionKind::errorWithCode);
        // Thrown as AccountAuthFailure, not as a rejection, so authorizationCode() does not log
        // it.
        if (*error == "access_denied") throw AccountAuthFailure(Code::cancelled);
        throw AccountAuthFailure(Code::authentication);
    }

    // The code.
    if (!code) throw Rejection(RejectionKind::codeMissing);
    // The size test is the tighter one, as tokenText() alone would admit 7,993 bytes. An empty
    // value ("code=") passes the check above and is refused here as codeInvalid.
    if (code->size() > maximumCodeBytes || !tokenText(*code)) throw Rejection(RejectionKind::codeInvalid);
    return AccountAuthorizationCode(std::move(*code));
}

AccountAuthorizationCode authorizationCode(std::string_view callback, const ManagedServiceConfiguration& configuration,
                                           std::string_view state) {
    try {
        return checkedAuthorizationCode(callback, configuration, state);
    } catch (const AccountCallbackRejection& rejection) {
        rejection.record(callback, state);
        throw AccountAuthFailure(Code::invalidCallback);
    }
}

// Excluding spaces, CR and LF also keeps a token from splitting the Authorization header it is
// placed in.
bool tokenText(std::string_view text) noexcept {
    if (text.empty() || text.size() > maximumTokenBytes) return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string body;
    for (const auto& [name, value] : pairs) {
        // After the first pair the body holds at least "=", so the separator is right even for
        // empty names and values. The pairs (a, "b c") and (d, "") give "a=b%20c&d=".
        if (!body.empty()) body += '&';
        appendFormEncoded(body, name);
        body += '=';
        appendFormEncoded(body, value);
    }
    return body;
}

// Stored sessions carry such an identifier, so changing the order, the separators or the parts
// changes the result for existing configurations too.
std::string configurationID(const ManagedServiceConfiguration& configuration) {
    std::string lines = configuration.cognitoOrigin().string() + "\n" + configuration.clientID() + "\n" +
                        configuration.callbackURL().string() + "\n" + configuration.apiBaseURL().string();
    // Outside testing the provider is left out, so configurations differing only in it share one
    // identifier.
    if (configuration.isTestingEnvironment()) {
        lines += "\ntesting:";
        lines += rawValue(configuration.identityProvider());
    }
    return crypto::sha256Hex(lines);
}

// An absent email or display name passes, but one that is present and empty fails.
bool validProfile(const AccountProfile& profile) {
    if (!boundedText(profile.subject, 256)) return false;
    if (profile.email && !boundedText(*profile.email, 320)) return false;
    if (profile.displayName && !boundedText(*profile.displayName, 256)) return false;
    return true;
}

// Checks form only: an expired session passes, and the identifier is not compared with the current
// configuration.
bool validStoredSession(const StoredAccountSession& session) {
    if (session.schemaVersion != StoredAccountSession::currentSchemaVersion) return false;
    if (session.configurationID.size() != 64) return false;
    for (const char c : session.configurationID) {
        if (!isLowerHex(c)) return false;
    }
    return tokenText(session.accessToken) && tokenText(session.refreshToken.value()) &&
           std::isfinite(session.expiresAt.secondsSinceReferenceDate) && validProfile(session.profile);
}

} // namespace AccountOAuthPolicy
} // namespace nimbra
