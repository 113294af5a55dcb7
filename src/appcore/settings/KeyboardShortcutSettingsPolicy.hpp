#pragma once

// What the keyboard shortcut page shows, decided without a widget: the
// actions' titles, each row's status line, the key caps of a chord label,
// the validation message, which footer buttons are enabled, and the edits
// a row makes to the draft's configuration.
//
//     const auto status = KeyboardShortcutSettingsPolicy::registrationLabel(
//         binding, model.shortcutConfiguration(), model.shortcutRegistrationStates(), model.overlayIsVisible());
//     const auto caps = KeyboardShortcutSettingsPolicy::keyCaps("Ctrl+Shift+R");   // Ctrl, Shift, R
//
// Chord labels are this system's ("Ctrl+", "Super+", "Alt+", "Shift+", then
// the key's name).
//
// Thread-safety: pure functions over values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/context/GlobalKeyboardShortcutService.hpp"
#include "domain/KeyboardShortcuts.hpp"

namespace nimbra {

// Which footer buttons can be used now.
struct KeyboardShortcutFooter {
    bool discardEnabled = false;
    bool applyEnabled = false;
    bool operator==(const KeyboardShortcutFooter&) const = default;
};

namespace KeyboardShortcutSettingsPolicy {

inline constexpr std::string_view pageTitle = "Keyboard shortcuts";
inline constexpr std::string_view subtitle = "Enable shortcuts and choose your keys.";
inline constexpr std::string_view actionHeader = "ACTION";
inline constexpr std::string_view shortcutHeader = "SHORTCUT";
inline constexpr std::string_view enabledHeader = "ENABLED";
inline constexpr std::string_view hint =
    "Show / hide works from any app. Assist, new chat and movement require the overlay to be visible.";
inline constexpr std::string_view resetTitle = "Reset to defaults";
inline constexpr std::string_view resetHelp = "Restore and immediately apply the default shortcuts";
inline constexpr std::string_view discardTitle = "Discard changes";
inline constexpr std::string_view applyTitle = "Apply changes";
inline constexpr std::string_view recordingRefusedNotice = "Finish the update before changing shortcuts.";
// Global hot keys are X11 key grabs; elsewhere they cannot work.
inline constexpr std::string_view globalShortcutsUnavailable = "Global shortcuts need an X11 session.";
inline constexpr std::string_view unappliedLabel = "Unapplied change";
inline constexpr std::string_view disabledLabel = "Disabled";
inline constexpr std::string_view conflictLabel = "Shortcut is in use";
inline constexpr std::string_view unavailableLabel = "Shortcut unavailable";
// Apply's opacity while disabled.
inline constexpr double disabledApplyOpacity = 0.45;

std::string_view actionTitle(KeyboardShortcutAction action) noexcept;
std::string recordHelp(KeyboardShortcutAction action); // tooltip of the key caps
std::string recordAccessibleName(KeyboardShortcutAction action);
std::string enableAccessibleName(KeyboardShortcutAction action);

// The status line under a row's title: `binding` is the draft's, compared
// with the first applied binding of its action. None: nothing to say.
std::optional<std::string_view>
registrationLabel(const KeyboardShortcutBinding& binding, const KeyboardShortcutConfiguration& applied,
                  const std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState>& states,
                  bool overlayVisible);

// A chord label split into caps: each leading "Ctrl+", "Super+", "Alt+",
// "Shift+" becomes its own cap (without the plus), the rest is the key.
std::vector<std::string> keyCaps(std::string_view label);

// The first broken shortcut rule's message; none for a valid draft.
std::optional<std::string> validationMessage(const KeyboardShortcutConfiguration& draft);

KeyboardShortcutFooter footer(const KeyboardShortcutConfiguration& draft, const KeyboardShortcutConfiguration& applied);

// The draft with the first binding of `action` on the recorded chord (its
// scope and switch kept); unchanged when no binding has that action.
KeyboardShortcutConfiguration recording(KeyboardShortcutConfiguration draft, KeyboardShortcutAction action,
                                        std::uint32_t keyCode, KeyboardShortcutModifiers modifiers);
// The draft with the first binding of `action` switched on or off.
KeyboardShortcutConfiguration switching(KeyboardShortcutConfiguration draft, KeyboardShortcutAction action,
                                        bool enabled);

} // namespace KeyboardShortcutSettingsPolicy

} // namespace nimbra
