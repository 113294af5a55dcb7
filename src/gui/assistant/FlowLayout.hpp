#pragma once

// A layout that puts its items in rows like words in a paragraph, each at
// its ideal size (`FlowArrangement` decides the rows): rows leading-aligned,
// items hanging from the row's top, an item wider than the width alone on
// its row. It has a height for each width.
//
//     auto* flow = new FlowLayout(8, widget);
//     flow->addWidget(new QPushButton("Summarize this meeting"));
//
// Thread-safety: GUI thread only.

#include <vector>

#include <QtWidgets/QLayout>

#include "appcore/assistant/FlowArrangement.hpp"

namespace nimbra::gui {

class FlowLayout final : public QLayout {
public:
    explicit FlowLayout(int spacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<FlowSize> sizes() const;

    std::vector<QLayoutItem*> items_;
    int gap_;
};

} // namespace nimbra::gui
