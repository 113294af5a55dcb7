#pragma once

// The blocks a reply's text is shown as: text (with inline styling only),
// headings, fenced code and pipe tables. Plain values compared by value.
//
//     AssistantResponseBlock b = AssistantResponseBlock::heading(2, "Plan");
//     if (b.kind == AssistantResponseBlock::Kind::heading) use(b.level, b.text);
//
// Thread-safety: plain values.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nimbra {

enum class AssistantTableAlignment { leading, center, trailing };

// A pipe table: one header per column (1 to 32), one alignment per header,
// and at most 128 body rows of exactly as many cells as headers.
struct AssistantResponseTable {
    std::vector<std::string> headers;
    std::vector<AssistantTableAlignment> alignments;
    std::vector<std::vector<std::string>> rows;

    std::size_t columnCount() const noexcept { return headers.size(); }
    bool operator==(const AssistantResponseTable&) const = default;
};

// One block of a reply. Only the fields of its kind are set; the others keep
// their defaults, so the defaulted equality compares exactly the kind's fields.
struct AssistantResponseBlock {
    enum class Kind { text, heading, code, table };

    Kind kind = Kind::text;
    // heading: 1 to 6.
    int level = 0;
    // code: the fence's first info word, at most 40 characters.
    std::optional<std::string> language;
    // text, heading and code: the block's text (code exactly as parsed).
    std::string text;
    // table only.
    AssistantResponseTable table;

    static AssistantResponseBlock makeText(std::string text);
    static AssistantResponseBlock makeHeading(int level, std::string text);
    static AssistantResponseBlock makeCode(std::optional<std::string> language, std::string code);
    static AssistantResponseBlock makeTable(AssistantResponseTable table);

    bool operator==(const AssistantResponseBlock&) const = default;
};

} // namespace nimbra
