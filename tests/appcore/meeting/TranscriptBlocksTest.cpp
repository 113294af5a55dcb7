// The transcript's grouping into blocks as one table of timelines; the
// incremental block list against the whole grouping over seeded edits of a
// growing timeline; the follow-latest machine over event sequences.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "appcore/meeting/TranscriptBlockList.hpp"
#include "appcore/meeting/TranscriptFollowLatest.hpp"
#include "appcore/meeting/TranscriptPresentation.hpp"

namespace nimbra::transcriptblockstest {
namespace {

// Pins down how timeline entries are grouped into blocks, then uses that whole grouping as the
// reference for the list that updates itself step by step. A seeded generator edits a shared
// timeline; after each edit the list must equal the full grouping, and the change it reports must
// turn the blocks shown before into the new ones. The last part feeds scroll phases, geometries
// and new content to the follow-latest machine and checks whether it asks for a scroll, keeps
// following and shows its button.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The text is derived from the offset, so two lines built with the same arguments are equal, text
// included.
TimelineEntry line(std::string id, double offset, std::string source = "Microphone", bool provisional = false) {
    return {std::move(id), offset, "text " + std::to_string(offset), TimelineEntry::Kind::speech(source, provisional)};
}
TimelineEntry live(std::string id, double offset, std::string source = "Microphone") {
    return line(std::move(id), offset, std::move(source), true);
}
TimelineEntry gap(std::string id, double offset) {
    return {std::move(id), offset, "No transcript while paused", TimelineEntry::Kind::gap()};
}

// The block sizes and first ids of a grouping, e.g. "a:8 i:1".
std::string shape(const std::vector<TranscriptPresentationBlock>& blocks) {
    std::string text;
    for (const auto& block : blocks) {
        if (!text.empty()) text += ' ';
        // A block without entries has no id and shows up as "?:0", so it fails the comparison
        // visibly instead of going unnoticed.
        text += block.id().value_or("?") + ":" + std::to_string(block.entries.size());
    }
    return text;
}

struct GroupingCase {
    const char* name;
    std::vector<TimelineEntry> entries;
    const char* expected;
};

TEST(TranscriptPresentationTest, GroupsTimelinesIntoBlocks) {
    std::vector<TimelineEntry> nine;
    // Nine lines, "a" at 0 s to "i" at 8 s, all well within the time window, so only the limit of
    // eight entries can split them.
    for (int index = 0; index < 9; ++index) nine.push_back(line(std::string(1, char('a' + index)), index));
    // A line joins a block only if the source is the same, both are final speech, the block has
    // room, the offset does not go back and it is at most 30 s after the block's first line. With
    // offsets 0, 20 and 31 the last is only 11 s after its neighbour but 31 s after the first,
    // hence "a:2 c:1". NaN fails any ordered comparison, and infinity minus infinity is NaN, so
    // such lines stay alone.
    const std::vector<GroupingCase> cases = {
        {"empty timeline", {}, ""},
        {"nine lines within the window: eight and one", nine, "a:8 i:1"},
        {"exactly 30 s after the first joins", {line("a", 0), line("b", 29), line("c", 30)}, "a:3"},
        {"30.001 s after the first starts a block", {line("a", 0), line("b", 29.5), line("c", 30.001)}, "a:2 c:1"},
        {"equal offsets share a block", {line("a", 5), line("b", 5)}, "a:2"},
        {"a smaller offset starts a block", {line("a", 5), line("b", 4)}, "a:1 b:1"},
        {"alternating sources",
         {line("a", 0), line("b", 1, "Computer audio"), line("c", 2)},
         "a:1 b:1 c:1"},
        {"a live line between finals stands alone", {line("a", 0), live("b", 1), line("c", 2)}, "a:1 b:1 c:1"},
        {"two live lines stand alone", {live("a", 0), live("b", 1)}, "a:1 b:1"},
        {"a gap stands alone and the next line starts anew",
         {line("a", 0), gap("g", 1), line("b", 2), line("c", 3)},
         "a:1 g:1 b:2"},
        {"a NaN line never joins", {line("a", 0), line("b", nan), line("c", 2)}, "a:1 b:1 c:1"},
        {"a block starting with infinity accepts nothing", {line("a", inf), line("b", inf)}, "a:1 b:1"},
        {"a block whose last offset is NaN accepts nothing",
         {line("a", nan), line("b", 1)},
         "a:1 b:1"},
        {"the window counts from the first line, not the previous",
         {line("a", 0), line("b", 20), line("c", 31)},
         "a:2 c:1"},
    };
    for (const GroupingCase& c : cases) {
        const auto blocks = TranscriptPresentation::blocks(c.entries);
        EXPECT_EQ(shape(blocks), c.expected) << c.name;
        // Counted against the input itself, so a row whose expected string leaves out an entry
        // fails too.
        std::size_t total = 0;
        for (const auto& block : blocks) total += block.entries.size();
        EXPECT_EQ(total, c.entries.size()) << c.name;
    }
}

TEST(TranscriptPresentationTest, ABlocksKindAndIdentityAreItsFirstEntrys) {
    // A gap, a live line and a final line cannot share a block, so each becomes the first entry of
    // its own.
    const auto blocks = TranscriptPresentation::blocks({gap("g", 0), live("p", 1), line("f", 2)});
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_TRUE(blocks[0].isGap());
    EXPECT_TRUE(blocks[1].isProvisional());
    EXPECT_FALSE(blocks[2].isProvisional());
    EXPECT_EQ(blocks[2].id(), "f");
    EXPECT_EQ(TranscriptPresentationBlock{}.id(), std::nullopt);
}

// ---- The incremental list ----------------------------------------------------

// A timeline built the way the model grows one: appends share the old
// storage; a change in the middle keeps the storage of the lines before it.
class GrowingTimeline {
public:
    // The seed fixes the whole series of edits, so a failing timeline can be built again from the
    // number printed with it.
    explicit GrowingTimeline(unsigned seed) : random_(seed) {}

    const SharedList<TimelineEntry>& list() const { return list_; }

    void step() {
        // Values from 0 to 9 weight the edits, and a choice whose condition does not hold drops to
        // a later branch. With 4 and no live tail, the step appends a live line; with 7 and only
        // two entries, it corrects one of them.
        const int choice = static_cast<int>(random_() % 10);
        const bool hasProvisional = !list_.empty() && list_.back().kind.isProvisional();
        if (choice < 4 || list_.empty()) {
            append();
        } else if (choice < 6 && hasProvisional) {
            // The live tail becomes final, often in a new provisional line.
            TimelineEntry final = list_.back();
            // Id, offset and text stay as they were and only the kind changes, so the list has to
            // notice a difference that the id does not show.
            final.kind = TimelineEntry::Kind::speech(final.kind.source(), false);
            replaceFrom(list_.size() - 1, {final});
            // The tail is final by now, so this append keeps it and puts the live line after it.
            if (random_() % 2) append(true);
        } else if (choice < 7) {
            append(true);
        } else if (choice < 8 && list_.size() > 2) {
            // A late line slots in before the last few.
            const std::size_t at = list_.size() - 1 - random_() % std::min<std::size_t>(list_.size() - 1, 5);
            // The position is among the last five entries and never the first: for ten entries it
            // lies between 5 and 9. Taking the offset of the entry it is placed before keeps the
            // timeline in order.
            TimelineEntry late = line(nextID(), list_[at].offset, source());
            std::vector<TimelineEntry> tail{late};
            for (std::size_t index = at; index < list_.size(); ++index) tail.push_back(list_[index]);
            replaceFrom(at, tail);
        } else if (choice < 9 && !list_.empty()) {
            // A correction changes one line's text in place.
            const std::size_t at = random_() % list_.size();
            std::vector<TimelineEntry> tail;
            for (std::size_t index = at; index < list_.size(); ++index) tail.push_back(list_[index]);
            // The id stays the same while the text differs, so a list that compared ids alone
            // would keep showing the old text.
            tail.front().text = tail.front().text.str() + " (corrected)";
            replaceFrom(at, tail);
        } else {
            // Unlike append, this leaves a live tail where it is, so a provisional line can also
            // end up in front of a gap. The gap takes the current clock and does not advance it.
            TimelineEntry pause = gap(nextID(), clock_);
            std::vector<TimelineEntry> tail{pause};
            replaceFrom(list_.size(), tail);
        }
    }

private:
    std::string nextID() { return "id-" + std::to_string(++count_); }
    std::string source() { return random_() % 4 == 0 ? "Computer audio" : "Microphone"; }

    void append(bool provisional = false) {
        // The next line takes the place of a live tail instead of following it.
        if (!list_.empty() && list_.back().kind.isProvisional()) {
            replaceFrom(list_.size() - 1, {});
        }
        // Advances by 0 to 11 s. Zero gives equal offsets, and a few larger steps in a row pass
        // the 30 s window, so both edges of the grouping come up.
        clock_ += static_cast<double>(random_() % 12);
        list_.push_back(line(nextID(), clock_, source(), provisional));
    }

    // Keeps the first `at` entries and puts the tail after them. An empty tail simply cuts the
    // list, and `at` equal to its size simply extends it.
    void replaceFrom(std::size_t at, const std::vector<TimelineEntry>& tail) {
        SharedList<TimelineEntry> next = list_.prefix(at);
        for (const auto& entry : tail) next.push_back(entry);
        list_ = next;
    }

    std::mt19937 random_;
    SharedList<TimelineEntry> list_;
    // The offset of the newest appended line. Late lines and corrections leave it alone, so it
    // never goes back.
    double clock_ = 0;
    // Only ever counts up, so an id is not used twice within a timeline, even after its line was
    // removed.
    int count_ = 0;
};

TEST(TranscriptBlockListTest, EqualsTheWholeGroupingAfterEverySeededEdit) {
    // Each run tries other edits, so the seed is printed. Round r uses seed + r, and the failure
    // messages give that sum.
    const unsigned seed = std::random_device{}();
    std::printf("TranscriptBlockListTest seed %u\n", seed);
    for (unsigned round = 0; round < 20; ++round) {
        GrowingTimeline timeline(seed + round);
        TranscriptBlockList list;
        std::vector<TranscriptPresentationBlock> shown;
        for (int step = 0; step < 300; ++step) {
            timeline.step();
            const TranscriptBlockList::Change change = list.update(timeline.list());
            const auto whole = TranscriptPresentation::blocks(timeline.list());
            ASSERT_EQ(list.blocks(), whole) << "seed " << seed + round << " step " << step;
            // Replaying the answer on the blocks shown before gives the new blocks.
            ASSERT_LE(change.first + change.removed, shown.size());
            // The range was checked just above, because erasing past the end would be undefined.
            // The position serves both vectors, as the blocks before change.first are meant to be
            // unchanged; a change reported too late or too short shows up in the comparison below.
            shown.erase(shown.begin() + static_cast<std::ptrdiff_t>(change.first),
                        shown.begin() + static_cast<std::ptrdiff_t>(change.first + change.removed));
            shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(change.first),
                         whole.begin() + static_cast<std::ptrdiff_t>(change.first),
                         whole.begin() + static_cast<std::ptrdiff_t>(change.first + change.inserted));
            ASSERT_EQ(shown, whole) << "seed " << seed + round << " step " << step;
        }
    }
}

TEST(TranscriptBlockListTest, AnAppendRegroupsOnlyTheLastBlock) {
    SharedList<TimelineEntry> timeline;
    // Ten seconds apart, four lines fit a block (0, 10, 20 and 30 s) and the fifth starts the
    // next, which makes 100 blocks. The live line at 4000 s adds one more.
    for (int index = 0; index < 400; ++index) timeline.push_back(line("l" + std::to_string(index), index * 10.0));
    timeline.push_back(live("p", 4000));
    TranscriptBlockList list;
    list.update(timeline);
    // The live line is dropped, and a final and a new live one take its place, as when speech is
    // finalised.
    SharedList<TimelineEntry> next = timeline.prefix(timeline.size() - 1);
    next.push_back(line("f", 4000));
    next.push_back(live("q", 4001));
    const auto change = list.update(next);
    EXPECT_EQ(list.blocks(), TranscriptPresentation::blocks(next));
    EXPECT_LE(list.regroupedInLastUpdate(), 12u) << "the whole timeline was grouped again";
    // The result has 102 blocks: 100 of older lines, then "f" and "q". The change may therefore
    // start at index 99 at the earliest, which leaves room to look at the last older block again,
    // but not at those before it.
    EXPECT_GE(change.first, list.blocks().size() - 3);
    // The same timeline again changes nothing.
    EXPECT_TRUE(list.update(next).empty());
}

// ---- Follow-latest -------------------------------------------------------------

using Phase = TranscriptFollowLatest::ScrollPhase;

// Takes the visible bottom before the viewport, the other way round from of(), so that the
// viewport can be left at its default.
TranscriptScrollGeometry at(double height, double visibleBottom, double viewport = 300) {
    return TranscriptScrollGeometry::of(height, viewport, visibleBottom);
}

TEST(TranscriptFollowLatestTest, NearBottomIsWithinFortyPoints) {
    // 1000 - 960 is exactly 40 and still counts as near; 959.5 leaves 40.5 and does not.
    EXPECT_TRUE(at(1000, 960).nearBottom);
    EXPECT_FALSE(at(1000, 959.5).nearBottom);
    EXPECT_FALSE(at(nan, 1000).nearBottom);
    // A NaN height differs from itself, so such a geometry is always news.
    EXPECT_FALSE(at(nan, 1000) == at(nan, 1000));
}

TEST(TranscriptFollowLatestTest, FollowsEventSequences) {
    // Each step: an event and what is expected after it (scroll asked,
    // followLatest, button shown).
    struct Step {
        const char* event;
        std::function<bool(TranscriptFollowLatest&)> apply;
        bool scrolls;
        bool follows;
        bool button;
    };
    auto phase = [](Phase p) { return [p](TranscriptFollowLatest& f) { return f.scrollPhaseChanged(p); }; };
    auto geometry = [](double height, double bottom) {
        return [=](TranscriptFollowLatest& f) { return f.geometryChanged(at(height, bottom)); };
    };
    auto entries = [](TranscriptFollowLatest& f) { return f.entriesChanged(); };
    auto jump = [](TranscriptFollowLatest& f) { return f.jumpToLatest(); };
    // Stopping is not a request to scroll, so this step supplies the false that the table compares
    // with.
    auto stop = [](TranscriptFollowLatest& f) {
        f.setActive(false);
        return false;
    };

    // The rows build on each other, since one machine runs through them all. Growth to 1100 with
    // the bottom at 1000 leaves a distance of 100, yet following goes on because the user did not
    // scroll. Dragging to 500 during a user phase ends it, and 1300 - 1270 = 30 during a later
    // gesture brings it back.
    const std::vector<Step> steps = {
        {"first geometry at the bottom", geometry(1000, 1000), true, true, false},
        {"content grows while following", geometry(1100, 1000), true, true, false},
        {"our own scroll animates", phase(Phase::animating), false, true, false},
        {"it lands at the bottom", geometry(1100, 1100), false, true, false},
        {"new lines while following", entries, true, true, false},
        {"the user grabs the slider", phase(Phase::tracking), false, true, false},
        {"and drags far up", geometry(1100, 500), false, false, true},
        {"content grows under the user's hand", geometry(1200, 500), false, false, true},
        {"the user lets go there", phase(Phase::idle), false, false, true},
        {"new lines do not move the list", entries, false, false, true},
        {"content grows: no scroll", geometry(1300, 500), false, false, true},
        {"the wheel brings it near the bottom", phase(Phase::interacting), false, false, true},
        {"within 40 points", geometry(1300, 1270), false, true, false},
        {"the quiet interval ends the gesture", phase(Phase::idle), false, true, false},
        {"the user scrolls up again", phase(Phase::decelerating), false, true, false},
        {"above the bottom", geometry(1300, 900), false, false, true},
        {"idle keeps it", phase(Phase::idle), false, false, true},
        {"Jump to latest", jump, true, true, false},
        {"the meeting stops", stop, false, true, false},
        {"lines after the stop do not scroll", entries, false, true, false},
        {"growth after the stop does not scroll", geometry(1500, 1300), false, true, false},
    };
    TranscriptFollowLatest follow(true);
    for (const Step& step : steps) {
        EXPECT_EQ(step.apply(follow), step.scrolls) << step.event;
        EXPECT_EQ(follow.followLatest(), step.follows) << step.event;
        EXPECT_EQ(follow.showsJumpButton(), step.button) << step.event;
    }
}

TEST(TranscriptFollowLatestTest, AnIdleWithoutAUserGestureChangesNothing) {
    TranscriptFollowLatest follow(true);
    follow.geometryChanged(at(1000, 1000));
    // A distance of 700 would end following during a gesture, but here none is under way.
    follow.geometryChanged(at(1000, 300)); // moved by a layout, not the user
    EXPECT_TRUE(follow.followLatest());
    // Idle closes a user's gesture; with none open it must not judge the position and switch
    // following off.
    follow.scrollPhaseChanged(Phase::idle);
    EXPECT_TRUE(follow.followLatest());
    // A geometry equal in all three fields is no event.
    EXPECT_FALSE(follow.geometryChanged(at(1000, 300)));
}

} // namespace
} // namespace nimbra::transcriptblockstest
