#pragma once

// The one table between the stored key codes of the shortcuts (macOS virtual
// key codes of a US keyboard, the account-synced form) and the keys of an X
// server: the evdev keycode of the same physical key, the keysym a US layout
// puts on it, and the label the settings page shows.
//
//     auto key = KeyboardShortcutKeyTable::entry(KeyboardShortcutKeyCode::returnKey);
//     key->x11Keycode;                                   // 36 on an evdev keymap
//     KeyboardShortcutKeyTable::storedCode(113);         // 123, the left arrow
//
// Modifiers map command ↔ Ctrl, control ↔ Super, option ↔ Alt, shift ↔ Shift
// everywhere, so one stored chord is one physical chord in every scope.
//
// Thread-safety: constant data, callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nimbra::gui {

struct KeyboardShortcutKey {
    std::uint32_t storedCode = 0;  // macOS virtual key code
    std::uint8_t x11Keycode = 0;   // evdev X keycode (Linux input code + 8)
    std::uint32_t usKeysym = 0;    // the keysym of a US layout's first level
    std::string_view label;        // empty: shown as "Key" and the code
};

namespace KeyboardShortcutKeyTable {

// Every mapped key, in stored-code order.
std::span<const KeyboardShortcutKey> keys() noexcept;

std::optional<KeyboardShortcutKey> entry(std::uint32_t storedCode) noexcept;

// The stored code of an evdev X keycode; none for a key the table lacks.
std::optional<std::uint32_t> storedCode(std::uint8_t x11Keycode) noexcept;

// The stored code whose US keysym is `keysym`; for keymaps that are not evdev.
std::optional<std::uint32_t> storedCodeOfKeysym(std::uint32_t keysym) noexcept;

} // namespace KeyboardShortcutKeyTable

} // namespace nimbra::gui
