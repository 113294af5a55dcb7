/*
 * Switches one table between a scrollable grid and a notice, and gives whichever is showing the
 * view's full width. The size hints, heightForWidth and place go through shown(), so the view's
 * reported size and its child's geometry follow the same widget. Both setTable and a child's
 * layout request announce the new size and then place the child again.
 */
#include "gui/reply/AssistantTableView.hpp"

#include <QtWidgets/QLabel>

#include "appcore/reply/AssistantTablePolicy.hpp"
#include "gui/reply/AssistantTableGrid.hpp"
#include "gui/reply/SidewaysScrollArea.hpp"

namespace nimbra::gui {

AssistantTableView::AssistantTableView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("table"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    scroll_ = new SidewaysScrollArea(this);
    scroll_->setObjectName(QStringLiteral("tableScroll"));
    scroll_->setAccessibleName(QStringLiteral("Table"));
    grid_ = new AssistantTableGrid;
    scroll_->setContent(grid_);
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
        if (notice_ == nullptr) {
            notice_ = new QLabel(QString::fromUtf8(AssistantTablePolicy::tooLargeNotice), this);
            notice_->setObjectName(QStringLiteral("tableTooLarge"));
            notice_->setTextFormat(Qt::PlainText);
            notice_->setWordWrap(true);
            notice_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
            notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        }
    }
    // Visibility has to change before updateGeometry and place, since both depend on shown(),
    // which reads it.
    scroll_->setVisible(fits);
    if (notice_ != nullptr) notice_->setVisible(!fits);
    updateGeometry();
    place();
}

// Asks isHidden rather than isVisible, so the answer is right even while the view itself is not on
// screen.
bool AssistantTableView::showsGrid() const { return !scroll_->isHidden(); }

QWidget* AssistantTableView::shown() const {
    // Until a notice exists the scroll area is returned whatever its state, so callers never get
    // null.
    return showsGrid() || notice_ == nullptr ? static_cast<QWidget*>(scroll_) : notice_;
}

QSize AssistantTableView::sizeHint() const { return shown()->sizeHint(); }

QSize AssistantTableView::minimumSizeHint() const { return shown()->minimumSizeHint(); }

int AssistantTableView::heightForWidth(int width) const { return shown()->heightForWidth(width); }

bool AssistantTableView::event(QEvent* event) {
    // The grid's area or the notice asked for a new size.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        place();
    }
    return QWidget::event(event);
}

void AssistantTableView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

// The height is the one the child needs at this width, not the view's current height.
void AssistantTableView::place() { shown()->setGeometry(0, 0, width(), heightForWidth(width())); }

} // namespace nimbra::gui
