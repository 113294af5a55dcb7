#pragma once

// The column of a reply's blocks: one under the other, `spacing` apart, each
// as wide as the column and as high as it asks for at that width. The reply
// view owns it and drives it from its own geometry; it is not a QLayout, on
// purpose: showing a new block of a widget that has a layout activates every
// layout up to the window, and every activation asks every block again, so a
// long streamed reply would be laid out whole several times per frame.
//
// While a reply streams only its last blocks change, and the view says
// which (`blockChanged`, `append`, `replaceAt`, `truncate`): the column keeps
// each block's height, hints and place for the width it last laid out, and
// measures and places again only from the first changed block. A block that
// may have changed size on its own (its font, its style, a layout request of
// its own) is named by the view (`blockMayHaveChanged`): only those blocks
// are asked again, so a frame's check does not walk a long reply. After
// `verifyAll` (the view was shown again) every block is asked, which costs a
// block whose size did not change only a look into its item's size cache.
//
//     ReplyColumnLayout column(14);
//     column.append(paragraph);
//     column.setGeometry(view->rect());
//
// Thread-safety: GUI thread only.

#include <cstddef>
#include <vector>

#include <QtCore/QRect>
#include <QtCore/QSize>

class QLayoutItem;
class QWidget;

namespace nimbra::gui {

class ReplyColumnLayout final {
public:
    explicit ReplyColumnLayout(int spacing);
    ~ReplyColumnLayout();
    ReplyColumnLayout(const ReplyColumnLayout&) = delete;
    ReplyColumnLayout& operator=(const ReplyColumnLayout&) = delete;

    std::size_t count() const noexcept { return entries_.size(); }
    QWidget* widgetAt(std::size_t index) const;

    // The column does not own the widgets; it forgets them before they go.
    void append(QWidget* widget);
    // Puts `widget` in place of the one at `index` (which is forgotten, not deleted).
    void replaceAt(std::size_t index, QWidget* widget);
    // Forgets the blocks from `count` on.
    void truncate(std::size_t count);
    // The block at `index` shows something else: it is measured again.
    void blockChanged(std::size_t index);
    // The block at `index` may have changed its size on its own: it is asked
    // again before the next measurement.
    void blockMayHaveChanged(std::size_t index);
    // Any block may have changed its size: every block is asked again.
    void verifyAll() noexcept { verify_ = true; }

#if defined(NIMBRA_TESTING_SEAMS)
    // How many blocks the checks after a possible change of size asked.
    std::size_t checksForTesting() const noexcept { return checks_; }
    // How many times a block was measured or placed anew (not merely found
    // unchanged).
    std::size_t measurementsForTesting() const noexcept { return measurements_; }
    std::size_t placementsForTesting() const noexcept { return placements_; }
#endif

    QSize sizeHint() const;
    QSize minimumSize() const;
    int heightForWidth(int width) const;
    // Places the blocks in `rect` (its height does not matter).
    void setGeometry(const QRect& rect);

private:
    struct Entry {
        QLayoutItem* item = nullptr;
        int top = 0;    // relative to the first block's top
        int height = 0; // at `measuredWidth_`
        QSize hint{};
        QSize minimum{};
    };

    void markFrom(std::size_t index) noexcept;
    // Heights and tops of every block for the width `width`.
    void measure(int width) const;
    // Size hints and minimum sizes of every block.
    void gatherHints() const;
    // After `verifyAll` or `blockMayHaveChanged`: the first block asked
    // whose height (at `width`, when one was measured) or hints differ from
    // the ones kept marks the rest.
    void verify(int width) const;
    // Whether the block at `index` asks for other values than the ones kept.
    bool differs(std::size_t index, int width) const;
    int contentHeight() const;

    int spacing_;
    mutable std::vector<Entry> entries_;
    mutable int measuredWidth_ = -1;
    // Entries before these indices hold their values for the current state.
    mutable std::size_t measuredUpTo_ = 0;
    mutable std::size_t hintsUpTo_ = 0;
    mutable std::size_t placedUpTo_ = 0;
    QRect placedRect_;
    mutable bool verify_ = false;
    // Blocks to ask again (unsorted, may repeat).
    mutable std::vector<std::size_t> suspects_;
    mutable std::size_t checks_ = 0;
    mutable std::size_t measurements_ = 0;
    std::size_t placements_ = 0;
};

} // namespace nimbra::gui
