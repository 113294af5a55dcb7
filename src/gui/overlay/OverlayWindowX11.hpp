#pragma once

// What the overlay window asks of an X11 window manager, through Qt's own X
// connection: to keep it above other windows, on every desktop, out of the
// task bar and the pager (EWMH `_NET_WM_STATE` and `_NET_WM_DESKTOP`), and
// to activate it with the timestamp of the user's event. A manager drops
// those states when a window is withdrawn, so they are asked for again
// after every show.
//
// Each function answers false (and does nothing) where Qt does not run on
// X11 or the window has no native window yet.
//
// Thread-safety: GUI thread only.

#include <cstdint>

class QWindow;

namespace nimbra::gui::OverlayWindowX11 {

// Before mapping: the states and the desktop as properties of the window.
bool prepareStates(QWindow& window);
// After mapping: the same, as requests to the window manager.
bool requestStates(QWindow& window);
// Asks the window manager to activate `window` for a user event at
// `xTimestamp` (0: the current time).
bool activate(QWindow& window, std::uint32_t xTimestamp);

} // namespace nimbra::gui::OverlayWindowX11
