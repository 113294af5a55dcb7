/*
 * Drives the store through its public calls under a manual clock and executor, covering two
 * concerns: when background recap work may start, and which recap entries a meeting holds. User
 * requests and Assist presses set a hold-off, beginRecap() is refused while that hold-off or
 * another recap runs, and endRecap() frees the slot and wakes waiters. Recorded entries are kept
 * apart by session, merged groups are swapped in by replace(), and message() turns a request's
 * dropped blocks into text. Hold-off times are passed in explicitly through at(), whereas the
 * waiting tests move the clock itself, so the executor has to run before and after each advance.
 */
#include "application/notes/MeetingRecapStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra::meetingrecapstoretest {
namespace {

using namespace std::chrono_literals;
using testing::spawnRecorded;

// The clock outlives the executor: a parked timer is owned by its alarm.
class MeetingRecapStoreTest : public ::testing::Test {
protected:
    // The host and continuous clocks start at different values; at() builds on the continuous one,
    // so its 1000 s base has to match this line.
    ManualClock clock{Date{0}, HostInstant{100s}, ContinuousInstant{1000s}};
    ManualMainExecutor main;
    // The first duration caps how long waitForRecapIdle() waits, the second is the hold-off after
    // user activity.
    std::shared_ptr<MeetingRecapStore> store = MeetingRecapStore::make(2s, 15s, clock);

    // Gives a point on the continuous clock without moving it, so a test can ask about 60 s later
    // while the clock stands still.
    ContinuousInstant at(std::chrono::milliseconds offset) const { return ContinuousInstant{1000s} + offset; }
};

// The hold-off restarts with each user request and Assist press, counts as
// whole while a request is in flight, and is over at exactly zero.
TEST_F(MeetingRecapStoreTest, HoldOffAfterUserActivity) {
    // With no activity noted yet there is no hold-off at all, reported as an absent value and not
    // as zero.
    EXPECT_EQ(store->holdOffRemaining(at(0ms)), std::nullopt);
    EXPECT_TRUE(store->beginRecap(at(0ms)));
    // Frees the slot, so that the refusals below can come from the hold-off alone.
    store->endRecap();

    store->realRequestBegan(at(0ms));
    // A minute after the begin the full 15 s still remain, because the countdown waits for the
    // request to end.
    EXPECT_EQ(store->holdOffRemaining(at(60'000ms)), std::optional<MeetingRecapStore::Duration>(15s));
    EXPECT_FALSE(store->beginRecap(at(60'000ms)));
    // The countdown starts here, at 1 s, and therefore runs until 16 s.
    store->realRequestEnded(at(1'000ms));

    struct Case {
        std::chrono::milliseconds since;
        std::optional<MeetingRecapStore::Duration> remaining;
        bool begins;
    };
    // Measured from the request's end: after 10 s there are 5 s left, after 14.9 s there are 100
    // ms, and at 15 s the value is absent and a recap may begin.
    for (const Case& c : {Case{10'000ms, 5s, false}, Case{14'900ms, 100ms, false}, Case{15'000ms, std::nullopt, true}}) {
        SCOPED_TRACE(c.since.count());
        EXPECT_EQ(store->holdOffRemaining(at(1'000ms + c.since)), c.remaining);
        const bool began = store->beginRecap(at(1'000ms + c.since));
        EXPECT_EQ(began, c.begins);
        if (began) store->endRecap();
    }

    // The request's hold-off was over at 16 s. The press at 20 s opens a new one until 35 s, which
    // leaves 10 s at 25 s.
    store->noteAssistPress(at(20'000ms));
    EXPECT_EQ(store->holdOffRemaining(at(25'000ms)), std::optional<MeetingRecapStore::Duration>(10s));
}

TEST_F(MeetingRecapStoreTest, OneBackgroundSlotAndCountsNeverBelowZero) {
    int began = 0;
    int idle = 0;
    // The first handler runs for each request that begins, the second when an end leaves no
    // request active.
    store->setHandlers([&] { ++began; }, [&] { ++idle; });
    EXPECT_TRUE(store->beginRecap(at(0ms)));
    EXPECT_TRUE(store->isRecapInFlight());
    // No hold-off applies here, so the refusal comes from the slot that the first recap still
    // occupies.
    EXPECT_FALSE(store->beginRecap(at(0ms)));
    store->endRecap();
    EXPECT_FALSE(store->isRecapInFlight());

    store->realRequestEnded(at(0ms)); // no matching begin: stays at zero, still idle
    EXPECT_FALSE(store->realRequestActive());
    EXPECT_EQ(idle, 1);
    // Two overlapping requests: the first end leaves one active and must not report idle, the
    // second one does.
    store->realRequestBegan(at(0ms));
    store->realRequestBegan(at(0ms));
    store->realRequestEnded(at(0ms));
    EXPECT_TRUE(store->realRequestActive());
    EXPECT_EQ(idle, 1);
    store->realRequestEnded(at(0ms));
    EXPECT_FALSE(store->realRequestActive());
    EXPECT_EQ(began, 2);
    EXPECT_EQ(idle, 2);
}

// A handler may call the store again: it runs after the lock is released.
TEST_F(MeetingRecapStoreTest, HandlersMayReenterTheStore) {
    bool sawActive = false;
    // The begin handler must already see the request counted, and the idle handler asks for a
    // recap at the very instant the request ended. A store that held its lock during these calls
    // would risk a deadlock.
    store->setHandlers([&] { sawActive = store->realRequestActive(); }, [&] { (void)store->beginRecap(at(0ms)); });
    store->realRequestBegan(at(0ms));
    EXPECT_TRUE(sawActive);
    store->realRequestEnded(at(0ms));
    EXPECT_FALSE(store->isRecapInFlight()); // refused: the hold-off has just restarted
}

TEST_F(MeetingRecapStoreTest, WaitingForARunningRecap) {
    // No recap: at once.
    auto idle = spawnRecorded(main.executor(), store->waitForRecapIdle());
    main.runUntilIdle();
    EXPECT_EQ(idle->get(), MeetingRecapStore::Duration::zero());

    // A recap that ends after 0.5 s wakes both of its waiters.
    ASSERT_TRUE(store->beginRecap(at(0ms)));
    auto first = spawnRecorded(main.executor(), store->waitForRecapIdle());
    auto second = spawnRecorded(main.executor(), store->waitForRecapIdle());
    // Both waits have to start before the clock moves, otherwise they would not measure the full
    // 500 ms.
    main.runUntilIdle();
    clock.advance(500ms);
    main.runUntilIdle();
    EXPECT_FALSE(first->done.load());
    store->endRecap();
    main.runUntilIdle();
    EXPECT_EQ(first->get(), MeetingRecapStore::Duration(500ms));
    EXPECT_EQ(second->get(), MeetingRecapStore::Duration(500ms));

    // One that never ends: the wait gives up after 2 s.
    ASSERT_TRUE(store->beginRecap(at(0ms)));
    auto capped = spawnRecorded(main.executor(), store->waitForRecapIdle());
    main.runUntilIdle();
    // One millisecond short of the 2 s cap the wait must still be pending; the next millisecond
    // completes it.
    clock.advance(1'999ms);
    main.runUntilIdle();
    EXPECT_FALSE(capped->done.load());
    clock.advance(1ms);
    main.runUntilIdle();
    EXPECT_EQ(capped->get(), MeetingRecapStore::Duration(2s));
    // Giving up ends the wait and not the recap: the slot stays taken until endRecap().
    EXPECT_TRUE(store->isRecapInFlight());
    store->endRecap(); // nobody left to wake
}

// ---- Entries -------------------------------------------------------------

MeetingRecap::Entry storedRecap(std::int64_t first, std::int64_t last, std::string text, std::int64_t level = 0) {
    // Spans from the start of the first block's minute to 59 s into the last one's, so block 2
    // runs from 120 s to 179 s.
    return MeetingRecap::Entry(first, last, first * 60'000'000, last * 60'000'000 + 59'000'000, std::move(text),
                               level);
}

TEST_F(MeetingRecapStoreTest, RecordKeepsTheFirstRecapOfEveryBlock) {
    const SessionID meeting = SessionID::make();
    const SessionID other = SessionID::make();
    EXPECT_TRUE(store->entries(meeting).empty());

    // Block 2 is taken first, so the next three records, which all touch it, are refused whole.
    // The entry for blocks 0 and 1 is accepted although a wider one starting at 0 was refused
    // before.
    store->record(storedRecap(2, 2, "two"), meeting);
    store->record(storedRecap(0, 3, "zero to three"), meeting); // reaches into block 2
    store->record(storedRecap(2, 2, "two again"), meeting);     // the same block twice
    store->record(storedRecap(1, 2, "one and two"), meeting);   // ends in block 2
    store->record(storedRecap(0, 1, "zero and one"), meeting);
    store->record(storedRecap(3, 3, "three"), meeting);
    store->record(storedRecap(2, 2, "other meeting"), other);

    // Entries are keyed by their first block; block 1 has no key of its own because the entry at 0
    // covers it.
    const MeetingRecap::Entries expected = {{0, storedRecap(0, 1, "zero and one")},
                                            {2, storedRecap(2, 2, "two")},
                                            {3, storedRecap(3, 3, "three")}};
    EXPECT_EQ(store->entries(meeting), expected);
    EXPECT_EQ(store->entries(other), (MeetingRecap::Entries{{2, storedRecap(2, 2, "other meeting")}}));

    store->drop(meeting);
    EXPECT_TRUE(store->entries(meeting).empty());
    EXPECT_EQ(store->entries(other).size(), 1u);
    // Dropping a meeting does not bar it from later records. This one also gives removeAll()
    // something to clear in both meetings.
    store->record(storedRecap(0, 0, "again"), meeting);
    store->removeAll();
    EXPECT_TRUE(store->entries(meeting).empty());
    EXPECT_TRUE(store->entries(other).empty());
}

TEST_F(MeetingRecapStoreTest, ReplaceSwapsOnlyAnUnchangedGroup) {
    const SessionID meeting = SessionID::make();
    // Four adjacent entries covering blocks 0 to 4. One has level 1, so the level can differ
    // between a group and the stored copy.
    const std::vector<MeetingRecap::Entry> group = {storedRecap(0, 0, "a"), storedRecap(1, 2, "b", 1),
                                                    storedRecap(3, 3, "c"), storedRecap(4, 4, "d")};
    // Restores the same starting state before each attempt. The entry for block 5 lies outside the
    // group and has to survive a successful replacement.
    const auto fill = [&] {
        store->removeAll();
        for (const MeetingRecap::Entry& entry : group) store->record(entry, meeting);
        store->record(storedRecap(5, 5, "e"), meeting);
    };
    // The merged entry covers blocks 0 to 4, from 0 s to 299 s, at level 2, one above the highest
    // level in the group.
    const MeetingRecap::Entry merged = *MeetingRecap::merged(group, MeetingRecap::Reply::withText("a to d"));

    struct Case {
        const char* name;
        std::vector<MeetingRecap::Entry> group;
        MeetingRecap::Entry merged;
        SessionID session;
    };
    // The changed copies keep their block range, so they are refused only if whole entries are
    // compared and not just their keys.
    std::vector<MeetingRecap::Entry> changedText = group;
    changedText[2].text = "c, rewritten";
    std::vector<MeetingRecap::Entry> changedLevel = group;
    changedLevel[1].level = 0;
    // A replacement needs a group that equals the stored entries of that meeting, and a merged
    // entry that covers exactly the group's range, here 0 to 4 and not 1 to 4 or 0 to 5.
    const Case refused[] = {
        {"a stored copy changed its text", changedText, merged, meeting},
        {"a stored copy changed its level", changedLevel, merged, meeting},
        {"an empty group", {}, merged, meeting},
        {"another meeting", group, merged, SessionID::make()},
        {"a group entry not stored", {storedRecap(0, 0, "a"), storedRecap(6, 6, "f")}, merged, meeting},
        {"merged starts elsewhere", group, MeetingRecap::Entry(1, 4, 0, 0, "x", 2), meeting},
        {"merged ends elsewhere", group, MeetingRecap::Entry(0, 5, 0, 0, "x", 2), meeting},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        fill();
        const MeetingRecap::Entries before = store->entries(meeting);
        EXPECT_FALSE(store->replace(c.group, c.merged, c.session));
        // A refusal must leave the entries as they were, with no part of the group already
        // removed.
        EXPECT_EQ(store->entries(meeting), before);
    }

    fill();
    EXPECT_TRUE(store->replace(group, merged, meeting));
    // Four keys give way to one at block 0, and the neighbour at block 5 keeps its place.
    EXPECT_EQ(store->entries(meeting), (MeetingRecap::Entries{{0, merged}, {5, storedRecap(5, 5, "e")}}));
    // The same merge again no longer matches what the store holds.
    EXPECT_FALSE(store->replace(group, merged, meeting));

    // A merge that finishes after the meeting's entries were dropped is discarded.
    fill();
    store->drop(meeting);
    EXPECT_FALSE(store->replace(group, merged, meeting));
    EXPECT_TRUE(store->entries(meeting).empty());
}

// A frozen request context for `meeting` that dropped `dropped` blocks of
// 50 (with 60 segments kept) or, with none dropped, kept all 80.
AssistantContextSnapshot storeContext(SessionID meeting, std::int64_t dropped,
                                      AssistantAction action = AssistantAction::ask) {
    AssistantContextSnapshot context;
    AssistantMeetingContext scope;
    scope.sessionID = meeting;
    // The counts have to agree with each other: for two dropped blocks, 167 in total less 7 empty
    // leaves 160 usable, and 100 of those dropped leaves 60.
    scope.omissions.totalSegmentCount = dropped == 0 ? 80 : dropped * 50 + 60 + 7;
    scope.omissions.omittedEmptySegmentCount = dropped == 0 ? 0 : 7;
    scope.omissions.omittedForSegmentLimitCount = dropped * 50;
    context.scope.value = scope;
    context.action = action;
    return context;
}

TEST_F(MeetingRecapStoreTest, MessageForARequestCarriesTheRecapsOfItsDroppedBlocks) {
    const SessionID meeting = SessionID::make();
    // The recaps reach up to block 3, so a request that dropped six blocks finds two of them
    // without a recap.
    for (std::int64_t b = 0; b < 4; ++b) store->record(storedRecap(b, b, "recap " + std::to_string(b)), meeting);

    AssistantContextSnapshot conversation;
    conversation.scope.value = AssistantConversationContext{};
    AssistantContextSnapshot offGrid = storeContext(meeting, 2);
    // Counts that no longer match whole blocks.
    std::get<AssistantMeetingContext>(offGrid.scope.value).omissions.omittedForSegmentLimitCount = 99;

    struct Case {
        const char* name;
        AssistantContextSnapshot context;
        std::optional<std::int64_t> dropped; // absent: no message
    };
    // Wrong scope, wrong action, no dropped blocks, inconsistent counts and a meeting without
    // recaps all give no message. Missing recaps at the end do not prevent one.
    const Case cases[] = {
        {"conversation", conversation, std::nullopt},
        {"assist", storeContext(meeting, 3, AssistantAction::assist), std::nullopt},
        {"recap", storeContext(meeting, 3, AssistantAction::recap), std::nullopt},
        {"nothing dropped", storeContext(meeting, 0), std::nullopt},
        {"cut off the block grid", offGrid, std::nullopt},
        {"a meeting without recaps", storeContext(SessionID::make(), 3), std::nullopt},
        {"two blocks dropped", storeContext(meeting, 2), 2},
        {"three blocks dropped", storeContext(meeting, 3), 3},
        {"more dropped than recapped", storeContext(meeting, 6), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> text = store->message(c.context);
        if (!c.dropped) {
            EXPECT_EQ(text, std::nullopt);
            continue;
        }
        // The expected text is rebuilt from select() and message(), which shows that the store
        // adds nothing of its own to them.
        const auto selection = MeetingRecap::select(store->entries(meeting), *c.dropped);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, MeetingRecap::message(selection, 16'384)->text);
        EXPECT_TRUE(text->starts_with(MeetingRecap::messagePrefix));
    }
    // Only the dropped blocks' recaps are sent; a hole is named.
    const std::string two = *store->message(storeContext(meeting, 2));
    // Dropping two blocks means blocks 0 and 1. Block 2 is still in the request's own context, so
    // its recap would repeat it.
    EXPECT_NE(two.find("recap 1"), std::string::npos);
    EXPECT_EQ(two.find("recap 2"), std::string::npos);
    const std::string six = *store->message(storeContext(meeting, 6));
    // Blocks 4 and 5 have no recap. The hole starts where the last recap ends, at 3 * 60 + 59 =
    // 239 s.
    EXPECT_NE(six.find(R"("missingBlocks":2,"missingFromSeconds":239,)"), std::string::npos);
}

TEST_F(MeetingRecapStoreTest, MessageForARequestFitsTheMessageLimit) {
    const SessionID meeting = SessionID::make();
    // Twenty recaps of 1,200 bytes are far more than one message holds.
    for (std::int64_t b = 0; b < 20; ++b) {
        std::string text = "block " + std::to_string(b) + " ";
        text.resize(1'200, 'x');
        store->record(storedRecap(b, b, text), meeting);
    }
    const std::optional<std::string> text = store->message(storeContext(meeting, 20));
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), MeetingRecap::maximumMessageBytes);
    // The oldest and the newest recap both stay; the entries between them make room.
    EXPECT_NE(text->find("block 0 "), std::string::npos);
    EXPECT_NE(text->find("block 19 "), std::string::npos);
    EXPECT_NE(text->find(R"("middleEntriesOmitted":)"), std::string::npos);
}

TEST_F(MeetingRecapStoreTest, MessageOfOffsetsNearTheLargestValue) {
    const SessionID meeting = SessionID::make();
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // Ends at 9,223,372,036,853.775808 s, which rounds up to ...854, while the next entry starts
    // at that same moment and rounds down to ...853.
    store->record(MeetingRecap::Entry(0, largest - 1'500'000, largest - 999'999, "late"), meeting);
    store->record(MeetingRecap::Entry(1, largest - 999'999, largest, "last"), meeting);
    // Three blocks were dropped and two have recaps, so block 2 is missing from the last entry's
    // end, rounded up to ...855.
    const std::optional<std::string> text = store->message(storeContext(meeting, 3));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"({"fromSeconds":9223372036853,"text":"late","toSeconds":9223372036854})"),
              std::string::npos);
    EXPECT_NE(text->find(R"({"fromSeconds":9223372036853,"text":"last","toSeconds":9223372036855})"),
              std::string::npos);
    EXPECT_NE(text->find(R"("missingBlocks":1,"missingFromSeconds":9223372036855,)"), std::string::npos);
}

} // namespace
} // namespace nimbra::meetingrecapstoretest
