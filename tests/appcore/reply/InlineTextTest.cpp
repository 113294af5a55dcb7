/*
 * Checks that inline Markdown becomes text without its markers, plus runs that carry the styles.
 * The table test writes the runs back into the text as {letters:text}, with e for emphasis, s for
 * strong, x for strikethrough and c for code, while the last test reads the byte offsets directly.
 * Unmatched delimiters, HTML, entities and block markers have to come through as they were
 * written.
 */
#include <gtest/gtest.h>

#include <string>

#include "ReplyTestSupport.hpp"
#include "appcore/reply/AssistantResponseParser.hpp"

namespace nimbra {
namespace {

using replytest::described;
using AssistantResponseParser::inlineText;

TEST(InlineTextTest, MarkdownBecomesRuns) {
    // In *foo**bar* the inner run could both open and close, and its length plus that of the
    // opener is 2 + 1 = 3, so CommonMark's rule of three forbids the match and both stars stay as
    // text. Links cannot contain links: in [outer [inner](a)](b) the inner one counts and the
    // outer brackets remain.
    const struct {
        std::string text;
        std::string expected;
    } rows[] = {
        {"plain words", "plain words"},
        {"a *b* c", "a {e:b} c"},
        {"**strong**", "{s:strong}"},
        {"***both***", "{es:both}"},
        {"_under_ and __double__", "{e:under} and {s:double}"},
        {"snake_case_name", "snake_case_name"},
        {"in*word*emphasis", "in{e:word}emphasis"},
        {"~~gone~~", "{x:gone}"},
        {"~one~ and ~~~three~~~", "~one~ and ~~~three~~~"},
        {"`code`", "{c:code}"},
        {"`` a ` b ``", "{c:a ` b}"},
        {"`  `", "{c:  }"},
        {"*`code` in em*", "{ec:code}{e: in em}"},
        // Nesting, and the rule of three.
        {"*a **b** c*", "{e:a }{es:b}{e: c}"},
        {"*foo**bar**baz*", "{e:foo}{es:bar}{e:baz}"},
        {"*foo**bar*", "{e:foo**bar}"},
        {"**a*", "*{e:a}"},
        {"*a**", "{e:a}*"},
        // Unmatched delimiters stay as written.
        {"*open", "*open"},
        {"``no closer", "``no closer"},
        {"a * b * c", "a * b * c"},
        {"[not a link]", "[not a link]"},
        {"[half](open", "[half](open"},
        {"]stray[", "]stray["},
        // Links, images and autolinks show their text only.
        {"see [the docs](https://example.com \"title\") now", "see the docs now"},
        {"[*styled* link](u)", "{e:styled} link"},
        {"[outer [inner](a)](b)", "[outer inner](b)"},
        {"![alt text](pic.png)", "alt text"},
        {"<https://example.com/a>", "https://example.com/a"},
        {"<someone@example.com>", "someone@example.com"},
        {"[a](<dest with spaces>)", "a"},
        {"[a]( b )", "a"},
        // Escapes, HTML and entities.
        {"\\*not\\* \\_emphasis\\_", "*not* _emphasis_"},
        {"\\a stays", "\\a stays"},
        {"<b>bold</b> &amp; &copy;", "<b>bold</b> &amp; &copy;"},
        {"line\\\nbreak", "line\nbreak"},
        // Block markers, spaces and line breaks are kept.
        {"# heading\n- item\n> quote\n1. first", "# heading\n- item\n> quote\n1. first"},
        {"two  spaces  \n\n\nthree lines", "two  spaces  \n\n\nthree lines"},
        // Flanking around punctuation and non-ASCII.
        {"\u00E9*\u00E9*\u00E9", "\u00E9{e:\u00E9}\u00E9"},
        {"*\u201Cquoted\u201D*", "{e:\u201Cquoted\u201D}"},
        {"\u00E9_\u00E9_\u00E9", "\u00E9_\u00E9_\u00E9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(described(inlineText(row.text)), row.expected);
    }
}

TEST(InlineTextTest, InvalidUTF8IsShownUnstyled) {
    // 0xFF occurs in no valid UTF-8, and this one byte turns off styling for the whole text, even
    // for the well-formed markup after it.
    const std::string text = "\xFF *a* `b`";
    const StyledText styled = inlineText(text);
    EXPECT_EQ(styled.text, text);
    EXPECT_TRUE(styled.runs.empty());
}

TEST(InlineTextTest, RunsAreOrderedAndCoverStyledBytesOnly) {
    const StyledText styled = inlineText("x **a** `b` ~~c~~ y");
    EXPECT_EQ(styled.text, "x a b c y");
    ASSERT_EQ(styled.runs.size(), 3u);
    // Offsets count bytes of the output with the end excluded: once the markers are gone, a, b and
    // c stand at 2, 4 and 6.
    EXPECT_EQ(styled.runs[0], (StyledRun{2, 3, InlineStyles{false, true, false, false}, std::nullopt}));
    EXPECT_EQ(styled.runs[1], (StyledRun{4, 5, InlineStyles{false, false, false, true}, std::nullopt}));
    EXPECT_EQ(styled.runs[2], (StyledRun{6, 7, InlineStyles{false, false, true, false}, std::nullopt}));
}

} // namespace
} // namespace nimbra
