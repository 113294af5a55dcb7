#pragma once

// The button of a page's main action: its label in the body size at
// semibold weight, dark on an accent rounded rectangle, which dims to 75 %
// while the button is held down. A disabled one is drawn faded.
//
//     auto* start = new PrimaryButton(QStringLiteral("Start meeting"));
//     connect(start, &QPushButton::clicked, …);
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QPushButton>

namespace nimbra::gui {

class PrimaryButton final : public QPushButton {
    Q_OBJECT

public:
    static constexpr int horizontalPadding = 16;
    static constexpr int verticalPadding = 11;
    static constexpr double cornerRadius = 10;
    static constexpr double pressedOpacity = 0.75;
    static constexpr double disabledOpacity = 0.4;

    explicit PrimaryButton(const QString& text, QWidget* parent = nullptr);
    explicit PrimaryButton(QWidget* parent = nullptr) : PrimaryButton(QString(), parent) {}
    ~PrimaryButton() override;

    // The opacity of the accent background now: 0.75 while held down, 1
    // otherwise (faded while disabled).
    double backgroundOpacity() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace nimbra::gui
