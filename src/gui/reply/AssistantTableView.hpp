#pragma once

// One pipe table of a reply: the painted grid in a sideways scroll area
// (a wide table scrolls instead of being squeezed), or, for a table over the
// view's size gate, the notice "This table is too large to display.".
// It places its one shown child itself, with no layout: a long reply makes
// one per table while it streams. The notice is made the first time a table
// is over the gate.
//
//     auto* view = new AssistantTableView;
//     view->setTable(table);          // again while the table streams
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QWidget>

#include "appcore/reply/AssistantResponseBlock.hpp"

class QLabel;

namespace nimbra::gui {

class AssistantTableGrid;
class SidewaysScrollArea;

class AssistantTableView : public QWidget {
    Q_OBJECT

public:
    explicit AssistantTableView(QWidget* parent = nullptr);

    void setTable(const AssistantResponseTable& table);

    // Whether the grid is shown (false: the notice).
    bool showsGrid() const;
    AssistantTableGrid* grid() const noexcept { return grid_; }
    SidewaysScrollArea* scrollArea() const noexcept { return scroll_; }
    // The notice, once a table was over the gate (null before).
    QLabel* notice() const noexcept { return notice_; }
#if defined(NIMBRA_TESTING_SEAMS)
    // How many times a table was handed over.
    std::size_t contentUpdatesForTesting() const noexcept { return contentUpdates_; }
#endif

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The grid's area or the notice, whichever shows.
    QWidget* shown() const;
    void place();

    SidewaysScrollArea* scroll_;
    AssistantTableGrid* grid_;
    QLabel* notice_ = nullptr;
    std::size_t contentUpdates_ = 0;
};

} // namespace nimbra::gui
