#pragma once

// The ring a control draws while the keyboard has brought focus to it:
// 2 pixels of the accent around the control's rounded shape. A click, a
// program's own focus call, or the first focus a window hands out when it
// opens draw none, so the ring only ever says "this is where Tab left you".
//
//     void focusInEvent(QFocusEvent* event) override {
//         focus_.arrived(event->reason());
//         QAbstractButton::focusInEvent(event);
//     }
//     …
//     if (focus_.ringShows(*this)) FocusRing::paint(painter, QRectF(rect()), cornerRadius);
//
// Thread-safety: GUI thread only.

#include <QtCore/QRectF>
#include <QtCore/Qt>

class QPainter;
class QWidget;

namespace nimbra::gui::FocusRing {

inline constexpr double width = 2.0;

// Whether focus that arrives for `reason` came from the keyboard. Tab,
// Backtab and shortcuts do; the window coming back to the front or a popup
// closing hands the control back the focus it had, so the answer before
// (`before`) stands; every other reason (the mouse, the program) does not.
constexpr bool arrivedByKeyboard(bool before, Qt::FocusReason reason) {
    switch (reason) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
        return true;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        return before;
    default:
        return false;
    }
}

// What one control remembers of how its focus last arrived.
class KeyboardFocus {
public:
    // Call from the control's focusInEvent.
    void arrived(Qt::FocusReason reason) { byKeyboard_ = arrivedByKeyboard(byKeyboard_, reason); }
    // Whether `control` (the owner) shows its ring now.
    bool ringShows(const QWidget& control) const;

private:
    bool byKeyboard_ = false;
};

// Strokes the ring along the outer edge of `bounds` (the control's whole
// rounded rectangle, corners of `radius`), 2 pixels wide and inside it: a
// widget cannot paint beyond its own rectangle.
void paint(QPainter& painter, const QRectF& bounds, double radius);

} // namespace nimbra::gui::FocusRing
