#include "gui/reply/ReplyColumnLayout.hpp"

#include <algorithm>

#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

namespace nimbra::gui {

namespace {

// The height a block asks for at `width`, from its item's size cache (Qt
// clears that cache when the widget announces a new size).
int blockHeight(const QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

} // namespace

ReplyColumnLayout::ReplyColumnLayout(int spacing) : spacing_(spacing) {}

ReplyColumnLayout::~ReplyColumnLayout() {
    for (Entry& entry : entries_) delete entry.item;
}

QWidget* ReplyColumnLayout::widgetAt(std::size_t index) const {
    return index < entries_.size() ? entries_[index].item->widget() : nullptr;
}

void ReplyColumnLayout::markFrom(std::size_t index) noexcept {
    measuredUpTo_ = std::min(measuredUpTo_, index);
    hintsUpTo_ = std::min(hintsUpTo_, index);
    placedUpTo_ = std::min(placedUpTo_, index);
}

void ReplyColumnLayout::append(QWidget* widget) {
    markFrom(entries_.size());
    entries_.push_back(Entry{new QWidgetItemV2(widget)});
}

void ReplyColumnLayout::replaceAt(std::size_t index, QWidget* widget) {
    if (index >= entries_.size()) return;
    delete entries_[index].item;
    entries_[index].item = new QWidgetItemV2(widget);
    markFrom(index);
}

void ReplyColumnLayout::truncate(std::size_t count) {
    while (entries_.size() > count) {
        delete entries_.back().item;
        entries_.pop_back();
    }
    std::erase_if(suspects_, [count](std::size_t index) { return index >= count; });
    markFrom(entries_.size());
}

void ReplyColumnLayout::blockChanged(std::size_t index) {
    if (index >= entries_.size()) return;
    if (QWidget* widget = entries_[index].item->widget()) {
        // A block with a layout of its own (code, a table) hears of its new
        // content from a widget inside it, which leaves the rows nested in
        // that layout with the heights they had: activating it brings them up
        // to date now rather than on the next turn of the event loop.
        if (QLayout* layout = widget->layout()) layout->activate();
        // Its item's size cache may still hold the old size.
        widget->updateGeometry();
    }
    markFrom(index);
}

void ReplyColumnLayout::blockMayHaveChanged(std::size_t index) {
    if (index < entries_.size()) suspects_.push_back(index);
}

bool ReplyColumnLayout::differs(std::size_t index, int width) const {
    ++checks_;
    const Entry& entry = entries_[index];
    if (index < measuredUpTo_ && width >= 0 && blockHeight(entry.item, width) != entry.height) return true;
    return index < hintsUpTo_ && (entry.item->sizeHint() != entry.hint || entry.item->minimumSize() != entry.minimum);
}

void ReplyColumnLayout::verify(int width) const {
    std::size_t first = entries_.size();
    if (verify_) {
        for (std::size_t i = 0; i < std::min(std::max(measuredUpTo_, hintsUpTo_), entries_.size()); ++i) {
            if (differs(i, width)) {
                first = i;
                break;
            }
        }
    } else {
        for (const std::size_t i : suspects_) {
            if (i < first && i < entries_.size() && differs(i, width)) first = i;
        }
    }
    verify_ = false;
    suspects_.clear();
    // A block that asks for another size moves every block below it.
    measuredUpTo_ = std::min(measuredUpTo_, first);
    placedUpTo_ = std::min(placedUpTo_, first);
    hintsUpTo_ = std::min(hintsUpTo_, first);
}

void ReplyColumnLayout::measure(int width) const {
    if (width != measuredWidth_) {
        measuredWidth_ = width;
        measuredUpTo_ = 0;
    }
    verify(width);
    for (std::size_t i = measuredUpTo_; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        entry.top = i == 0 ? 0 : entries_[i - 1].top + entries_[i - 1].height + spacing_;
        entry.height = blockHeight(entry.item, width);
        ++measurements_;
    }
    measuredUpTo_ = entries_.size();
}

void ReplyColumnLayout::gatherHints() const {
    verify(measuredWidth_);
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
    measure(std::max(0, width));
    return contentHeight();
}

QSize ReplyColumnLayout::sizeHint() const {
    gatherHints();
    int width = 0;
    for (const Entry& entry : entries_) width = std::max(width, entry.hint.width());
    // The height at the width last laid out keeps the measurements of that
    // width. Before any, the blocks' own hints: measuring at a width the
    // column may never get would lay a long reply out twice.
    if (measuredWidth_ >= 0) return {width, heightForWidth(measuredWidth_)};
    int height = 0;
    for (const Entry& entry : entries_) height += entry.hint.height();
    if (!entries_.empty()) height += spacing_ * static_cast<int>(entries_.size() - 1);
    return {width, height};
}

QSize ReplyColumnLayout::minimumSize() const {
    gatherHints();
    int width = 0;
    for (const Entry& entry : entries_) width = std::max(width, entry.minimum.width());
    return {width, 0};
}

void ReplyColumnLayout::setGeometry(const QRect& rect) {
    measure(std::max(0, rect.width()));
    // The blocks' places depend on the column's left, top and width, not on
    // its height.
    if (rect.topLeft() != placedRect_.topLeft() || rect.width() != placedRect_.width()) placedUpTo_ = 0;
    placedRect_ = rect;
    for (std::size_t i = placedUpTo_; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        entry.item->setGeometry(QRect(rect.x(), rect.y() + entry.top, rect.width(), entry.height));
        ++placements_;
    }
    placedUpTo_ = entries_.size();
}

} // namespace nimbra::gui
