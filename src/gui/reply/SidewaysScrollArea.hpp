#pragma once

// An area that scrolls only sideways and is exactly as tall as its content
// (plus the scroll bar where the content is wider than the area): code lines
// and wide tables scroll instead of wrapping or being squeezed, and never get
// a height limit. Its height depends on its width only through the scroll
// bar, which it reports as a height for width, so the layouts above it stay
// right when the width changes. The content keeps its minimum size hint;
// call `refresh` after it changed.
//
// It is a plain widget that moves its content, not a QScrollArea: a long
// reply makes one per code block and table while it streams, and a scroll
// area's viewport and two scroll bars cost more to make and show than the
// block itself. The one scroll bar is made the first time the content is
// wider than the area (or it is asked for). A sideways wheel turn scrolls;
// an upright one goes on to the view around it. While the content is wider,
// the area takes the keyboard focus by Tab, and the arrow, Home and End
// keys scroll it.
//
// Thread-safety: GUI thread only.

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QScrollBar;

namespace nimbra::gui {

class SidewaysScrollArea final : public QWidget {
public:
    explicit SidewaysScrollArea(QWidget* parent = nullptr);

    // Takes `content` to scroll; it keeps the ground of what is behind the
    // area (it is not filled with the window colour).
    void setContent(QWidget* content);
    QWidget* widget() const noexcept { return content_; }
    // Sizes the content and asks for a new layout after it changed.
    void refresh();

    // The sideways scroll bar (made on first use; hidden while the content fits).
    QScrollBar* horizontalScrollBar() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QSize contentSize() const;
    int barHeight() const;
    // Places the content and the scroll bar for the area's size.
    void place();

    QPointer<QWidget> content_;
    mutable QScrollBar* bar_ = nullptr;
};

} // namespace nimbra::gui
