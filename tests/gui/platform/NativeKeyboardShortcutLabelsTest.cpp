// The key caps' texts and the modifiers read from Qt key events.
#include <gtest/gtest.h>

#include "gui/platform/KeyboardShortcutKeyTable.hpp"
#include "gui/platform/NativeKeyboardShortcutLabels.hpp"

namespace nimbra::gui::nativekeyboardshortcutlabelstest {

using M = KeyboardShortcutModifiers;

// The order is Ctrl, Super, Alt, Shift, however the flags were combined. Command reads as Ctrl and
// control as Super.
TEST(NativeKeyboardShortcutLabelsTest, DisplaysModifiersInFixedOrderThenTheKey) {
    struct Case {
        std::uint32_t keyCode;
        KeyboardShortcutModifiers modifiers;
        std::string expected;
    };
    // A code without a name of its own shows as "Key" and its number. Being in the key table is
    // not enough: 76 has an X keycode there, yet reads Key76.
    const Case cases[] = {
        {12, M::command() | M::shift(), "Ctrl+Shift+Q"},
        {36, M::control() | M::option(), "Super+Alt+Enter"},
        {49, M::command(), "Ctrl+Space"},
        {76, M::none(), "Key76"},
        {42, M::shift() | M::option() | M::control() | M::command(), "Ctrl+Super+Alt+Shift+\\"},
        {48, M::none(), "Tab"},
        {51, M::none(), "Backspace"},
        {53, M::none(), "Esc"},
        {114, M::none(), "Insert"},
        {115, M::none(), "Home"},
        {119, M::none(), "End"},
        {116, M::none(), "Page Up"},
        {121, M::none(), "Page Down"},
        {117, M::none(), "Delete"},
        {123, M::command(), "Ctrl+Left"},
        {124, M::none(), "Right"},
        {126, M::none(), "Up"},
        {125, M::none(), "Down"},
        {50, M::none(), "`"},
        {10, M::none(), "Key10"},
        {55, M::none(), "Key55"},   // a modifier key
        {122, M::none(), "F1"},
        {90, M::none(), "F20"},
        {127, M::none(), "Key127"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeKeyboardShortcutLabels::display(c.keyCode, c.modifiers), c.expected) << c.keyCode;
    }
}

TEST(NativeKeyboardShortcutLabelsTest, ReadsQtModifiersWithMetaAsSuper) {
    struct Case {
        Qt::KeyboardModifiers from;
        KeyboardShortcutModifiers expected;
    };
    // Qt flags with no stored counterpart, such as the keypad and group switch, are ignored: Ctrl
    // with the keypad flag is plain command, and a group switch alone is none.
    const Case cases[] = {
        {Qt::ControlModifier, M::command()},
        {Qt::MetaModifier, M::control()},
        {Qt::AltModifier, M::option()},
        {Qt::ShiftModifier, M::shift()},
        {Qt::ControlModifier | Qt::KeypadModifier, M::command()},
        {Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier,
         M::command() | M::shift() | M::option() | M::control()},
        {Qt::GroupSwitchModifier, M::none()},
    };
    for (const Case& c : cases) EXPECT_EQ(NativeKeyboardShortcutLabels::modifiers(c.from), c.expected);
}

TEST(NativeKeyboardShortcutLabelsTest, KeyTableMapsBothWaysWithoutCollisions) {
    struct Case {
        std::uint32_t stored;
        std::uint8_t x11;
    };
    // Each pair is checked in both directions: stored code 0 gives X keycode 38, and 38 gives 0
    // again.
    const Case cases[] = {{0, 38}, {36, 36}, {48, 23}, {123, 113}, {42, 51}, {43, 59},
                          {15, 27}, {122, 67}, {82, 90}, {76, 104}, {126, 111}};
    for (const Case& c : cases) {
        ASSERT_TRUE(KeyboardShortcutKeyTable::entry(c.stored)) << c.stored;
        EXPECT_EQ(KeyboardShortcutKeyTable::entry(c.stored)->x11Keycode, c.x11) << c.stored;
        EXPECT_EQ(KeyboardShortcutKeyTable::storedCode(c.x11), c.stored) << int(c.x11);
    }
    // No modifier key is mapped, and no X keycode is claimed twice.
    for (std::uint32_t modifierKey = 54; modifierKey <= 63; ++modifierKey) {
        EXPECT_FALSE(KeyboardShortcutKeyTable::entry(modifierKey)) << modifierKey;
    }
    // The round trip is what finds duplicates. If two entries shared a keycode or keysym, the
    // reverse lookup could return only one stored code for both, and the other entry would fail.
    for (const KeyboardShortcutKey& key : KeyboardShortcutKeyTable::keys()) {
        EXPECT_EQ(KeyboardShortcutKeyTable::storedCode(key.x11Keycode), key.storedCode) << key.storedCode;
        EXPECT_EQ(KeyboardShortcutKeyTable::storedCodeOfKeysym(key.usKeysym), key.storedCode) << key.storedCode;
    }
    // An upper-case keysym finds the same key as the lower-case one, so Shift or Caps Lock doesn't
    // change the code.
    EXPECT_EQ(KeyboardShortcutKeyTable::storedCodeOfKeysym('Q'), 12u);
}

} // namespace nimbra::gui::nativekeyboardshortcutlabelstest
