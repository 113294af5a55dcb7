/*
 * Measures, trims, folds and shortens UTF-8 text. Counting and cutting by character go to the
 * shared text helpers, while whitespace and punctuation are judged scalar by scalar. The trimming
 * functions differ only in the predicate they pass to one loop, which reads scalars forward from
 * the start and backward from the end. They return views into the caller's text, which must
 * therefore outlive the result.
 */
#include "adapters/guidance/GuidanceText.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "foundation/Text.hpp"

namespace nimbra::guidancetext {

std::size_t characterCount(std::string_view s) { return text::graphemeClusterCount(s); }

std::string prefixCharacters(std::string_view s, std::size_t n) { return text::prefixGraphemeClusters(s, n); }

char32_t nextScalar(std::string_view s, std::size_t& i) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int32_t offset = static_cast<int32_t>(i);
    UChar32 scalar = 0;
    // U8_NEXT moves past at least one byte even when the sequence is ill-formed, which it reports
    // as a negative value, so loops over `i` still make progress.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), offset, static_cast<int32_t>(s.size()), scalar);
    i = static_cast<std::size_t>(offset);
    return scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
}

namespace {

// The scalar that ends at byte `end` of `s` (U+FFFD when ill-formed), and
// where it starts.
char32_t previousScalar(std::string_view s, std::size_t& end) noexcept {
    // Reads the byte before `end`, so `end` must be above 0; trimmedWhere ensures that by looping
    // only while `end > begin`.
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
        --end;
        return c;
    }
    int32_t offset = static_cast<int32_t>(end);
    UChar32 scalar = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, offset, scalar);
    end = static_cast<std::size_t>(offset);
    return scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
}

template <class Pred>
std::string_view trimmedWhere(std::string_view s, Pred pred) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!pred(nextScalar(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    // Stopping at `begin` keeps the ends from crossing: text made up only of matching scalars
    // gives an empty view.
    while (end > begin) {
        std::size_t previous = end;
        if (!pred(previousScalar(s, previous))) break;
        end = previous;
    }
    return s.substr(begin, end - begin);
}

} // namespace

bool isHorizontalWhitespace(char32_t c) noexcept {
    if (c == U' ' || c == U'\t') return true;
    if (c < 0x80) return false;
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isWhitespace(char32_t c) noexcept {
    if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trimmedHorizontal(std::string_view s) noexcept { return trimmedWhere(s, isHorizontalWhitespace); }

std::string_view trimmedWhitespace(std::string_view s) noexcept { return trimmedWhere(s, isWhitespace); }

std::string_view trimmedPunctuation(std::string_view s) noexcept {
    return trimmedWhere(s, [](char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; });
}

std::string_view trimmedCharacters(std::string_view s, std::u32string_view set) noexcept {
    return trimmedWhere(s, [set](char32_t c) { return set.find(c) != std::u32string_view::npos; });
}

std::string collapsedWhitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pendingSpace = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (isWhitespace(nextScalar(s, i))) {
            // A run of whitespace is only noted here and written before the next word, so leading
            // and trailing runs leave nothing: "  a \n b " becomes "a b".
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        out.append(s.substr(start, i - start));
    }
    return out;
}

std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lowercased(std::string_view s) {
    if (text::asciiPrefixLength(s) == s.size()) return asciiLowercased(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the user's language: "I" becomes "i" under
    // Turkish settings too.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string shortened(std::string_view s, std::size_t limit) {
    if (limit == 0) return {};
    // A character takes at least one byte, so a byte length within the limit settles it without
    // counting clusters.
    if (s.size() <= limit || characterCount(s) <= limit) return std::string(s);
    // One character is kept free for the ellipsis. With limit 9, "alpha beta gamma" gives "alpha
    // be", which is cut back to "alpha" and returned as "alpha…".
    std::string head = prefixCharacters(s, limit - 1);
    if (const auto space = head.rfind(' '); space != std::string::npos) head.resize(space);
    std::string out(trimmedHorizontal(head));
    out += "\u2026";
    return out;
}

} // namespace nimbra::guidancetext
