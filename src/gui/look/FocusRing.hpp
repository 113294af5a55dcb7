#pragma once

// The application's one focus ring: 2 pixels of the accent drawn just
// outside the shape of the control the keyboard brought focus to, on every
// control that takes focus. A click, a program's own focus call, or the
// first focus a window hands out when it opens draw none, so the ring only
// ever says "this is where Tab left you"; a press of the mouse anywhere
// takes it away. Controls draw no focus of their own.
//
//     FocusRing::install(application);    // once, with the look
//
// The ring is a small see-through widget laid over the control's parent,
// above the control, so that it can stand outside the control's edges; it
// follows the control as it moves, resizes, hides or goes. A control whose
// shape is not the usual rounded rectangle says its corner radius in the
// property `FocusRing::radiusProperty`.
//
// Thread-safety: GUI thread only.

#include <QtCore/QRectF>
#include <QtCore/Qt>

class QApplication;
class QPainter;
class QWidget;

namespace nimbra::gui::FocusRing {

inline constexpr double width = 2.0;
// Between the control's edge and the ring.
inline constexpr double gap = 1.0;
// The corner radius of the usual controls (buttons, fields, menus).
inline constexpr double defaultRadius = 8.0;
// A `double` property on a control: the corner radius of its shape.
inline constexpr const char* radiusProperty = "focusRingRadius";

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

// Starts drawing the ring for `application` (idempotent).
void install(QApplication& application);

// The control the ring stands around now; none while it shows nowhere.
QWidget* shownOn();

// Strokes the ring around `control` (its rectangle, corners of `radius`),
// `gap` outside it: `control` is in the painter's coordinates.
void paint(QPainter& painter, const QRectF& control, double radius);

} // namespace nimbra::gui::FocusRing
