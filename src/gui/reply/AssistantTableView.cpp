#include "gui/reply/AssistantTableView.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "appcore/reply/AssistantTablePolicy.hpp"
#include "gui/reply/AssistantTableGrid.hpp"
#include "gui/reply/SidewaysScrollArea.hpp"

namespace nimbra::gui {

AssistantTableView::AssistantTableView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("table"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    scroll_ = new SidewaysScrollArea(this);
    scroll_->setObjectName(QStringLiteral("tableScroll"));
    scroll_->setAccessibleName(QStringLiteral("Table"));
    grid_ = new AssistantTableGrid;
    scroll_->setContent(grid_);
    column->addWidget(scroll_);

    notice_ = new QLabel(QString::fromUtf8(AssistantTablePolicy::tooLargeNotice), this);
    notice_->setObjectName(QStringLiteral("tableTooLarge"));
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(notice_);
    notice_->hide();
}

void AssistantTableView::setTable(const AssistantResponseTable& table) {
    ++contentUpdates_;
    const bool fits = AssistantTablePolicy::fitsView(table);
    if (fits) {
        grid_->setTable(table);
        scroll_->refresh();
    } else {
        // Nothing of an oversized table is laid out.
        grid_->setTable(AssistantResponseTable{});
    }
    scroll_->setVisible(fits);
    notice_->setVisible(!fits);
}

bool AssistantTableView::showsGrid() const { return !scroll_->isHidden(); }

} // namespace nimbra::gui
