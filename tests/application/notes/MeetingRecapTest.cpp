/*
 * Checks the pure functions behind meeting recaps, mostly with tables of named cases. Usable
 * transcript segments are cut into blocks of fifty, next() picks the block to recap, sanitize()
 * turns a reply into text or none, and merging joins four adjacent entries into one of a higher
 * level. For a request, droppedBlockCount() finds the blocks its context left out, select() walks
 * the entries that cover them, and message() writes those as JSON within a byte limit. Many cases
 * sit at the ends of the 64-bit range, where plain arithmetic on block numbers or offsets would
 * overflow.
 */
#include "application/notes/MeetingRecap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "application/context/AssistantContextBuilder.hpp"

namespace nimbra::meetingrecaptest {
namespace {

using namespace std::chrono_literals;
namespace R = MeetingRecap;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Segment i runs from i s to i s + 0.8 s, with its number as its text.
std::vector<TranscriptSegment> recapSegments(int count) {
    std::vector<TranscriptSegment> segments;
    for (int i = 0; i < count; ++i) {
        TranscriptSegment segment;
        // A fresh id for each segment lets the block tests check which segment sits at either end
        // of a block.
        segment.id = SegmentID::make();
        segment.startOffsetMicroseconds = std::int64_t{i} * 1'000'000;
        segment.endOffsetMicroseconds = std::int64_t{i} * 1'000'000 + 800'000;
        segment.recognizedText = "line " + std::to_string(i);
        segments.push_back(segment);
    }
    return segments;
}

// Files each entry under its first block, the key by which the store's entries are arranged too.
R::Entries recapEntries(std::initializer_list<R::Entry> list) {
    R::Entries entries;
    for (const R::Entry& entry : list) entries.emplace(entry.firstBlock, entry);
    return entries;
}

// Blocks first...last, a minute per block from the meeting's start (the
// block numbers far from 0 get offset 0).
R::Entry blockEntry(std::int64_t first, std::int64_t last, std::int64_t level = 0,
                    std::optional<std::string> text = "recap") {
    // The range check keeps the multiplication from overflowing for blocks such as int64Max. Block
    // 2 gets 120 s to 150 s, since the end is half a minute into the last block.
    const auto minute = [](std::int64_t block) { return block >= 0 && block < 1'000'000 ? block * 60'000'000 : 0; };
    return R::Entry(first, last, minute(first), minute(last) + 30'000'000, std::move(text), level);
}

TEST(MeetingRecapTest, TextsHaveTheirExactLengths) {
    // Exact byte lengths make an accidental edit of these fixed texts fail here, even one as small
    // as a changed blank.
    EXPECT_EQ(R::question.size(), 519u);
    EXPECT_EQ(R::mergeQuestion.size(), 585u);
    EXPECT_EQ(R::messagePrefix.size(), 60u);
    EXPECT_TRUE(R::question.ends_with("reply exactly: NONE"));
    EXPECT_TRUE(R::mergeQuestion.ends_with("reply exactly: NONE"));
}

TEST(MeetingRecapTest, EntryInitializersKeepTheBlockRangeAndLevelValid) {
    // The short constructor takes one block number and two offsets, so the range is block 4 alone
    // and the level is 0.
    const R::Entry single(4, 1, 2, "x");
    EXPECT_EQ(single.firstBlock, 4);
    EXPECT_EQ(single.lastBlock, 4);
    EXPECT_EQ(single.level, 0);
    EXPECT_FALSE(single.merged());

    // A last block before the first is raised to the first, and a negative level to 0, so later
    // code can rely on first <= last.
    const R::Entry backwards(5, 2, 0, 0, std::nullopt, -3);
    EXPECT_EQ(backwards.firstBlock, 5);
    EXPECT_EQ(backwards.lastBlock, 5);
    EXPECT_EQ(backwards.level, 0);
    const R::Entry merged(2, 5, 0, 0, "y", 2);
    EXPECT_EQ(merged.blockIndex(), 2);
    EXPECT_EQ(merged.lastBlock, 5);
    EXPECT_TRUE(merged.merged());
}

// Up to 100 usable segments nothing is dropped. Beyond that whole blocks go, (usable - 51) / 50 of
// them, so 51 to 100 segments stay: 150 drops one block and keeps 100, while 151 drops two and
// keeps 51. Completed blocks are simply usable / 50, so a block can be recapped before it leaves
// the context.
TEST(MeetingRecapTest, BlockArithmeticMatchesTheContextWindow) {
    struct Case {
        std::int64_t usable;
        std::int64_t dropped;
        std::int64_t completed;
    };
    for (const Case& c : {Case{-7, 0, 0}, Case{0, 0, 0}, Case{49, 0, 0}, Case{50, 0, 1}, Case{100, 0, 2},
                          Case{101, 1, 2}, Case{150, 1, 3}, Case{151, 2, 3}, Case{int64Max, (int64Max - 51) / 50,
                                                                                  int64Max / 50}}) {
        SCOPED_TRACE(c.usable);
        EXPECT_EQ(R::droppedBlockCount(c.usable), c.dropped);
        EXPECT_EQ(R::completedBlockCount(c.usable), c.completed);
    }
    // The context builder's own window starts where the dropped blocks end,
    // so recaps cover exactly what the context leaves out.
    for (std::int64_t usable : {101, 150, 151, 200, 201, 1'234}) {
        SCOPED_TRACE(usable);
        // For 1,234 usable segments 23 blocks are dropped, and the window has to start at segment
        // 1,150. A difference would leave a stretch in neither the recaps nor the context, or in
        // both.
        EXPECT_EQ(AssistantContextBuilder::anchoredStart(usable, R::windowSegments),
                  R::droppedBlockCount(usable) * R::blockSize);
    }
}

TEST(MeetingRecapTest, BlocksHoldFiftyUsableSegments) {
    const std::vector<TranscriptSegment> short149 = recapSegments(149);
    const std::vector<TranscriptSegment> full150 = recapSegments(150);
    // Block 2 needs segments 100 to 149. With 149 segments the last one is missing, and an
    // incomplete block counts as absent.
    EXPECT_EQ(R::block(2, short149), std::nullopt);
    EXPECT_EQ(R::block(-1, full150), std::nullopt);
    EXPECT_EQ(R::block(3, full150), std::nullopt);
    const std::optional<R::Block> third = R::block(2, full150);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->index, 2);
    ASSERT_EQ(third->segments.size(), 50u);
    EXPECT_EQ(third->segments.front().id, full150[100].id);
    EXPECT_EQ(third->segments.back().id, full150[149].id);
    // The block starts with its first segment at 100 s and ends with its last at 149.8 s.
    EXPECT_EQ(third->startOffsetMicroseconds(), 100'000'000);
    EXPECT_EQ(third->endOffsetMicroseconds(), 149'800'000);
    // A block without segments has no first or last one to ask, so both offsets are 0.
    EXPECT_EQ(R::Block{}.startOffsetMicroseconds(), 0);
    EXPECT_EQ(R::Block{}.endOffsetMicroseconds(), 0);

    EXPECT_TRUE(R::completedBlocks(recapSegments(49)).empty());
    const std::vector<R::Block> blocks = R::completedBlocks(short149);
    // The 49 segments after the second block are left out until a fiftieth arrives.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].index, 1);
    EXPECT_EQ(blocks[1].segments.front().id, short149[50].id);
}

TEST(MeetingRecapTest, BlocksCountOnlyUsableSegmentsAndTheRecapMeetingHoldsOneBlock) {
    MeetingSnapshot meeting;
    meeting.session.id = SessionID::make();
    meeting.session.title = "Weekly sync";
    // Two of the 52 segments are made unusable below, which leaves exactly one block of 50 and
    // nothing for a second.
    std::vector<TranscriptSegment> segments = recapSegments(52);
    segments[3].recognizedText = " \n\t";   // blank: not usable
    segments[7].recognizedText = "";        // empty: not usable
    meeting.segments = segments;
    CoverageGap gap;
    gap.startOffsetMicroseconds = 5;
    meeting.gaps = std::vector<CoverageGap>{gap};

    const std::vector<TranscriptSegment> usable = R::usableSegments(meeting, false);
    ASSERT_EQ(usable.size(), 50u);
    // Blocks are numbered by position in this list, so it has to match the context builder's list
    // in content and order.
    EXPECT_EQ(usable, AssistantContextBuilder::orderedUsableSegments(meeting, false));
    const std::optional<R::Block> first = R::block(0, usable);
    ASSERT_TRUE(first);
    EXPECT_EQ(R::block(1, usable), std::nullopt);

    // The copy keeps the session but holds just this block's segments and no coverage gaps.
    const MeetingSnapshot recapMeeting = R::meeting(meeting, *first);
    EXPECT_EQ(recapMeeting.segments.items(), first->segments);
    EXPECT_TRUE(recapMeeting.gaps.empty());
    EXPECT_EQ(recapMeeting.session, meeting.session);
    EXPECT_EQ(meeting.segments.size(), 52u); // the original is untouched
}

TEST(MeetingRecapTest, NextStepIsDecidedByTheLowestEligibleBlock) {
    const ContinuousInstant now{1'000s};
    using Attempts = std::unordered_map<std::int64_t, R::AttemptState>;
    // An attempt state holds the number of tries and, if set, the earliest time for the next one.
    struct Case {
        const char* name;
        std::int64_t usable;
        R::CoveredBlocks covered;
        Attempts attempts;
        R::Next expected;
    };
    // Covered blocks and those with five or more attempts are passed over, and the first block
    // left decides. With 200 segments, 0 and 1 covered and 2 given up, block 3 is next. If block 0
    // is waiting for its retry time, the answer is to wait, even though blocks 1 to 3 are free. A
    // given-up block is passed over whatever its retry time, as the case with seven attempts
    // shows.
    const Case cases[] = {
        {"49 segments", 49, {}, {}, R::Next::idle()},
        {"50 segments", 50, {}, {}, R::Next::generate(0)},
        {"negative count", -50, {}, {}, R::Next::idle()},
        {"covered and given up are skipped", 200, {0, 1}, {{2, {5, std::nullopt}}}, R::Next::generate(3)},
        {"a back-off holds later blocks", 200, {}, {{0, {1, now + 1s}}}, R::Next::wait(now + 1s)},
        {"a retry time equal to now is due", 200, {}, {{0, {1, now}}}, R::Next::generate(0)},
        {"a past retry time is due", 200, {0}, {{1, {4, now - 1s}}}, R::Next::generate(1)},
        {"four attempts still try", 100, {}, {{0, {4, std::nullopt}}}, R::Next::generate(0)},
        {"everything covered", 149, {0, 1}, {}, R::Next::idle()},
        {"the rest given up", 100, {0}, {{1, {7, now + 1s}}}, R::Next::idle()},
        {"a partial block is not due", 99, {0}, {}, R::Next::idle()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(R::next(c.usable, c.covered, c.attempts, now), c.expected);
    }
}

TEST(MeetingRecapTest, BackoffGrowsWithAttempts) {
    struct Case {
        std::int64_t attempts;
        R::Duration backoff;
    };
    // The delay is 20 s, 60 s, then 120 s for the third attempt and all later ones. Counts below
    // one get the first delay.
    for (const Case& c : {Case{0, 20s}, Case{1, 20s}, Case{2, 60s}, Case{3, 120s}, Case{7, 120s}, Case{-1, 20s}}) {
        SCOPED_TRACE(c.attempts);
        EXPECT_EQ(R::backoff(c.attempts), c.backoff);
    }
}

TEST(MeetingRecapTest, CoveredBlocksAreTheUnionOfEntryRanges) {
    // Takes in two ranges that touch, one after a hole, and one at the very end of the number
    // range, where stepping past the last block would overflow.
    const R::CoveredBlocks covered =
        R::covered(recapEntries({blockEntry(0, 1), blockEntry(2, 2), blockEntry(5, 7), blockEntry(int64Max - 1, int64Max)}));
    for (std::int64_t b : {0, 1, 2, 5, 6, 7}) EXPECT_TRUE(covered.contains(b)) << b;
    for (std::int64_t b : {-1, 3, 4, 8}) EXPECT_FALSE(covered.contains(b)) << b;
    // A range up to the largest block number is kept as a range, not spelled out.
    EXPECT_TRUE(covered.contains(int64Max));
    EXPECT_FALSE(covered.contains(int64Max - 2));
    // Equality must not depend on how the blocks were put in: the ranges 0 to 1 and 2 to 2 equal
    // the single blocks 0, 1 and 2.
    EXPECT_EQ(covered, (R::CoveredBlocks{0, 1, 2, 5, 6, 7, int64Max - 1, int64Max}));
    EXPECT_EQ(R::covered({}), R::CoveredBlocks{});
}

TEST(MeetingRecapTest, SelectionWalksContiguousEntriesFromBlockZero) {
    const R::Entry zeroOne = blockEntry(0, 1);
    const R::Entry two = blockEntry(2, 2);
    const R::Entry twoThree = blockEntry(2, 3);
    R::Entry endsBeforeItStarts = blockEntry(0, 0);
    // The constructor would raise the last block to 0, so the field is written afterwards. Taken
    // at face value, -1 would send the walk back to block 0 with no progress.
    endsBeforeItStarts.lastBlock = -1; // only a direct field write can do this
    struct Case {
        const char* name;
        R::Entries entries;
        std::int64_t dropped;
        R::Selection expected;
    };
    // The expected values are the dropped count, the chosen entries, the first missing block and
    // the covered count. The walk wants an entry at block 0, then one right after each chosen
    // entry, and stops at the first that is absent or reaches past the dropped blocks. With three
    // dropped, an entry for blocks 2 to 3 is refused because block 3 is still in the context, so
    // block 2 counts as missing.
    const Case cases[] = {
        {"all dropped blocks covered", recapEntries({zeroOne, two}), 3, {3, {zeroOne, two}, std::nullopt, 3}},
        {"an entry reaching into kept blocks", recapEntries({zeroOne, twoThree}), 3, {3, {zeroOne}, 2, 2}},
        {"nothing dropped", recapEntries({zeroOne, two}), 0, {0, {}, std::nullopt, 0}},
        {"negative dropped count", recapEntries({zeroOne}), -4, {0, {}, std::nullopt, 0}},
        {"no entry for block 0", recapEntries({two}), 3, {3, {}, 0, 0}},
        {"a hole after block 1", recapEntries({zeroOne, blockEntry(3, 3)}), 5, {5, {zeroOne}, 2, 2}},
        {"entries beyond the dropped blocks unused", recapEntries({zeroOne, two, blockEntry(3, 3)}), 2,
         {2, {zeroOne}, std::nullopt, 2}},
        {"an entry ending before it starts", recapEntries({endsBeforeItStarts}), 2, {2, {}, 0, 0}},
        {"a range up to the largest block", recapEntries({R::Entry(0, int64Max, 0, 0, "x", 0)}), int64Max,
         {int64Max, {}, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const R::Selection selection = R::select(c.entries, c.dropped);
        EXPECT_EQ(selection, c.expected);
        // The missing count covers everything after the point where the walk stopped, even blocks
        // that have an entry behind a hole.
        EXPECT_EQ(selection.missingBlockCount(), c.expected.droppedBlockCount - c.expected.coveredBlockCount);
    }
}

// A frozen context of the given kind with the given segment counts.
AssistantContextSnapshot recapContext(AssistantAction action, std::int64_t total, std::int64_t empty,
                                      std::int64_t limited) {
    AssistantContextSnapshot context;
    AssistantMeetingContext meeting;
    // Usable segments are the total less the empty ones; the third count says how many of those
    // the segment limit cut.
    meeting.sessionID = SessionID::make();
    meeting.omissions.totalSegmentCount = total;
    meeting.omissions.omittedEmptySegmentCount = empty;
    meeting.omissions.omittedForSegmentLimitCount = limited;
    context.scope.value = meeting;
    context.action = action;
    return context;
}

TEST(MeetingRecapTest, DroppedBlocksOfAFrozenContext) {
    struct Case {
        const char* name;
        AssistantContextSnapshot context;
        std::optional<std::int64_t> dropped;
    };
    AssistantContextSnapshot conversation;
    conversation.scope.value = AssistantConversationContext{};
    // The action is one that takes recaps, so the scope alone makes this case absent.
    conversation.action = AssistantAction::ask;
    // Zero means a consistent context that dropped nothing; absent means that recaps do not apply
    // or that the counts contradict each other. The cut has to equal what the usable count calls
    // for: 171 less 20 empty gives 151, which calls for two blocks and thus exactly 100 segments.
    // A cut of 51, or none at all, is refused.
    const Case cases[] = {
        {"short meeting", recapContext(AssistantAction::ask, 80, 5, 0), 0},
        {"exactly the window", recapContext(AssistantAction::ask, 110, 10, 0), 0},
        {"short meeting cut anyway", recapContext(AssistantAction::ask, 80, 0, 1), std::nullopt},
        {"more empty than total", recapContext(AssistantAction::ask, 3, 4, 0), std::nullopt},
        {"one block dropped", recapContext(AssistantAction::ask, 101, 0, 50), 1},
        {"two blocks dropped, empties aside", recapContext(AssistantAction::ask, 171, 20, 100), 2},
        {"cut off the block grid", recapContext(AssistantAction::ask, 151, 0, 51), std::nullopt},
        {"not cut though long", recapContext(AssistantAction::ask, 151, 0, 0), std::nullopt},
        {"assist", recapContext(AssistantAction::assist, 151, 0, 100), std::nullopt},
        {"generate notes", recapContext(AssistantAction::generateNotes, 101, 0, 50), std::nullopt},
        {"conversation", conversation, std::nullopt},
        // Counts from a damaged record whose difference does not fit.
        {"difference overflows", recapContext(AssistantAction::ask, int64Max, -1, 0), std::nullopt},
        {"difference underflows", recapContext(AssistantAction::ask, int64Min, 1, 0), std::nullopt},
        {"largest usable count", recapContext(AssistantAction::ask, int64Max, 0, (int64Max - 51) / 50 * 50),
         (int64Max - 51) / 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(R::droppedBlockCount(c.context), c.dropped);
    }
}

TEST(MeetingRecapTest, SanitizeKeepsARecapOrRecognisesNone) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<R::Reply> expected;
    };
    // There are three outcomes: absent when nothing usable is left, none when the reply is just
    // that word in any case with quotes, emphasis, punctuation or blanks around it, and otherwise
    // the trimmed text. Marks are ignored just for recognising the word, so a real recap keeps its
    // emphasis. A line break inside the marks makes the reply a text.
    const Case cases[] = {
        {"empty", "", std::nullopt},
        {"spaces", "    ", std::nullopt},
        {"line breaks", "\n\r\n\n", std::nullopt},
        {"upper case", "NONE", R::Reply::none()},
        {"lower case", "none", R::Reply::none()},
        {"apostrophes", "'none'", R::Reply::none()},
        {"emphasis", "**None**", R::Reply::none()},
        {"full stop", "NONE.", R::Reply::none()},
        {"exclamation", "none!", R::Reply::none()},
        {"surrounded by spaces", "   NONE  \n", R::Reply::none()},
        {"backticks and underscores", "`_NoNe_`", R::Reply::none()},
        {"quotes and Unicode spaces", "\u3000\"none\"\u00A0", R::Reply::none()},
        {"an ill-formed byte is not a mark", "*\xFF" "none", R::Reply::withText("*\xFF" "none")},
        {"blanks inside the marks", "\"\u2003NONE\u202F\" *\t", R::Reply::none()},
        {"further words", "NONE of that was decided", R::Reply::withText("NONE of that was decided")},
        {"a line break and more", "NONE\nBut Bo owns the budget", R::Reply::withText("NONE\nBut Bo owns the budget")},
        {"a line break inside the marks", "*\nNONE*", R::Reply::withText("*\nNONE*")},
        {"emphasis kept in a text", "**Budget** agreed", R::Reply::withText("**Budget** agreed")},
        {"trimmed text", "\n  Budget agreed.  \n", R::Reply::withText("Budget agreed.")},
        // One character of 1,401 bytes: nothing whole fits.
        {"one huge character", "a" + [] {
             std::string marks;
             for (int i = 0; i < 700; ++i) marks += "\u0301";
             return marks;
         }(),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(R::sanitize(c.reply), c.expected);
    }
}

TEST(MeetingRecapTest, SanitizeCutsOnWholeCharactersWithinTheEntryLimit) {
    std::string ascii;
    while (ascii.size() < 2'000) ascii += "word ";
    // With five bytes to a word, 240 words fill the 1,200 bytes exactly and the last byte is a
    // blank. Trimming after the cut leaves 1,199.
    const std::optional<R::Reply> cut = R::sanitize(ascii);
    ASSERT_TRUE(cut && cut->text);
    EXPECT_LE(cut->text->size(), 1'200u);
    EXPECT_EQ(*cut->text, std::string(ascii.substr(0, 1'199))); // the cut's trailing blank trimmed

    std::string euros;
    // The sign takes three bytes in UTF-8, so 700 of them make 2,100 bytes, and the limit falls
    // exactly behind the 400th.
    for (int i = 0; i < 700; ++i) euros += "€";
    const std::optional<R::Reply> threeByte = R::sanitize(euros);
    ASSERT_TRUE(threeByte && threeByte->text);
    EXPECT_EQ(threeByte->text->size(), 1'200u); // 400 characters

    // A letter with its accent is one character: it is kept or left whole.
    const std::string accented = std::string(1'199, 'a') + "e\u0301";
    // The plain letter would fit as byte 1,200 but its two-byte accent would not, so both are left
    // out and 1,199 bytes remain.
    const std::optional<R::Reply> whole = R::sanitize(accented);
    ASSERT_TRUE(whole && whole->text);
    EXPECT_EQ(*whole->text, std::string(1'199, 'a'));
}

TEST(MeetingRecapTest, MergeCandidateTakesTheOldestRunOfTheLowestLevel) {
    struct Case {
        const char* name;
        std::vector<R::Entry> entries;
        std::int64_t dropped;
        std::int64_t threshold;
        std::optional<std::vector<R::Entry>> expected;
    };
    // The older entry has level 1, so the four level 0 entries behind it are the run to merge.
    const std::vector<R::Entry> levels10000 = {blockEntry(0, 3, 1), blockEntry(4, 4), blockEntry(5, 5),
                                               blockEntry(6, 6), blockEntry(7, 7)};
    // There are four entries of level 0, but the level 1 entry after the first splits them into
    // one and three, so no run is long enough.
    const std::vector<R::Entry> levels010001 = {blockEntry(0, 0),  blockEntry(1, 4, 1), blockEntry(5, 5),
                                                blockEntry(6, 6),  blockEntry(7, 7), blockEntry(8, 11, 1)};
    // The single level 0 entry cannot form a run, so the search goes on to level 1 and takes
    // blocks 0 to 15.
    const std::vector<R::Entry> fourOnes = {blockEntry(0, 3, 1), blockEntry(4, 7, 1), blockEntry(8, 11, 1),
                                            blockEntry(12, 15, 1), blockEntry(16, 16)};
    const std::vector<R::Entry> three = {blockEntry(0, 0), blockEntry(1, 1), blockEntry(2, 2)};
    // The third value is the number of dropped blocks. With seven, block 7 is still in the
    // context, which leaves just three level 0 entries to merge. A threshold of -1 shows that a
    // small limit does not replace the need for four.
    const Case cases[] = {
        {"levels 1 0 0 0 0", levels10000, 8, 0, std::vector<R::Entry>(levels10000.begin() + 1, levels10000.end())},
        {"levels 0 1 0 0 0 1", levels010001, 12, 0, std::nullopt},
        {"merged ones merged again", fourOnes, 17, 0, std::vector<R::Entry>(fourOnes.begin(), fourOnes.begin() + 4)},
        {"fewer than four, however small the threshold", three, 3, -1, std::nullopt},
        {"under the threshold", levels10000, 8, R::mergeThresholdBytes, std::nullopt},
        {"only dropped blocks count", levels10000, 7, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R::Entries entries;
        for (const R::Entry& entry : c.entries) entries.emplace(entry.firstBlock, entry);
        EXPECT_EQ(R::mergeCandidate(entries, c.dropped, c.threshold), c.expected);
    }

    // The real threshold: ten full-size recaps pass it, nine do not.
    const auto fullSize = [](int count) {
        R::Entries entries;
        for (int i = 0; i < count; ++i) entries.emplace(i, blockEntry(i, i, 0, std::string(1'200, 'x')));
        return entries;
    };
    // Nine such entries carry 10,800 bytes of text and ten carry 12,000; the threshold falls
    // between them.
    EXPECT_EQ(R::mergeCandidate(fullSize(9), 9, R::mergeThresholdBytes), std::nullopt);
    const auto candidate = R::mergeCandidate(fullSize(10), 10, R::mergeThresholdBytes);
    ASSERT_TRUE(candidate);
    // All ten count towards the threshold, but just the oldest four, blocks 0 to 3, are merged.
    EXPECT_EQ(candidate->front().firstBlock, 0);
    EXPECT_EQ(candidate->back().lastBlock, 3);
}

TEST(MeetingRecapTest, MergedEntryReplacesFourAdjacentEntries) {
    // The offsets do not rise with the blocks, so start and end have to be the smallest and
    // largest of the group, 100 and 9,500, and not those of the first and last entry. The highest
    // level is 1, which makes the result level 2.
    const std::vector<R::Entry> group = {
        R::Entry(0, 1, 500, 9'000, "a", 0), R::Entry(2, 2, 100, 8'000, "b", 1), R::Entry(3, 3, 200, 7'000, "c", 0),
        R::Entry(4, 5, 300, 9'500, "d", 0)};
    EXPECT_EQ(R::merged(group, R::Reply::withText("all four")), R::Entry(0, 5, 100, 9'500, "all four", 2));
    // A reply of none still replaces the group: the range stays covered, with an absent text.
    EXPECT_EQ(R::merged(group, R::Reply::none()), R::Entry(0, 5, 100, 9'500, std::nullopt, 2));

    struct Case {
        const char* name;
        std::vector<R::Entry> group;
    };
    // A group needs exactly four entries, each starting right after the one before it, and a level
    // that can still be raised by one. Comparing with last + 1 would wrap from the largest block
    // to the smallest, and the highest level has no successor.
    const Case refused[] = {
        {"blocks 0, 1, 2 and 4", {blockEntry(0, 0), blockEntry(1, 1), blockEntry(2, 2), blockEntry(4, 4)}},
        {"three entries", {blockEntry(0, 0), blockEntry(1, 1), blockEntry(2, 2)}},
        {"five entries", {blockEntry(0, 0), blockEntry(1, 1), blockEntry(2, 2), blockEntry(3, 3), blockEntry(4, 4)}},
        {"out of order", {blockEntry(1, 1), blockEntry(0, 0), blockEntry(2, 2), blockEntry(3, 3)}},
        {"overlapping", {blockEntry(0, 1), blockEntry(1, 1), blockEntry(2, 2), blockEntry(3, 3)}},
        // Adjacent only if the block number wrapped around.
        {"past the largest block", {blockEntry(int64Max - 2, int64Max - 2), blockEntry(int64Max - 1, int64Max - 1),
                                    blockEntry(int64Max, int64Max), blockEntry(int64Min, int64Min)}},
        {"level at its maximum", {R::Entry(0, 0, 0, 0, "a", int64Max), blockEntry(1, 1), blockEntry(2, 2),
                                  blockEntry(3, 3)}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(R::merged(c.group, R::Reply::withText("x")), std::nullopt);
    }

    // A group may end at the largest block, because no entry has to follow the last one.
    const std::vector<R::Entry> atTheEnd = {R::Entry(int64Max - 3, int64Max - 3, 0, int64Max - 1, "a", 0),
                                            R::Entry(int64Max - 2, int64Max - 2, 0, 0, "b", 0),
                                            R::Entry(int64Max - 1, int64Max - 1, 0, 0, "c", 0),
                                            R::Entry(int64Max, int64Max, 0, int64Max, "d", 0)};
    EXPECT_EQ(R::merged(atTheEnd, R::Reply::none()), R::Entry(int64Max - 3, int64Max, 0, int64Max, std::nullopt, 1));
}

TEST(MeetingRecapTest, MergeMeetingCarriesTheFourRecapsAsItsNotes) {
    MeetingSnapshot meeting;
    meeting.session.id = SessionID::make();
    meeting.session.createdAt = Date{1'700'000'000.0};
    meeting.segments = recapSegments(3);
    CoverageGap gap;
    meeting.gaps = std::vector<CoverageGap>{gap};
    // An existing note at revision 7, which must not show up in the copy.
    NoteRevision old{UUID::random(), meeting.session.id, 7, "my notes", Date{1.0}};
    const std::vector<R::Entry> group = {blockEntry(0, 0, 0, "one"), blockEntry(1, 1, 0, std::nullopt),
                                         blockEntry(2, 2, 0, "three"), blockEntry(3, 3, 0, "four")};

    struct Case {
        std::uint64_t notesRevision;
        std::uint64_t expected;
    };
    // Revision 0 stands for a meeting without notes and becomes 1, so that the copy's note has a
    // valid number. Other revisions are kept as they are, the largest too, where adding one would
    // wrap to 0.
    for (const Case& c : {Case{0, 1}, Case{7, 7}, Case{std::numeric_limits<std::uint64_t>::max(),
                                                         std::numeric_limits<std::uint64_t>::max()}}) {
        SCOPED_TRACE(c.notesRevision);
        meeting.session.notesRevision = c.notesRevision;
        meeting.notes = c.notesRevision > 0 ? std::vector<NoteRevision>{old} : std::vector<NoteRevision>{};
        const MeetingSnapshot copy = R::mergeMeeting(meeting, group);
        EXPECT_EQ(copy.session.notesRevision, c.expected);
        EXPECT_EQ(copy.session.id, meeting.session.id);
        EXPECT_TRUE(copy.segments.empty());
        EXPECT_TRUE(copy.gaps.empty());
        // The recaps take the place of the earlier notes and are not added to them.
        ASSERT_EQ(copy.notes.size(), 1u);
        const NoteRevision& note = copy.notes[0];
        EXPECT_NE(note.id, old.id);
        EXPECT_EQ(note.sessionID, meeting.session.id);
        EXPECT_EQ(note.revision, c.expected);
        // The time is taken from the meeting and not from a clock, so it is the same however often
        // the copy is made.
        EXPECT_EQ(note.createdAt, meeting.session.createdAt);
        // An entry without text still takes its place in the list, as a fixed phrase, so the four
        // parts stay in step with the four entries.
        EXPECT_EQ(note.text, "one\n---\n(no notable content)\n---\nthree\n---\nfour");
        EXPECT_EQ(copy.noteText(), note.text);
    }
}

// ---- The message ---------------------------------------------------------

const std::string recapNoteJSON = std::string("\"note\":\"") + std::string(R::note) + "\"";

// A negative dropped count stands for as many as are covered, so nothing is missing. The covered
// count is taken from the last entry, which assumes entries without holes from block 0 on.
R::Selection selectionOf(std::vector<R::Entry> entries, std::optional<std::int64_t> missingFrom = std::nullopt,
                         std::int64_t dropped = -1) {
    R::Selection selection;
    selection.entries = std::move(entries);
    selection.coveredBlockCount =
        selection.entries.empty() ? 0 : selection.entries.back().lastBlock + 1;
    selection.droppedBlockCount = dropped >= 0 ? dropped : selection.coveredBlockCount;
    selection.missingFromBlock = missingFrom;
    return selection;
}

TEST(MeetingRecapTest, SecondsRoundStartsDownAndEndsUpWithoutOverflow) {
    struct Case {
        std::int64_t microseconds;
        std::int64_t down;
        std::int64_t up;
    };
    // Starts round down and ends round up, so the whole seconds take in the full span: 29,999,999
    // gives 29 and 30. Near the largest value, adding 999,999 before the division would overflow,
    // yet the result still has to be one second higher.
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, 1},
        {29'999'999, 29, 30},
        {30'000'000, 30, 30},
        {30'000'001, 30, 31},
        {int64Max - 775'807, 9'223'372'036'854, 9'223'372'036'854}, // a whole second
        {int64Max - 775'806, 9'223'372'036'854, 9'223'372'036'855},
        {int64Max - 1, 9'223'372'036'854, 9'223'372'036'855},
        {int64Max, 9'223'372'036'854, 9'223'372'036'855},
        // A damaged record's negative offsets truncate toward zero.
        {-1, 0, 0},
        {-1'000'000, -1, 0},
        {-1'500'000, -1, 0},
        {int64Min, -9'223'372'036'854, -9'223'372'036'853},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.microseconds);
        EXPECT_EQ(R::secondsRoundedDown(c.microseconds), c.down);
        EXPECT_EQ(R::secondsRoundedUp(c.microseconds), c.up);
    }
}

TEST(MeetingRecapTest, MessageOfOneEntryIsExact) {
    const std::string prefix(R::messagePrefix);
    struct Case {
        const char* name;
        R::Entry entry;
        std::string json;
    };
    // The keys stand in alphabetical order, and "merged" appears just for an entry above level 0.
    // An entry without text is still sent, with a fixed phrase, so the reader can tell an
    // uneventful stretch from a missing one.
    const Case cases[] = {
        {"level 0", R::Entry(0, 0, 29'999'999, "Budget agreed"),
         R"({"derived":true,"entries":[{"fromSeconds":0,"text":"Budget agreed","toSeconds":30}],)" + recapNoteJSON + "}"},
        {"level 1", R::Entry(0, 3, 0, 29'999'999, "Budget agreed", 1),
         R"({"derived":true,"entries":[{"fromSeconds":0,"merged":true,"text":"Budget agreed","toSeconds":30}],)" +
             recapNoteJSON + "}"},
        {"no text", R::Entry(0, 0, 30'000'001, std::nullopt),
         R"j({"derived":true,"entries":[{"fromSeconds":0,"text":"(no notable content)","toSeconds":31}],)j" +
             recapNoteJSON + "}"},
        {"end exactly on a second", R::Entry(0, 1'500'000, 30'000'000, "x"),
         R"({"derived":true,"entries":[{"fromSeconds":1,"text":"x","toSeconds":30}],)" + recapNoteJSON + "}"},
        // Slashes stay, quotes and line breaks are escaped, other text is raw UTF-8.
        {"escaping", R::Entry(0, 0, 0, "Q3/Q4 \"final\"\nnumbers – Zoë"),
         R"({"derived":true,"entries":[{"fromSeconds":0,"text":"Q3/Q4 \"final\"\nnumbers – Zoë","toSeconds":0}],)" +
             recapNoteJSON + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<R::Message> message = R::message(selectionOf({c.entry}), 16'384);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->text, prefix + c.json);
        EXPECT_EQ(message->sentEntries, 1);
        EXPECT_EQ(message->mergedEntries, c.entry.merged() ? 1 : 0);
        EXPECT_EQ(message->middleEntriesOmitted, 0);
    }
}

TEST(MeetingRecapTest, MessageWithoutEntriesIsAbsentEvenWithMissingBlocks) {
    // Three missing blocks are not worth a message when there is no recap to go with them.
    EXPECT_EQ(R::message(selectionOf({}, 0, 3), 16'384), std::nullopt);
    EXPECT_EQ(R::message(selectionOf({}), 16'384), std::nullopt);
    // With a limit of zero or less not even one entry fits, and the result is absent, not an empty
    // text.
    EXPECT_EQ(R::message(selectionOf({blockEntry(0, 0)}), 0), std::nullopt);
    EXPECT_EQ(R::message(selectionOf({blockEntry(0, 0)}), -1), std::nullopt);
}

const std::vector<R::Entry>& fivePassages() {
    // Built on first use and shared by reference for the rest of the run. The entries cover blocks
    // 0 to 5 without a hole, since the fourth spans two, and end at 360 s.
    static const std::vector<R::Entry> entries = {
        R::Entry(0, 0, 60'000'000, "Budget for Q3 agreed at 40k; Bo asks about hiring."),
        R::Entry(1, 60'000'000, 120'000'001, "Them: vendor shortlist is Acme and Globex/Initech."),
        R::Entry(2, 120'000'001, 180'500'000, "You: demo moved to 14 May; Dana owns the slides."),
        R::Entry(3, 4, 180'500'000, 300'000'000, "Open question: who signs the contract with Acme?", 1),
        R::Entry(5, 300'000'000, 360'000'000, "Action: Eli sends the \"final\" numbers by Friday."),
    };
    return entries;
}

TEST(MeetingRecapTest, MessageLeavesOutMiddleEntriesToFit) {
    const R::Selection selection = selectionOf(fivePassages());
    // The third entry is left out. Its span, 120.000001 s to 180.5 s, is reported as 120 to 181,
    // with the same rounding as for entries that are sent.
    const std::string expected =
        std::string(R::messagePrefix) +
        R"({"derived":true,"entries":[)"
        R"({"fromSeconds":0,"text":"Budget for Q3 agreed at 40k; Bo asks about hiring.","toSeconds":60},)"
        R"({"fromSeconds":60,"text":"Them: vendor shortlist is Acme and Globex/Initech.","toSeconds":121},)"
        R"({"fromSeconds":180,"merged":true,"text":"Open question: who signs the contract with Acme?","toSeconds":300},)"
        R"({"fromSeconds":300,"text":"Action: Eli sends the \"final\" numbers by Friday.","toSeconds":360}],)"
        R"("middleEntriesOmitted":1,)" + recapNoteJSON +
        R"(,"omittedFromSeconds":120,"omittedToSeconds":181})";

    const std::optional<R::Message> whole = R::message(selection, 16'384);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->sentEntries, 5);
    EXPECT_EQ(whole->mergedEntries, 1);
    // Without this the limit used below could also hold all five, and nothing would have to be
    // left out.
    ASSERT_GT(whole->text.size(), expected.size());

    // Five do not fit, four do: the first two and the last two are sent.
    const std::optional<R::Message> four = R::message(selection, static_cast<std::int64_t>(expected.size()));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->text, expected);
    EXPECT_EQ(four->sentEntries, 4);
    EXPECT_EQ(four->mergedEntries, 1);
    EXPECT_EQ(four->middleEntriesOmitted, 1);
}

TEST(MeetingRecapTest, WhenOnlyOneEntryFitsItIsTheOldest) {
    const R::Selection selection = selectionOf(fivePassages());
    // Raises the limit one byte at a time until a message appears, which gives the smallest limit
    // that holds one entry.
    std::int64_t smallest = 0;
    while (!R::message(selection, smallest)) ++smallest;
    const R::Message one = *R::message(selection, smallest);
    EXPECT_EQ(one.sentEntries, 1);
    // The newest entry is among the four left out, so the omitted span runs from 60 s to the very
    // end at 360 s. The merged entry is left out as well, which is why none is counted.
    EXPECT_EQ(one.middleEntriesOmitted, 4);
    EXPECT_EQ(one.mergedEntries, 0);
    EXPECT_NE(one.text.find("Budget for Q3"), std::string::npos);
    EXPECT_EQ(one.text.find("Action: Eli"), std::string::npos);
    EXPECT_NE(one.text.find(R"("omittedFromSeconds":60,"omittedToSeconds":360)"), std::string::npos);
    // Finding the message at exactly its own size shows that one byte less would have been
    // refused.
    EXPECT_EQ(static_cast<std::int64_t>(one.text.size()), smallest);
}

TEST(MeetingRecapTest, MessageNamesTheMissingBlocks) {
    // Three of five dropped blocks covered; the rest missing from block 3.
    const R::Selection selection = selectionOf({blockEntry(0, 1), R::Entry(2, 120'000'000, 170'000'001, "c")}, 3, 5);
    // Five dropped less three covered; the second entry ends with block 2, so block 3 is the first
    // missing one.
    ASSERT_EQ(selection.missingBlockCount(), 2);
    const std::optional<R::Message> message = R::message(selection, 16'384);
    ASSERT_TRUE(message);
    // The hole starts at the end of the last entry, 170.000001 s, rounded up to 171. With nothing
    // left out, no omission count stands between the entries and this field.
    EXPECT_NE(message->text.find(R"(],"missingBlocks":2,"missingFromSeconds":171,"note":)"), std::string::npos);

    // It always names the selection's last entry, even when that is left out.
    const std::vector<R::Entry>& five = fivePassages();
    // The entries cover blocks 0 to 5, so of seven dropped blocks just block 6 is missing.
    const R::Selection cut = selectionOf(five, 6, 7);
    std::int64_t smallest = 0;
    while (!R::message(cut, smallest)) ++smallest;
    const R::Message one = *R::message(cut, smallest);
    EXPECT_EQ(one.sentEntries, 1);
    // The one entry sent ends at 60 s, but the hole starts at 360 s, where the last entry ends.
    // Naming 60 s would report recapped blocks as missing.
    EXPECT_NE(one.text.find(R"("missingBlocks":1,"missingFromSeconds":360,)"), std::string::npos);
}

TEST(MeetingRecapTest, MessageOfOffsetsNearTheLargestValue) {
    // The 400 letters make the middle entry longer than the omission fields that replace it, so
    // leaving it out does shorten the message.
    const std::vector<R::Entry> entries = {
        R::Entry(0, int64Max - 2'000'000, int64Max - 1'000'000, "a"),
        R::Entry(1, int64Max - 1'000'000, int64Max - 1, std::string(400, 'b')),
        R::Entry(2, int64Max - 1, int64Max, "c"),
    };
    const R::Selection selection = selectionOf(entries, 3, 4);
    const std::optional<R::Message> whole = R::message(selection, 16'384);
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->text.find(R"({"fromSeconds":9223372036852,"text":"a","toSeconds":9223372036854})"),
              std::string::npos);
    EXPECT_NE(whole->text.find(R"({"fromSeconds":9223372036854,"text":"c","toSeconds":9223372036855})"),
              std::string::npos);
    // The last entry ends at the largest offset, and its round-up to ...855 must not wrap to a
    // negative number.
    EXPECT_NE(whole->text.find(R"("missingBlocks":1,"missingFromSeconds":9223372036855,)"), std::string::npos);

    // The long middle entry left out: its span still ends within range.
    const std::optional<R::Message> two = R::message(selection, static_cast<std::int64_t>(whole->text.size()) - 1);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->middleEntriesOmitted, 1);
    EXPECT_NE(two->text.find(R"("omittedFromSeconds":9223372036853,"omittedToSeconds":9223372036855})"),
              std::string::npos);
}

} // namespace
} // namespace nimbra::meetingrecaptest
