/*
 * Checks the colouring of code blocks in stages: a language word is resolved to a language, the
 * text is split into coloured runs, and a later call picks up where an earlier one left off. A
 * successful H::highlighted call returns the styled text, the number of bytes it reused and a
 * checkpoint that can be passed to the next call. The checkpoint covers a leading part of the text
 * up to a line break, or nothing. Reuse is only a shortcut, so a resumed call has to give the same
 * text, runs and checkpoint as a call made without one.
 */
#include "appcore/reply/CodeSyntaxHighlighter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ReplyTestSupport.hpp"

namespace nimbra {
namespace {

using replytest::described;
using Lang = CodeSyntaxLanguage;
namespace H = CodeSyntaxHighlighter;

TEST(CodeSyntaxHighlighterTest, EveryAliasFormResolves) {
    const struct {
        Lang language;
        std::vector<const char*> words;
    } aliases[] = {
        {Lang::python, {"python", "py", "python3", "py3", "ipython", "pyi", "gyp"}},
        {Lang::javascript, {"javascript", "js", "jsx", "mjs", "cjs", "node", "nodejs"}},
        {Lang::typescript, {"typescript", "ts", "tsx", "mts", "cts"}},
        {Lang::java, {"java"}},
        {Lang::c, {"c", "h"}},
        {Lang::cpp, {"cpp", "c++", "cc", "cxx", "hpp", "hh", "hxx", "objc", "objective-c", "objectivec", "objc++", "cuda",
                     "arduino"}},
        {Lang::csharp, {"csharp", "cs", "c#"}},
        {Lang::go, {"go", "golang"}},
        {Lang::swift, {"swift"}},
        {Lang::kotlin, {"kotlin", "kt", "kts"}},
        {Lang::rust, {"rust", "rs"}},
        {Lang::sql, {"sql", "mysql", "postgresql", "postgres", "psql", "pgsql", "sqlite", "plsql", "tsql", "mssql"}},
        {Lang::bash, {"bash", "sh", "shell", "zsh", "console", "shellscript", "shell-session", "fish", "ksh", "terminal"}},
        {Lang::json, {"json", "jsonc", "json5", "geojson", "jsonl", "ndjson"}},
    };
    for (const auto& row : aliases) {
        for (const char* word : row.words) {
            SCOPED_TRACE(word);
            const std::string w = word;
            // Surrounding blanks (the no-break space too), braces, a leading dot and the prefix
            // "language-" are stripped, and whatever follows a colon or comma is dropped, so
            // "{.py}" and "py:file" both resolve as "py".
            for (const std::string& form : {w, "{." + w + "}", "." + w, "language-" + w, " \t" + w + "\u00A0", w + ":file",
                                            w + ",x", "{" + w + "}"}) {
                EXPECT_EQ(H::resolve(form), row.language) << form;
            }
        }
    }
    // Case folding goes beyond ASCII: U+212A, the Kelvin sign, folds to k, so followed by t it
    // resolves as "kt". A leading line break is not trimmed the way a space or tab is, which makes
    // "\npython" generic. Words that are unknown, absent or empty once unwrapped, such as "{}",
    // are generic too.
    const struct {
        std::optional<std::string> info;
        Lang language;
    } others[] = {
        {"Python", Lang::python},         {"PY", Lang::python},          {"python:main.py", Lang::python},
        {"\u212At", Lang::kotlin},        {"sparql", Lang::generic},     {"text", Lang::generic},
        {std::nullopt, Lang::generic},    {"", Lang::generic},           {"  ", Lang::generic},
        {"\npython", Lang::generic},      {"{}", Lang::generic},         {"language-", Lang::generic},
    };
    for (const auto& row : others) EXPECT_EQ(H::resolve(row.info), row.language) << row.info.value_or("(none)");
    for (Lang language : allCodeSyntaxLanguages) EXPECT_EQ(codeSyntaxLanguageFromRaw(rawValue(language)), language);
}

TEST(CodeSyntaxHighlighterTest, EmptyAndOversizedBlocksAreNotColoured) {
    EXPECT_FALSE(H::highlighted("", "py", std::nullopt).has_value());
    // The limit is inclusive: 24576 bytes are still coloured, one more gives no result, and
    // callers have to cope with the empty optional.
    EXPECT_FALSE(H::highlighted(std::string(24577, 'x'), "py", std::nullopt).has_value());
    const auto largest = H::highlighted(std::string(24576, 'x'), "py", std::nullopt);
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->text.size(), 24576u);
}

TEST(CodeSyntaxHighlighterTest, RunsCarryThePaletteKinds) {
    const auto h = H::highlighted("def f(x):\n    return 'a'  # done\n", "python", std::nullopt);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(described(h->text.flattened()),
              "{k=keyword:def} {k=function:f}(x):\n    {k=keyword:return} {k=string:'a'}  {k=comment:# done}\n");
    const struct {
        CodeTokenKind kind;
        std::optional<SRGBColor> colour;
    } palette[] = {
        {CodeTokenKind::plain, std::nullopt},
        {CodeTokenKind::comment, SRGBColor{0.5, 0.55, 0.6, 1}},
        {CodeTokenKind::string, SRGBColor{0.99, 0.47, 0.42, 1}},
        {CodeTokenKind::number, SRGBColor{0.85, 0.77, 0.47, 1}},
        {CodeTokenKind::keyword, SRGBColor{1.0, 0.48, 0.7, 1}},
        {CodeTokenKind::type, SRGBColor{0.42, 0.85, 0.98, 1}},
        {CodeTokenKind::builtin, SRGBColor{0.84, 0.73, 1.0, 1}},
        {CodeTokenKind::function, SRGBColor{0.47, 0.82, 0.7, 1}},
        {CodeTokenKind::decorator, SRGBColor{0.99, 0.62, 0.33, 1}},
        {CodeTokenKind::property, SRGBColor{0.62, 0.8, 1.0, 1}},
    };
    for (const auto& row : palette) EXPECT_EQ(H::Palette::container(row.kind), row.colour) << rawValue(row.kind);
}

// One pair of calls, the second resumed from the checkpoint of the first. In these rows reused is
// either the whole length of that checkpoint in bytes, or 0 when it is refused or empty.
struct ResumeRow {
    const char* name;
    std::string first;
    std::optional<std::string> firstLanguage;
    std::string second;
    std::optional<std::string> secondLanguage;
    std::string checkpointAfterFirst;
    std::size_t reused;
};

TEST(CodeSyntaxHighlighterTest, AResumedCallColoursOnlyWhatFollowsItsCheckpoint) {
    // A checkpoint ends at the last line break where no token is open. In the triple-quoted row
    // the second break lies inside the string, so only the 6 bytes of "x = 1\n" are kept; a
    // comment open from the first byte leaves nothing. Reuse also needs the same spelling of the
    // language, so "js" followed by "javascript" starts over, and unchanged covered bytes, so
    // turning the 1 into a 9 gives 0.
    const ResumeRow rows[] = {
        {"one more character", "first = 1\nsecond", "py", "first = 1\nsecondX", "py", "first = 1\n", 10},
        {"another spelling of the language", "a = 1\nb", "js", "a = 1\nbc", "javascript", "a = 1\n", 0},
        {"absent against present language", "a = 1\nb", std::nullopt, "a = 1\nbc", "c", "a = 1\n", 0},
        {"both absent", "a = 1\nb", std::nullopt, "a = 1\nbc", std::nullopt, "a = 1\n", 6},
        {"no line break yet", "x = 1", "py", "x = 12", "py", "", 0},
        {"open triple-quoted string", "x = 1\ns = \"\"\"abc\ndef", "py", "x = 1\ns = \"\"\"abc\ndef\"\"\"\n", "py", "x = 1\n", 6},
        {"text changed in the covered part", "a = 1\nb = 2\nc", "py", "a = 9\nb = 2\nc", "py", "a = 1\nb = 2\n", 0},
        {"open block comment", "/* a\nb\n", "c", "/* a\nb\nc */\nx", "c", "", 0},
    };
    for (const ResumeRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto first = H::highlighted(row.first, row.firstLanguage, std::nullopt);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->checkpoint.text.view(), row.checkpointAfterFirst);
        EXPECT_EQ(first->checkpoint.language, row.firstLanguage);
        EXPECT_EQ(first->checkpoint.attributed.text(), row.checkpointAfterFirst);
        const auto second = H::highlighted(row.second, row.secondLanguage, first->checkpoint);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->reusedUTF8Bytes, row.reused);
        // The call without a checkpoint supplies the expected result, so a wrong reuse shows up as
        // a difference in text, runs or the checkpoint handed on.
        const auto fresh = H::highlighted(row.second, row.secondLanguage, std::nullopt);
        EXPECT_EQ(second->text, fresh->text);
        EXPECT_EQ(described(second->text.flattened()), described(fresh->text.flattened()));
        EXPECT_EQ(second->checkpoint, fresh->checkpoint);
    }
}

TEST(CodeSyntaxHighlighterTest, ACheckpointEndingInsideAScalarIsIgnored) {
    H::Checkpoint forged;
    forged.language = "py";
    // This text ends after 0xC3, the first of the two bytes of U+00E9. Byte for byte it is a
    // prefix of the new code, and the language matches, so a bare prefix comparison would accept
    // it and resume in the middle of a scalar. The call has to start from byte 0 instead.
    forged.text = H::CheckpointText("a\xC3");
    forged.attributed = ChunkedStyledText(StyledText::plain("a\xC3"));
    const auto h = H::highlighted("a\xC3\xA9\nb", "py", forged);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->reusedUTF8Bytes, 0u);
    EXPECT_EQ(h->text.text(), "a\xC3\xA9\nb");
}

// A resumed call shares the chunks of its checkpoint instead of copying them,
// and an older checkpoint of the same block still resumes correctly after a
// newer one extended the shared text.
TEST(CodeSyntaxHighlighterTest, ResumingSharesEarlierChunks) {
    // Each call adds one line of 6 bytes, so c resumes at 12 and its first two chunks are those
    // held by the earlier checkpoints.
    const auto a = H::highlighted("x = 1\n", "py", std::nullopt);
    const auto b = H::highlighted("x = 1\ny = 2\n", "py", a->checkpoint);
    const auto c = H::highlighted("x = 1\ny = 2\nz = 3\n", "py", b->checkpoint);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->reusedUTF8Bytes, 12u);
    EXPECT_EQ(c->text.chunks().at(0), a->checkpoint.attributed.chunks().at(0));
    EXPECT_EQ(c->text.chunks().at(1), b->checkpoint.attributed.chunks().at(1));
    // Branches off from a after b and c have extended the same text. The new line must not disturb
    // theirs, which is why the views of b and c are checked again at the end.
    const auto fromOlder = H::highlighted("x = 1\nw = 4\n", "py", a->checkpoint);
    EXPECT_EQ(fromOlder->reusedUTF8Bytes, 6u);
    EXPECT_EQ(fromOlder->checkpoint.text.view(), "x = 1\nw = 4\n");
    EXPECT_EQ(c->checkpoint.text.view(), "x = 1\ny = 2\nz = 3\n");
    EXPECT_EQ(b->checkpoint.text.view(), "x = 1\ny = 2\n");
}

TEST(CodeSyntaxHighlighterTest, TokenRangesStayInsideTheText) {
    // A backslash as the last scalar of an open string must not carry the
    // string past the end.
    for (const char* code : {"'abc\\", "\"\"\"abc\\", "`x\\", "'\\"}) {
        // Quote rules differ by language, so each ending is tried in all of them, including those
        // where the quote opens no string.
        for (Lang language : allCodeSyntaxLanguages) {
            const auto h = H::highlighted(code, std::string(rawValue(language)), std::nullopt);
            ASSERT_TRUE(h.has_value());
            const StyledText flat = h->text.flattened();
            EXPECT_EQ(flat.text, code);
            for (const StyledRun& run : flat.runs) EXPECT_LE(run.end, flat.text.size()) << code << " " << rawValue(language);
        }
    }
}

} // namespace
} // namespace nimbra
