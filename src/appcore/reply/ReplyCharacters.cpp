/*
 * Splits text into grapheme clusters and decodes UTF-8 by hand for the character tests and trims.
 * The constructor finds how much of the text needs segmentation and stores the offsets behind the
 * header's queries. decodeScalar is the base of the rest: scalarBefore finds a lead byte and
 * decodes forward from it, and both trims run the two with their own predicate. Ill-formed bytes
 * read as U+FFFD, which neither predicate accepts, so trimming stops there.
 */
#include "appcore/reply/ReplyCharacters.hpp"

#include <unicode/uchar.h>

#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

namespace nimbra::reply {

ReplyCharacters::ReplyCharacters(std::string_view text) : text_(text) {
    const std::size_t ascii = text::asciiPrefixLength(text);
    if (ascii == text.size()) {
        asciiCount_ = text.size();
        return;
    }
    // The ASCII character right before the first non-ASCII byte may combine
    // with it (a backtick and a combining accent are one character).
    const std::size_t from = ascii > 0 ? ascii - 1 : 0;
    asciiCount_ = from;
    // The boundaries include both ends of the substring, which size() counts on. For a, b, a
    // backtick and a combining acute accent (5 bytes), from is 2, boundaries 0 and 3 become 2 and
    // 5, and size() gives 2 + 2 - 1 = 3.
    text::graphemeBoundaries(text.substr(from), bounds_);
    for (std::size_t& b : bounds_) b += from;
}

bool isSpaceSeparatorOrTab(char32_t c) noexcept {
    if (c == U'\t' || c == U' ') return true;
    if (c < 0x80) return false;
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isReplyNewline(char32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpaceProperty(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

char32_t decodeScalar(std::string_view s, std::size_t offset, std::size_t& length) noexcept {
    const auto b0 = static_cast<unsigned char>(s[offset]);
    length = 1;
    if (b0 < 0x80) return b0;
    std::size_t need = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0xFFFD;
    }
    // A sequence cut off by the end of the view fails before any byte past it is read; length is
    // still 1, so callers advance by one byte.
    if (offset + need >= s.size()) return 0xFFFD;
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[offset + k]);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        value = (value << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values beyond Unicode: C0 80 gives 0, below its
    // minimum of 0x80, while E2 82 AC gives 0x20AC with length 3.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
    length = need + 1;
    return value;
}

char32_t scalarBefore(std::string_view s, std::size_t offset) noexcept {
    if (offset == 0) return 0;
    std::size_t start = offset - 1;
    // Back over at most three continuation bytes to the lead byte.
    while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    const char32_t c = decodeScalar(s, start, length);
    // The scalar must end exactly at offset. For "A" followed by a stray 0x80, the search backs up
    // to A, whose length of 1 falls short, so the result is U+FFFD.
    return start + length == offset ? c : 0xFFFD;
}

namespace {

template <class Predicate>
std::string_view trimmedScalars(std::string_view s, Predicate drop) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t length = 0;
        if (!drop(decodeScalar(s, begin, length))) break;
        begin += length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const char32_t c = scalarBefore(s, end);
        if (!drop(c)) break;
        // c is a complete scalar here, as U+FFFD is not dropped, so skipping continuation bytes
        // lands on its lead byte.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        end = start;
    }
    return s.substr(begin, end - begin);
}

} // namespace

std::string_view trimmedSpaces(std::string_view s) noexcept { return trimmedScalars(s, isSpaceSeparatorOrTab); }

std::string_view trimmedNewlines(std::string_view s) noexcept { return trimmedScalars(s, isReplyNewline); }

} // namespace nimbra::reply
