#pragma once

// Turns a reply's text into blocks with a small line-based grammar: fenced
// code, ATX headings and pipe tables become blocks of their own; everything
// else (paragraphs, blank lines, lists, quotes) stays inside text blocks that
// are shown with inline styling only. It also reports how much of the text is
// final (the committed prefix), so that a streaming reply is re-parsed only
// from there on (see AssistantResponseRenderCache).
//
//     ParseResult r = AssistantResponseParser::parseNormalized(text, 0);
//     StyledText s = AssistantResponseParser::inlineText(r.blocks[0].text);
//
// A character is a user-perceived character (an extended grapheme cluster);
// offsets reported to the caller are UTF-8 bytes. One reply may show at most
// `tableCellBudget` table cells, counted across parses by the caller.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/reply/AssistantResponseBlock.hpp"
#include "appcore/reply/StyledText.hpp"

namespace nimbra::AssistantResponseParser {

inline constexpr std::size_t tableCellBudget = 4096;
inline constexpr std::size_t maxTableColumns = 32;
inline constexpr std::size_t maxTableRows = 128;
inline constexpr std::size_t maxLanguageCharacters = 40;

struct ParseResult {
    std::vector<AssistantResponseBlock> blocks;
    // Start of a line; the text before it gives exactly the first
    // `committedBlockCount` blocks however the text continues.
    std::size_t committedUTF8Bytes = 0;
    std::size_t committedBlockCount = 0;
    // Table cells used up to the commit point, the initial count included.
    std::size_t committedTableCells = 0;

    bool operator==(const ParseResult&) const = default;
};

// `text` has LF line breaks (a lone CR is an ordinary character);
// `initialTableCells` counts the cells earlier blocks of the reply used.
ParseResult parseNormalized(std::string_view text, std::size_t initialTableCells);

// Inline Markdown of a text block, a heading or a table cell as styled text:
// backslash escapes, code spans, emphasis and strong emphasis, `~~`
// strikethrough; links, autolinks and images show their text and are never
// clickable; raw HTML, entity references, block markers, spaces and line
// breaks stay as written. Invalid UTF-8 gives the text unstyled. Linear time.
StyledText inlineText(std::string_view text);

// The line recognisers of the parse, each on one line without its LF.
struct Fence {
    char marker = '`'; // '`' or '~'
    std::size_t count = 0;
    std::size_t indentation = 0;
    std::optional<std::string> language;

    bool operator==(const Fence&) const = default;
};

struct TableRow {
    std::vector<std::string> cells;
    bool hasPipe = false;

    bool operator==(const TableRow&) const = default;
};

std::optional<Fence> openingFence(std::string_view line);
bool closesFence(std::string_view line, const Fence& fence);
std::optional<AssistantResponseBlock> heading(std::string_view line);
TableRow tableRow(std::string_view line);
std::string unescapePipes(std::string_view codeSpan);
std::optional<AssistantTableAlignment> tableAlignment(std::string_view cell);
std::optional<AssistantResponseTable> tableHeader(const std::vector<std::string_view>& lines, std::size_t index);
bool startsListOrQuote(std::string_view line);

} // namespace nimbra::AssistantResponseParser
