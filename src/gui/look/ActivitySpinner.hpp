#pragma once

// A small indeterminate progress indicator: twelve ticks around a centre,
// the brightest one turning while the spinner is shown. It has no text; set
// its accessible name to say what is in progress.
//
//     auto* spinner = new ActivitySpinner(ActivitySpinner::small);
//     spinner->setAccessibleName(QStringLiteral("Preparing meeting"));
//
// Thread-safety: GUI thread only.

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

class QTimer;

namespace nimbra::gui {

class ActivitySpinner final : public QWidget {
    Q_OBJECT

public:
    static constexpr int small = 16;
    static constexpr int mini = 12;

    explicit ActivitySpinner(int size = small, QWidget* parent = nullptr);
    ~ActivitySpinner() override;

    void setColor(const QColor& color);
    const QColor& color() const { return color_; }
    bool isSpinning() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor color_;
    QTimer* timer_ = nullptr;
    int step_ = 0;
};

} // namespace nimbra::gui
