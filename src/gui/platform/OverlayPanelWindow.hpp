#pragma once

// What the keyboard code needs of the overlay panel: its window, whether it
// is shown, and how to give its composer the focus. The panel reports the
// pointer entering and leaving it to the focus hot key itself
// (`OverlayFocusShortcutController::setPointerInside`).
//
// Thread-safety: GUI thread only.

#include <cstdint>

class QWindow;

namespace nimbra::gui {

class OverlayPanelWindow {
public:
    virtual ~OverlayPanelWindow() = default;
    // The panel's top-level window; null before it exists.
    virtual const QWindow* panelWindow() const = 0;
    virtual bool panelIsVisible() const = 0;
    // Activates the panel with the X timestamp of the key press that asked
    // for it and puts the focus in the composer.
    virtual void focusComposer(std::uint32_t xTimestamp) = 0;
};

} // namespace nimbra::gui
