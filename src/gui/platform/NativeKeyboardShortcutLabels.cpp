/*
 * Builds the display text of a shortcut from its stored code and modifiers, and converts Qt
 * modifier flags to the stored modifiers under the same mapping, so a recorded chord reads back as
 * the keys pressed.
 */
#include "gui/platform/NativeKeyboardShortcutLabels.hpp"

#include "gui/platform/KeyboardShortcutKeyTable.hpp"

namespace nimbra::gui {

// Code 12 with command and shift gives "Ctrl+Shift+Q", in whatever order the modifiers were
// combined.
std::string NativeKeyboardShortcutLabels::display(std::uint32_t keyCode, KeyboardShortcutModifiers modifiers) {
    std::string text;
    if (modifiers.contains(KeyboardShortcutModifiers::command())) text += "Ctrl+";
    if (modifiers.contains(KeyboardShortcutModifiers::control())) text += "Super+";
    if (modifiers.contains(KeyboardShortcutModifiers::option())) text += "Alt+";
    if (modifiers.contains(KeyboardShortcutModifiers::shift())) text += "Shift+";
    const auto key = KeyboardShortcutKeyTable::entry(keyCode);
    if (key && !key->label.empty()) {
        text += key->label;
    } else {
        // Reached both for a code without a row, such as 52, and for a row with an empty label,
        // such as 76.
        text += "Key" + std::to_string(keyCode);
    }
    return text;
}

KeyboardShortcutModifiers NativeKeyboardShortcutLabels::modifiers(Qt::KeyboardModifiers from) noexcept {
    KeyboardShortcutModifiers result;
    if (from.testFlag(Qt::ControlModifier)) result = result | KeyboardShortcutModifiers::command();
    if (from.testFlag(Qt::MetaModifier)) result = result | KeyboardShortcutModifiers::control();
    if (from.testFlag(Qt::AltModifier)) result = result | KeyboardShortcutModifiers::option();
    if (from.testFlag(Qt::ShiftModifier)) result = result | KeyboardShortcutModifiers::shift();
    return result;
}

} // namespace nimbra::gui
