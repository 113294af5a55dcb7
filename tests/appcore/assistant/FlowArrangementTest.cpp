// Chips broken into rows: the strict break test, overflowing items, a width
// of 0, no width at all, rows of mixed heights, and where each item lands.

#include "appcore/assistant/FlowArrangement.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nimbra::flowarrangementtest {
namespace {

using Indices = std::vector<std::vector<std::size_t>>;

// Keeps only the grouping, so the table can state which items share a row without repeating widths
// and heights.
Indices rowIndices(const std::vector<FlowRow>& rows) {
    Indices all;
    for (const FlowRow& row : rows) all.push_back(row.indices);
    return all;
}

TEST(FlowArrangementTest, RowsBreakOnlyWhenTheNextItemWouldPassTheWidth) {
    // Three items 40 wide, spacing 8: two fill 88, three fill 136.
    const std::vector<FlowSize> three{{40, 20}, {40, 20}, {40, 20}};
    struct Row {
        const char* name;
        std::optional<double> width;
        std::vector<FlowSize> items;
        Indices rows;
        FlowSize measured;
    };
    // Heights add the spacing between rows too: three rows of 20 give 20 + 8 + 20 + 8 + 20 = 76. A
    // given width is reported back unchanged, even when an item of 150 overflows 100; without one,
    // the width is that of the single row, 136.
    const Row rows[] = {
        {"no items, a width", 300, {}, {}, {300, 0}},
        {"no items, no width", std::nullopt, {}, {}, {0, 0}},
        {"no width: one row", std::nullopt, three, {{0, 1, 2}}, {136, 20}},
        {"exactly full stays on the row", 136, three, {{0, 1, 2}}, {136, 20}},
        {"one point short breaks before the last", 135, three, {{0, 1}, {2}}, {135, 48}},
        {"exactly two", 88, three, {{0, 1}, {2}}, {88, 48}},
        {"width 0: a row each", 0, three, {{0}, {1}, {2}}, {0, 76}},
        {"a wide item alone, the next on a new row", 100, {{30, 20}, {150, 30}, {30, 20}}, {{0}, {1}, {2}},
         {100, 86}},
        {"rows as tall as their tallest item", 100, {{40, 10}, {40, 30}, {40, 12}}, {{0, 1}, {2}}, {100, 50}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // arrange takes a plain number, so a missing width becomes infinity, which no row can
        // pass. measure takes the optional itself, since it must report a finite width.
        const double maximum = row.width.value_or(std::numeric_limits<double>::infinity());
        EXPECT_EQ(rowIndices(FlowArrangement::arrange(maximum, row.items, 8)), row.rows);
        EXPECT_EQ(FlowArrangement::measure(row.width, row.items, 8), row.measured);
    }
}

TEST(FlowArrangementTest, RowWidthsCountTheSpacingBetweenNeighboursOnly) {
    const std::vector<FlowSize> items{{10, 5}, {20, 7}, {30, 6}};
    // The first two items take 10 + 4 + 20 = 34. The third would make it 34 + 4 + 30 = 68, past
    // 45, so it opens a new row whose width has no spacing in it.
    const std::vector<FlowRow> rows = FlowArrangement::arrange(45, items, 4);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (FlowRow{{0, 1}, 34, 7}));
    EXPECT_EQ(rows[1], (FlowRow{{2}, 30, 6}));
}

TEST(FlowArrangementTest, ItemsHangFromTheirRowsTopFromTheLeadingEdge) {
    const std::vector<FlowSize> items{{40, 10}, {40, 30}, {40, 12}, {200, 16}};
    // The bounds start at x 5, y 7. The second item lands at 5 + 40 + 8 = 53, the second row at 7
    // + 30 + 8 = 45 and the third at 45 + 12 + 8 = 65.
    const std::vector<FlowPlacement> placed = FlowArrangement::place(FlowBounds{5, 7, 100}, items, 8);
    const std::vector<FlowPlacement> expected{
        {5, 7, 40, 10},
        {53, 7, 40, 30},
        {5, 45, 40, 12},  // the first row is 30 tall
        {5, 65, 200, 16}, // wider than the bounds: alone, overflowing
    };
    EXPECT_EQ(placed, expected);
    EXPECT_TRUE(FlowArrangement::place(FlowBounds{0, 0, 100}, {}, 8).empty());
}

} // namespace
} // namespace nimbra::flowarrangementtest
