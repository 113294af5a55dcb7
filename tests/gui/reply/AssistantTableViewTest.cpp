/*
 * Checks how a parsed reply table becomes widgets: whether the view shows a grid or a notice, how
 * the grid sizes and aligns its columns, and what it exposes to accessibility tools and the
 * clipboard. The tests build an AssistantResponseTable by hand, pass it to setTable, and read back
 * geometry, pixels or text. Some go through AssistantTableView for the gate and sideways
 * scrolling, while others drive AssistantTableGrid alone. In grid coordinates row 0 is the header,
 * so body row r of the table is grid row r + 1.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QApplication>

#include <QtGui/QAccessible>
#include <QtGui/QImage>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>

#include "appcore/reply/AssistantTablePolicy.hpp"
#include "gui/reply/AssistantTableGrid.hpp"
#include "gui/reply/AssistantTableView.hpp"
#include "gui/reply/SidewaysScrollArea.hpp"
#include "ReplyWidgetTestSupport.hpp"

namespace nimbra::gui {
namespace {

// Each cell holds its own body position, so a test can tell which cell it got: body row 0, column
// 2 reads "0,2" and the header of column 1 reads "H1".
AssistantResponseTable tableOf(std::size_t columns, std::size_t rows) {
    AssistantResponseTable table;
    for (std::size_t c = 0; c < columns; ++c) {
        table.headers.push_back("H" + std::to_string(c));
        table.alignments.push_back(AssistantTableAlignment::leading);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<std::string> row;
        for (std::size_t c = 0; c < columns; ++c) row.push_back(std::to_string(r) + "," + std::to_string(c));
        table.rows.push_back(std::move(row));
    }
    return table;
}

struct GateCase {
    std::size_t columns;
    std::size_t rows;
    bool grid;
};

TEST(AssistantTableViewGate, ShowsTheGridWithinTheLimitsAndTheNoticeOverThem) {
    // The cases sit on either side of each limit. 32 x 128 is refused although 32 columns and 128
    // rows each pass in another case, so the two sizes also count together. A header without body
    // rows still gets a grid, while a table without columns gets the notice.
    const GateCase cases[] = {
        {32, 127, true}, {32, 128, false}, {33, 1, false}, {1, 128, true}, {1, 129, false}, {0, 0, false}, {2, 0, true},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.columns << " x " << c.rows);
        AssistantTableView view;
        // The view is sized and shown before it has a table, so setTable has to place and show the
        // right child in a view that is already visible.
        view.resize(600, 100);
        view.show();
        view.setTable(tableOf(c.columns, c.rows));
        EXPECT_EQ(view.showsGrid(), c.grid);
        if (!c.grid) {
            ASSERT_NE(view.notice(), nullptr);
            EXPECT_TRUE(view.notice()->isVisible());
            EXPECT_EQ(view.notice()->text(), QStringLiteral("This table is too large to display."));
            EXPECT_EQ(view.notice()->geometry(), QRect(0, 0, 600, view.notice()->heightForWidth(600)));
            EXPECT_EQ(view.heightForWidth(600), view.notice()->heightForWidth(600));
        } else {
            // Either state passes: a notice that was never created or one that exists but is
            // hidden.
            EXPECT_TRUE(view.notice() == nullptr || view.notice()->isHidden());
            EXPECT_EQ(view.scrollArea()->width(), 600);
            EXPECT_EQ(view.heightForWidth(600), view.scrollArea()->heightForWidth(600));
        }
        if (c.grid) {
            EXPECT_EQ(view.grid()->rowCount(), c.rows);
            EXPECT_EQ(view.grid()->columnCount(), c.columns);
        } else {
            EXPECT_EQ(view.grid()->columnCount(), 0u) << "nothing of an oversized table is laid out";
        }
    }
}

// A column is as wide as its widest cell on one line, up to 260 pixels
// where longer text wraps; a table wider than its view scrolls sideways.
TEST(AssistantTableViewGrid, ColumnsFitTheirCellsUpTo260PixelsAndAWideTableScrolls) {
    // The largest 32-column table the gate accepts, so the width check below covers a grid at its
    // column limit.
    AssistantResponseTable table = tableOf(32, 127);
    for (auto& row : table.rows)
        for (auto& cell : row) cell = "A cell long enough to need more than one line of its column " + cell;
    AssistantTableView view;
    view.setTable(table);
    ASSERT_TRUE(view.hasHeightForWidth());
    view.resize(600, view.heightForWidth(600));
    view.show();
    const AssistantTableGrid* grid = view.grid();
    const int inset = AssistantTableGrid::borderInset + AssistantTableGrid::padding;
    // Every column is clamped to 260, which gives 32 * 260 = 8320 pixels of columns, plus 31 gaps
    // between them and one inset at each side.
    EXPECT_EQ(grid->width(), 2 * inset + 32 * 260 + 31 * AssistantTableGrid::columnGap);
    for (std::size_t c = 0; c < 32; ++c) {
        const QRect cell = grid->cellRect(1, c);
        EXPECT_EQ(cell.width(), 260);
        EXPECT_EQ(cell.left(), inset + static_cast<int>(c) * (260 + AssistantTableGrid::columnGap));
    }
    EXPECT_GT(view.scrollArea()->horizontalScrollBar()->maximum(), 0);
    // The view's height includes room for the sideways bar, so the bar takes nothing from the
    // grid's own height.
    EXPECT_EQ(view.scrollArea()->height() - view.scrollArea()->horizontalScrollBar()->sizeHint().height(),
              grid->height());
}

// Three columns of short cells fit the overlay's chat (about 650 pixels):
// no sideways bar, and the grid's right edge lies inside the view. Each
// column is as wide as its widest cell, header included.
TEST(AssistantTableViewGrid, ATableOfShortCellsFitsWithoutASidewaysBar) {
    AssistantResponseTable table;
    table.headers = {"Item", "Owner", "Budget"};
    table.alignments = {AssistantTableAlignment::leading, AssistantTableAlignment::center,
                        AssistantTableAlignment::trailing};
    table.rows = {{"Launch plan", "Dana", "1,200"}, {"Hiring", "Lee", "15,000"}, {"Research", "Sam", "300"}};
    AssistantTableView view;
    view.setTable(table);
    view.resize(640, view.heightForWidth(640));
    view.show();
    // Delivers pending show and layout events, so the bar's visibility is read in its settled
    // state.
    QApplication::processEvents();
    const AssistantTableGrid* grid = view.grid();
    EXPECT_LE(grid->width(), 640);
    EXPECT_FALSE(view.scrollArea()->horizontalScrollBar()->isVisible()) << "a sideways bar although it fits";
    EXPECT_EQ(view.heightForWidth(640), grid->height());
    // Measures with the grid's regular font, which gives a lower bound for body cells; the header
    // is checked by its row height instead, since a wrapped header would be taller than the
    // one-line row below it.
    const QFontMetrics metrics(grid->font());
    for (std::size_t c = 0; c < 3; ++c) {
        const QRect cell = grid->cellRect(1, c);
        EXPECT_LT(cell.width(), 260) << c;
        EXPECT_GE(cell.width(), metrics.horizontalAdvance(grid->cellText(1, c))) << c;
        EXPECT_EQ(grid->cellRect(0, c).height(), grid->cellRect(1, c).height()) << "the bold header wrapped";
    }
}

TEST(AssistantTableViewGrid, ALongCellWrapsAndMakesItsRowTaller) {
    AssistantResponseTable table = tableOf(2, 2);
    table.rows[0][1] = "A cell of several sentences. It goes on for a while. It wraps inside its column and makes the "
                       "row taller than the others.";
    AssistantTableGrid grid;
    grid.setTable(table);
    // Column 0 of this row holds only "0,0", so its height shows that a cell's rectangle spans the
    // whole row. With integer heights the comparison means at least double: for a plain row of 20,
    // 40 passes and 39 fails.
    EXPECT_GT(grid.cellRect(1, 0).height(), 2 * grid.cellRect(2, 0).height() - 1);
    EXPECT_EQ(grid.cellRect(1, 0).top(), grid.cellRect(1, 1).top());
}

// The text of a centred or trailing column lies in the middle or at the end
// of its column (here at its widest, 260 pixels).
TEST(AssistantTableViewGrid, ColumnsAlignTheirText) {
    AssistantResponseTable table;
    // Headers wide enough to hold each column at its widest.
    const std::string wide(60, 'W');
    table.headers = {wide, wide, wide};
    table.alignments = {AssistantTableAlignment::leading, AssistantTableAlignment::center,
                        AssistantTableAlignment::trailing};
    table.rows = {{"x", "x", "x"}};
    AssistantTableGrid grid;
    grid.setTable(table);
    grid.resize(grid.sizeHint());
    QImage image = grid.grab().toImage();
    // Horizontal extent of the drawn body text in one cell.
    const auto inkSpan = [&](std::size_t column) {
        const QRect cell = grid.cellRect(1, column);
        int first = -1;
        int last = -1;
        for (int x = cell.left(); x <= cell.right(); ++x) {
            for (int y = cell.top(); y <= cell.bottom(); ++y) {
                if (qGray(image.pixel(x, y)) > 128) {
                    if (first < 0) first = x - cell.left();
                    last = x - cell.left();
                    break;
                }
            }
        }
        return std::pair{first, last};
    };
    const auto [leadFirst, leadLast] = inkSpan(0);
    const auto [centreFirst, centreLast] = inkSpan(1);
    const auto [trailFirst, trailLast] = inkSpan(2);
    // Without this check an empty leading cell would pass, because its last column of -1 is also
    // below 20.
    ASSERT_GE(leadFirst, 0);
    EXPECT_LT(leadLast, 20);
    // The middle of the ink is compared with half of 260: ink from 126 to 134 gives 130.
    EXPECT_NEAR((centreFirst + centreLast) / 2.0, 130, 6);
    EXPECT_GT(trailFirst, 240);
}

TEST(AssistantTableViewAccessibility, IsATableNamedTableWithColumnHeaders) {
    AssistantTableView view;
    view.setTable(tableOf(3, 2));
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view.grid());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->role(), QAccessible::Table);
    EXPECT_EQ(table->text(QAccessible::Name), QStringLiteral("Table"));
    // Three headers plus two rows of three cells, numbered row by row with the header first. Child
    // 5 is therefore grid row 1, column 2, which is body row 0 and reads "0,2".
    ASSERT_EQ(table->childCount(), 9);
    for (int i = 0; i < 9; ++i) {
        QAccessibleInterface* cell = table->child(i);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->role(), i < 3 ? QAccessible::ColumnHeader : QAccessible::Cell) << i;
        // indexOfChild must be the inverse of child for every cell.
        EXPECT_EQ(table->indexOfChild(cell), i);
    }
    EXPECT_EQ(table->child(1)->text(QAccessible::Name), QStringLiteral("H1"));
    EXPECT_EQ(table->child(5)->text(QAccessible::Name), QStringLiteral("0,2"));
}

TEST(AssistantTableViewCells, InlineMarkdownIsStyledAndADragInACellCopiesItsText) {
    AssistantResponseTable table;
    table.headers = {"Name"};
    table.alignments = {AssistantTableAlignment::leading};
    table.rows = {{"**bold** and [a link](https://example.com) with `code`"}};
    AssistantTableGrid grid;
    grid.setTable(table);
    grid.resize(grid.sizeHint());
    grid.show();
    // The cell's text is the rendered text, without the style markers or the link's address.
    EXPECT_EQ(grid.cellText(1, 0), QStringLiteral("bold and a link with code"));
    const QRect cell = grid.cellRect(1, 0);
    replytest::drag(&grid, QPointF(cell.left(), cell.center().y()), QPointF(cell.right(), cell.center().y()));
    // Rich formats are put on the clipboard before the copy, so the format check below fails if
    // any of them survive it.
    replytest::fillClipboardWithRichData();
    grid.copySelection();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("bold and a link with code"));
    EXPECT_EQ(replytest::clipboardFormats(), QStringList{QStringLiteral("text/plain")});
}

} // namespace
} // namespace nimbra::gui
