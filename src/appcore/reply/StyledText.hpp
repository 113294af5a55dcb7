#pragma once

// Styled text as plain data: UTF-8 text plus runs over byte ranges. The reply
// parser styles inline Markdown into it, the code highlighter colours code
// into it, and the Qt views only map its runs to character formats. No Qt here.
//
//     StyledText t = AssistantResponseParser::inlineText("a *b*");
//     for (const StyledRun& run : t.runs) { /* t.text.substr(run.begin, run.end - run.begin) */ }
//
// Bytes not covered by a run are plain: they keep the colour and font of the
// view that shows them. Runs are ordered, disjoint and non-empty, and never
// split a UTF-8 sequence.
//
// Thread-safety: plain values; `ChunkedStyledText` shares immutable chunks, so
// copies may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

// What a piece of code is, for its colour. `plain` is never given to a run:
// plain code is simply not covered by one.
enum class CodeTokenKind : std::uint8_t {
    plain,
    comment,
    string,
    number,
    keyword,
    type,
    builtin,
    function,
    decorator,
    property,
};

std::string_view rawValue(CodeTokenKind kind) noexcept;

// The inline styles one run carries; any combination may hold at once.
struct InlineStyles {
    bool emphasis = false;
    bool strong = false;
    bool strikethrough = false;
    // An inline code span (monospaced at the body size).
    bool code = false;

    bool any() const noexcept { return emphasis || strong || strikethrough || code; }
    bool operator==(const InlineStyles&) const = default;
};

struct StyledRun {
    std::size_t begin = 0; // UTF-8 byte offsets into the text, half-open
    std::size_t end = 0;
    InlineStyles styles;
    // Set on the runs of coloured code; its colour comes from
    // `CodeSyntaxHighlighter::Palette`.
    std::optional<CodeTokenKind> token;

    bool operator==(const StyledRun&) const = default;
};

struct StyledText {
    std::string text;
    std::vector<StyledRun> runs;

    // The text with no runs at all.
    static StyledText plain(std::string text);

    bool operator==(const StyledText&) const = default;
};

// A styled text made of shared, immutable chunks laid end to end. The code
// highlighter hands its earlier chunks on untouched when it resumes, and
// appending a chunk costs the same however long the text already is (the
// chunks form a persistent list), so a growing code block is never copied
// again. A text block has one chunk.
//
// Equality is by content: the concatenated text and the runs shifted into it,
// however the content is split into chunks.
class ChunkedStyledText {
public:
    using Chunk = std::shared_ptr<const StyledText>;

    ChunkedStyledText() = default;
    explicit ChunkedStyledText(StyledText whole);
    ChunkedStyledText(const ChunkedStyledText&) = default;
    ChunkedStyledText(ChunkedStyledText&& other) noexcept;
    ChunkedStyledText& operator=(ChunkedStyledText other) noexcept;
    ~ChunkedStyledText();

    // The chunks in text order (a new list of the shared chunks).
    std::vector<Chunk> chunks() const;
    std::size_t chunkCount() const noexcept { return count_; }
    // UTF-8 length of the whole text.
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Adds one chunk at the end (an empty one is dropped).
    void append(Chunk chunk);
    void append(const ChunkedStyledText& other);

    // The whole text as one value (copies every chunk).
    StyledText flattened() const;
    std::string text() const;

    bool operator==(const ChunkedStyledText& other) const;

private:
    struct Link {
        Chunk chunk;
        std::shared_ptr<Link> previous;
    };
    std::shared_ptr<Link> last_; // links are never changed once shared
    std::size_t size_ = 0;
    std::size_t count_ = 0;
};

} // namespace nimbra
