#pragma once

// The landing's one button: a capsule with its label in white, drawn over a
// backdrop (opaque dark grey when transparency is reduced, a light veil of
// the surface colour otherwise: X11 offers no blur of what lies behind),
// brightened a little while hovered and less while pressed, with a thin
// white edge, or an accent edge while it is its window's focus (from the
// moment the landing appears, even before the window is activated). It shrinks to
// 98 % while held and fades to half while disabled.
//
//     auto* button = new LandingGlassButton(QStringLiteral("Sign in"));
//     button->setReduceTransparency(true);
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QAbstractButton>

namespace nimbra::gui {

class LandingGlassButton final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int width = 200;
    static constexpr int height = 34;
    static constexpr int labelSize = 13;

    explicit LandingGlassButton(const QString& text, QWidget* parent = nullptr);
    ~LandingGlassButton() override;

    void setReduceTransparency(bool reduce);
    bool reduceTransparency() const { return reduceTransparency_; }
    bool isHovering() const { return hovering_; }

    // What the drawing uses now, for tests.
    double fillStrength() const;
    double drawnOpacity() const { return isEnabled() ? 1.0 : 0.5; }
    double scale() const { return isDown() ? 0.98 : 1.0; }
    // Whether the accent edge shows: the button is where its window's
    // keyboard focus is, or will be once the window is activated.
    bool showsFocus() const;

    QSize sizeHint() const override { return {width, height}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool reduceTransparency_ = true;
    bool hovering_ = false;
};

} // namespace nimbra::gui
