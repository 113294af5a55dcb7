#pragma once

// Equality of the text fields of domain records. Records compare text by
// Unicode canonical equivalence, not by bytes: "é" typed as one code point and
// as "e" plus a combining accent is the same title, question or note. These
// helpers keep that rule in one place for single strings, optional strings
// and lists of strings.

#include <optional>
#include <string>
#include <vector>

#include "foundation/Text.hpp"

namespace nimbra::domaintext {

inline bool same(const std::string& a, const std::string& b) { return text::canonicallyEquivalent(a, b); }

// An absent text equals only an absent text.
inline bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::canonicallyEquivalent(*a, *b);
}

// Element by element, in order.
inline bool same(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!text::canonicallyEquivalent(a[i], b[i])) return false;
    }
    return true;
}

} // namespace nimbra::domaintext
