#pragma once

// Immutable text whose copies share one string: a copy costs a reference
// count, and a text may be a part of a larger immutable value that it keeps
// alive (the effective text of a stored transcript segment, read in place
// by the line that shows it), so a line and the segment it shows hold one
// string between them.
//
//     SharedText line = "Capture paused";                     // owns its string
//     SharedText spoken(segments.sharedElement(i), segments[i].text());
//     std::string copy = line;                                 // reads as a std::string
//
// Equality is byte for byte, against another text or anything that reads as
// a `std::string_view`.
//
// Thread-safety: like `std::shared_ptr<const std::string>`; the text is never
// written.

#include <concepts>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nimbra {

class SharedText {
public:
    SharedText() noexcept = default; // empty
    SharedText(std::string text) // NOLINT: implicit, a text is made from a string
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {} // NOLINT: implicit, as above
    // `text`, which `owner` holds and keeps unchanged while any copy reads it.
    template <class Owner>
    SharedText(std::shared_ptr<Owner> owner, const std::string& text) noexcept
        : text_(std::move(owner), &text) {}

    const std::string& str() const noexcept { return text_ ? *text_ : none(); }
    operator const std::string&() const noexcept { return str(); } // NOLINT: implicit read view
    std::size_t size() const noexcept { return str().size(); }
    bool empty() const noexcept { return str().empty(); }

    // Both read the very same string.
    bool sharesStorageWith(const SharedText& other) const noexcept { return text_ == other.text_; }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.text_ == b.text_ || a.str() == b.str();
    }
    template <class Text>
        requires(std::is_convertible_v<const Text&, std::string_view> && !std::is_same_v<Text, SharedText>)
    friend bool operator==(const SharedText& a, const Text& b) {
        return std::string_view(a.str()) == std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

private:
    static const std::string& none() noexcept {
        static const std::string empty;
        return empty;
    }

    std::shared_ptr<const std::string> text_;
};

} // namespace nimbra
