#pragma once

// One row of the console's sidebar: a symbol and a title on a rounded
// background that shows when the row is selected (white at 7.5 %) or hovered
// (3.5 %). The whole rounded rectangle takes the click. The row is a
// checkable button whose checked state is the selection, so screen readers
// hear "selected"; a click never changes it by itself: the sidebar marks the
// row of the page the model shows.
//
//     auto* row = new ConsoleNavigationRow(QStringLiteral("Home"), "house");
//     connect(row, &QAbstractButton::clicked, …);
//     row->setSelected(true);
//
// Thread-safety: GUI thread only.

#include <string>
#include <string_view>

#include <QtWidgets/QAbstractButton>


namespace nimbra::gui {

class ConsoleNavigationRow final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int minimumHeight = 47;
    static constexpr int horizontalInset = 16;
    static constexpr int spacing = 15;
    static constexpr int symbolSize = 18;
    static constexpr int symbolWidth = 25;
    static constexpr int titleSize = 14;
    static constexpr double cornerRadius = 9;
    static constexpr double selectedOpacity = 0.075;
    static constexpr double hoverOpacity = 0.035;

    ConsoleNavigationRow(const QString& title, std::string_view symbol, QWidget* parent = nullptr);
    ~ConsoleNavigationRow() override;

    void setSelected(bool selected);
    bool isSelected() const { return isChecked(); }
    bool isHovering() const { return hovering_; }
    // The fill's opacity now: selection first, then hover.
    double backgroundOpacity() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void nextCheckState() override {}
    bool hitButton(const QPoint& position) const override;

private:
    std::string symbol_;
    bool hovering_ = false;
};

} // namespace nimbra::gui
