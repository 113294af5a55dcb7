#pragma once

// Colours the code of one fenced code block of a reply. The fence's info
// string picks one of fifteen languages through an alias table; the text is
// tokenized (CodeTokenizer) with that language's rules (LanguageSpec) and
// every token becomes a run with its palette colour. While a block streams,
// each call returns a checkpoint, and the next call for the same block
// resumes from it: only the text after the last line break that no token
// spans is tokenized again, and the coloured chunks before it are shared, not
// copied.
//
//     auto h = CodeSyntaxHighlighter::highlighted(code, "py", std::nullopt);
//     if (h) checkpoint = h->checkpoint;   // pass it back for the same block
//
// Empty blocks and blocks over `maxHighlightedUTF8Bytes` are not coloured.
//
// Thread-safety: pure functions; the rule table is built once, thread-safely.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/reply/StyledText.hpp"

namespace nimbra {

enum class CodeSyntaxLanguage : std::uint8_t {
    python,
    javascript,
    typescript,
    java,
    c,
    cpp,
    csharp,
    go,
    swift,
    kotlin,
    rust,
    sql,
    bash,
    json,
    generic,
};

inline constexpr CodeSyntaxLanguage allCodeSyntaxLanguages[] = {
    CodeSyntaxLanguage::python, CodeSyntaxLanguage::javascript, CodeSyntaxLanguage::typescript,
    CodeSyntaxLanguage::java,   CodeSyntaxLanguage::c,          CodeSyntaxLanguage::cpp,
    CodeSyntaxLanguage::csharp, CodeSyntaxLanguage::go,         CodeSyntaxLanguage::swift,
    CodeSyntaxLanguage::kotlin, CodeSyntaxLanguage::rust,       CodeSyntaxLanguage::sql,
    CodeSyntaxLanguage::bash,   CodeSyntaxLanguage::json,       CodeSyntaxLanguage::generic,
};

std::string_view rawValue(CodeSyntaxLanguage language) noexcept;
std::optional<CodeSyntaxLanguage> codeSyntaxLanguageFromRaw(std::string_view raw) noexcept;

// One token: a half-open range of Unicode scalar offsets into what was
// tokenized. Never `plain`, never empty; tokens are ordered and disjoint.
struct CodeToken {
    CodeTokenKind kind = CodeTokenKind::plain;
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const CodeToken&) const = default;
};

// An sRGB colour, components 0 to 1.
struct SRGBColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    bool operator==(const SRGBColor&) const = default;
};

namespace CodeSyntaxHighlighter {

inline constexpr std::size_t maxHighlightedUTF8Bytes = 24576;

// The text a checkpoint covers. The checkpoints of one growing block share
// one append-only buffer, each seeing its own length, so extending the text
// costs only the new bytes. A buffer is extended in place only by the
// checkpoint that sees all of it; an older one copies. Checkpoints of one
// block are used on one thread (the render cache's).
class CheckpointText {
public:
    CheckpointText() = default;
    explicit CheckpointText(std::string text);

    std::string_view view() const noexcept {
        return buffer_ ? std::string_view(buffer_->data(), length_) : std::string_view();
    }
    std::size_t size() const noexcept { return length_; }
    bool empty() const noexcept { return length_ == 0; }
    CheckpointText extended(std::string_view more) const;

    bool operator==(const CheckpointText& other) const noexcept { return view() == other.view(); }

private:
    std::shared_ptr<std::string> buffer_;
    std::size_t length_ = 0;
};

// What a later call for the same block may reuse.
struct Checkpoint {
    // The fence language exactly as passed in (not the resolved language).
    std::optional<std::string> language;
    // The leading part of the code that `attributed` covers; empty or ending
    // right after a line break.
    CheckpointText text;
    ChunkedStyledText attributed;

    bool operator==(const Checkpoint&) const = default;
};

struct Highlighted {
    ChunkedStyledText text;
    Checkpoint checkpoint;
    // Leading UTF-8 bytes of the code taken over from the given checkpoint.
    std::size_t reusedUTF8Bytes = 0;
};

// One foreground colour per token kind; `plain` has none (it keeps the colour
// of the view that shows it). One palette, no light or dark variant.
struct Palette {
    static std::optional<SRGBColor> container(CodeTokenKind kind) noexcept;
};

// Nothing for an empty text or one over `maxHighlightedUTF8Bytes`.
std::optional<Highlighted> highlighted(std::string_view code, const std::optional<std::string>& language,
                                       const std::optional<Checkpoint>& resuming);

// Info string → language: blanks trimmed, lower-cased, "{", "." and
// "language-" dropped in that order, cut before "}", "," or ":", then looked
// up among the aliases; anything else is `generic`.
CodeSyntaxLanguage resolve(const std::optional<std::string>& info);

// The tokens of `scalars` in `language` (one forward pass).
std::vector<CodeToken> tokenize(std::span<const char32_t> scalars, CodeSyntaxLanguage language);

} // namespace CodeSyntaxHighlighter

} // namespace nimbra
