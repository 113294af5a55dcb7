#include "foundation/Crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace nimbra::crypto {
namespace {

std::span<const std::uint8_t> asBytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// OpenSSL's block encoder takes int lengths; larger inputs go through in
// chunks that keep the 3-byte / 4-character grouping intact.
constexpr std::size_t encodeChunk = 3 * (1u << 20);

// The 6-bit value of each character of the standard alphabet; every other
// byte maps to `notInAlphabet`. Looked up rather than computed: a document's
// base64 (several KiB on every read) is checked and decoded in one pass.
constexpr std::uint8_t notInAlphabet = 0x80;
constexpr std::array<std::uint8_t, 256> sextets = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(notInAlphabet);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}();

std::uint8_t sextetOf(char c) noexcept { return sextets[static_cast<unsigned char>(c)]; }

// The same values already moved to where the n-th character of a group of
// four lands in the group's 24 bits; a byte outside the alphabet sets the
// top bit instead. A whole group is then four lookups and three ORs.
constexpr std::uint32_t strayBit = 0x80000000u;
template <int shift>
constexpr std::array<std::uint32_t, 256> placedSextets = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c)
        table[c] = sextets[c] == notInAlphabet ? strayBit : std::uint32_t{sextets[c]} << shift;
    return table;
}();

std::uint32_t groupOf(const char* four) noexcept {
    const auto* c = reinterpret_cast<const unsigned char*>(four);
    return placedSextets<18>[c[0]] | placedSextets<12>[c[1]] | placedSextets<6>[c[2]] | placedSextets<0>[c[3]];
}

} // namespace

// MARK: SHA-256

SHA256Digest sha256(std::span<const std::uint8_t> bytes) {
    // Fetched once: `EVP_sha256()` makes every digest look the algorithm up in
    // the provider tables again, under a lock, which costs more than hashing a
    // header. Never freed: it lives as long as the process.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (algorithm == nullptr) throw std::runtime_error("SHA-256 digest failed");
    SHA256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm, nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return digest;
}

SHA256Digest sha256(std::string_view bytes) { return sha256(asBytes(bytes)); }

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hexLowercase(sha256(bytes)); }

std::string sha256Hex(std::string_view bytes) { return hexLowercase(sha256(asBytes(bytes))); }

std::string hexLowercase(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// MARK: Random

void secureWipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool constantTimeEqual(const void* a, const void* b, std::size_t size) noexcept {
    return size == 0 || CRYPTO_memcmp(a, b, size) == 0;
}

void fillSecureRandom(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int; ask in pieces so any size works.
    constexpr std::size_t piece = 1u << 30;
    for (std::size_t offset = 0; offset < out.size(); offset += piece) {
        const std::size_t n = std::min(piece, out.size() - offset);
        if (RAND_bytes(out.data() + offset, static_cast<int>(n)) != 1) throw RandomSourceError();
    }
}

Bytes secureRandomBytes(std::size_t count) {
    Bytes out(count);
    fillSecureRandom(out);
    return out;
}

// MARK: Base64

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0'); // EVP_EncodeBlock writes a NUL
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += encodeChunk) {
        const std::size_t n = std::min(encodeChunk, bytes.size() - offset);
        const int got = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                        bytes.data() + offset, static_cast<int>(n));
        written += static_cast<std::size_t>(got);
    }
    out.resize(written);
    return out;
}

std::string base64Encode(std::string_view bytes) { return base64Encode(asBytes(bytes)); }

namespace {

// Decodes into a fresh `Out` (a byte vector or a string).
template <class Out>
std::optional<Out> decodeStrictBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // "=" may only end the text, at most twice.
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;

    Out out(text.size() / 4 * 3, 0);
    auto* const first = reinterpret_cast<std::uint8_t*>(out.data());
    std::uint8_t* to = first;
    // Whole groups of four characters; a padded last group is finished below.
    const std::size_t whole = padding == 0 ? text.size() : text.size() - 4;
    std::uint32_t strayGroups = 0; // a byte outside the alphabet sets strayBit
    std::size_t i = 0;
    // Each group's three bytes go out as one four-byte store whose last
    // byte the next group overwrites; the last group is stored bytewise.
    for (; i + 4 < whole; i += 4) {
        const std::uint32_t group = groupOf(text.data() + i);
        strayGroups |= group;
        const std::uint32_t bigEndian = __builtin_bswap32(group << 8);
        std::memcpy(to, &bigEndian, sizeof bigEndian);
        to += 3;
    }
    for (; i < whole; i += 4) {
        const std::uint32_t group = groupOf(text.data() + i);
        strayGroups |= group;
        to[0] = static_cast<std::uint8_t>(group >> 16);
        to[1] = static_cast<std::uint8_t>(group >> 8);
        to[2] = static_cast<std::uint8_t>(group);
        to += 3;
    }
    std::uint8_t stray = (strayGroups & strayBit) != 0 ? notInAlphabet : 0;
    if (padding > 0) {
        const std::size_t i = whole;
        const std::uint8_t a = sextetOf(text[i]), b = sextetOf(text[i + 1]);
        const std::uint8_t c = padding == 1 ? sextetOf(text[i + 2]) : 0;
        stray |= a | b | c;
        // Non-zero unused bits in the last character would give a second
        // text for the same bytes; only the canonical one is accepted. With
        // one "=" the last character carries 2 unused bits, with two "=" 4.
        if ((stray & notInAlphabet) == 0 && ((padding == 1 ? c & 0x3 : b & 0xF) != 0)) return std::nullopt;
        const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
        *to++ = static_cast<std::uint8_t>(group >> 16);
        if (padding == 1) *to++ = static_cast<std::uint8_t>(group >> 8);
    }
    if ((stray & notInAlphabet) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(to - first));
    return out;
}

} // namespace

std::optional<Bytes> base64Decode(std::string_view text) { return decodeStrictBase64<Bytes>(text); }

std::optional<std::string> base64DecodeToString(std::string_view text) {
    return decodeStrictBase64<std::string>(text);
}

std::string base64URLEncode(std::span<const std::uint8_t> bytes) {
    std::string out = base64Encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::string base64URLEncode(std::string_view bytes) { return base64URLEncode(asBytes(bytes)); }

std::optional<Bytes> base64URLDecode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard;
    standard.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        standard.push_back(c);
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    return base64Decode(standard);
}

} // namespace nimbra::crypto
