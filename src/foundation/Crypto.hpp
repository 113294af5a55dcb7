#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.hpp"

// Digests, secure random bytes and base64, on OpenSSL.
//
//     std::string id = crypto::sha256Hex(fileBytes);          // 64 lower-case hex digits
//     std::string verifier = crypto::base64URLEncode(crypto::secureRandomBytes(32));
//     auto bytes = crypto::base64Decode(text);                  // nullopt unless canonical
//
// Every function is reentrant and may be called from any thread.
namespace nimbra::crypto {

using Bytes = std::vector<std::uint8_t>;
using SHA256Digest = std::array<std::uint8_t, 32>;

// The system's secure random source failed (it never does on a working
// system; callers translate this into their own failure).
class RandomSourceError final : public Error {
public:
    std::string description() const override { return "The secure random source is unavailable."; }
    bool operator==(const RandomSourceError&) const { return true; }
};

// MARK: SHA-256

SHA256Digest sha256(std::span<const std::uint8_t> bytes);
SHA256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

// Each byte as two lower-case hexadecimal digits, no separator.
std::string hexLowercase(std::span<const std::uint8_t> bytes);

// MARK: Random

// `count` bytes from the operating system's secure random source. Throws
// RandomSourceError when the source fails.
Bytes secureRandomBytes(std::size_t count);
void fillSecureRandom(std::span<std::uint8_t> out);

// MARK: Wiping

// Overwrites `size` bytes at `data` with zeros in a way the optimiser cannot
// remove, for secrets that are being released.
void secureWipe(void* data, std::size_t size) noexcept;

// True when the `size` bytes at `a` and `b` are equal, in time that does not
// depend on where they differ (for comparing secrets).
bool constantTimeEqual(const void* a, const void* b, std::size_t size) noexcept;

// MARK: Base64 (RFC 4648)

// Standard alphabet ("+", "/"), "=" padding, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Strict decoding of the text `base64Encode` writes, and only that: nullopt
// for a character outside the alphabet, any white space or line break, a
// length that is not a multiple of 4, missing or misplaced "=", or unused
// trailing bits that are not zero (so every byte string has exactly one
// accepted text, and re-encoding gives back the input).
std::optional<Bytes> base64Decode(std::string_view text);
// The same decoding, into text's own container: for documents that travel as
// base64 and are used as text, without a second copy.
std::optional<std::string> base64DecodeToString(std::string_view text);

// URL-safe alphabet ("-", "_") without padding, as in PKCE and JWTs.
std::string base64URLEncode(std::span<const std::uint8_t> bytes);
std::string base64URLEncode(std::string_view bytes);

// Strict decoding of unpadded base64url: nullopt for "=", "+", "/", white
// space, a length of 1 mod 4, or non-zero trailing bits.
std::optional<Bytes> base64URLDecode(std::string_view text);

} // namespace nimbra::crypto
