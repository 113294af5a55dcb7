#pragma once

// The painted grid of one reply table: every cell a QTextLayout exactly
// 260 pixels wide, wrapped, aligned by its column; semibold header cells;
// a divider under the header and between body rows; a rounded hairline
// border. Rows keep their layouts while the table streams: a new row is the
// only one laid out. Text in one cell can be selected with the mouse and
// copied (Ctrl+C, or "Copy" in the context menu).
//
// Accessible as a table named "Table" whose header cells are column headers.
//
// Thread-safety: GUI thread only.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <QtGui/QTextLayout>
#include <QtWidgets/QWidget>

#include "appcore/reply/AssistantResponseBlock.hpp"

namespace nimbra::gui {

class AssistantTableGrid : public QWidget {
    Q_OBJECT

public:
    static constexpr int columnGap = 20;
    static constexpr int rowGap = 10;
    static constexpr int padding = 12;
    // The border's line, and the one pixel of room outside it.
    static constexpr int borderInset = 1;
    static constexpr qreal cornerRadius = 8;

    explicit AssistantTableGrid(QWidget* parent = nullptr);
    ~AssistantTableGrid() override;

    // Shows `table`; rows equal to those shown keep their layouts.
    void setTable(const AssistantResponseTable& table);

    std::size_t columnCount() const noexcept { return columns_; }
    // Body rows.
    std::size_t rowCount() const noexcept { return rows_.empty() ? 0 : rows_.size() - 1; }
    // Plain text of a cell; row 0 is the header row.
    QString cellText(std::size_t row, std::size_t column) const;
    // Where a cell's text box lies; row 0 is the header row.
    QRect cellRect(std::size_t row, std::size_t column) const;

    QString selectedText() const;
    void copySelection() const;

#if defined(NIMBRA_TESTING_SEAMS)
    std::size_t cellLayoutsForTesting() const noexcept { return cellLayouts_; }
#endif

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Cell {
        QString text;
        std::unique_ptr<QTextLayout> layout;
        qreal height = 0;
        // Its text's width on one line, and the width it is laid out at.
        qreal natural = 0;
        int width = -1;
    };
    struct Row {
        std::vector<std::string> source;
        std::vector<Cell> cells;
        qreal height = 0;
        qreal top = 0;
    };
    struct Selection {
        std::size_t row = 0;
        std::size_t column = 0;
        int anchor = 0;
        int cursor = 0;
    };

    Row makeRow(const std::vector<std::string>& cells, bool header);
    void layOut(Cell& cell, int width);
    void placeRows();
    std::optional<std::pair<std::size_t, std::size_t>> cellAt(QPoint point) const;
    int offsetIn(std::size_t row, std::size_t column, QPointF point) const;

    std::size_t columns_ = 0;
    std::vector<AssistantTableAlignment> alignments_;
    std::vector<Row> rows_; // header first
    std::vector<int> widths_; // per column
    QSize size_{0, 0};
    std::optional<Selection> selection_;
    std::size_t cellLayouts_ = 0;
};

} // namespace nimbra::gui
