// The live recap step's decision as a table: completed blocks to log, then
// a block recap, an AI merge, a local merge, a wake or nothing, from the
// live meeting, the stored recaps, the failed attempts, the logged count and
// the time.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/app/MeetingRecapStepPolicy.hpp"

namespace nimbra::appmodeltest {
namespace recapstep {

using namespace std::chrono_literals;
using MeetingRecapStepPolicy::Kind;

// One second in microseconds, the unit of the segment and recap offsets. Retry and wake times use
// chrono durations instead, so the two must not be mixed.
constexpr std::int64_t second = 1'000'000;
// A fixed instant in place of a clock. Retry times are written relative to it, which lets the
// expected waits be compared exactly.
const ContinuousInstant now{1'000s};

// `count` segments; segment i spans [1.25 i, 1.25 i + 1] s unless `spans`
// says otherwise; those listed in `blank` have no text.
MeetingSnapshot meeting(std::int64_t count, const std::vector<std::int64_t>& blank = {},
                        std::optional<std::pair<std::int64_t, std::int64_t>> longFirst = std::nullopt) {
    MeetingSnapshot snapshot;
    snapshot.session.id = SessionID::make();
    snapshot.session.state = SessionState::recording;
    std::vector<TranscriptSegment> segments;
    for (std::int64_t i = 0; i < count; ++i) {
        TranscriptSegment segment;
        segment.id = SegmentID::make();
        // Sources alternate, so a block of consecutive segments mixes both. Segment 49, for
        // example, is system audio and spans 61.25 to 62.25 s.
        segment.source = i % 2 == 0 ? AudioSourceKind::microphone : AudioSourceKind::systemAudio;
        segment.startOffsetMicroseconds = i * 1'250'000;
        segment.endOffsetMicroseconds = i * 1'250'000 + second;
        // A blank text is two spaces, not an empty string, so a check for emptiness alone would
        // still count the segment as usable.
        segment.recognizedText = std::find(blank.begin(), blank.end(), i) == blank.end() ? "passage " + std::to_string(i) : "  ";
        segments.push_back(std::move(segment));
    }
    // The first segment runs long: by end offset it comes after others.
    if (longFirst) {
        // Only the offsets change; the segment stays first in the list. The count must be at least
        // 1, or there is no element to write to.
        segments[0].startOffsetMicroseconds = longFirst->first;
        segments[0].endOffsetMicroseconds = longFirst->second;
    }
    snapshot.segments = std::move(segments);
    return snapshot;
}

// Block b is given the minute from b to b + 1, so entry(3) runs from 180 to 240 s. This is simpler
// than the spans of real segments, and passing nullopt makes a recap without text.
MeetingRecap::Entry entry(std::int64_t block, std::optional<std::string> text = std::string("recap")) {
    return MeetingRecap::Entry(block, block * 60 * second, (block + 1) * 60 * second, std::move(text));
}

MeetingRecap::Entries entries(const std::vector<MeetingRecap::Entry>& list) {
    MeetingRecap::Entries all;
    for (const auto& e : list) all.emplace(e.firstBlock, e);
    return all;
}

// Entries for blocks 0..count-1: the first `without` without text, the rest long.
MeetingRecap::Entries longRecaps(std::int64_t count, std::int64_t without) {
    std::vector<MeetingRecap::Entry> list;
    for (std::int64_t b = 0; b < count; ++b) {
        // With a count of 16 and `without` 4, blocks 0 to 3 have no text and blocks 4 to 15 have
        // 1,100 characters each.
        list.push_back(entry(b, b < without ? std::nullopt : std::optional<std::string>(std::string(1'100, 'r'))));
    }
    return entries(list);
}

// The inputs of one decision, then its expected outcome. The defaults describe an idle step, so a
// row names only what differs. No row sets recentEndOrder; the test of the context order covers
// it.
struct Row {
    std::string name;
    MeetingSnapshot live;
    bool recentEndOrder = false;
    MeetingRecap::Entries stored{};
    std::map<std::int64_t, MeetingRecap::AttemptState> blockAttempts{};
    std::map<std::string, MeetingRecap::AttemptState> mergeAttempts{};
    std::int64_t logged = 0;
    // Expected.
    std::vector<std::int64_t> loggedBlocks{};
    std::int64_t loggedCount = 0;
    Kind kind = Kind::idle;
    // Stands for "no block", since 0 is a real block index.
    std::int64_t blockIndex = -1;
    std::int64_t attempt = 0;
    std::chrono::nanoseconds wakeAfter{0};
    std::string group{}; // merge key of the group
};

// Every input is passed in, the time included, so each row is one independent decision. Completed
// blocks are reported whatever kind of step follows.
TEST(MeetingRecapStepPolicyTest, DecidesOneStep) {
    // A block completes at 50 usable passages, so 160 segments give blocks 0 to 2, 801 give 16
    // blocks and 851 give 17. An attempt state holds the failures so far and the next retry time:
    // {2, now - 1s} leads to attempt 3, and {1, now + 30ms} to a wake raised to 100ms. Five
    // failures end the retries even when the time has passed. A block that is due goes before a
    // merge, and of two waiting retries the earlier sets the wake.
    const std::vector<Row> rows = {
        {.name = "49 usable: nothing complete", .live = meeting(49), .loggedCount = 0},
        {.name = "50 usable: block 0 logged and recapped",
         .live = meeting(50),
         .loggedBlocks = {0},
         .loggedCount = 1,
         .kind = Kind::recapBlock,
         .blockIndex = 0,
         .attempt = 1},
        {.name = "a blank segment is not usable", .live = meeting(50, {7}), .loggedCount = 0},
        {.name = "only new blocks are logged; the first uncovered is recapped",
         .live = meeting(160),
         .stored = entries({entry(0)}),
         .logged = 1,
         .loggedBlocks = {1, 2},
         .loggedCount = 3,
         .kind = Kind::recapBlock,
         .blockIndex = 1,
         .attempt = 1},
        {.name = "a logged count above the blocks logs nothing",
         .live = meeting(60),
         .stored = entries({entry(0)}),
         .logged = 4,
         .loggedCount = 4},
        {.name = "a past retry time: the next attempt",
         .live = meeting(50),
         .blockAttempts = {{0, {2, now - 1s}}},
         .loggedBlocks = {0},
         .loggedCount = 1,
         .kind = Kind::recapBlock,
         .blockIndex = 0,
         .attempt = 3},
        {.name = "a future retry time: a wake then",
         .live = meeting(50),
         .blockAttempts = {{0, {1, now + 20s}}},
         .logged = 1,
         .loggedCount = 1,
         .kind = Kind::wake,
         .wakeAfter = 20s},
        {.name = "a retry time close by: the shortest wake",
         .live = meeting(50),
         .blockAttempts = {{0, {1, now + 30ms}}},
         .logged = 1,
         .loggedCount = 1,
         .kind = Kind::wake,
         .wakeAfter = 100ms},
        {.name = "five failures: the block is given up",
         .live = meeting(50),
         .blockAttempts = {{0, {5, now - 1s}}},
         .logged = 1,
         .loggedCount = 1},
        {.name = "recaps without text merge locally",
         .live = meeting(801),
         .stored = longRecaps(16, 4),
         .logged = 16,
         .loggedCount = 16,
         .kind = Kind::localMerge,
         .group = "0-3-0"},
        {.name = "recaps with text merge through the AI",
         .live = meeting(801),
         .stored = longRecaps(16, 0),
         .logged = 16,
         .loggedCount = 16,
         .kind = Kind::merge,
         .attempt = 1,
         .group = "0-3-0"},
        {.name = "a failed merge waits for its retry",
         .live = meeting(801),
         .stored = longRecaps(16, 0),
         .mergeAttempts = {{"0-3-0", {2, now + 60s}}},
         .logged = 16,
         .loggedCount = 16,
         .kind = Kind::wake,
         .wakeAfter = 60s},
        {.name = "the earlier of a block's and a merge's retry",
         .live = meeting(851),
         .stored = longRecaps(16, 0),
         .blockAttempts = {{16, {1, now + 20s}}},
         .mergeAttempts = {{"0-3-0", {2, now + 60s}}},
         .logged = 17,
         .loggedCount = 17,
         .kind = Kind::wake,
         .wakeAfter = 20s},
        {.name = "a merge given up after five failures",
         .live = meeting(801),
         .stored = longRecaps(16, 0),
         .mergeAttempts = {{"0-3-0", {5, now - 1s}}},
         .logged = 16,
         .loggedCount = 16},
        {.name = "a recap comes before any merge",
         .live = meeting(851),
         .stored = longRecaps(16, 0),
         .logged = 16,
         .loggedBlocks = {16},
         .loggedCount = 17,
         .kind = Kind::recapBlock,
         .blockIndex = 16,
         .attempt = 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto step = MeetingRecapStepPolicy::decide({.meeting = row.live,
                                                          .recentEndOrder = row.recentEndOrder,
                                                          .entries = row.stored,
                                                          .blockAttempts = row.blockAttempts,
                                                          .mergeAttempts = row.mergeAttempts,
                                                          .loggedCount = row.logged,
                                                          .now = now});
        std::vector<std::int64_t> logged;
        for (const auto& block : step.completedBlocks) logged.push_back(block.index);
        EXPECT_EQ(logged, row.loggedBlocks);
        EXPECT_EQ(step.loggedCount, row.loggedCount);
        EXPECT_EQ(step.kind, row.kind);
        // A step without a block is mapped to the row's -1, so a block that turns up unexpectedly
        // fails as well.
        EXPECT_EQ(step.block ? step.block->index : -1, row.blockIndex);
        if (step.block) {
            EXPECT_EQ(step.block->segments.size(), 50u);
        }
        EXPECT_EQ(step.attemptNumber, row.attempt);
        EXPECT_EQ(step.wakeAfter, row.wakeAfter);
        // An empty group must be handled apart, because mergeKey of an empty list is "0-0-0" and
        // not an empty string.
        EXPECT_EQ(step.group.empty() ? "" : MeetingRecapStepPolicy::mergeKey(step.group), row.group);
        if (row.kind == Kind::localMerge) {
            // The result is dereferenced next, so the test has to stop if it is absent. A local
            // merge brings its finished entry along: blocks 0 to 3, from 0 to 240 s, still without
            // text, and with 1 as its last value where the merged entries belong to a "-0" key.
            ASSERT_TRUE(step.merged);
            EXPECT_EQ(*step.merged, MeetingRecap::Entry(0, 3, 0, 4 * 60 * second, std::nullopt, 1));
        }
    }
}

TEST(MeetingRecapStepPolicyTest, ACompletedBlockSpansFromItsFirstStartToItsLastEndInContextOrder) {
    // Segment 0 starts first but ends after segment 49: by end order it is
    // the last passage of block 0, whose first passage is then segment 1.
    const MeetingSnapshot live = meeting(51, {}, std::pair<std::int64_t, std::int64_t>{0, 63 * second});
    // In start order block 0 is segments 0 to 49. The covered time runs to the end of the last
    // passage, segment 49 at 62.25 s, and not to the latest end, which is segment 0's at 63 s.
    // usablePassages is 51 because it also counts segment 50, which is outside the block.
    const auto byStart = MeetingRecapStepPolicy::decide(
        {.meeting = live, .entries = {}, .blockAttempts = {}, .mergeAttempts = {}, .now = now});
    // The next checks index the first element, so an empty list must end the test here.
    ASSERT_EQ(byStart.completedBlocks.size(), 1u);
    EXPECT_EQ(byStart.completedBlocks[0],
              (MeetingRecapStepPolicy::CompletedBlock{.index = 0, .passages = 50, .coveredSeconds = 62.25, .usablePassages = 51}));
    EXPECT_EQ(byStart.block->segments.front().id, live.segments[0].id);

    // By end offset segment 0, at 63 s, falls between segment 49 at 62.25 s and segment 50 at 63.5
    // s. Block 0 is then segments 1 to 49 followed by 0.
    const auto byEnd = MeetingRecapStepPolicy::decide(
        {.meeting = live, .recentEndOrder = true, .entries = {}, .blockAttempts = {}, .mergeAttempts = {}, .now = now});
    ASSERT_EQ(byEnd.completedBlocks.size(), 1u);
    // From segment 1's start at 1.25 s to segment 0's end at 63 s is 61.75 s. Quarter seconds are
    // exact in a double, so plain equality works.
    EXPECT_EQ(byEnd.completedBlocks[0].coveredSeconds, 63 - 1.25);
    EXPECT_EQ(byEnd.block->segments.front().id, live.segments[1].id);
    EXPECT_EQ(byEnd.block->segments.back().id, live.segments[0].id);
}

// A key joins the first entry's first block, the last entry's last block and a third number. It
// identifies a group in mergeAttempts, so a change of format would lose the failures counted for
// it.
TEST(MeetingRecapStepPolicyTest, MergeKeys) {
    EXPECT_EQ(MeetingRecapStepPolicy::mergeKey({}), "0-0-0");
    EXPECT_EQ(MeetingRecapStepPolicy::mergeKey({entry(3), entry(4), entry(5), entry(6)}), "3-6-0");
    // The entries are merged ones spanning several blocks, so the key has to end with block 7,
    // where the second entry ends, and not 4, where it begins. The third number is the second
    // entry's 2, not the first one's 1.
    EXPECT_EQ(MeetingRecapStepPolicy::mergeKey(
                  {MeetingRecap::Entry(0, 3, 0, 1, std::nullopt, 1), MeetingRecap::Entry(4, 7, 1, 2, std::nullopt, 2)}),
              "0-7-2");
}

} // namespace recapstep
} // namespace nimbra::appmodeltest
