#pragma once

// The overlay's focus hot key: plain Tab, held system-wide so that a press
// puts the focus in the overlay's composer, once per hold.
//
//     OverlayFocusShortcutController focusKey([panel](std::uint32_t time) { panel->focusComposer(time); });
//     focusKey.setEnabled(panel->canFocusComposer());       // whenever that may have changed
//     focusKey.setPointerInside(true);                      // the panel's enter and leave events
//
// Tab is only taken while the pointer is over the panel as well. Held any
// longer, Tab would stop working in every other program while the overlay is
// shown, and what the user types next (a password after Tab in a login form)
// would land in our composer, one Enter away from the AI service.
//
// Every change of what is wanted renews the epoch and registers again (under
// a new id), so a press read before it is dropped. A failed registration
// (`conflict` when another client holds Tab, else `unavailable`) stays until
// the next change; nothing is shown for it.
//
// Thread-safety: GUI thread only; the action runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "application/context/GlobalKeyboardShortcutService.hpp"
#include "foundation/UUID.hpp"
#include "gui/platform/HotKeyRouting.hpp"
#include "gui/platform/X11HotKeyGrabber.hpp"

namespace nimbra::gui {

using OverlayFocusHotKeyEvent = HotKeyEvent;

// The focus key's grab; GUI thread only.
class OverlayFocusShortcutBackend {
public:
    using Receiver = std::function<void(bool pressed, std::uint32_t time)>;
    virtual ~OverlayFocusShortcutBackend() = default;
    virtual KeyboardShortcutRegistrationState start(Receiver onEvent) = 0;
    // Releases the key; safe at any time.
    virtual void stop() = 0;
};

// Tab on X11, through the focus key's routing (its own ids and mailbox).
class X11OverlayFocusShortcutBackend final : public OverlayFocusShortcutBackend {
public:
    explicit X11OverlayFocusShortcutBackend(HotKeyRouting& routing = HotKeyRouting::focusKey());
    ~X11OverlayFocusShortcutBackend() override;

    KeyboardShortcutRegistrationState start(Receiver onEvent) override;
    void stop() override;

private:
    HotKeyRouting& routing_;
    X11HotKeyGrabber grabber_;
    std::optional<std::uint32_t> registrationID_;
};

class OverlayFocusShortcutController {
public:
    // The X server's timestamp of the press, for taking the focus with it.
    using Action = std::function<void(std::uint32_t time)>;

    static constexpr std::uint32_t tabKeyCode = 48;

    explicit OverlayFocusShortcutController(Action action);
    OverlayFocusShortcutController(std::unique_ptr<OverlayFocusShortcutBackend> backend, Action action);
    ~OverlayFocusShortcutController();

    OverlayFocusShortcutController(const OverlayFocusShortcutController&) = delete;
    OverlayFocusShortcutController& operator=(const OverlayFocusShortcutController&) = delete;

    // The composer may take the focus (panel shown, nothing blocking it).
    void setEnabled(bool enabled);
    // The pointer is over the panel.
    void setPointerInside(bool inside);
    // Final: nothing registers again.
    void shutdown();

    bool enabled() const noexcept { return enabled_; }
    std::optional<KeyboardShortcutRegistrationState> state() const noexcept { return state_; }

private:
    void apply();
    void receive(bool pressed, std::uint32_t time, UUID epoch);

    std::unique_ptr<OverlayFocusShortcutBackend> backend_;
    Action action_;
    bool enabled_ = false;
    bool pointerInside_ = false;
    bool shutDown_ = false;
    bool pressed_ = false;
    UUID epoch_ = UUID::random();
    std::optional<KeyboardShortcutRegistrationState> state_;
    std::shared_ptr<OverlayFocusShortcutController*> self_ = std::make_shared<OverlayFocusShortcutController*>(this);
};

} // namespace nimbra::gui
