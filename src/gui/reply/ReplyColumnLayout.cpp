#include "gui/reply/ReplyColumnLayout.hpp"

#include <algorithm>

#include <QtWidgets/QWidget>

namespace nimbra::gui {

ReplyColumnLayout::ReplyColumnLayout(QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
    // The blocks' minimum sizes are no floor for the reply: it is as high as
    // its height for the width it gets.
    setSizeConstraint(QLayout::SetNoConstraint);
}

ReplyColumnLayout::~ReplyColumnLayout() {
    for (Entry& entry : entries_) delete entry.item;
}

void ReplyColumnLayout::markFrom(std::size_t index) noexcept {
    measuredUpTo_ = std::min(measuredUpTo_, index);
    hintsUpTo_ = std::min(hintsUpTo_, index);
    placedUpTo_ = std::min(placedUpTo_, index);
}

void ReplyColumnLayout::invalidate() {
    // A block's size change reaches here without saying which block (and
    // every activation passes here too): the blocks are asked again.
    verify_ = true;
    QLayout::invalidate();
}

void ReplyColumnLayout::verify(int width) const {
    if (!verify_) return;
    verify_ = false;
    for (std::size_t i = 0; i < std::min(measuredUpTo_, entries_.size()); ++i) {
        const Entry& entry = entries_[i];
        QLayoutItem* item = entry.item;
        const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
        if (height != entry.height) {
            measuredUpTo_ = i;
            placedUpTo_ = std::min(placedUpTo_, i);
            break;
        }
    }
    for (std::size_t i = 0; i < std::min(hintsUpTo_, entries_.size()); ++i) {
        const Entry& entry = entries_[i];
        if (entry.item->sizeHint() != entry.hint || entry.item->minimumSize() != entry.minimum) {
            hintsUpTo_ = i;
            break;
        }
    }
}

void ReplyColumnLayout::addItem(QLayoutItem* item) {
    markFrom(entries_.size());
    entries_.push_back(Entry{item});
    QLayout::invalidate();
}

QLayoutItem* ReplyColumnLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? entries_[static_cast<std::size_t>(index)].item : nullptr;
}

QLayoutItem* ReplyColumnLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    const auto at = static_cast<std::size_t>(index);
    QLayoutItem* item = entries_[at].item;
    entries_.erase(entries_.begin() + index);
    markFrom(at);
    QLayout::invalidate();
    return item;
}

void ReplyColumnLayout::replaceWidgetAt(int index, QWidget* widget) {
    if (index < 0 || index >= count()) return;
    const auto at = static_cast<std::size_t>(index);
    QLayoutItem* old = entries_[at].item;
    if (QWidget* gone = old->widget()) gone->hide();
    addChildWidget(widget);
    entries_[at].item = new QWidgetItemV2(widget);
    delete old;
    markFrom(at);
    QLayout::invalidate();
}

void ReplyColumnLayout::measure(int width) const {
    if (width != measuredWidth_) {
        measuredWidth_ = width;
        measuredUpTo_ = 0;
        verify_ = false;
    }
    verify(width);
    for (std::size_t i = measuredUpTo_; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        entry.top = i == 0 ? 0 : entries_[i - 1].top + entries_[i - 1].height + spacing();
        QLayoutItem* item = entry.item;
        entry.height = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
        ++measurements_;
    }
    measuredUpTo_ = entries_.size();
}

void ReplyColumnLayout::gatherHints() const {
    if (measuredWidth_ >= 0) verify(measuredWidth_);
    for (std::size_t i = hintsUpTo_; i < entries_.size(); ++i) {
        entries_[i].hint = entries_[i].item->sizeHint();
        entries_[i].minimum = entries_[i].item->minimumSize();
    }
    hintsUpTo_ = entries_.size();
}

int ReplyColumnLayout::contentHeight() const {
    if (entries_.empty()) return 0;
    const Entry& last = entries_.back();
    return last.top + last.height;
}

int ReplyColumnLayout::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    measure(std::max(0, width - margins.left() - margins.right()));
    return contentHeight() + margins.top() + margins.bottom();
}

QSize ReplyColumnLayout::sizeHint() const {
    gatherHints();
    int width = 0;
    for (const Entry& entry : entries_) width = std::max(width, entry.hint.width());
    const QMargins margins = contentsMargins();
    // The height at the width last laid out keeps the measurements of that
    // width; before any, at the widest hint.
    const int measured = measuredWidth_ >= 0 ? measuredWidth_ + margins.left() + margins.right()
                                             : width + margins.left() + margins.right();
    return {width + margins.left() + margins.right(), heightForWidth(measured)};
}

QSize ReplyColumnLayout::minimumSize() const {
    gatherHints();
    int width = 0;
    for (const Entry& entry : entries_) width = std::max(width, entry.minimum.width());
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), margins.top() + margins.bottom()};
}

QSize ReplyColumnLayout::maximumSize() const { return {QLAYOUTSIZE_MAX, QLAYOUTSIZE_MAX}; }

void ReplyColumnLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect area = rect.marginsRemoved(contentsMargins());
    measure(std::max(0, area.width()));
    // The blocks' places depend on the column's left, top and width, not on
    // its height.
    if (area.topLeft() != placedRect_.topLeft() || area.width() != placedRect_.width()) placedUpTo_ = 0;
    placedRect_ = area;
    for (std::size_t i = placedUpTo_; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        entry.item->setGeometry(QRect(area.x(), area.y() + entry.top, area.width(), entry.height));
        ++placements_;
    }
    placedUpTo_ = entries_.size();
}

} // namespace nimbra::gui
