// Seeded properties of the reply renderer. The seed is printed; set
// NIMBRA_TEST_SEED to run one again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ReplyTestSupport.hpp"
#include "appcore/reply/AssistantResponseRenderCache.hpp"
#include "appcore/reply/CodeSyntaxHighlighter.hpp"

namespace nimbra {
namespace {

using replytest::described;

// The static is set once per process, so the printed seed, the recorded property and each
// fixture's engine agree. The variable is read in base 10, and text that is not a number gives 0
// from strtoull.
std::uint64_t testSeed() {
    static const std::uint64_t seed = []() -> std::uint64_t {
        if (const char* fixed = std::getenv("NIMBRA_TEST_SEED")) return std::strtoull(fixed, nullptr, 10);
        return (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    }();
    return seed;
}

class ReplyInvariantsTest : public testing::Test {
protected:
    void SetUp() override {
        std::cout << "reply invariants seed: " << testSeed() << "\n";
        RecordProperty("seed", std::to_string(testSeed()));
    }
    // GoogleTest builds a new fixture for each test, so each test restarts the same sequence and a
    // failing one repeats when run alone with its seed.
    std::mt19937_64 random{testSeed()};

    // Draws from 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest size_t and the
    // result could not index an empty container.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }
};

// Many pieces open a construct without closing it, such as a fence, or depend on the piece before
// them: "a|b|c" alone is text, but followed by "---|---|---" it can become a table header. A later
// piece can therefore change how earlier text is read.
const std::vector<std::string> replyPieces = {
    "# Heading\n", "### Third *level*\n", "#NotAHeading\n", "Some *styled* and **strong** `code` ~~gone~~ text. ",
    "[a link](https://example.com) <https://x.y> ", "\n", "\n\n", "- item one\n", "1. first\n", "> quote\n",
    "```py\n", "```\n", "````\n", "~~~ js\n", "~~~\n", "  ```c\n", "def f(x):\n    return \"s\"  # c\n",
    "int main() { /* x */ return 0; }\n", "| a | b |\n", "|---|:---:|\n", "| 1 | `x|y` |\n", "a|b|c\n",
    "---|---|---\n", "e\u0301\u00E9\u4E2D ", "\r\n", "\r", "\\| \\* ", "'''open\n", "***", "_under_ ", "| 1 | 2 | 3 | 4 |\n",
};

std::string randomReply(std::mt19937_64& random, std::size_t pieces) {
    std::string text;
    for (std::size_t k = 0; k < pieces; ++k)
        text += replyPieces[std::uniform_int_distribution<std::size_t>(0, replyPieces.size() - 1)(random)];
    return text;
}

void expectSameRendering(const std::vector<AssistantResponseRenderedBlockPtr>& got,
                         const std::vector<AssistantResponseRenderedBlockPtr>& fresh, const std::string& text) {
    // A size mismatch returns from this helper alone, before the loop could index past the shorter
    // vector, so the caller has to look at HasFailure to stop too.
    ASSERT_EQ(got.size(), fresh.size()) << testing::PrintToString(text);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(described(got[i]->source), described(fresh[i]->source)) << i << " in " << testing::PrintToString(text);
        EXPECT_TRUE(got[i]->styled == fresh[i]->styled) << i << " in " << testing::PrintToString(text);
    }
}

TEST_F(ReplyInvariantsTest, AReplyFedInChunksRendersLikeTheWholeText) {
    for (int reply = 0; reply < 25; ++reply) {
        const std::string text = randomReply(random, 10 + below(60));
        AssistantResponseRenderCache streamed;
        std::size_t at = 0;
        std::vector<AssistantResponseRenderedBlockPtr> previous;
        while (at < text.size()) {
            // Each step adds 1 to 48 bytes, and min ends the last one at the end of the text. Cuts
            // go by bytes, so a prefix can end between a carriage return and its newline or inside
            // a multi-byte character.
            at = std::min(text.size(), at + 1 + below(48));
            const std::string shown = text.substr(0, at);
            const auto update = streamed.blocks(shown);
            // Entries before the first changed index are the very same objects.
            for (std::size_t i = 0; i < std::min(update.firstChanged, previous.size()); ++i)
                ASSERT_EQ(update.blocks[i], previous[i]);
            previous = update.blocks;
            AssistantResponseRenderCache fresh;
            expectSameRendering(update.blocks, fresh.blocks(shown).blocks, shown);
            if (HasFailure()) return;
        }
    }
}

TEST_F(ReplyInvariantsTest, AResumedHighlightEqualsAFreshOne) {
    const std::vector<std::string> codePieces = {
        "def f(x):\n", "    return \"s\\\"\" # c\n", "'''doc\n", "string'''\n", "/* open\n", "close */\n",
        "`tmpl\n", "${x}`\n", "#include <a.h>\n", "let x = 1e+5;\n", "\u00E9\u4E2D = '\\u{1F600}'\n", "echo $HOME 'a'\n",
        "fn f<'a>() {}\n", "SELECT 'it''s';\n", "{\"k\": [1, 2]}\n", "\n", "x", "\\", "\"", "'", "\r\n",
    };
    for (int block = 0; block < 60; ++block) {
        const CodeSyntaxLanguage language = allCodeSyntaxLanguages[below(std::size(allCodeSyntaxLanguages))];
        const std::optional<std::string> info = std::string(rawValue(language));
        std::string code;
        for (std::size_t k = 0, n = 5 + below(40); k < n; ++k) code += codePieces[below(codePieces.size())];
        std::optional<CodeSyntaxHighlighter::Checkpoint> checkpoint;
        // The checkpoint is empty at first, so the first call highlights from scratch; each later
        // one resumes from the checkpoint of the prefix before it.
        for (std::size_t at = 0; at < code.size();) {
            at = std::min(code.size(), at + 1 + below(24));
            const std::string shown = code.substr(0, at);
            const auto resumed = CodeSyntaxHighlighter::highlighted(shown, info, checkpoint);
            const auto fresh = CodeSyntaxHighlighter::highlighted(shown, info, std::nullopt);
            ASSERT_TRUE(resumed.has_value() && fresh.has_value());
            ASSERT_EQ(described(resumed->text.flattened()), described(fresh->text.flattened()))
                << rawValue(language) << " " << testing::PrintToString(shown);
            // Equal text is not enough: a checkpoint that differed would be carried into the next
            // round and could spoil a later prefix.
            ASSERT_EQ(resumed->checkpoint, fresh->checkpoint);
            ASSERT_LE(resumed->reusedUTF8Bytes, shown.size());
            checkpoint = resumed->checkpoint;
        }
    }
}

TEST_F(ReplyInvariantsTest, TokensAreOrderedDisjointNonEmptyAndInRange) {
    // The newline is listed twice, so it is drawn twice as often as the other characters. The text
    // is UTF-32 because token offsets are checked against a count of scalars, not bytes.
    const std::u32string alphabet = U" \t\r\n\n\"'`\\#@$!-+.:;()[]{}<>/*=,_0123456789aeEFxXrbBfuRSdz\u00E9\u4E2D\u0661\u2028";
    for (int run = 0; run < 300; ++run) {
        std::u32string scalars;
        for (std::size_t k = 0, n = below(120); k < n; ++k) scalars += alphabet[below(alphabet.size())];
        for (CodeSyntaxLanguage language : allCodeSyntaxLanguages) {
            const auto tokens = CodeSyntaxHighlighter::tokenize(scalars, language);
            std::size_t end = 0;
            for (const CodeToken& token : tokens) {
                ASSERT_NE(token.kind, CodeTokenKind::plain);
                ASSERT_LT(token.start, token.end);
                // Here end is where the last token stopped. Tokens may touch but not overlap:
                // after one over 0 to 3, a start of 3 passes and a start of 2 fails. Plain text
                // shows up as the gaps between tokens, which is why no token may have that kind.
                ASSERT_LE(end, token.start);
                ASSERT_LE(token.end, scalars.size());
                end = token.end;
            }
        }
    }
}

} // namespace
} // namespace nimbra
