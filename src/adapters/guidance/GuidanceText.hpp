#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text rules shared by on-screen guidance. A character is an extended
// grapheme cluster; "horizontal whitespace" is a space separator (Zs) or a
// tab; "whitespace" is Unicode White_Space, line breaks included. Pure
// functions, callable from any thread.
namespace nimbra::guidancetext {

// The number of characters of `s`.
std::size_t characterCount(std::string_view s);
// The first `n` characters of `s`.
std::string prefixCharacters(std::string_view s, std::size_t n);

bool isHorizontalWhitespace(char32_t c) noexcept;
bool isWhitespace(char32_t c) noexcept;

// `s` without horizontal whitespace at either end.
std::string_view trimmedHorizontal(std::string_view s) noexcept;
// `s` without whitespace (line breaks included) at either end.
std::string_view trimmedWhitespace(std::string_view s) noexcept;
// `s` without punctuation (general category P) at either end.
std::string_view trimmedPunctuation(std::string_view s) noexcept;
// `s` without the characters of `set` (UTF-8) at either end.
std::string_view trimmedCharacters(std::string_view s, std::u32string_view set) noexcept;
// The whitespace-separated words of `s` joined with single spaces.
std::string collapsedWhitespace(std::string_view s);
// ASCII letters lower-cased; everything else as it is.
std::string asciiLowercased(std::string_view s);
// Unicode lower case (root locale).
std::string lowercased(std::string_view s);

// A text cut to at most `limit` characters: unchanged when it fits; otherwise
// its first `limit` − 1 characters, cut at the last space among them when
// there is one, trimmed of horizontal whitespace, followed by "…".
std::string shortened(std::string_view s, std::size_t limit);

// Reads the scalar at byte `i` of `s` and advances `i`; U+FFFD for an
// ill-formed sequence.
char32_t nextScalar(std::string_view s, std::size_t& i) noexcept;

} // namespace nimbra::guidancetext
