#pragma once

// A scroll area that scrolls only sideways and is exactly as tall as its
// content (plus the scroll bar where the content is wider than the area):
// code lines and wide tables scroll instead of wrapping or being squeezed,
// and never get a height limit. Its height depends on its width only
// through the scroll bar, which it reports as a height for width, so the
// layouts above it stay right when the width changes. The content keeps its
// minimum size hint; call `refresh` after it changed.
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QScrollArea>

namespace nimbra::gui {

class SidewaysScrollArea final : public QScrollArea {
public:
    explicit SidewaysScrollArea(QWidget* parent = nullptr);

    // Takes `content` to scroll; it keeps the ground of what is behind the
    // area (a scroll area would fill its content with the window colour).
    void setContent(QWidget* content);
    // Sizes the content and asks for a new layout after it changed.
    void refresh();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QSize contentSize() const;
    int barHeight() const;
};

} // namespace nimbra::gui
