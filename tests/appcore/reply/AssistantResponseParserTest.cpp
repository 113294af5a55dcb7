/*
 * Checks the parser that splits a reply's Markdown-like text into prose, heading, code and table
 * blocks. Besides the blocks, a parse reports a commit point, the prefix whose blocks are settled
 * however the text goes on, so that a growing reply need not be parsed from the start. Blocks are
 * compared in a short written form such as h1(Title) or code[sql](...). Further tests check that
 * characters are grapheme clusters and try the single-line recognisers directly.
 */
#include "appcore/reply/AssistantResponseParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReplyTestSupport.hpp"

namespace nimbra {
namespace {

using replytest::described;
namespace P = AssistantResponseParser;

std::string repeated(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += piece;
    return out;
}

// A table with `columns` columns and `rows` body rows, every line ending in LF.
std::string tableText(std::size_t columns, std::size_t rows) {
    // Two columns and one row give "|h|h|", "|---|---|" and "|x|x|", each on its own line.
    std::string header = "|";
    std::string delimiter = "|";
    std::string row = "|";
    for (std::size_t c = 0; c < columns; ++c) {
        header += "h|";
        delimiter += "---|";
        row += "x|";
    }
    return header + "\n" + delimiter + "\n" + repeated(row + "\n", rows);
}

// One text with the blocks and the commit point it must give. A block's written form shows its
// kind, then the language or column alignments, then its content with "/" between table rows.
struct ParseRow {
    const char* name;
    std::string text;
    // Table cells already spent by earlier text. They count towards the same limit as the tables
    // in this text.
    std::size_t initialCells;
    std::vector<std::string> blocks;
    // A length in bytes, not characters, which always falls at the start of a line in these cases.
    std::size_t committedBytes;
    std::size_t committedCount;
    // Includes the initial cells: 4090 at the start plus a committed table of 6 gives 4096.
    std::size_t committedCells;
};

// The commit point moves past a closed fence once its line has ended, or up to the line of a new
// fence, table or finished heading. In the second row the three lines take 7 + 10 + 4 = 21 bytes.
// Without the last line feed nothing is committed, because more characters could still turn the
// closing line into code.
TEST(AssistantResponseParserTest, TextBecomesBlocksWithACommitPoint) {
    const std::string lang50(50, 'q');
    // Header cells count as well, so one column with 128 rows takes 129 cells. Starting at 4090, a
    // header and two rows of two cells reach exactly 4096, and a third row would pass the limit. A
    // table over a limit becomes raw text as a whole, header included, and the expected text loses
    // its last line feed because prose is trimmed. Alignment letters are L for none or a leading
    // colon, T for a trailing colon and C for both; a delimiter cell needs at least three hyphens.
    const std::vector<ParseRow> rows = {
        {"closed fence as the last line", "```sql\nSELECT 1;\n```", 0, {"code[sql](SELECT 1;\n)"}, 0, 0, 0},
        {"closed fence then a line", "```sql\nSELECT 1;\n```\n", 0, {"code[sql](SELECT 1;\n)"}, 21, 1, 0},
        {"fence still open", "```sql\nSELECT 1;", 0, {"code[sql](SELECT 1;)"}, 0, 0, 0},
        {"unclosed fence runs to the end", "intro\n```\na\n# not a heading\n", 0,
         {"text(intro)", "code[-](a\n# not a heading\n)"}, 6, 1, 0},
        {"four backticks are not closed by three", "````\na\n```\nb\n`````\nafter", 0,
         {"code[-](a\n```\nb\n)", "text(after)"}, 19, 1, 0},
        {"backtick info with a backtick is prose", "``` a`b\nx", 0, {"text(``` a`b\nx)"}, 0, 0, 0},
        {"tilde info keeps its backtick word", "~~~ `x` y\ncode", 0, {"code[`x`](code)"}, 0, 0, 0},
        {"info words split by any white space", "```\t rust\u00A0extra more\nfn", 0, {"code[rust](fn)"}, 0, 0, 0},
        {"a 50-character language is cut to 40", "```" + lang50 + "\nx", 0, {"code[" + std::string(40, 'q') + "](x)"}, 0, 0, 0},
        {"indented fence strips up to its indentation", "  ```\n  a\n b\n   c\n  ```", 0, {"code[-](a\nb\n c\n)"}, 0, 0, 0},
        {"four spaces before a fence is prose", "    ```\nx", 0, {"text(    ```\nx)"}, 0, 0, 0},
        {"heading", "# Title\nbody", 0, {"h1(Title)", "text(body)"}, 0, 0, 0},
        {"number sign and word is prose", "#Title", 0, {"text(#Title)"}, 0, 0, 0},
        {"three spaces and level 3", "   ### Three", 0, {"h3(Three)"}, 0, 0, 0},
        {"tab before the number sign is prose", "\t# x", 0, {"text(\t# x)"}, 0, 0, 0},
        {"lone number sign", "#", 0, {"h1()"}, 0, 0, 0},
        {"seven number signs are prose", "####### x", 0, {"text(####### x)"}, 0, 0, 0},
        {"closing run stays in the text", "## A ##  ", 0, {"h2(A ##)"}, 0, 0, 0},
        {"heading after prose commits before it", "Intro\n# Title\nbody", 0, {"text(Intro)", "h1(Title)", "text(body)"}, 6, 1, 0},
        {"heading as the last line does not commit", "Intro\n# Title", 0, {"text(Intro)", "h1(Title)"}, 0, 0, 0},
        {"prose between headings is one trimmed block", "# A\n\n- one\n\npara\n\n# B\n", 0,
         {"h1(A)", "text(- one\n\npara)", "h1(B)"}, 18, 2, 0},
        {"two-column table", "a | b\n--- | :---:\n1 | 2", 0, {"table[LC](a|b/1|2)"}, 0, 0, 0},
        {"delimiter cells of two hyphens are prose", "a | b\n-- | --", 0, {"text(a | b\n-- | --)"}, 0, 0, 0},
        {"no pipe in either row is prose", "a\n---", 0, {"text(a\n---)"}, 0, 0, 0},
        {"one column under a piped delimiter", "a\n|---|", 0, {"table[L](a)"}, 0, 0, 0},
        {"alignments", "|a|b|c|d|\n|---|---:|:---|:-:|", 0, {"text(|a|b|c|d|\n|---|---:|:---|:-:|)"}, 0, 0, 0},
        {"trailing and leading colons", "|a|b|c|\n|---:|:---|:---:|", 0, {"table[TLC](a|b|c)"}, 0, 0, 0},
        {"rows are cut and padded", "a|b\n---|---\n1|2|3\n|4|\nafter", 0, {"table[LL](a|b/1|2/4|)", "text(after)"}, 0, 0, 0},
        {"code span keeps its pipe, escaped pipe is plain", "a|b\n---|---\n`x\\|y|z`|p\\|q", 0,
         {"table[LL](a|b/`x|y|z`|p|q)"}, 0, 0, 0},
        {"table ends at a blank line", "a|b\n---|---\n1|2\n\n3|4", 0, {"table[LL](a|b/1|2)", "text(3|4)"}, 0, 0, 0},
        {"table ends at a list item", "a|b\n---|---\n- x|y", 0, {"table[LL](a|b)", "text(- x|y)"}, 0, 0, 0},
        {"table ends at a numbered item", "a|b\n---|---\n1. x|y", 0, {"table[LL](a|b)", "text(1. x|y)"}, 0, 0, 0},
        {"table ends at a quote", "a|b\n---|---\n> x|y", 0, {"table[LL](a|b)", "text(> x|y)"}, 0, 0, 0},
        {"table ends at a heading", "a|b\n---|---\n# x|y", 0, {"table[LL](a|b)", "h1(x|y)"}, 0, 0, 0},
        {"table ends at a fence", "a|b\n---|---\n```\nx", 0, {"table[LL](a|b)", "code[-](x)"}, 12, 1, 2},
        {"a new table ends the first", "a|b\n---|---\nc|d\n---|---\n1|2", 0, {"table[LL](a|b)", "table[LL](c|d/1|2)"}, 12, 1, 2},
        {"committed cells follow the table", "a|b\n---|---\n1|2\n\n# H\nx", 0, {"table[LL](a|b/1|2)", "h1(H)", "text(x)"}, 17, 1, 4},
        {"33 columns are raw text", tableText(33, 1) + "tail", 0,
         {"text(" + tableText(33, 1).substr(0, tableText(33, 1).size() - 1) + ")", "text(tail)"}, 0, 0, 0},
        {"one column holds 128 rows", tableText(1, 128) + "\n# H\n", 0,
         {"table[L](h" + repeated("/x", 128) + ")", "h1(H)"}, tableText(1, 128).size() + 1, 1, 129},
        {"the 129th row turns the table into raw text", tableText(1, 129), 0,
         {"text(" + tableText(1, 129).substr(0, tableText(1, 129).size() - 1) + ")"}, 0, 0, 0},
        {"six cells left hold two rows of two", "a|b\n---|---\n1|2\n3|4\n\n# H\n", 4090,
         {"table[LL](a|b/1|2/3|4)", "h1(H)"}, 21, 1, 4096},
        {"a third row turns the table into raw text", "a|b\n---|---\n1|2\n3|4\n5|6", 4090,
         {"text(a|b\n---|---\n1|2\n3|4\n5|6)"}, 0, 0, 4090},
        {"one cell left: raw from the header on", "a|b\n---|---", 4095, {"text(a|b\n---|---)"}, 0, 0, 4095},
        {"an empty text has no blocks", "", 0, {}, 0, 0, 0},
    };
    for (const ParseRow& row : rows) {
        SCOPED_TRACE(row.name);
        const P::ParseResult result = P::parseNormalized(row.text, row.initialCells);
        EXPECT_EQ(described(result.blocks), row.blocks);
        EXPECT_EQ(result.committedUTF8Bytes, row.committedBytes);
        EXPECT_EQ(result.committedBlockCount, row.committedCount);
        // When nothing is committed, the initial count comes back unchanged, as in the row that
        // starts with 4095.
        EXPECT_EQ(result.committedTableCells, row.committedCells);
    }
}

// A combining mark joins the character before it, so a backtick, a space, a
// number sign or a pipe followed by one is no longer that character.
TEST(AssistantResponseParserTest, CharactersAreGraphemeClusters) {
    // In the first row the accent takes the third backtick away, which leaves two, too few for a
    // fence. The language row has 39 letters plus one accented letter, so 40 characters in 42
    // bytes: the accent survives the cut at 40 and only "zz" is lost.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> blocks;
    } rows[] = {
        {"accent on the third backtick", "``\u0060\u0301 py\nx", {"text(``\u0060\u0301 py\nx)"}},
        {"accent on the space after the number sign", "# \u0301Title", {"text(# \u0301Title)"}},
        {"accent on a leading space", " \u0301## x", {"text( \u0301## x)"}},
        {"accent on the pipe", "a|\u0301b\n---", {"text(a|\u0301b\n---)"}},
        {"accented letters are fine", "# Caf\u00E9 e\u0301\n|\u00E9|b|\n|---|---|\n|\u00FC|\u2014|",
         {"h1(Caf\u00E9 e\u0301)", "table[LL](\u00E9|b/\u00FC|\u2014)"}},
        {"a language counts characters", "```" + std::string(39, 'a') + "e\u0301zz\nx",
         {"code[" + std::string(39, 'a') + "e\u0301](x)"}},
        {"closing fence with an accent does not close", "```\nx\n```\u0301", {"code[-](x\n```\u0301)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(described(P::parseNormalized(row.text, 0).blocks), row.blocks);
    }
}

TEST(AssistantResponseParserTest, RecognisersOnSingleLines) {
    // The outer pipes make no empty cells, and white space around each cell is trimmed.
    EXPECT_EQ(P::tableRow("| a | b |").cells, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(P::tableRow("|").cells.empty());
    // A pipe inside a code span does not separate cells, so it does not count as a pipe of the
    // row.
    EXPECT_FALSE(P::tableRow("a `|` b").hasPipe);
    // After an escaped backtick the run goes on to the next one of its length.
    EXPECT_EQ(P::tableRow("\\``a|b`"), (P::TableRow{{"\\``a|b`"}, false}));
    // A backslash at the end has nothing to escape and stays in the cell.
    EXPECT_EQ(P::tableRow("x \\").cells, (std::vector<std::string>{"x \\"}));
    // Only a backslash in front of a pipe is dropped, even inside a code span; the one before "c"
    // stays.
    EXPECT_EQ(P::unescapePipes("`a\\|b\\c`"), "`a|b\\c`");
    EXPECT_EQ(P::tableAlignment(":-:"), std::nullopt);
    EXPECT_EQ(P::tableAlignment(":---:"), AssistantTableAlignment::center);
    EXPECT_EQ(P::tableAlignment(":"), std::nullopt);
    EXPECT_TRUE(P::startsListOrQuote("   >"));
    // A numbered item may have up to nine digits, so the ten in the next line make it prose.
    EXPECT_TRUE(P::startsListOrQuote("123456789) x"));
    EXPECT_FALSE(P::startsListOrQuote("1234567890. x"));
    // The marker must be followed by white space, and four leading spaces, as in the next line,
    // are too many.
    EXPECT_FALSE(P::startsListOrQuote("-x"));
    EXPECT_FALSE(P::startsListOrQuote("    - x"));
    const auto fence = P::openingFence(" ~~~~ go");
    ASSERT_TRUE(fence.has_value());
    // The fields are the fence character, the length of its run, its indentation and the first
    // word after it.
    EXPECT_EQ(*fence, (P::Fence{'~', 4, 1, "go"}));
    // A closing line needs the same character, a run at least as long as the opening one and
    // nothing but white space after it. The three lines below each break one of these conditions.
    EXPECT_TRUE(P::closesFence("~~~~~ \t", *fence));
    EXPECT_FALSE(P::closesFence("~~~", *fence));
    EXPECT_FALSE(P::closesFence("````", *fence));
    EXPECT_FALSE(P::closesFence("~~~~ x", *fence));
}

} // namespace
} // namespace nimbra
