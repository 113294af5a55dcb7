#pragma once

// The signed-in account session as it is kept between runs: the tokens, the
// expiry of the access token and the profile, tied to the service
// configuration it was issued under.
//
//     std::string text = session.encoded();                  // JSON, ≤ 32,768 bytes
//     StoredAccountSession again = StoredAccountSession::decode(text);
//
// It holds secrets: it has no stream output, no log field can be built from
// it or its refresh token, and `encoded()` is written only to the keyring.
// Plain value; copies pass freely between threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/Account.hpp"
#include "domain/AccountSecretText.hpp"
#include "foundation/Date.hpp"

namespace nimbra {

struct StoredAccountSession {
    using NeverLogged = void; // it holds both tokens
    static constexpr std::int64_t currentSchemaVersion = 1;
    // An encoded record is at most this long, read or written.
    static constexpr std::size_t maximumEncodedBytes = 32'768;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string configurationID; // 64 lower-case hexadecimal digits
    std::string accessToken;
    AccountRefreshToken refreshToken;
    Date expiresAt;              // expiry of the access token
    AccountProfile profile;

    // The record's JSON text (keys in canonical order, absent optionals left
    // out). Throws json::JsonError when a text is not UTF-8 or the expiry is
    // not finite.
    std::string encoded() const;
    // Reads a record; keys it does not know are ignored. Throws
    // json::JsonError for anything that is not such a record. It does not
    // apply the validity rules (AccountOAuthPolicy::validStoredSession).
    static StoredAccountSession decode(std::string_view text);

    bool operator==(const StoredAccountSession&) const = default;
};

} // namespace nimbra
