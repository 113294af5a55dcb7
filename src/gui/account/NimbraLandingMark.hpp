#pragma once

// The landing's product mark: two rounded squares, the darker one turned
// back by 14° up and to the left, the lighter one turned by 17° down and to
// the right, each 60 % of the frame's smaller side. With reduced
// transparency they are opaque and have no edge; otherwise both are the
// accent at half opacity with a faint white edge. Decoration only.
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QWidget>

namespace nimbra::gui {

class NimbraLandingMark final : public QWidget {
    Q_OBJECT

public:
    static constexpr int frame = 84;

    explicit NimbraLandingMark(QWidget* parent = nullptr);
    ~NimbraLandingMark() override;

    void setReduceTransparency(bool reduce);
    bool reduceTransparency() const { return reduceTransparency_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool reduceTransparency_ = true;
};

} // namespace nimbra::gui
