/*
 * Translates between stored shortcut codes, X keycodes and US keysyms by searching one
 * compile-time array. Lookup by stored code is a binary search and depends on the row order, which
 * a static_assert checks at build time. The two reverse lookups walk the rows from the start and
 * return the stored code of the first match. A code, keycode or keysym without a row gives an
 * empty optional. No function changes any state, so calls can come in any order.
 */
#include "gui/platform/KeyboardShortcutKeyTable.hpp"

#include <algorithm>
#include <array>

namespace nimbra::gui {

namespace {

// US keysyms of the keys that are not printable characters.
constexpr std::uint32_t fKey(int n) { return 0xffbe + static_cast<std::uint32_t>(n - 1); }
// Counts up from the keysym of keypad 0, so n must be 0 to 9: keypadDigit(7) is 0xffb7. That
// differs from the character '7' of the top row, which keeps the two keys apart.
constexpr std::uint32_t keypadDigit(int n) { return 0xffb0 + static_cast<std::uint32_t>(n); }

// Stored code, evdev X keycode, US keysym, label. The modifier keys (54…63)
// and keypad Clear (71, the Num Lock position) are never mapped: a shortcut on
// them would grab a modifier or switch a lock.
constexpr std::array table{
    KeyboardShortcutKey{0, 38, 'a', "A"},
    KeyboardShortcutKey{1, 39, 's', "S"},
    KeyboardShortcutKey{2, 40, 'd', "D"},
    KeyboardShortcutKey{3, 41, 'f', "F"},
    KeyboardShortcutKey{4, 43, 'h', "H"},
    KeyboardShortcutKey{5, 42, 'g', "G"},
    KeyboardShortcutKey{6, 52, 'z', "Z"},
    KeyboardShortcutKey{7, 53, 'x', "X"},
    KeyboardShortcutKey{8, 54, 'c', "C"},
    KeyboardShortcutKey{9, 55, 'v', "V"},
    KeyboardShortcutKey{10, 94, '<', ""},
    KeyboardShortcutKey{11, 56, 'b', "B"},
    KeyboardShortcutKey{12, 24, 'q', "Q"},
    KeyboardShortcutKey{13, 25, 'w', "W"},
    KeyboardShortcutKey{14, 26, 'e', "E"},
    KeyboardShortcutKey{15, 27, 'r', "R"},
    KeyboardShortcutKey{16, 29, 'y', "Y"},
    KeyboardShortcutKey{17, 28, 't', "T"},
    KeyboardShortcutKey{18, 10, '1', "1"},
    KeyboardShortcutKey{19, 11, '2', "2"},
    KeyboardShortcutKey{20, 12, '3', "3"},
    KeyboardShortcutKey{21, 13, '4', "4"},
    KeyboardShortcutKey{22, 15, '6', "6"},
    KeyboardShortcutKey{23, 14, '5', "5"},
    KeyboardShortcutKey{24, 21, '=', "="},
    KeyboardShortcutKey{25, 18, '9', "9"},
    KeyboardShortcutKey{26, 16, '7', "7"},
    KeyboardShortcutKey{27, 20, '-', "-"},
    KeyboardShortcutKey{28, 17, '8', "8"},
    KeyboardShortcutKey{29, 19, '0', "0"},
    KeyboardShortcutKey{30, 35, ']', "]"},
    KeyboardShortcutKey{31, 32, 'o', "O"},
    KeyboardShortcutKey{32, 30, 'u', "U"},
    KeyboardShortcutKey{33, 34, '[', "["},
    KeyboardShortcutKey{34, 31, 'i', "I"},
    KeyboardShortcutKey{35, 33, 'p', "P"},
    KeyboardShortcutKey{36, 36, 0xff0d, "Enter"},
    KeyboardShortcutKey{37, 46, 'l', "L"},
    KeyboardShortcutKey{38, 44, 'j', "J"},
    KeyboardShortcutKey{39, 48, '\'', "'"},
    KeyboardShortcutKey{40, 45, 'k', "K"},
    KeyboardShortcutKey{41, 47, ';', ";"},
    KeyboardShortcutKey{42, 51, '\\', "\\"},
    KeyboardShortcutKey{43, 59, ',', ","},
    KeyboardShortcutKey{44, 61, '/', "/"},
    KeyboardShortcutKey{45, 57, 'n', "N"},
    KeyboardShortcutKey{46, 58, 'm', "M"},
    KeyboardShortcutKey{47, 60, '.', "."},
    KeyboardShortcutKey{48, 23, 0xff09, "Tab"},
    KeyboardShortcutKey{49, 65, ' ', "Space"},
    KeyboardShortcutKey{50, 49, '`', "`"},
    KeyboardShortcutKey{51, 22, 0xff08, "Backspace"},
    KeyboardShortcutKey{53, 9, 0xff1b, "Esc"},
    KeyboardShortcutKey{64, 195, fKey(17), "F17"},
    KeyboardShortcutKey{65, 91, 0xffae, ""},        // keypad .
    KeyboardShortcutKey{67, 63, 0xffaa, ""},        // keypad *
    KeyboardShortcutKey{69, 86, 0xffab, ""},        // keypad +
    KeyboardShortcutKey{72, 123, 0x1008ff13, ""},   // volume up
    KeyboardShortcutKey{73, 122, 0x1008ff11, ""},   // volume down
    KeyboardShortcutKey{74, 121, 0x1008ff12, ""},   // mute
    KeyboardShortcutKey{75, 106, 0xffaf, ""},       // keypad /
    KeyboardShortcutKey{76, 104, 0xff8d, ""},       // keypad Enter
    KeyboardShortcutKey{78, 82, 0xffad, ""},        // keypad -
    KeyboardShortcutKey{79, 196, fKey(18), "F18"},
    KeyboardShortcutKey{80, 197, fKey(19), "F19"},
    KeyboardShortcutKey{81, 125, 0xffbd, ""},       // keypad =
    KeyboardShortcutKey{82, 90, keypadDigit(0), ""},
    KeyboardShortcutKey{83, 87, keypadDigit(1), ""},
    KeyboardShortcutKey{84, 88, keypadDigit(2), ""},
    KeyboardShortcutKey{85, 89, keypadDigit(3), ""},
    KeyboardShortcutKey{86, 83, keypadDigit(4), ""},
    KeyboardShortcutKey{87, 84, keypadDigit(5), ""},
    KeyboardShortcutKey{88, 85, keypadDigit(6), ""},
    KeyboardShortcutKey{89, 79, keypadDigit(7), ""},
    KeyboardShortcutKey{90, 198, fKey(20), "F20"},
    KeyboardShortcutKey{91, 80, keypadDigit(8), ""},
    KeyboardShortcutKey{92, 81, keypadDigit(9), ""},
    KeyboardShortcutKey{96, 71, fKey(5), "F5"},
    KeyboardShortcutKey{97, 72, fKey(6), "F6"},
    KeyboardShortcutKey{98, 73, fKey(7), "F7"},
    KeyboardShortcutKey{99, 69, fKey(3), "F3"},
    KeyboardShortcutKey{100, 74, fKey(8), "F8"},
    KeyboardShortcutKey{101, 75, fKey(9), "F9"},
    KeyboardShortcutKey{103, 95, fKey(11), "F11"},
    KeyboardShortcutKey{105, 191, fKey(13), "F13"},
    KeyboardShortcutKey{106, 194, fKey(16), "F16"},
    KeyboardShortcutKey{107, 192, fKey(14), "F14"},
    KeyboardShortcutKey{109, 76, fKey(10), "F10"},
    KeyboardShortcutKey{111, 96, fKey(12), "F12"},
    KeyboardShortcutKey{113, 193, fKey(15), "F15"},
    KeyboardShortcutKey{114, 118, 0xff63, "Insert"}, // Help sits where PC keyboards have Insert
    KeyboardShortcutKey{115, 110, 0xff50, "Home"},
    KeyboardShortcutKey{116, 112, 0xff55, "Page Up"},
    KeyboardShortcutKey{117, 119, 0xffff, "Delete"},
    KeyboardShortcutKey{118, 70, fKey(4), "F4"},
    KeyboardShortcutKey{119, 115, 0xff57, "End"},
    KeyboardShortcutKey{120, 68, fKey(2), "F2"},
    KeyboardShortcutKey{121, 117, 0xff56, "Page Down"},
    KeyboardShortcutKey{122, 67, fKey(1), "F1"},
    KeyboardShortcutKey{123, 113, 0xff51, "Left"},
    KeyboardShortcutKey{124, 114, 0xff53, "Right"},
    KeyboardShortcutKey{125, 116, 0xff54, "Down"},
    KeyboardShortcutKey{126, 111, 0xff52, "Up"},
};

// The binary search in entry needs ascending stored codes, so a row inserted out of order stops
// the build here instead of making lookups miss at run time. The order is numeric, not by keyboard
// position: F5 (96) comes before F3 (99). Gaps are fine, such as the one between 51 and 53.
static_assert(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.storedCode < b.storedCode; }));

} // namespace

// The span views the static array itself, so it stays valid for the whole run and nothing is
// copied. The labels point at string literals and live as long.
std::span<const KeyboardShortcutKey> KeyboardShortcutKeyTable::keys() noexcept { return table; }

// Finds the first row whose code is not below the wanted one, then checks that it is the wanted
// one. For 36 it lands on the Enter row. For 52, which has no row, it lands on 53 and the result
// is empty.
std::optional<KeyboardShortcutKey> KeyboardShortcutKeyTable::entry(std::uint32_t storedCode) noexcept {
    const auto found = std::lower_bound(table.begin(), table.end(), storedCode,
                                        [](const KeyboardShortcutKey& key, std::uint32_t code) {
                                            return key.storedCode < code;
                                        });
    // Both tests are needed, in this order: a code above 126 yields the end iterator, which must
    // not be dereferenced, and a code in a gap yields the next higher row.
    if (found == table.end() || found->storedCode != storedCode) return std::nullopt;
    return *found;
}

// The rows are not ordered by keycode, so this has to be a linear scan. Keycode 24 gives 12, the Q
// key, whatever the active layout prints on it. Keycodes without a row, 0 among them, give an
// empty result. A new row must not reuse a keycode, since the earlier row would win.
std::optional<std::uint32_t> KeyboardShortcutKeyTable::storedCode(std::uint8_t x11Keycode) noexcept {
    for (const KeyboardShortcutKey& key : table) {
        if (key.x11Keycode == x11Keycode) return key.storedCode;
    }
    return std::nullopt;
}

// Compares against the unshifted US symbol of each row. 'Q' is first lowered to 'q' and gives 12.
// The character '7' gives 26, while the keypad keysym 0xffb7 gives 89.
std::optional<std::uint32_t> KeyboardShortcutKeyTable::storedCodeOfKeysym(std::uint32_t keysym) noexcept {
    // Letters arrive as their upper case on a shifted level.
    if (keysym >= 'A' && keysym <= 'Z') keysym += 'a' - 'A';
    // Only letters are folded to their unshifted form, so '!' matches no row and a caller has to
    // pass '1' instead. '<' does match: it has its own row, 10, and does not lead to the comma
    // key, 43.
    for (const KeyboardShortcutKey& key : table) {
        if (key.usKeysym == keysym) return key.storedCode;
    }
    return std::nullopt;
}

} // namespace nimbra::gui
