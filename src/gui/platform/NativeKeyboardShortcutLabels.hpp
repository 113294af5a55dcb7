#pragma once

// The text of a shortcut's key cap, and the modifiers of a Qt key event in
// the stored form. The settings page, its key recorder and the local key
// monitor use them.
//
//     NativeKeyboardShortcutLabels::display(KeyboardShortcutKeyCode::returnKey,
//                                           KeyboardShortcutModifiers::command());   // "Ctrl+Enter"
//     auto modifiers = NativeKeyboardShortcutLabels::modifiers(event->modifiers());
//
// Thread-safety: pure functions, callable from any thread.

#include <cstdint>
#include <string>

#include <QtCore/Qt>

#include "domain/KeyboardShortcuts.hpp"

namespace nimbra::gui::NativeKeyboardShortcutLabels {

// "Ctrl+", "Super+", "Alt+", "Shift+" for the modifiers present, in that
// order, then the key's label, or "Key" and the decimal code when the key has
// none ("Key76").
std::string display(std::uint32_t keyCode, KeyboardShortcutModifiers modifiers);

// Ctrl → command, Meta (Super) → control, Alt → option, Shift → shift; the
// keypad flag and every other bit are ignored.
KeyboardShortcutModifiers modifiers(Qt::KeyboardModifiers from) noexcept;

} // namespace nimbra::gui::NativeKeyboardShortcutLabels
