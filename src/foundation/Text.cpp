#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace nimbra::text {
namespace {

const std::uint8_t* bytesOf(std::string_view s) noexcept { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Decodes the scalar at `i` and moves `i` past it. Ill-formed sequences give
// a negative value and advance by the maximal ill-formed subpart, as ICU does.
UChar32 nextScalar(std::string_view s, std::size_t& i) noexcept {
    UChar32 c;
    U8_NEXT(bytesOf(s), i, s.size(), c);
    return c;
}

bool isASCII(std::string_view s) noexcept {
    // Eight bytes at a time: long texts (mode instructions) are checked on every edit.
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if (word & 0x8080808080808080ULL) return false;
    }
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU's UTF-8 entry points take int32_t lengths.
icu::StringPiece piece(std::string_view s) {
    if (s.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("text longer than 2 GiB");
    }
    return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// `s` with every ill-formed sequence replaced by U+FFFD, so that ICU always
// sees well-formed text and the result is valid UTF-8.
std::string repaired(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (nextScalar(s, i) < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    check(status, "NFC normalizer");
    return *n;
}

const icu::Normalizer2& nfdNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    check(status, "NFD normalizer");
    return *n;
}

std::string normalize(const icu::Normalizer2& normalizer, std::string_view wellFormed) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(wellFormed.size()));
    UErrorCode status = U_ZERO_ERROR;
    normalizer.normalizeUTF8(0, piece(wellFormed), sink, nullptr, status);
    check(status, "normalization");
    return out;
}

// Calls `f(iterator)` with a character (grapheme cluster) break iterator set
// on `s`. Creating an iterator loads rules, so each thread keeps one.
template <class F>
auto withGraphemeIterator(std::string_view s, F&& f) {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "grapheme break iterator");
        return it;
    }();
    const icu::StringPiece p = piece(s);
    UErrorCode status = U_ZERO_ERROR;
    // utext_openUTF8 reads ill-formed sequences as U+FFFD; native indexes stay
    // byte offsets into `s`.
    UText* ut = utext_openUTF8(nullptr, p.data(), p.length(), &status);
    check(status, "UText");
    // The iterator keeps its own shallow clone of `ut`, which reads `s` only
    // until the next setText.
    iterator->setText(ut, status);
    utext_close(ut);
    check(status, "grapheme break iterator text");
    return f(*iterator);
}

} // namespace

bool isValidUTF8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        i += asciiPrefixLength(s.substr(i));
        if (i < s.size() && nextScalar(s, i) < 0) return false;
    }
    return true;
}

std::size_t asciiPrefixLength(std::string_view s) noexcept {
    constexpr std::uint64_t highBits = 0x8080808080808080ULL;
    const char* const bytes = s.data();
    std::size_t i = 0;
    for (; i + 32 <= s.size(); i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, bytes + i, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & highBits) != 0) break;
    }
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, sizeof word);
        if ((word & highBits) != 0) break;
    }
    while (i < s.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

bool fitsInBytes(std::string_view s, std::size_t maxBytes) noexcept {
    return s.size() <= maxBytes && isValidUTF8(s);
}

std::string_view prefixWithinBytes(std::string_view s, std::size_t maxBytes) noexcept {
    // Walk whole scalars; stop before the first one that would pass the limit
    // (so a scalar straddling the cut is dropped whole) or that is ill-formed.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (nextScalar(s, i) < 0 || i > maxBytes) break;
        end = i;
    }
    return s.substr(0, end);
}

std::string prefixGraphemeClusters(std::string_view s, std::size_t maxClusters) {
    if (maxClusters == 0) return {};
    if (s.empty()) return {};
    const int32_t end = withGraphemeIterator(s, [maxClusters](icu::BreakIterator& it) {
        int32_t boundary = it.first();
        for (std::size_t n = 0; n < maxClusters; ++n) {
            const int32_t next = it.next();
            if (next == icu::BreakIterator::DONE) break;
            boundary = next;
        }
        return boundary;
    });
    return std::string(s.substr(0, static_cast<std::size_t>(end)));
}

std::string_view prefixGraphemeClustersWithinBytes(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    const int32_t end = withGraphemeIterator(s, [maxBytes](icu::BreakIterator& it) {
        int32_t boundary = it.first();
        for (int32_t next = it.next(); next != icu::BreakIterator::DONE; next = it.next()) {
            if (static_cast<std::size_t>(next) > maxBytes) break;
            boundary = next;
        }
        return boundary;
    });
    return s.substr(0, static_cast<std::size_t>(end));
}

void graphemeBoundaries(std::string_view s, std::vector<std::size_t>& out) {
    out.clear();
    out.push_back(0);
    if (s.empty()) return;
    // ASCII without carriage returns breaks between every byte: skip ICU for it.
    if (asciiPrefixLength(s) == s.size() && s.find('\r') == std::string_view::npos) {
        for (std::size_t i = 1; i <= s.size(); ++i) out.push_back(i);
        return;
    }
    withGraphemeIterator(s, [&out](icu::BreakIterator& it) {
        it.first();
        for (int32_t next = it.next(); next != icu::BreakIterator::DONE; next = it.next())
            out.push_back(static_cast<std::size_t>(next));
        return 0;
    });
}

std::size_t graphemeClusterCount(std::string_view s) {
    if (s.empty()) return 0;
    return withGraphemeIterator(s, [](icu::BreakIterator& it) {
        std::size_t count = 0;
        it.first();
        while (it.next() != icu::BreakIterator::DONE) ++count;
        return count;
    });
}

std::string repairedUTF8(std::string_view s) {
    if (isValidUTF8(s)) return std::string(s);
    return repaired(s);
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII text is already normalised, so two different ASCII strings can
    // never be equivalent. (One ASCII side is not enough: U+212A KELVIN SIGN
    // is equivalent to "K".)
    if (isASCII(a) && isASCII(b)) return false;
    // Ill-formed bytes are not text; they equal only themselves.
    if (!isValidUTF8(a) || !isValidUTF8(b)) return false;
    return nfc(a) == nfc(b);
}

bool isWellFormedNFC(std::string_view s) {
    if (isASCII(s)) return true;
    if (!isValidUTF8(s)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized = nfcNormalizer().isNormalizedUTF8(piece(s), status);
    return U_SUCCESS(status) && normalized;
}

bool editKeepsWellFormedNFC(std::string_view original, std::string_view edited) {
    const std::size_t shorter = std::min(original.size(), edited.size());
    // Compared a block at a time: memcmp is several times faster than a byte loop.
    constexpr std::size_t block = 64;
    std::size_t prefix = 0;
    while (prefix + block <= shorter && std::memcmp(original.data() + prefix, edited.data() + prefix, block) == 0)
        prefix += block;
    while (prefix < shorter && original[prefix] == edited[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix + block <= shorter - prefix &&
           std::memcmp(original.data() + original.size() - suffix - block,
                       edited.data() + edited.size() - suffix - block, block) == 0)
        suffix += block;
    while (suffix < shorter - prefix &&
           original[original.size() - 1 - suffix] == edited[edited.size() - 1 - suffix])
        ++suffix;
    if (prefix == edited.size() && prefix == original.size()) return true;
    const icu::Normalizer2& normalizer = nfcNormalizer();
    const auto isLead = [&](std::size_t at) { return (static_cast<unsigned char>(edited[at]) & 0xC0) != 0x80; };
    // The window starts at a character wholly inside the common prefix that
    // never combines with what precedes it (or at the text's start): before
    // it, `edited` is `original`'s own normalized segments.
    std::size_t start = prefix;
    while (start > 0 && !isLead(start)) --start;
    while (start > 0) {
        std::size_t previous = start - 1;
        while (previous > 0 && !isLead(previous)) --previous;
        start = previous;
        std::size_t next = start;
        const UChar32 c = nextScalar(edited, next);
        if (c < 0) return false;
        if (next <= prefix && normalizer.hasBoundaryBefore(c)) break;
    }
    // It ends before the first character of the common suffix that never
    // combines with what precedes it (or at the text's end).
    std::size_t end = edited.size() - suffix;
    while (end < edited.size() && !isLead(end)) ++end;
    while (end < edited.size()) {
        std::size_t next = end;
        const UChar32 c = nextScalar(edited, next);
        if (c < 0) return false;
        if (normalizer.hasBoundaryBefore(c)) break;
        end = next;
    }
    return isWellFormedNFC(edited.substr(start, end - start));
}

std::string nfc(std::string_view s) {
    if (isASCII(s)) return std::string(s);
    const std::string wellFormed = repaired(s);
    const icu::Normalizer2& normalizer = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    if (normalizer.isNormalizedUTF8(piece(wellFormed), status) && U_SUCCESS(status)) return wellFormed;
    return normalize(normalizer, wellFormed);
}

namespace {

// Full case folding of well-formed text with ICU's `options`, then NFC.
std::string foldedToNFC(std::string_view wellFormed, uint32_t options) {
    std::string folded;
    icu::StringByteSink<std::string> sink(&folded, static_cast<int32_t>(wellFormed.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8Fold(options, piece(wellFormed), sink, nullptr, status);
    check(status, "case folding");
    return normalize(nfcNormalizer(), folded);
}

} // namespace

std::string caseFolded(std::string_view s) {
    // Decompose first: folding is defined on the decomposed form, so that
    // canonically equivalent inputs fold to the same text (U+0345 inside a
    // precomposed Greek letter folds only once it is a separate mark).
    return foldedToNFC(normalize(nfdNormalizer(), repaired(s)), U_FOLD_CASE_DEFAULT);
}

std::string caseFolded(std::string_view s, std::string_view localeIdentifier) {
    return caseFoldedAs(s, foldsTurkic(localeIdentifier));
}

bool foldsTurkic(std::string_view localeIdentifier) {
    const icu::Locale locale(std::string(localeIdentifier).c_str());
    const std::string_view language = locale.getLanguage();
    return language == "tr" || language == "az";
}

std::string caseFoldedAs(std::string_view s, bool turkic) {
    if (!turkic) return caseFolded(s);
    // Composed first: the Turkic rule folds "İ" (U+0130) itself, which the
    // decomposed form would turn into "I" and a combining dot.
    return foldedToNFC(normalize(nfcNormalizer(), repaired(s)), U_FOLD_CASE_EXCLUDE_SPECIAL_I);
}

std::string_view trimmedWhitespace(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        const UChar32 c = nextScalar(s, next);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Back up to the start of the last scalar (at most three trail bytes),
        // then decode it forwards; it must end exactly at `end`.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && U8_IS_TRAIL(static_cast<std::uint8_t>(s[start]))) --start;
        std::size_t next = start;
        const UChar32 c = nextScalar(s, next);
        if (c < 0 || next != end || !u_isUWhiteSpace(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool containsControlCharacter(std::string_view s, std::u32string_view allowed) {
    for (std::size_t i = 0; i < s.size();) {
        const UChar32 c = nextScalar(s, i);
        if (c < 0) continue; // read as U+FFFD, which is not a control
        if (u_charType(c) == U_CONTROL_CHAR && allowed.find(static_cast<char32_t>(c)) == std::u32string_view::npos) {
            return true;
        }
    }
    return false;
}

bool containsFormatCharacter(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const UChar32 c = nextScalar(s, i);
        if (c >= 0 && u_charType(c) == U_FORMAT_CHAR) return true;
    }
    return false;
}

} // namespace nimbra::text
