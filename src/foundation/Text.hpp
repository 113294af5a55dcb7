#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text rules on top of ICU. Every byte limit in Nimbra counts UTF-8
// bytes; the few character limits count grapheme clusters.
namespace nimbra::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool isValidUTF8(std::string_view s) noexcept;
// How many bytes at the start of `s` are ASCII (below 0x80). Checks words at
// a time: what validates long, mostly ASCII text (documents, base64) uses it.
std::size_t asciiPrefixLength(std::string_view s) noexcept;

// True when `s` is valid UTF-8 of at most `maxBytes` bytes.
bool fitsInBytes(std::string_view s, std::size_t maxBytes) noexcept;

// The longest prefix of `s` that is at most `maxBytes` bytes and ends on a
// scalar boundary. `s` must be valid UTF-8.
std::string_view prefixWithinBytes(std::string_view s, std::size_t maxBytes) noexcept;

// The first `maxClusters` extended grapheme clusters of `s` (all of `s` when it
// has no more). Invalid UTF-8 is treated as U+FFFD for boundary purposes.
std::string prefixGraphemeClusters(std::string_view s, std::size_t maxClusters);

// The longest prefix of `s` made of whole extended grapheme clusters that is
// at most `maxBytes` bytes (empty when the first cluster alone is longer).
// `s` must be valid UTF-8.
std::string_view prefixGraphemeClustersWithinBytes(std::string_view s, std::size_t maxBytes);

// The number of extended grapheme clusters in `s`.
std::size_t graphemeClusterCount(std::string_view s);

// Unicode canonical equivalence: "é" (U+00E9) equals "e" + U+0301. Byte-equal
// strings short-cut to true without touching ICU. Ill-formed UTF-8 is equal
// only to the very same bytes.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// True when `s` is well-formed UTF-8 already in NFC: such a text is
// canonically equivalent to another such text only when the bytes are equal.
bool isWellFormedNFC(std::string_view s);

// Whether `edited` is well-formed NFC, given that `original` is. `edited` is
// read as `original` with the bytes between their common prefix and common
// suffix replaced; only those bytes and the characters next to them that
// could combine with them are examined, so a keystroke in a long text costs
// about a byte comparison of the two texts.
bool editKeepsWellFormedNFC(std::string_view original, std::string_view edited);

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repairedUTF8(std::string_view s);

// NFC form of `s`. Ill-formed sequences come out as U+FFFD, so the result is
// always valid UTF-8 (as for `caseFolded`).
std::string nfc(std::string_view s);

// Full Unicode case folding (for case-insensitive matching), then NFC. Uses the
// default (not Turkic) mappings: "I" folds to "i", "İ" to "i" + U+0307.
// Canonically equivalent inputs fold to the same text.
std::string caseFolded(std::string_view s);
// The same under a locale's rules (an ICU or POSIX identifier such as "tr" or
// "en_US"): Turkish and Azerbaijani fold "I" to "ı" and "İ" to "i"; every
// other locale folds as above.
std::string caseFolded(std::string_view s, std::string_view localeIdentifier);
// Whether a locale folds "I" and "İ" the Turkish way (Turkish and
// Azerbaijani), the one thing a locale changes in folding.
bool foldsTurkic(std::string_view localeIdentifier);
// `caseFolded(s, localeIdentifier)` for a caller that asked `foldsTurkic`
// once and folds many short texts (a text a character at a time).
std::string caseFoldedAs(std::string_view s, bool turkic);

// `s` without leading and trailing Unicode white space (White_Space property,
// which includes U+00A0, U+2028, U+3000 and the ASCII controls \t \n \v \f \r).
std::string_view trimmedWhitespace(std::string_view s) noexcept;

// True when `s` contains a control character (general category Cc) other than
// the ones in `allowed` (by default none).
bool containsControlCharacter(std::string_view s, std::u32string_view allowed = {});

// True when `s` contains a format character (general category Cf: zero-width
// joiners, bidi overrides, BOM...).
bool containsFormatCharacter(std::string_view s);

} // namespace nimbra::text
