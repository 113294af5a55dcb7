#pragma once

// The column of a reply's blocks: one under the other, `spacing` apart, each
// as wide as the column and as high as it asks for at that width. While a
// reply streams only its last blocks change, so the column remembers each
// block's height, hints and place for the width it last laid out; after a
// change it asks every block again, which costs a block whose size did not
// change only a look into its layout item's size cache (Qt clears that cache
// when the widget announces a new size), and measures and places again only
// from the first block whose height changed. A box layout would recompute
// and place every block of a long reply on every streamed frame.
//
//     auto* column = new ReplyColumnLayout(view);
//     column->addWidget(paragraph);
//
// Thread-safety: GUI thread only.

#include <cstddef>
#include <vector>

#include <QtWidgets/QLayout>

namespace nimbra::gui {

class ReplyColumnLayout final : public QLayout {
    Q_OBJECT

public:
    explicit ReplyColumnLayout(QWidget* parent = nullptr);
    ~ReplyColumnLayout() override;

    // Replaces the widget at `index` (the old one is removed, not deleted).
    void replaceWidgetAt(int index, QWidget* widget);

    // How many times a block was measured or placed anew (not merely found
    // unchanged).
    std::size_t measurementsForTesting() const noexcept { return measurements_; }
    std::size_t placementsForTesting() const noexcept { return placements_; }

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override { return static_cast<int>(entries_.size()); }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    QSize maximumSize() const override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    void invalidate() override;

private:
    struct Entry {
        QLayoutItem* item = nullptr;
        int top = 0;    // relative to the first block's top
        int height = 0; // at `measuredWidth_`
        QSize hint{};
        QSize minimum{};
    };

    void markFrom(std::size_t index) noexcept;
    // Heights and tops of every block for the content width `width`.
    void measure(int width) const;
    // Size hints and minimum sizes of every block.
    void gatherHints() const;
    // After an invalidation: the first block whose height or hints differ
    // from the ones kept marks the rest.
    void verify(int width) const;
    int contentHeight() const;

    mutable std::vector<Entry> entries_;
    mutable int measuredWidth_ = -1;
    // Entries before these indices hold their values for the current state.
    mutable std::size_t measuredUpTo_ = 0;
    mutable std::size_t hintsUpTo_ = 0;
    mutable std::size_t placedUpTo_ = 0;
    QRect placedRect_;
    mutable bool verify_ = false;
    mutable std::size_t measurements_ = 0;
    std::size_t placements_ = 0;
};

} // namespace nimbra::gui
