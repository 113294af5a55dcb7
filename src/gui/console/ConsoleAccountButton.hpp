#pragma once

// The account button in the sidebar's footer: a person symbol in an accent
// disc, the account's name (cut in the middle when long) and under it the
// capture dot and the capture status; a mini spinner while the account is
// busy. It is drawn as one control, so screen readers hear its name, value
// and tooltip, not its parts.
//
//     auto* account = new ConsoleAccountButton;
//     account->apply(ConsoleSidebarPolicy::accountButton(input), CaptureDotColor::accent, "Recording");
//
// Thread-safety: GUI thread only.

#include <QtGui/QColor>
#include <QtWidgets/QAbstractButton>

#include "appcore/console/ConsoleSidebarPolicy.hpp"

namespace nimbra::gui {

class ActivitySpinner;

class ConsoleAccountButton final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int discSize = 42;
    static constexpr int symbolSize = 21;
    static constexpr int spacing = 12;
    static constexpr int lineSpacing = 5;
    static constexpr int dotSize = 7;
    static constexpr int dotSpacing = 6;
    static constexpr int nameSize = 13;
    static constexpr int statusSize = 12;
    static constexpr int verticalInset = 9;

    explicit ConsoleAccountButton(QWidget* parent = nullptr);
    ~ConsoleAccountButton() override;

    void apply(const AccountButton& button, CaptureDotColor dot, const QString& captureStatus);

    const QString& name() const { return name_; }
    const QString& captureStatus() const { return captureStatus_; }
    const QColor& dotColor() const { return dotColor_; }
    ActivitySpinner* spinner() const { return spinner_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString name_;
    QString captureStatus_;
    QColor dotColor_;
    ActivitySpinner* spinner_ = nullptr;
};

// The theme colour of a capture dot.
QColor captureDotColour(CaptureDotColor colour);

} // namespace nimbra::gui
