/*
 * Checks a cache that turns a growing reply into rendered blocks while repeating as little work as
 * it can. A text that extends the previous one is parsed again only from the last commit point,
 * and entries that did not change are handed out again; any other text starts over. Tests read
 * running counters of parsed, formatted and highlighted bytes to see what was redone, and compare
 * entry pointers to see what was kept. Texts above a size limit are rendered but not remembered.
 */
#include "appcore/reply/AssistantResponseRenderCache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReplyTestSupport.hpp"

namespace nimbra {
namespace {

using replytest::described;

// A snapshot of the cache's work so far. The counters keep growing over the cache's life, so tests
// compare them with an earlier snapshot or with a full sum.
struct Counters {
    std::size_t parsed, formatted, highlighted, passes;
    bool operator==(const Counters&) const = default;
};

Counters countersOf(const AssistantResponseRenderCache& cache) {
    // The order must match the fields of Counters: all four have the same type, so a swap would
    // compile unnoticed.
    return {cache.parsedUTF8Bytes(), cache.formattedUTF8Bytes(), cache.highlightedUTF8Bytes(), cache.parsePasses()};
}

std::vector<std::string> sourcesOf(const std::vector<AssistantResponseRenderedBlockPtr>& list) {
    std::vector<AssistantResponseBlock> blocks;
    for (const auto& entry : list) blocks.push_back(entry->source);
    return described(blocks);
}

TEST(AssistantResponseRenderCacheTest, TheSameTextTwiceParsesOnce) {
    AssistantResponseRenderCache cache;
    const std::string text = "# Title\nSome *text*.\n```py\nx = 1\n";
    const auto first = cache.blocks(text);
    // Copied before the second call, so the comparison below is with what the first call returned.
    const std::vector<AssistantResponseRenderedBlockPtr> kept = first.blocks;
    EXPECT_EQ(first.firstChanged, 0u);
    const Counters before = countersOf(cache);
    const auto second = cache.blocks(text);
    EXPECT_EQ(countersOf(cache), before);
    EXPECT_EQ(second.blocks, kept); // the very same entries
    // An index equal to the number of blocks means that nothing changed.
    EXPECT_EQ(second.firstChanged, kept.size());
}

TEST(AssistantResponseRenderCacheTest, TextAfterAClosedFenceParsesOnlyTheNewLines) {
    AssistantResponseRenderCache cache;
    const std::string code = "```py\ndef f():\n    return 1\n```\n";
    cache.blocks(code);
    const AssistantResponseRenderedBlockPtr codeEntry = cache.blocks(code + "Aft").blocks.at(0);
    // The closed fence is committed in full, so the next update starts right behind it.
    EXPECT_EQ(cache.committedUTF8BytesForTesting(), code.size());
    const Counters before = countersOf(cache);

    const auto update = cache.blocks(code + "After it.");
    EXPECT_EQ(sourcesOf(update.blocks), (std::vector<std::string>{"code[py](def f():\n    return 1\n)", "text(After it.)"}));
    EXPECT_EQ(update.blocks[0], codeEntry); // taken over, not coloured again
    EXPECT_EQ(update.firstChanged, 1u);
    // The open paragraph starts at the commit point and is redone as a whole: "After it." is 9
    // bytes, although only 6 of them are new.
    EXPECT_EQ(countersOf(cache), (Counters{before.parsed + 9, before.formatted + 9, before.highlighted, before.passes + 1}));
}

TEST(AssistantResponseRenderCacheTest, AnOpenFenceResumesFromItsCheckpoint) {
    AssistantResponseRenderCache cache;
    std::string text = "Intro\n```py\n";
    std::size_t expectedHighlighted = 0;
    for (int line = 0; line < 5; ++line) {
        // Each line is 12 bytes long with its line feed, as in "value_0 = 0", which is the amount
        // added to the expected total below.
        text += "value_" + std::to_string(line) + " = " + std::to_string(line) + "\n";
        const auto update = cache.blocks(text);
        ASSERT_EQ(update.blocks.size(), 2u);
        ASSERT_TRUE(update.blocks[1]->styled.has_value());
        // Each update colours only its new line: the checkpoint of block 1
        // covers every earlier one.
        expectedHighlighted += 12;
        EXPECT_EQ(cache.highlightedUTF8Bytes(), expectedHighlighted);
        ASSERT_TRUE(cache.codeCheckpointForTesting().has_value());
        EXPECT_EQ(cache.codeCheckpointForTesting()->block, 1u);
        // On the first update both blocks are new, so the index is 0. Later the intro is kept and
        // only the code block at index 1 changes.
        EXPECT_EQ(update.firstChanged, 1u - (line == 0 ? 1u : 0u));
    }
    // Parsing starts at the fence line every time.
    EXPECT_EQ(cache.committedUTF8BytesForTesting(), 6u);
}

TEST(AssistantResponseRenderCacheTest, LineBreaksAreNormalised) {
    AssistantResponseRenderCache crlf;
    AssistantResponseRenderCache lf;
    // A carriage return at the very end stays as it is in both texts, because a line feed may
    // still follow it in the next update.
    const std::string withCR = "# A\r\nline one\r\nline two\r\n| a | b |\r\n|---|---|\r\n| 1 | 2 |\r";
    const std::string withoutCR = "# A\nline one\nline two\n| a | b |\n|---|---|\n| 1 | 2 |\r";
    const auto& a = crlf.blocks(withCR).blocks;
    const auto& b = lf.blocks(withoutCR).blocks;
    ASSERT_EQ(a.size(), b.size());
    // Compares the contents, since two caches hold separate entries.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(*a[i], *b[i]);
    EXPECT_EQ(crlf.previousSourceForTesting(), withoutCR);

    // A text that ended in CR and goes on with LF is not an extension.
    AssistantResponseRenderCache cache;
    cache.blocks("intro\n# H\nx\r");
    EXPECT_EQ(cache.committedUTF8BytesForTesting(), 6u);
    const std::size_t parsedBefore = cache.parsedUTF8Bytes();
    cache.blocks("intro\n# H\nx\r\ny");
    // The stored text ends in a carriage return, which the new text has merged into a line feed,
    // so the old text is no longer a prefix. All 13 bytes are parsed again despite the 6 already
    // committed.
    EXPECT_EQ(cache.parsedUTF8Bytes(), parsedBefore + 13); // the whole normalised text
    EXPECT_EQ(cache.previousSourceForTesting(), "intro\n# H\nx\ny");
}

TEST(AssistantResponseRenderCacheTest, TextsOverTheLimitAreNeverStored) {
    const struct {
        std::size_t size;
        bool cached;
    } rows[] = {{65536, true}, {65537, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        AssistantResponseRenderCache cache;
        // The heading line takes 4 bytes, so the text has exactly the size under test. The limit
        // itself is still cached, and one byte more is not.
        const std::string text = "# H\n" + std::string(row.size - 4, 'a');
        const auto first = cache.blocks(text);
        ASSERT_EQ(first.blocks.size(), 2u);
        const auto firstEntries = first.blocks;
        const auto second = cache.blocks(text);
        EXPECT_EQ(cache.parsePasses(), row.cached ? 1u : 2u);
        EXPECT_EQ(cache.parsedUTF8Bytes(), row.cached ? row.size : 2 * row.size);
        EXPECT_EQ(cache.previousSourceForTesting().size(), row.cached ? row.size : 0u);
        // Zero in both cases: the heading starts at byte 0, so there is nothing before it to
        // commit.
        EXPECT_EQ(cache.committedBlockCountForTesting(), 0u);
        EXPECT_EQ(second.blocks == firstEntries, row.cached);
        // With the cache both blocks are kept, which gives 2; without it every block counts as
        // changed from index 0 on.
        EXPECT_EQ(second.firstChanged, row.cached ? 2u : 0u);
    }
}

TEST(AssistantResponseRenderCacheTest, StartingOverKeepsTheCounters) {
    AssistantResponseRenderCache cache;
    cache.blocks("# One\nfirst");
    cache.blocks("# Two\nsecond reply");
    cache.blocks("# Two");
    // The parsed bytes are the full length of each text, as none extends the one before; the last
    // is only a shorter beginning of the second. Formatted bytes leave out the heading marker:
    // "One" and "first" give 3 + 5, "Two" and "second reply" 3 + 12, and the last "Two" 3.
    EXPECT_EQ(countersOf(cache), (Counters{11 + 18 + 5, 3 + 5 + 3 + 12 + 3, 0, 3}));
    EXPECT_EQ(cache.previousSourceForTesting(), "# Two");
}

TEST(AssistantResponseRenderCacheTest, HeadingsAboveAGrowingParagraphKeepTheirStyledText) {
    AssistantResponseRenderCache cache;
    const std::string head = "Intro *here*\n# Title\n";
    const auto first = cache.blocks(head + "grow");
    const auto kept = first.blocks;
    const std::size_t formatted = cache.formattedUTF8Bytes();
    const auto update = cache.blocks(head + "growing");
    ASSERT_EQ(update.blocks.size(), 3u);
    EXPECT_EQ(update.blocks[0], kept[0]);
    // The commit point lies before this heading, so its line is parsed again, but its entry is
    // still taken over.
    EXPECT_EQ(update.blocks[1], kept[1]);
    EXPECT_NE(update.blocks[2], kept[2]);
    EXPECT_EQ(update.firstChanged, 2u);
    // Only "growing" is formatted, all 7 bytes of it; formatting the heading again would add 5
    // more.
    EXPECT_EQ(cache.formattedUTF8Bytes(), formatted + 7);
}

TEST(AssistantResponseRenderCacheTest, ASecondTableIsLimitedByTheCellsOfTheFirst) {
    // 32 × (126 + 1) = 4,064 cells: 32 are left, so a later two-column table
    // may hold 15 body rows ((15 + 1) × 2 = 32) but not 16.
    std::string first = "|";
    std::string delimiter = "|";
    for (int c = 0; c < 32; ++c) first += "h|", delimiter += "---|";
    first += "\n" + delimiter + "\n";
    std::string row = "|";
    for (int c = 0; c < 32; ++c) row += "x|";
    for (int r = 0; r < 126; ++r) first += row + "\n";
    // The finished heading line commits the table before it, and with it the table's cells.
    first += "\n# Next\n";
    for (const int rows : {15, 16}) {
        SCOPED_TRACE(rows);
        AssistantResponseRenderCache cache;
        cache.blocks(first);
        EXPECT_EQ(cache.committedTableCellsForTesting(), 4064u);
        std::string second = "a|b\n---|---\n";
        for (int r = 0; r < rows; ++r) second += "1|2\n";
        const auto& blocks = cache.blocks(first + second).blocks;
        ASSERT_EQ(blocks.size(), 3u);
        EXPECT_EQ(blocks[0]->source.kind, AssistantResponseBlock::Kind::table);
        // With 16 rows the second table would need (16 + 1) × 2 = 34 cells, more than the 32 left,
        // so it falls back to text.
        EXPECT_EQ(blocks[2]->source.kind,
                  rows == 15 ? AssistantResponseBlock::Kind::table : AssistantResponseBlock::Kind::text);
        // Only what followed the heading was parsed again.
        EXPECT_EQ(cache.parsedUTF8Bytes(), first.size() + 7 + second.size());
    }
}

TEST(AssistantResponseRenderCacheTest, TablesAndUncolouredCodeHaveNoStyledText) {
    AssistantResponseRenderCache cache;
    // Gives a table, an empty code block without a language and a code block of 24,577 bytes. The
    // last one names a language that is coloured in the smaller blocks above, so here its size
    // decides.
    const std::string text = "a|b\n---|---\n1|2\n\n```\n```\n```py\n" + std::string(24577, 'x');
    const auto& blocks = cache.blocks(text).blocks;
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto& entry : blocks) EXPECT_FALSE(entry->styled.has_value()) << described(entry->source);
    // Zero shows that the long block was never coloured at all, rather than coloured and then
    // thrown away.
    EXPECT_EQ(cache.highlightedUTF8Bytes(), 0u);
}

} // namespace
} // namespace nimbra
