#pragma once

// The X server's keyboard as the shortcuts need it: which keycode carries a
// stored key, which stored key a keycode is, and which modifier bits stand
// for Super, Alt and Num Lock.
//
//     X11Keymap keymap = X11Keymap::read(connection);
//     auto keycode = keymap.keycode(KeyboardShortcutKeyCode::leftArrow);  // 113 on evdev
//
// An evdev keymap (the keysym at keycode 113 is Left) is mapped by the key
// table directly, so a stored chord stays on the same physical key whatever
// the layout; any other keymap is reached through the US keysyms.
//
// Thread-safety: a plain value once read.

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/KeyboardShortcuts.hpp"

namespace nimbra::gui {

class XcbConnection;

class X11Keymap {
public:
    // What the X server reports: the keysyms of every keycode from
    // `minKeycode` on, `keysymsPerKeycode` a row, and the modifier map, eight
    // rows of `keycodesPerModifier` keycodes (Shift, Lock, Control, Mod1…Mod5).
    X11Keymap(std::uint8_t minKeycode, std::uint8_t keysymsPerKeycode, std::vector<std::uint32_t> keysyms,
              std::uint8_t keycodesPerModifier, std::vector<std::uint8_t> modifierKeycodes);

    // Reads both maps; an empty keymap when the requests fail.
    static X11Keymap read(XcbConnection& connection);

    bool isEvdev() const;

    std::optional<std::uint8_t> keycode(std::uint32_t storedCode) const;
    std::optional<std::uint32_t> storedCode(std::uint8_t keycode) const;

    // The X modifier bits of stored modifiers: command → Control,
    // control → Super, option → Alt, shift → Shift.
    std::uint16_t modifierMask(KeyboardShortcutModifiers modifiers) const;
    std::uint16_t numLockMask() const noexcept { return numLockMask_; }

private:
    std::uint32_t keysym(std::uint8_t keycode, std::uint8_t level) const;
    std::uint16_t maskOf(std::uint32_t keysym, std::uint16_t fallback) const;

    std::uint8_t minKeycode_;
    std::uint8_t keysymsPerKeycode_;
    std::vector<std::uint32_t> keysyms_;
    std::uint8_t keycodesPerModifier_;
    std::vector<std::uint8_t> modifierKeycodes_;
    std::uint16_t superMask_;
    std::uint16_t altMask_;
    std::uint16_t numLockMask_;
};

} // namespace nimbra::gui
