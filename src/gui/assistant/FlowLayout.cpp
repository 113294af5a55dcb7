/*
 * Measures its items and leaves the arrangement in rows to `FlowArrangement`. `sizes` feeds the
 * height for a width, the size hint and the final placement alike, so with the same width the
 * height asked for beforehand fits the rows placed later. The layout owns its items until `takeAt`
 * hands one out.
 */
#include "gui/assistant/FlowLayout.hpp"

#include <algorithm>
#include <cmath>

#include <QtWidgets/QWidget>

namespace nimbra::gui {

// The gap is fixed here: the arrangement uses `gap_`, not QLayout's own spacing.
FlowLayout::FlowLayout(int spacing, QWidget* parent) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    // Deletes the layout items only; the widgets they stand for belong to their parent widget.
    for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    // QLayout's contract asks for null past the end, which is how callers that walk the items know
    // where to stop.
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    // Later items move down by one index, and the caller now owns the item.
    items_.erase(items_.begin() + index);
    return item;
}

std::vector<FlowSize> FlowLayout::sizes() const {
    std::vector<FlowSize> all;
    all.reserve(items_.size());
    for (const QLayoutItem* item : items_) {
        // A hidden widget's item counts as empty and takes 0 × 0, but keeps its entry, so that the
        // sizes stay in step with `items_`.
        const QSize ideal = item->isEmpty() ? QSize(0, 0) : item->sizeHint();
        all.push_back({static_cast<double>(ideal.width()), static_cast<double>(ideal.height())});
    }
    return all;
}

int FlowLayout::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    // Margins wider than the width leave 0, not a negative width.
    const FlowSize size =
        FlowArrangement::measure(std::max(0, width - margins.left() - margins.right()), sizes(), gap_);
    return static_cast<int>(std::ceil(size.height)) + margins.top() + margins.bottom();
}

QSize FlowLayout::sizeHint() const {
    // Without a width, all items on one row.
    const QMargins margins = contentsMargins();
    const FlowSize size = FlowArrangement::measure(std::nullopt, sizes(), gap_);
    return QSize(static_cast<int>(std::ceil(size.width)) + margins.left() + margins.right(),
                 static_cast<int>(std::ceil(size.height)) + margins.top() + margins.bottom());
}

QSize FlowLayout::minimumSize() const {
    // As narrow as the widest item.
    QSize minimum;
    for (const FlowSize& size : sizes()) {
        minimum = minimum.expandedTo(QSize(static_cast<int>(std::ceil(size.width)), static_cast<int>(size.height)));
    }
    const QMargins margins = contentsMargins();
    return minimum + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect area = rect.marginsRemoved(contentsMargins());
    const std::vector<FlowSize> all = sizes();
    const std::vector<FlowPlacement> placed = FlowArrangement::place(
        FlowBounds{static_cast<double>(area.x()), static_cast<double>(area.y()), static_cast<double>(area.width())},
        all, gap_);
    for (std::size_t index = 0; index < items_.size(); ++index) {
        // Relies on one placement for each size, in the same order.
        const FlowPlacement& at = placed[index];
        items_[index]->setGeometry(QRect(static_cast<int>(at.x), static_cast<int>(at.y), static_cast<int>(at.width),
                                         static_cast<int>(at.height)));
    }
}

} // namespace nimbra::gui
