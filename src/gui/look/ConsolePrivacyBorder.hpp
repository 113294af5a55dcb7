#pragma once

// The capture-privacy ring of the console window: round accent dots 4
// pixels inside the window's edge, drawn over everything in the window and
// letting every click through. X11 gives an application no frame view to
// draw into, so the ring lies inside the window's client area, as a child
// that stays on top of the window's other children and follows its size.
//
//     ConsolePrivacyBorder border;
//     border.attach(consoleWindow);
//     border.setEnabled(model->capturePrivacyEnabled());   // on every change
//
// Enabled and attached, the ring is shown; otherwise it is removed. Updates
// with nothing changed only redraw it, and it is never added twice. The ring
// goes with the border object (or with the window, whichever goes first).
//
// Thread-safety: GUI thread only.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

namespace nimbra::gui {

// The ring itself: a transparent child of the window that is never hit.
class ConsolePrivacyBorderView final : public QWidget {
    Q_OBJECT

public:
    static constexpr double inset = 4;
    static constexpr double maximumCornerRadius = 26;

    explicit ConsolePrivacyBorderView(QWidget* window);

    // The ring's rectangle and corner radius for a window of `size`: inset
    // by 4 on every side, the radius half the shorter side but at most 26.
    static QRectF ringRect(const QSizeF& size);
    static double cornerRadius(const QSizeF& size);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ConsolePrivacyBorder final : public QObject {
    Q_OBJECT

public:
    explicit ConsolePrivacyBorder(QObject* parent = nullptr);
    ~ConsolePrivacyBorder() override;

    // The window to draw in (null: none). A ring in another window leaves it.
    void attach(QWidget* window);
    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }

    // The ring now in the window, or null.
    ConsolePrivacyBorderView* view() const { return view_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shows the ring in the window when enabled, removes it otherwise.
    void update();
    void removeView();

    QPointer<QWidget> window_;
    QPointer<ConsolePrivacyBorderView> view_;
    bool enabled_ = false;
};

} // namespace nimbra::gui
