#include "foundation/Crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

namespace nimbra::crypto {
namespace {

std::span<const std::uint8_t> asBytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// OpenSSL's block coders take int lengths; larger inputs go through in chunks
// that keep the 3-byte / 4-character grouping intact.
constexpr std::size_t encodeChunk = 3 * (1u << 20);
constexpr std::size_t decodeChunk = 4 * (1u << 20);

// Which bytes belong to the standard alphabet, looked up rather than tested
// by ranges: a document's base64 is checked one character at a time.
constexpr std::array<bool, 256> standardAlphabet = [] {
    std::array<bool, 256> table{};
    for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
    table['+'] = true;
    table['/'] = true;
    return table;
}();

bool isStandardAlphabet(char c) noexcept {
    return standardAlphabet[static_cast<unsigned char>(c)];
}

// The 6-bit value of a character of the standard alphabet.
unsigned sextetOf(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
    return c == '+' ? 62 : 63;
}

// Decodes standard base64 that has already been checked to use only the
// alphabet, with 0–2 "=" at the end and a length that is a multiple of 4.
Bytes decodeChecked(std::string_view text) {
    Bytes out(text.size() / 4 * 3);
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < text.size(); offset += decodeChunk) {
        const std::size_t n = std::min(decodeChunk, text.size() - offset);
        const int got = EVP_DecodeBlock(out.data() + written,
                                        reinterpret_cast<const unsigned char*>(text.data() + offset),
                                        static_cast<int>(n));
        if (got < 0) throw std::logic_error("base64: checked text refused by the decoder");
        written += static_cast<std::size_t>(got);
    }
    // EVP_DecodeBlock decodes "=" as zero bits and keeps those bytes.
    const std::size_t padding = static_cast<std::size_t>(std::count(text.end() - std::min<std::size_t>(2, text.size()),
                                                                    text.end(), '='));
    out.resize(written - padding);
    return out;
}

} // namespace

// MARK: SHA-256

SHA256Digest sha256(std::span<const std::uint8_t> bytes) {
    SHA256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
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

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // "=" may only end the text, at most twice.
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    const std::string_view body = text.substr(0, text.size() - padding);
    if (!std::all_of(body.begin(), body.end(), isStandardAlphabet)) return std::nullopt;

    // Non-zero unused bits in the last character would give a second text for
    // the same bytes; only the canonical one is accepted. With one "=" the
    // last character carries 2 unused bits, with two "=" it carries 4.
    if (padding > 0) {
        const unsigned unusedBits = padding == 1 ? 0x3 : 0xF;
        if ((sextetOf(body.back()) & unusedBits) != 0) return std::nullopt;
    }
    return decodeChecked(text);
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
