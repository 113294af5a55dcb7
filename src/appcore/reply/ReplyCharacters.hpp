#pragma once

// The characters (extended grapheme clusters) of one line of a reply, with
// their UTF-8 byte offsets. ASCII needs no segmentation (within a line every
// ASCII byte is a character of its own), so ICU runs only from the byte before
// the first non-ASCII byte on. Ill-formed UTF-8 reads as U+FFFD.
//
//     ReplyCharacters chars(line);
//     if (chars.size() > 0 && chars.is(0, '#')) …
//
// Thread-safety: a plain value over a borrowed view.

#include <cstddef>
#include <string_view>
#include <vector>

namespace nimbra::reply {

class ReplyCharacters {
public:
    explicit ReplyCharacters(std::string_view text);

    std::size_t size() const noexcept { return bounds_.empty() ? asciiCount_ : asciiCount_ + bounds_.size() - 1; }
    // Byte offset where character k starts (`k == size()` gives the text's length).
    std::size_t offset(std::size_t k) const noexcept {
        return k < asciiCount_ || bounds_.empty() ? k : bounds_[k - asciiCount_];
    }
    std::string_view at(std::size_t k) const noexcept { return text_.substr(offset(k), offset(k + 1) - offset(k)); }
    // Whether character k is exactly the ASCII character `c` (a backtick
    // followed by a combining mark is not a backtick).
    bool is(std::size_t k, char c) const noexcept {
        if (k < asciiCount_) return text_[k] == c;
        return k < size() && offset(k + 1) - offset(k) == 1 && text_[offset(k)] == c;
    }
    // Characters from `k` on that are exactly `c`.
    std::size_t runLength(std::size_t k, char c) const noexcept {
        std::size_t n = 0;
        while (k + n < size() && is(k + n, c)) ++n;
        return n;
    }
    std::string_view text() const noexcept { return text_; }

private:
    std::string_view text_;
    std::size_t asciiCount_ = 0;
    std::vector<std::size_t> bounds_; // boundaries from `asciiCount_` on, when the text is not all ASCII
};

// Unicode classes the reply's rules use, on scalars.
bool isSpaceSeparatorOrTab(char32_t c) noexcept; // general category Zs, or U+0009
bool isReplyNewline(char32_t c) noexcept;        // U+000A–U+000D, U+0085, U+2028, U+2029
bool isWhiteSpaceProperty(char32_t c) noexcept;  // Unicode White_Space

// Decodes the scalar at `offset` (U+FFFD and one byte for an ill-formed
// sequence); `length` gets the bytes it took.
char32_t decodeScalar(std::string_view s, std::size_t offset, std::size_t& length) noexcept;
// The scalar that ends right before `offset` (U+FFFD for an ill-formed one).
char32_t scalarBefore(std::string_view s, std::size_t offset) noexcept;

// `s` without the scalars of the whitespace set (Zs and tab) at both ends.
std::string_view trimmedSpaces(std::string_view s) noexcept;
// `s` without the scalars of the newline set at both ends.
std::string_view trimmedNewlines(std::string_view s) noexcept;

} // namespace nimbra::reply
