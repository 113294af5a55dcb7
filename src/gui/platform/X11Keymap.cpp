/*
 * Turns an X server's keyboard and modifier tables into lookups between keycodes, stored key codes
 * and modifier bits. read() fetches both tables and hands them to the constructor, which works out
 * the Super, Alt and Num Lock masks once. No method changes the tables afterwards, so a changed
 * keyboard mapping needs a new read. Both key conversions ask isEvdev() first and then either go
 * through the key table by keycode or search by keysym.
 */
#include "gui/platform/X11Keymap.hpp"

#include <cstring>

#include "gui/platform/KeyboardShortcutKeyTable.hpp"
#include "gui/platform/XcbConnection.hpp"

namespace nimbra::gui {

namespace {

constexpr std::uint32_t leftKeysym = 0xff51;
constexpr std::uint8_t evdevLeftKeycode = 113;
constexpr std::uint32_t superLeft = 0xffeb, superRight = 0xffec;
constexpr std::uint32_t altLeft = 0xffe9, altRight = 0xffea;
constexpr std::uint32_t numLock = 0xff7f;

} // namespace

X11Keymap::X11Keymap(std::uint8_t minKeycode, std::uint8_t keysymsPerKeycode, std::vector<std::uint32_t> keysyms,
                     std::uint8_t keycodesPerModifier, std::vector<std::uint8_t> modifierKeycodes)
    : minKeycode_(minKeycode),
      keysymsPerKeycode_(keysymsPerKeycode),
      keysyms_(std::move(keysyms)),
      keycodesPerModifier_(keycodesPerModifier),
      modifierKeycodes_(std::move(modifierKeycodes)) {
    // Mod4 and Mod1 are where nearly every keymap puts Super and Alt.
    superMask_ = maskOf(superLeft, 0);
    // The left key is asked with fallback 0 so that a miss shows here; the usual bit is taken only
    // when the right key sits in no modifier row either.
    if (superMask_ == 0) superMask_ = maskOf(superRight, XCB_MOD_MASK_4);
    altMask_ = maskOf(altLeft, 0);
    if (altMask_ == 0) altMask_ = maskOf(altRight, XCB_MOD_MASK_1);
    numLockMask_ = maskOf(numLock, 0);
}

X11Keymap X11Keymap::read(XcbConnection& connection) {
    // With no levels and no rows every keysym is 0 and no key is found, while the Super and Alt
    // masks still get their Mod4 and Mod1 fallbacks.
    if (!connection.isConnected()) return X11Keymap(8, 0, {}, 0, {});
    xcb_connection_t* c = connection.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t first = setup->min_keycode;
    // Both ends count: keycodes 8 to 255 make 248, which still fits a byte.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    // Both requests go out before either reply is awaited, which costs one round trip instead of
    // two.
    const auto keyboardCookie = xcb_get_keyboard_mapping(c, first, count);
    const auto modifierCookie = xcb_get_modifier_mapping(c);
    auto keyboard = connection.afterReply(xcb_get_keyboard_mapping_reply(c, keyboardCookie, nullptr));
    auto modifiers = connection.afterReply(xcb_get_modifier_mapping_reply(c, modifierCookie, nullptr));

    std::vector<std::uint32_t> keysyms;
    std::uint8_t perKeycode = 0;
    // A failed reply leaves just its own table empty, with a row width of 0; the lookups then find
    // nothing in it.
    if (keyboard) {
        perKeycode = keyboard->keysyms_per_keycode;
        const xcb_keysym_t* data = xcb_get_keyboard_mapping_keysyms(keyboard.get());
        keysyms.assign(data, data + xcb_get_keyboard_mapping_keysyms_length(keyboard.get()));
    }
    std::vector<std::uint8_t> modifierKeycodes;
    std::uint8_t perModifier = 0;
    if (modifiers) {
        perModifier = modifiers->keycodes_per_modifier;
        const xcb_keycode_t* data = xcb_get_modifier_mapping_keycodes(modifiers.get());
        modifierKeycodes.assign(data, data + xcb_get_modifier_mapping_keycodes_length(modifiers.get()));
    }
    return X11Keymap(first, perKeycode, std::move(keysyms), perModifier, std::move(modifierKeycodes));
}

std::uint32_t X11Keymap::keysym(std::uint8_t keycode, std::uint8_t level) const {
    // 0 is X's NoSymbol. A level past the end of the row has to be refused here, because the index
    // below would land in the next keycode's row.
    if (keycode < minKeycode_ || level >= keysymsPerKeycode_) return 0;
    // Rows lie end to end: with a minimum of 8 and 7 keysyms a row, keycode 113 at level 0 is
    // index 105 * 7 = 735.
    const std::size_t index = static_cast<std::size_t>(keycode - minKeycode_) * keysymsPerKeycode_ + level;
    return index < keysyms_.size() ? keysyms_[index] : 0;
}

bool X11Keymap::isEvdev() const { return keysym(evdevLeftKeycode, 0) == leftKeysym; }

std::optional<std::uint8_t> X11Keymap::keycode(std::uint32_t storedCode) const {
    const auto key = KeyboardShortcutKeyTable::entry(storedCode);
    if (!key) return std::nullopt;
    if (isEvdev()) return key->x11Keycode;
    // Another keymap: the key that carries the US keysym on any level.
    for (std::size_t index = 0; index < keysyms_.size(); ++index) {
        // The lowest keycode wins when several carry the keysym. The division drops the level:
        // index 737 in rows of 7 is row 105, so keycode 113 with a minimum of 8.
        if (keysyms_[index] == key->usKeysym) {
            return static_cast<std::uint8_t>(minKeycode_ + index / keysymsPerKeycode_);
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> X11Keymap::storedCode(std::uint8_t keycode) const {
    if (isEvdev()) return KeyboardShortcutKeyTable::storedCode(keycode);
    // Lower levels go first, so the unshifted keysym decides before the shifted ones.
    for (std::uint8_t level = 0; level < keysymsPerKeycode_; ++level) {
        if (const auto code = KeyboardShortcutKeyTable::storedCodeOfKeysym(keysym(keycode, level))) return code;
    }
    return std::nullopt;
}

std::uint16_t X11Keymap::modifierMask(KeyboardShortcutModifiers modifiers) const {
    std::uint16_t mask = 0;
    // Control and Shift have fixed bits in X, while Super and Alt depend on the modifier map.
    // Command with option gives 4 | 8 = 12 when Alt is on Mod1.
    if (modifiers.contains(KeyboardShortcutModifiers::command())) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers.contains(KeyboardShortcutModifiers::control())) mask |= superMask_;
    if (modifiers.contains(KeyboardShortcutModifiers::option())) mask |= altMask_;
    if (modifiers.contains(KeyboardShortcutModifiers::shift())) mask |= XCB_MOD_MASK_SHIFT;
    return mask;
}

std::uint16_t X11Keymap::maskOf(std::uint32_t wanted, std::uint16_t fallback) const {
    for (std::size_t index = 0; index < modifierKeycodes_.size(); ++index) {
        const std::uint8_t code = modifierKeycodes_[index];
        // Keycode 0 marks an unused slot in a row.
        if (code == 0) continue;
        for (std::uint8_t level = 0; level < keysymsPerKeycode_; ++level) {
            if (keysym(code, level) == wanted) {
                // The row number is the bit number: in rows of 4, index 25 is row 6, so the mask
                // is 1 << 6 = 64, Mod4. A key bound in several rows gives the lowest.
                return static_cast<std::uint16_t>(1u << (index / keycodesPerModifier_));
            }
        }
    }
    return fallback;
}

} // namespace nimbra::gui
