#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The containment test behind every search box of the console: does a text
// contain what the user typed?
//
//     const text::LocalizedQuery query(search, "tr_TR");
//     for (const auto& line : lines)
//         if (query.isFoundIn(line.text)) return line.text;
//
// Both sides are compared in NFC (canonically equivalent spellings match) and
// case-folded under the given locale (Turkish and Azerbaijani fold dotted and
// dotless i their own way). Diacritics and character width count: "cafe" is
// not in "café", "abc" is not in "ａｂｃ". A match must begin and end on
// grapheme cluster boundaries of the text, so "e" is not in "e" followed by a
// combining accent. The query is used as typed (not trimmed); an empty query
// is found nowhere.
//
// Thread-safety: a query is immutable once made; `isFoundIn` may be called
// from several threads at once.
namespace nimbra::text {

// A text folded once for many searches: the case-folded text, one grapheme
// cluster at a time, with the offsets inside it that lie within a cluster
// of the original (after "ß" became "ss", inside "e" + a combining accent).
// A search box that filters the same texts at every keystroke keeps these
// and folds only the query anew. Fold it under the locale of the queries
// that will search it.
class FoldedText {
public:
    FoldedText() = default;
    FoldedText(std::string_view text, std::string_view localeIdentifier);

    const std::string& folded() const noexcept { return folded_; }
    bool empty() const noexcept { return folded_.empty(); }
    // Whether a match may begin or end at byte `offset` of `folded()`: true
    // between two folded clusters (and at both ends).
    bool isBoundary(std::size_t offset) const;

private:
    std::string folded_;
    // Offsets of code point starts in `folded_` that lie inside a folded
    // cluster, ascending; most texts have none.
    std::vector<std::uint32_t> inner_;
};

class LocalizedQuery {
public:
    LocalizedQuery(std::string_view query, std::string_view localeIdentifier);

    bool isFoundIn(std::string_view text) const;
    // The same test over a text folded beforehand (under the same locale).
    bool isFoundIn(const FoldedText& text) const;
    bool empty() const noexcept { return folded_.empty(); }
    // The query as folded for the comparison.
    const std::string& folded() const noexcept { return folded_; }

private:
    std::string folded_;
    std::string locale_;
};

// One-off form of `LocalizedQuery(query, localeIdentifier).isFoundIn(text)`.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query,
                                      std::string_view localeIdentifier);

} // namespace nimbra::text
