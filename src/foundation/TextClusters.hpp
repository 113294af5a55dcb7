#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Grapheme cluster boundaries, for code that walks a text character by
// character many times (the reply's pointer markup, screen text matching):
// one pass over ICU, then plain index arithmetic.
namespace nimbra::text {

// Replaces `out` with the byte offset of every extended grapheme cluster
// boundary of `s`, in order, 0 and `s.size()` included (just {0} for an empty
// text). Ill-formed UTF-8 is read as U+FFFD for boundary purposes.
void graphemeBoundaries(std::string_view s, std::vector<std::size_t>& out);

} // namespace nimbra::text
