/*
 * Checks how StyledTextFormats cuts styled text into lines and turns the runs of a line into Qt
 * format ranges. The line tests feed it highlighted code and hand-made runs, and expect run
 * offsets counted from the start of their own line. The range test then follows one run from bytes
 * to UTF-16 positions.
 */
#include <gtest/gtest.h>

#include "appcore/reply/AssistantResponseParser.hpp"
#include "appcore/reply/CodeSyntaxHighlighter.hpp"
#include "gui/reply/StyledTextFormats.hpp"

namespace nimbra::gui {
namespace {

}  // namespace

// Readable form for gtest's failure messages: a line "ab" whose second character is strong prints
// as "ab" [1,2 strong].
void PrintTo(const StyledLine& line, std::ostream* out) {
    *out << '"' << line.text << '"';
    for (const StyledRun& run : line.runs) {
        *out << " [" << run.begin << ',' << run.end << (run.styles.strong ? " strong" : "") << (run.styles.code ? " code" : "")
             << (run.token ? " token" : "") << ']';
    }
}

namespace {

// The run of `line` that covers `word`, if one does.
std::optional<StyledRun> runOver(const StyledLine& line, std::string_view word) {
    // Looks at the first place the word occurs, and the run must match it at both ends. A run that
    // covers more than the word, or part of it, counts as none.
    const std::size_t at = line.text.find(word);
    for (const StyledRun& run : line.runs) {
        if (at != std::string::npos && run.begin == at && run.end == at + word.size()) return run;
    }
    return std::nullopt;
}

// Coloured code split into lines keeps every token on its own line, at its
// place in that line.
TEST(StyledTextFormatsLines, HighlightedCodeKeepsEveryTokenOnItsLine) {
    const std::string code = "def total(items):\n    \"\"\"Add up.\"\"\"\n    return sum(items)  # built in\n";
    const auto highlighted = CodeSyntaxHighlighter::highlighted(code, std::string("python"), std::nullopt);
    ASSERT_TRUE(highlighted.has_value());
    const std::vector<StyledLine> lines = StyledTextFormats::splitLines(highlighted->text);
    // Three newlines make four lines: the last is the empty text after the final newline.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].text, "    return sum(items)  # built in");
    const struct {
        std::size_t line;
        std::string_view word;
        CodeTokenKind kind;
    } expected[] = {
        {0, "def", CodeTokenKind::keyword},   {1, "\"\"\"Add up.\"\"\"", CodeTokenKind::string},
        {2, "return", CodeTokenKind::keyword}, {2, "sum", CodeTokenKind::builtin},
        {2, "# built in", CodeTokenKind::comment},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(std::string(e.word));
        const auto run = runOver(lines[e.line], e.word);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->token, e.kind);
    }
}

// A run that crosses a line break is split with it; styles stay.
TEST(StyledTextFormatsLines, RunsAcrossLineBreaksAreSplit) {
    // The strong run 1 to 4 covers "b", the newline and "c". The newline belongs to no line, so
    // the run becomes 1 to 2 on the first line and 0 to 1 on the second, which starts at byte 3.
    // The code run 7 to 9 becomes 0 to 2, since its line starts at 7.
    StyledText styled{"ab\ncd\n\nef", {StyledRun{1, 4, InlineStyles{.strong = true}, std::nullopt},
                                        StyledRun{7, 9, InlineStyles{.code = true}, std::nullopt}}};
    const std::vector<StyledLine> lines = StyledTextFormats::splitLines(styled);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (StyledLine{"ab", {StyledRun{1, 2, InlineStyles{.strong = true}, std::nullopt}}}));
    EXPECT_EQ(lines[1], (StyledLine{"cd", {StyledRun{0, 1, InlineStyles{.strong = true}, std::nullopt}}}));
    EXPECT_EQ(lines[2], (StyledLine{"", {}}));
    EXPECT_EQ(lines[3], (StyledLine{"ef", {StyledRun{0, 2, InlineStyles{.code = true}, std::nullopt}}}));
    // The same text in two chunks splits the same way.
    ChunkedStyledText chunked;
    // The chunks meet in the middle of "cd", so one line has to be joined from both. Runs count
    // from their own chunk: 3 to 5 in the second, which starts at byte 4, is 7 to 9 in the whole
    // text.
    chunked.append(std::make_shared<const StyledText>(
        StyledText{"ab\nc", {StyledRun{1, 4, InlineStyles{.strong = true}, std::nullopt}}}));
    chunked.append(std::make_shared<const StyledText>(
        StyledText{"d\n\nef", {StyledRun{3, 5, InlineStyles{.code = true}, std::nullopt}}}));
    EXPECT_EQ(StyledTextFormats::splitLines(chunked), lines);
}

// Run offsets are UTF-8 bytes; Qt's formats count UTF-16 units.
TEST(StyledTextFormatsRanges, ByteOffsetsBecomeUTF16Positions) {
    // The accented letter takes two bytes and one unit, the emoji four bytes and two units. With
    // the space, "bold" starts at byte 7 but at UTF-16 position 4, so an unconverted offset would
    // select the wrong text.
    const StyledText styled = AssistantResponseParser::inlineText("é😀 **bold** ✓");
    const StyledLine line{styled.text, styled.runs};
    const QString text = QString::fromStdString(styled.text);
    const auto formats = StyledTextFormats::formats(line, text);
    ASSERT_EQ(formats.size(), 1);
    EXPECT_EQ(text.mid(formats[0].start, formats[0].length), QStringLiteral("bold"));
    EXPECT_EQ(formats[0].format.fontWeight(), QFont::Bold);
}

} // namespace
} // namespace nimbra::gui
