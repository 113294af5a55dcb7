#pragma once

// The stored key code of a Qt key, as a US layout places it: for key events
// that carry no native scan code (events a program makes itself, the
// offscreen platform). Shifted symbols map to their key ("!" to the 1 key).
//
//     auto code = KeyboardShortcutQtKeyTable::storedCode(Qt::Key_Q);   // 12
//
// Thread-safety: pure functions, callable from any thread.

#include <cstdint>
#include <optional>

namespace nimbra::gui::KeyboardShortcutQtKeyTable {

// None for keys the shortcut key table lacks (and for modifier keys).
std::optional<std::uint32_t> storedCode(int qtKey) noexcept;

// Shift, Control, Alt, Meta, Super, Hyper, AltGr and the lock keys: keys
// that only modify another.
bool isModifierKey(int qtKey) noexcept;

} // namespace nimbra::gui::KeyboardShortcutQtKeyTable
