#pragma once

// The title of a disclosure group: a chevron that turns from pointing right
// (collapsed) to pointing down (expanded), then the title. Checking the
// button shows its content, unchecking hides it; the chevron turns over a
// short animation. Collapsed at first.
//
//     auto* toggle = new DisclosureButton(QStringLiteral("Earlier versions"), earlierBox, parent);
//     toggle->setChecked(true);                // shows earlierBox
//
// The title is drawn as plain text (an "&" stays an "&"); the accessible
// name is the title, the description "Expanded" or "Collapsed".
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QAbstractButton>

class QVariantAnimation;

namespace nimbra::gui {

class DisclosureButton final : public QAbstractButton {
    Q_OBJECT

public:
    // How long the chevron takes to turn, in milliseconds.
    static constexpr int turnDuration = 160;

    DisclosureButton(const QString& title, QWidget* content, QWidget* parent = nullptr);

    QString title() const { return title_; }
    // The chevron's turn in degrees: 0 collapsed, 90 expanded.
    qreal chevronAngle() const noexcept { return angle_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void turnTo(bool open);

    QString title_;
    QVariantAnimation* turn_;
    qreal angle_ = 0;
    bool hovered_ = false;
};

} // namespace nimbra::gui
