/*
 * Turns a Qt key into a stored code in two steps: first into the keysym that a US layout has on
 * the unshifted key, then through the shared key table into the code. Modifier keys are turned
 * away before the first step. A key that fails either step gives an empty result.
 */
#include "gui/platform/KeyboardShortcutQtKeyTable.hpp"

#include <array>
#include <utility>

#include <QtCore/Qt>

#include "gui/platform/KeyboardShortcutKeyTable.hpp"

namespace nimbra::gui::KeyboardShortcutQtKeyTable {

namespace {

// The US layout's shifted symbols and the unshifted qtKeyKeysym of their key.
constexpr std::array<std::pair<char, char>, 21> qtKeyShiftedSymbols{{
    {'!', '1'},  {'@', '2'}, {'#', '3'},  {'$', '4'}, {'%', '5'}, {'^', '6'}, {'&', '7'},
    {'*', '8'},  {'(', '9'}, {')', '0'},  {'_', '-'}, {'+', '='}, {'{', '['}, {'}', ']'},
    {'|', '\\'}, {':', ';'}, {'"', '\''}, {'<', ','}, {'>', '.'}, {'?', '/'}, {'~', '`'},
}};

// Qt's special keys and their X keysyms.
constexpr std::array<std::pair<int, std::uint32_t>, 17> qtKeySpecialKeys{{
    {Qt::Key_Return, 0xff0d},
    {Qt::Key_Enter, 0xff8d},
    {Qt::Key_Tab, 0xff09},
    {Qt::Key_Backtab, 0xff09},
    {Qt::Key_Backspace, 0xff08},
    {Qt::Key_Escape, 0xff1b},
    {Qt::Key_Insert, 0xff63},
    {Qt::Key_Delete, 0xffff},
    {Qt::Key_Home, 0xff50},
    {Qt::Key_End, 0xff57},
    {Qt::Key_PageUp, 0xff55},
    {Qt::Key_PageDown, 0xff56},
    {Qt::Key_Left, 0xff51},
    {Qt::Key_Up, 0xff52},
    {Qt::Key_Right, 0xff53},
    {Qt::Key_Down, 0xff54},
    {Qt::Key_Space, ' '},
}};

// The ranges and lists are tried in turn and the first match wins. Qt::Key_F5 becomes 0xffbe + 4 =
// 0xffc2.
std::optional<std::uint32_t> qtKeyKeysym(int qtKey) noexcept {
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<std::uint32_t>(qtKey - Qt::Key_A + 'a');
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F20) return 0xffbeu + static_cast<std::uint32_t>(qtKey - Qt::Key_F1);
    for (const auto& [key, sym] : qtKeySpecialKeys) {
        if (key == qtKey) return sym;
    }
    // Printable ASCII apart from space, which the special keys already cover. A shifted symbol is
    // replaced by its base, so '<' becomes ',' and ends at code 43, never at the separate '<' row,
    // 10. Digits and unshifted symbols pass through unchanged.
    if (qtKey > 0x20 && qtKey < 0x7f) {
        for (const auto& [shifted, base] : qtKeyShiftedSymbols) {
            if (shifted == qtKey) return static_cast<std::uint32_t>(base);
        }
        return static_cast<std::uint32_t>(qtKey);
    }
    return std::nullopt;
}

} // namespace

// Qt::Key_Backtab shares the keysym of Tab, so Shift+Tab still gives 48.
std::optional<std::uint32_t> storedCode(int qtKey) noexcept {
    if (isModifierKey(qtKey)) return std::nullopt;
    const std::optional<std::uint32_t> sym = qtKeyKeysym(qtKey);
    if (!sym) return std::nullopt;
    return KeyboardShortcutKeyTable::storedCodeOfKeysym(*sym);
}

bool isModifierKey(int qtKey) noexcept {
    switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock: return true;
    default: return false;
    }
}

} // namespace nimbra::gui::KeyboardShortcutQtKeyTable
