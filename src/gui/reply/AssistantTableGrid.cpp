/*
 * Builds, measures and paints a grid of table cells, each one a QTextLayout, and handles mouse,
 * keyboard and accessibility access to them. setTable makes or keeps rows and ends in placeRows,
 * which settles the column widths, lays cells out at those widths, then sets the row tops and the
 * widget's size. Painting, hit-testing and the accessible cells read those results through
 * cellRect. Code that fills rows_ must run placeRows before the next paint, because makeRow leaves
 * each layout at its measuring width. The one selection is a row, a column and two text offsets,
 * so it cannot span cells.
 */
#include "gui/reply/AssistantTableGrid.hpp"

#include <algorithm>

#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>

#include "appcore/reply/AssistantResponseParser.hpp"
#include "appcore/reply/AssistantTablePolicy.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/reply/ReplyCopy.hpp"
#include "gui/reply/StyledTextFormats.hpp"

namespace nimbra::gui {

namespace {

constexpr int cellWidth = AssistantTablePolicy::cellWidth;
// The narrowest column, for one of empty cells.
constexpr int narrowestColumn = 24;
// Wider than any cell's single line: the width a cell's text takes unwrapped.
constexpr qreal unwrapped = 1e6;

// Leading leaves the switch and shares the final return, so a value outside the enumeration is
// also left-aligned.
Qt::Alignment textAlignment(AssistantTableAlignment alignment) {
    switch (alignment) {
    case AssistantTableAlignment::center: return Qt::AlignHCenter;
    case AssistantTableAlignment::trailing: return Qt::AlignRight;
    case AssistantTableAlignment::leading: break;
    }
    return Qt::AlignLeft;
}

// One cell for assistive technology: a column header in the header row, a
// plain cell below it.
class TableCellAccessible final : public QAccessibleInterface {
public:
    TableCellAccessible(AssistantTableGrid* grid, std::size_t row, std::size_t column)
        : grid_(grid), row_(row), column_(column) {}

    // The row test uses <= because rowCount leaves out the header: with 3 body rows, rows 0 to 3
    // are valid. A cell that assistive technology still holds turns invalid when the table shrinks
    // past it or the grid is destroyed.
    bool isValid() const override {
        return !grid_.isNull() && row_ <= grid_->rowCount() && column_ < grid_->columnCount();
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return grid_ ? grid_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(grid_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name && isValid() ? grid_->cellText(row_, column_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect local = grid_->cellRect(row_, column_);
        return QRect(grid_->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return row_ == 0 ? QAccessible::ColumnHeader : QAccessible::Cell; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.selectable = true;
        state.readOnly = true;
        return state;
    }

private:
    // Guarded pointer: it becomes null when the grid is destroyed, which isValid, window and
    // parent rely on.
    QPointer<AssistantTableGrid> grid_;
    std::size_t row_;
    std::size_t column_;
};

// Presents the grid's cells as a flat list of children, row by row with the header first. Cell
// interfaces are made on first request and kept by id in cells_, where 0 means not made yet.
class TableGridAccessible final : public QAccessibleWidget {
public:
    explicit TableGridAccessible(AssistantTableGrid* grid) : QAccessibleWidget(grid, QAccessible::Table) {}
    // Registering a cell hands it to Qt's accessibility cache, so the cells have to be released
    // here by id.
    ~TableGridAccessible() override {
        for (QAccessible::Id id : cells_) QAccessible::deleteAccessibleInterface(id);
    }

    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name ? QStringLiteral("Table") : QAccessibleWidget::text(kind);
    }
    int childCount() const override {
        return static_cast<int>((grid()->rowCount() + 1) * grid()->columnCount());
    }
    // For a cell not made yet, the index is split by the column count: with 3 columns, index 7 is
    // row 2, column 1. An index that passes the range check implies at least one column, so the
    // division is never by zero.
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        const auto at = static_cast<std::size_t>(index);
        if (cells_.size() <= at) cells_.resize(at + 1, 0);
        if (cells_[at] == 0) {
            const std::size_t columns = grid()->columnCount();
            cells_[at] = QAccessible::registerAccessibleInterface(
                new TableCellAccessible(grid(), at / columns, at % columns));
        }
        return QAccessible::accessibleInterface(cells_[at]);
    }
    // Finds only cells that child has already made; for others the answer is -1.
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (std::size_t i = 0; i < cells_.size(); ++i) {
            if (cells_[i] != 0 && QAccessible::accessibleInterface(cells_[i]) == child) return static_cast<int>(i);
        }
        return -1;
    }

private:
    AssistantTableGrid* grid() const { return static_cast<AssistantTableGrid*>(widget()); }
    mutable std::vector<QAccessible::Id> cells_;
};

// Returning null for other objects lets Qt go on to ask the remaining factories.
QAccessibleInterface* tableAccessibleFactory(const QString&, QObject* object) {
    if (auto* grid = qobject_cast<AssistantTableGrid*>(object)) return new TableGridAccessible(grid);
    return nullptr;
}

} // namespace

AssistantTableGrid::AssistantTableGrid(QWidget* parent) : QWidget(parent) {
    // The initializer of a function-local static runs once, so the first grid installs the factory
    // and later grids do not add it again.
    static const bool installed = (QAccessible::installFactory(tableAccessibleFactory), true);
    (void)installed;
    setObjectName(QStringLiteral("tableGrid"));
    setAccessibleName(QStringLiteral("Table"));
    setFocusPolicy(Qt::ClickFocus);
    // sizeHint is the exact size computed by placeRows, so a layout should neither stretch nor
    // squeeze the grid.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

AssistantTableGrid::~AssistantTableGrid() = default;

// Parses each cell's inline markup and measures it on an unwrapped line. The cells come back with
// width -1, which no column can have, so placeRows is bound to lay them out. columns_ and
// alignments_ must be set before this is called.
AssistantTableGrid::Row AssistantTableGrid::makeRow(const std::vector<std::string>& cells, bool header) {
    Row row;
    row.source = cells;
    // Short rows are padded with empty cells and surplus cells are dropped, so loops up to
    // columns_ can index any row's cells. The source is kept for comparing rows in setTable and
    // for rebuilding them after a font change.
    row.source.resize(columns_);
    QFont cellFont = font();
    if (header) cellFont.setWeight(QFont::DemiBold);
    for (std::size_t c = 0; c < columns_; ++c) {
        const StyledText styled = AssistantResponseParser::inlineText(row.source[c]);
        Cell cell;
        cell.text = QString::fromUtf8(styled.text.data(), static_cast<qsizetype>(styled.text.size()));
        cell.layout = std::make_unique<QTextLayout>(cell.text, cellFont);
        QTextOption option(textAlignment(c < alignments_.size() ? alignments_[c] : AssistantTableAlignment::leading));
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        cell.layout->setTextOption(option);
        cell.layout->setFormats(StyledTextFormats::formats(StyledLine{styled.text, styled.runs}, cell.text));
        // Its width unwrapped, for the column's width; laid out in the
        // column when the rows are placed.
        cell.layout->beginLayout();
        // Text with hard line breaks still gives several lines here, so the widest one counts.
        for (QTextLine line = cell.layout->createLine(); line.isValid(); line = cell.layout->createLine()) {
            line.setLineWidth(unwrapped);
            cell.natural = std::max(cell.natural, line.naturalTextWidth());
        }
        cell.layout->endLayout();
        row.cells.push_back(std::move(cell));
    }
    return row;
}

// Wraps the text at the given width and stacks its lines from y 0. The height is rounded up to a
// whole pixel, which keeps row tops and cellRect's integer coordinates exact. Recording the width
// lets placeRows skip this cell until its column changes.
void AssistantTableGrid::layOut(Cell& cell, int width) {
    qreal y = 0;
    cell.layout->beginLayout();
    for (QTextLine line = cell.layout->createLine(); line.isValid(); line = cell.layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    cell.layout->endLayout();
    cell.height = std::ceil(y);
    cell.width = width;
    ++cellLayouts_;
}

void AssistantTableGrid::setTable(const AssistantResponseTable& table) {
    // A change of headers, column count or alignments makes every row stale, since alignment is
    // baked into each layout. The test for empty rows_ also guards the front() call and makes the
    // first call build a header, even for a table without columns.
    const bool sameShape = table.headers.size() == columns_ && table.alignments == alignments_ && !rows_.empty() &&
                           rows_.front().source == table.headers;
    if (!sameShape) {
        rows_.clear();
        selection_.reset();
        columns_ = table.headers.size();
        alignments_ = table.alignments;
        rows_.push_back(makeRow(table.headers, true));
    }
    // Body rows that did not change keep their layouts.
    rows_.resize(std::min(rows_.size(), table.rows.size() + 1));
    // Table row r lives at rows_[r + 1], after the header. With 3 body rows shown and 4 given,
    // rows 0 to 2 are compared and row 3 is appended.
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        std::vector<std::string> cells = table.rows[r];
        // Stored sources were resized to columns_, so the incoming row needs the same padding, or
        // a short row would look changed on every update.
        cells.resize(columns_);
        if (r + 1 < rows_.size()) {
            if (rows_[r + 1].source == cells) continue;
            rows_[r + 1] = makeRow(cells, false);
        } else {
            rows_.push_back(makeRow(cells, false));
        }
    }
    // Rows may have been cut off above, and selectedText indexes rows_ without a check of its own.
    if (selection_ && selection_->row >= rows_.size()) selection_.reset();
    placeRows();
}

// Works in a fixed order: column widths need every cell's natural width, row heights need the
// wrapped cells, and tops need the heights. All rows are measured again each time, so a column can
// also become narrower when its widest cell goes away.
void AssistantTableGrid::placeRows() {
    // Each column as wide as its widest cell unwrapped, at most a cell's
    // width (longer text wraps there): a table of short cells fits where
    // it can, with no sideways scrolling.
    widths_.assign(columns_, narrowestColumn);
    for (const Row& row : rows_) {
        for (std::size_t c = 0; c < columns_; ++c) {
            // One spare pixel is added after rounding up: a natural width of 50.4 asks for 52. An
            // empty cell asks for 1 and is raised to narrowestColumn.
            const int natural = static_cast<int>(std::ceil(row.cells[c].natural)) + 1;
            widths_[c] = std::clamp(std::max(widths_[c], natural), narrowestColumn, cellWidth);
        }
    }
    // Cells whose column changed width (or that are new) are laid out again.
    for (Row& row : rows_) {
        row.height = 0;
        for (std::size_t c = 0; c < columns_; ++c) {
            if (row.cells[c].width != widths_[c]) layOut(row.cells[c], widths_[c]);
            row.height = std::max(row.height, row.cells[c].height);
        }
    }
    // With a header and one body row, each 20 high, the header's top is 1 + 12 = 13, the body's is
    // 13 + 20 + 21 = 54, and the total height is 74 + 13 = 87. A lone header keeps its divider but
    // has no gap below it, giving 13 + 20 + 11 + 13 = 57.
    qreal y = borderInset + padding;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        rows_[r].top = y;
        y += rows_[r].height;
        // A divider follows the header, and every body row but the last.
        if (r + 1 < rows_.size()) y += rowGap + 1 + rowGap;
        else if (r == 0) y += rowGap + 1;
    }
    const int columns = static_cast<int>(columns_);
    // Two columns of 100 and 60 give 26 + 20 + 160 = 206. The max keeps a table without columns
    // from subtracting a gap.
    int width = 2 * (borderInset + padding) + std::max(columns - 1, 0) * columnGap;
    for (const int column : widths_) width += column;
    size_ = QSize(width, static_cast<int>(std::ceil(y)) + padding + borderInset);
    updateGeometry();
    update();
}

QString AssistantTableGrid::cellText(std::size_t row, std::size_t column) const {
    if (row >= rows_.size() || column >= columns_) return {};
    return rows_[row].cells[column].text;
}

// The box takes the full row height, not the cell's own, so a click below short text in a tall row
// still hits that cell. With a first column 100 wide, the second starts at 13 + 20 + 100 = 133.
QRect AssistantTableGrid::cellRect(std::size_t row, std::size_t column) const {
    if (row >= rows_.size() || column >= columns_) return {};
    int x = borderInset + padding + static_cast<int>(column) * columnGap;
    for (std::size_t c = 0; c < column; ++c) x += widths_[c];
    return QRect(x, static_cast<int>(rows_[row].top), widths_[column], static_cast<int>(std::ceil(rows_[row].height)));
}

QSize AssistantTableGrid::sizeHint() const { return size_; }

QSize AssistantTableGrid::minimumSizeHint() const { return size_; }

void AssistantTableGrid::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal edge = borderInset - 0.5; // the 1-pixel line lies inside the border's edge
    const QRectF border = QRectF(0, 0, size_.width(), size_.height()).adjusted(edge, edge, -edge, -edge);
    painter.setPen(QPen(NimbraTheme::stroke(), 1));
    QPainterPath path;
    path.addRoundedRect(border, cornerRadius, cornerRadius);
    painter.drawPath(path);

    const qreal left = borderInset + padding;
    const qreal right = size_.width() - borderInset - padding;
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The divider test mirrors the one in placeRows and has to stay in step with it, or lines
    // would be drawn where no room was left.
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (r == 0 || r + 1 < rows_.size()) {
            const qreal y = rows_[r].top + rows_[r].height + rowGap;
            painter.fillRect(QRectF(left, y, right - left, 1), NimbraTheme::stroke());
        }
    }
    painter.setPen(palette().color(QPalette::WindowText));
    QTextCharFormat selected;
    selected.setBackground(palette().color(QPalette::Highlight));
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        // Row tops only increase, so the first row below the exposed area ends the loop.
        if (rows_[r].top > event->rect().bottom()) break;
        if (rows_[r].top + rows_[r].height < event->rect().top()) continue;
        for (std::size_t c = 0; c < columns_; ++c) {
            QList<QTextLayout::FormatRange> selections;
            if (selection_ && selection_->row == r && selection_->column == c &&
                selection_->anchor != selection_->cursor) {
                const int from = std::min(selection_->anchor, selection_->cursor);
                const int to = std::max(selection_->anchor, selection_->cursor);
                selections.append(QTextLayout::FormatRange{from, to - from, selected});
            }
            rows_[r].cells[c].layout->draw(&painter, cellRect(r, c).topLeft(), selections);
        }
    }
}

void AssistantTableGrid::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Sources are copied out before rows_ is cleared. The selection can stay, because the rebuilt
    // rows hold the same cells in the same order.
    if (event->type() != QEvent::FontChange || rows_.empty()) return;
    // Every cell is measured in the font: lay the table out again.
    std::vector<std::vector<std::string>> sources;
    for (const Row& row : rows_) sources.push_back(row.source);
    rows_.clear();
    rows_.push_back(makeRow(sources.front(), true));
    for (std::size_t r = 1; r < sources.size(); ++r) rows_.push_back(makeRow(sources[r], false));
    placeRows();
}

// Gaps between columns, dividers and the padding belong to no cell and give nullopt.
std::optional<std::pair<std::size_t, std::size_t>> AssistantTableGrid::cellAt(QPoint point) const {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        for (std::size_t c = 0; c < columns_; ++c) {
            if (cellRect(r, c).contains(point)) return std::pair{r, c};
        }
    }
    return std::nullopt;
}

// Needs a valid row and column, but the point may lie outside the cell: above the text gives 0,
// below it the text's length. A drag that leaves the cell therefore still extends the selection
// sensibly.
int AssistantTableGrid::offsetIn(std::size_t row, std::size_t column, QPointF point) const {
    const QTextLayout& layout = *rows_[row].cells[column].layout;
    const QPointF local = point - QPointF(cellRect(row, column).topLeft());
    if (local.y() < 0) return 0;
    for (int n = 0; n < layout.lineCount(); ++n) {
        const QTextLine line = layout.lineAt(n);
        if (local.y() < line.y() + line.height()) return line.xToCursor(local.x());
    }
    return static_cast<int>(rows_[row].cells[column].text.size());
}

void AssistantTableGrid::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const auto cell = cellAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || !cell) {
        // Only a left press outside the cells clears the selection; other buttons leave it, so a
        // right click can still copy it.
        if (event->button() == Qt::LeftButton) selection_.reset();
        update();
        return;
    }
    const int offset = offsetIn(cell->first, cell->second, event->position());
    // Anchor and cursor start equal, which counts as nothing selected until the mouse moves.
    selection_ = Selection{cell->first, cell->second, offset, offset};
    update();
}

void AssistantTableGrid::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || !selection_) return;
    // The row and column stay those of the press, so a drag over other cells changes only the
    // cursor offset.
    selection_->cursor = offsetIn(selection_->row, selection_->column, event->position());
    update();
}

QString AssistantTableGrid::selectedText() const {
    if (!selection_ || selection_->anchor == selection_->cursor) return {};
    // Dragging backwards puts the cursor before the anchor: anchor 7 and cursor 3 give 4
    // characters from offset 3.
    const int from = std::min(selection_->anchor, selection_->cursor);
    const int to = std::max(selection_->anchor, selection_->cursor);
    return rows_[selection_->row].cells[selection_->column].text.mid(from, to - from);
}

void AssistantTableGrid::copySelection() const {
    const QString text = selectedText();
    // An empty selection leaves the clipboard as it was.
    if (!text.isEmpty()) ReplyCopy::copyPlainText(text);
}

// Select All covers the cell that was last pressed, not the table. Without one, it goes to QWidget
// like any unhandled key, and a parent may take it.
void AssistantTableGrid::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
    } else if (event->matches(QKeySequence::SelectAll) && selection_) {
        selection_->anchor = 0;
        selection_->cursor = static_cast<int>(rows_[selection_->row].cells[selection_->column].text.size());
        update();
    } else {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void AssistantTableGrid::contextMenuEvent(QContextMenuEvent* event) {
    ReplyCopy::popUpMenu(this, event->globalPos(), !selectedText().isEmpty(), [this] { copySelection(); });
}

void AssistantTableGrid::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // The focus reason decides, so losing focus does not by itself end the selection.
    if (ReplyCopy::endsSelection(event->reason())) {
        selection_.reset();
        update();
    }
}

} // namespace nimbra::gui
