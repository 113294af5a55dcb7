#pragma once

#include <cstddef>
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

class LocalizedQuery {
public:
    LocalizedQuery(std::string_view query, std::string_view localeIdentifier);

    bool isFoundIn(std::string_view text) const;
    bool empty() const noexcept { return folded_.empty(); }

private:
    std::string folded_;
    std::string locale_;
};

// One-off form of `LocalizedQuery(query, localeIdentifier).isFoundIn(text)`.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query,
                                      std::string_view localeIdentifier);

} // namespace nimbra::text
