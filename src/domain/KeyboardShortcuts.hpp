#pragma once

// The user's keyboard shortcuts as plain values: the command a shortcut
// performs, the key and modifiers that press it, where it works and whether it
// is on. The configuration is stored in the account-synced preferences.
//
//     KeyboardShortcutConfiguration config = KeyboardShortcutConfiguration::defaults();
//     std::string stored = config.encoded();    // keys sorted, "/" escaped
//
// Key codes are the macOS virtual key codes of a US keyboard: that is the
// stored, account-synced form, shared with the user's other computers. The
// overlay maps them to X11 keys (command ↔ Ctrl, control ↔ Super, option ↔
// Alt, shift ↔ Shift) when it registers them.
//
// Reading checks types and ranges only; the shortcut policy validates a
// configuration (repeated actions, unknown modifier bits, versions) before use.
//
// Plain values: copies are independent and pass freely between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/Json.hpp"

namespace nimbra {

enum class KeyboardShortcutAction {
    toggleOverlay, // show or hide the overlay
    ask,           // Assist: ask about what is happening now
    newQuestion,   // start a new chat in the overlay
    openSettings,
    toggleSession, // start or stop a meeting
    moveUp,
    moveDown,
    moveLeft,
    moveRight,
};

inline constexpr std::array allKeyboardShortcutActionCases{
    KeyboardShortcutAction::toggleOverlay, KeyboardShortcutAction::ask,      KeyboardShortcutAction::newQuestion,
    KeyboardShortcutAction::openSettings,  KeyboardShortcutAction::toggleSession, KeyboardShortcutAction::moveUp,
    KeyboardShortcutAction::moveDown,      KeyboardShortcutAction::moveLeft, KeyboardShortcutAction::moveRight,
};

std::string_view rawValue(KeyboardShortcutAction action) noexcept;
std::optional<KeyboardShortcutAction> keyboardShortcutActionFromRaw(std::string_view raw) noexcept;

// The four overlay moves.
constexpr bool isMovement(KeyboardShortcutAction action) noexcept {
    return action == KeyboardShortcutAction::moveUp || action == KeyboardShortcutAction::moveDown ||
           action == KeyboardShortcutAction::moveLeft || action == KeyboardShortcutAction::moveRight;
}

// Actions that only make sense while the overlay is shown.
constexpr bool requiresVisibleOverlay(KeyboardShortcutAction action) noexcept {
    return action == KeyboardShortcutAction::ask || action == KeyboardShortcutAction::newQuestion ||
           isMovement(action);
}

enum class KeyboardShortcutScope {
    application, // while the application is active
    overlay,     // while the overlay has focus
    global,      // system-wide, as a registered hot key
};

inline constexpr std::array allKeyboardShortcutScopeCases{
    KeyboardShortcutScope::application, KeyboardShortcutScope::overlay, KeyboardShortcutScope::global};

std::string_view rawValue(KeyboardShortcutScope scope) noexcept;
std::optional<KeyboardShortcutScope> keyboardShortcutScopeFromRaw(std::string_view raw) noexcept;

// A set of modifier keys as an 8-bit mask. Any 8-bit value is accepted; bits
// beyond the four members are kept as they are.
struct KeyboardShortcutModifiers {
    std::uint8_t rawValue = 0;

    static constexpr KeyboardShortcutModifiers none() noexcept { return {0}; }
    static constexpr KeyboardShortcutModifiers command() noexcept { return {1}; }
    static constexpr KeyboardShortcutModifiers shift() noexcept { return {2}; }
    static constexpr KeyboardShortcutModifiers option() noexcept { return {4}; }
    static constexpr KeyboardShortcutModifiers control() noexcept { return {8}; }

    constexpr bool empty() const noexcept { return rawValue == 0; }
    constexpr bool contains(KeyboardShortcutModifiers member) const noexcept {
        return (rawValue & member.rawValue) == member.rawValue;
    }
    constexpr bool isSubset(KeyboardShortcutModifiers of) const noexcept { return (rawValue & ~of.rawValue) == 0; }

    friend constexpr KeyboardShortcutModifiers operator|(KeyboardShortcutModifiers a, KeyboardShortcutModifiers b) noexcept {
        return {static_cast<std::uint8_t>(a.rawValue | b.rawValue)};
    }
    friend constexpr KeyboardShortcutModifiers operator&(KeyboardShortcutModifiers a, KeyboardShortcutModifiers b) noexcept {
        return {static_cast<std::uint8_t>(a.rawValue & b.rawValue)};
    }
    // Subtraction: the members of `a` that are not in `b`.
    friend constexpr KeyboardShortcutModifiers operator-(KeyboardShortcutModifiers a, KeyboardShortcutModifiers b) noexcept {
        return {static_cast<std::uint8_t>(a.rawValue & ~b.rawValue)};
    }

    bool operator==(const KeyboardShortcutModifiers&) const = default;
};

// The macOS virtual key codes the default shortcuts use (and the former
// defaults that are moved to them).
namespace KeyboardShortcutKeyCode {
inline constexpr std::uint32_t r = 15;
inline constexpr std::uint32_t i = 34;
inline constexpr std::uint32_t returnKey = 36;
inline constexpr std::uint32_t l = 37;
inline constexpr std::uint32_t j = 38;
inline constexpr std::uint32_t k = 40;
inline constexpr std::uint32_t n = 45;
inline constexpr std::uint32_t backslash = 42;
inline constexpr std::uint32_t comma = 43;
inline constexpr std::uint32_t leftArrow = 123;
inline constexpr std::uint32_t rightArrow = 124;
inline constexpr std::uint32_t downArrow = 125;
inline constexpr std::uint32_t upArrow = 126;
} // namespace KeyboardShortcutKeyCode

// One shortcut; its action is its identity.
struct KeyboardShortcutBinding {
    KeyboardShortcutAction action = KeyboardShortcutAction::toggleOverlay;
    std::uint32_t keyCode = 0; // macOS virtual key code
    KeyboardShortcutModifiers modifiers;
    KeyboardShortcutScope scope = KeyboardShortcutScope::application;
    bool enabled = true;

    KeyboardShortcutAction id() const noexcept { return action; }

    json::Value toJSON() const;
    static KeyboardShortcutBinding fromJSON(const json::Value& value);
    bool operator==(const KeyboardShortcutBinding&) const = default;
};

// All bindings, in order.
struct KeyboardShortcutConfiguration {
    std::int64_t schemaVersion = 1;
    std::vector<KeyboardShortcutBinding> bindings;

    // Version 1 with the nine standard bindings, all enabled. The global ones
    // are chords that no common desktop or program binds (on Linux Ctrl with
    // arrows, Enter or R is every program's own key): Ctrl+\ shows the
    // overlay, Ctrl+Alt+Enter asks, Ctrl+Alt+N starts a new chat and
    // Ctrl+Alt+Shift+I/K/J/L move the overlay up, down, left and right.
    static KeyboardShortcutConfiguration defaults();
    // The defaults of earlier versions (Ctrl+Enter, Ctrl+R, Ctrl+arrows),
    // which a stored configuration may still hold.
    static KeyboardShortcutConfiguration formerDefaults();

    json::Value toJSON() const;
    static KeyboardShortcutConfiguration fromJSON(const json::Value& value);
    bool operator==(const KeyboardShortcutConfiguration&) const = default;

    // The stored form: keys sorted, "/" escaped.
    std::string encoded() const;
};

} // namespace nimbra
