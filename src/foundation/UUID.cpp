/*
 * Converts 16-byte identifiers to and from hyphenated hex text, makes random ones and hashes them.
 * Parsing and formatting both work from the high nibble of byte 0 onwards, so formatted text
 * parses back to the same bytes.
 */
#include "foundation/UUID.hpp"

#include "foundation/Crypto.hpp"

namespace nimbra {
namespace {

// Offsets of the four hyphens in the 36-character canonical text.
constexpr bool isHyphenOffset(std::size_t i) noexcept { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string canonicalText(const UUID::Bytes& bytes, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // These are byte indexes: a hyphen before byte 4 lands at character 8, and the others at
        // 13, 18 and 23, matching isHyphenOffset.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

std::uint64_t mix64(std::uint64_t x) noexcept {
    // splitmix64 finaliser: every input bit affects every output bit.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

} // namespace

UUID UUID::random() {
    Bytes bytes;
    crypto::fillSecureRandom(bytes);
    // Only the high nibble is replaced: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) noexcept {
    // 36 characters less four hyphens leave 32 digits, which keeps nibble / 2 within the array
    // below.
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenOffset(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0) return std::nullopt;
        // For "e6", the first digit stores 0xe0 and the second ORs in 6; this relies on bytes
        // starting zeroed.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return UUID(bytes);
}

std::string UUID::uppercaseString() const { return canonicalText(bytes_, "0123456789ABCDEF"); }

std::string UUID::lowercaseString() const { return canonicalText(bytes_, "0123456789abcdef"); }

std::size_t UUID::hashValue() const noexcept {
    std::uint64_t high = 0, low = 0;
    for (std::size_t i = 0; i < 8; ++i) high = (high << 8) | bytes_[i];
    for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | bytes_[i];
    // Mixing low first keeps the halves distinct; a plain XOR would give 0 whenever they are
    // equal.
    return static_cast<std::size_t>(mix64(high ^ mix64(low)));
}

} // namespace nimbra
