#pragma once

// One pipe table of a reply: the painted grid in a sideways scroll area
// (a wide table scrolls instead of being squeezed), or, for a table over the
// view's size gate, the notice "This table is too large to display.".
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
    QLabel* notice() const noexcept { return notice_; }
    // How many times a table was handed over.
    std::size_t contentUpdatesForTesting() const noexcept { return contentUpdates_; }

private:
    SidewaysScrollArea* scroll_;
    AssistantTableGrid* grid_;
    QLabel* notice_;
    std::size_t contentUpdates_ = 0;
};

} // namespace nimbra::gui
