/*
 * Checks how often a growing text is evaluated and which tables are small enough to show. The
 * pacer holds one waiting text: offer replaces it, takeDue hands it out once its time has come,
 * and finished has to close an evaluation before the next can start. A manual clock is moved by
 * hand, so the waits are exact.
 */
#include "appcore/reply/ReplyFramePacer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "appcore/reply/AssistantTablePolicy.hpp"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

// The due text, or "<none>".
std::string textOf(const std::shared_ptr<const std::string>& due) { return due ? *due : std::string("<none>"); }

TEST(ReplyFramePacerTest, TheFirstTextIsEvaluatedAtOnceAndLaterOnesOncePerFrame) {
    ManualClock clock;
    ReplyFramePacer pacer(clock);
    EXPECT_EQ(pacer.takeDue(), nullptr); // nothing offered
    pacer.offer("a");
    EXPECT_EQ(textOf(pacer.takeDue()), "a");
    clock.advance(1ms);
    pacer.finished();

    // Texts given within the frame replace each other; the frame takes the last.
    pacer.offer("ab");
    pacer.offer("abc");
    EXPECT_TRUE(pacer.isWaiting());
    EXPECT_EQ(pacer.takeDue(), nullptr);
    clock.advance(15ms);
    EXPECT_EQ(pacer.takeDue(), nullptr);
    // By now 1 + 15 + (frameInterval - 16) ms have passed, so the frame is counted from the start
    // of the last evaluation and not from its end at 1 ms.
    clock.advance(ReplyFramePacer::frameInterval - 16ms);
    EXPECT_EQ(textOf(pacer.takeDue()), "abc");
    EXPECT_FALSE(pacer.isWaiting());
    pacer.finished();
    EXPECT_EQ(pacer.evaluationCount(), 2u);
}

TEST(ReplyFramePacerTest, ALongEvaluationKeepsTheNextOneThreeTimesAsLongAway) {
    ManualClock clock;
    ReplyFramePacer pacer(clock);
    pacer.offer("x");
    ASSERT_NE(pacer.takeDue(), nullptr);
    // One evaluation at a time: a frame that comes while it runs takes nothing.
    pacer.offer("xy");
    clock.advance(20ms);
    EXPECT_EQ(pacer.takeDue(), nullptr);
    pacer.finished();
    const HostInstant end = clock.hostTime();
    // The evaluation ran for 20 ms, so the pause is 3 x 20 = 60 ms, counted from the call of
    // finished.
    EXPECT_EQ(pacer.earliestNextStart(), end + 60ms);
    clock.advance(59ms);
    EXPECT_EQ(pacer.takeDue(), nullptr);
    clock.advance(1ms);
    EXPECT_EQ(textOf(pacer.takeDue()), "xy");
}

TEST(ReplyFramePacerTest, TheLastTextGivenIsAlwaysEvaluated) {
    ManualClock clock;
    ReplyFramePacer pacer(clock);
    std::string shown;
    std::string text;
    for (int delta = 0; delta < 500; ++delta) {
        text += "w ";
        pacer.offer(text);
        clock.advance(1ms); // many deltas per frame
        if (auto due = pacer.takeDue()) {
            shown = *due;
            clock.advance(2ms);
            pacer.finished();
        }
    }
    // Frames go on while a text waits.
    while (pacer.isWaiting()) {
        clock.advance(ReplyFramePacer::frameInterval);
        if (auto due = pacer.takeDue()) {
            shown = *due;
            pacer.finished();
        }
    }
    EXPECT_EQ(shown, text);
    // At most one evaluation per frame.
    const auto elapsed = clock.hostTime() - HostInstant{};
    // The extra 1 is for the first text, which waits for no frame. The lower bound below rules out
    // a pacer that evaluates only near the end.
    EXPECT_LE(pacer.evaluationCount(), static_cast<std::size_t>(elapsed / ReplyFramePacer::frameInterval) + 1);
    EXPECT_GT(pacer.evaluationCount(), 20u);
}

TEST(AssistantTablePolicyTest, TheGridShowsOnlyTablesWithinItsLimits) {
    // Columns run from 1 to 32 and rows up to 128, but the total counts as well. With the header
    // row included, 32 x 127 makes 32 * 128 = 4096 cells and fits, while 32 x 128 makes 4128 and
    // does not, although both numbers are in range. 31 x 128 makes 3999 and fits.
    const struct {
        std::size_t columns;
        std::size_t rows;
        bool fits;
    } rows[] = {
        {0, 0, false},   {1, 0, true},     {32, 127, true}, {32, 128, false}, {33, 1, false},
        {1, 128, true},  {1, 129, false},  {2, 128, true},  {31, 128, true}, {31, 131, false},
        {16, 128, true}, {32, 0, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(AssistantTablePolicy::fitsView(row.columns, row.rows), row.fits) << row.columns << " x " << row.rows;
    }
    // Without headers a table has no columns and is refused; one header and no rows is enough to
    // fit.
    AssistantResponseTable table;
    EXPECT_FALSE(AssistantTablePolicy::fitsView(table));
    table.headers = {"a"};
    table.alignments = {AssistantTableAlignment::leading};
    EXPECT_TRUE(AssistantTablePolicy::fitsView(table));
    EXPECT_STREQ(AssistantTablePolicy::tooLargeNotice, "This table is too large to display.");
}

} // namespace
} // namespace nimbra
