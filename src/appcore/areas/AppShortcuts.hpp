#pragma once

// Keyboard shortcuts: the configuration in force, how each global one
// registered, the settings page's recording of a new key, and the key
// presses the platform hands in. `shortcutsWillChange()` fires when the
// configuration, a registration, the recording or the shortcut notice
// changes.
//
// Thread-safety: main executor only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "application/context/GlobalKeyboardShortcutService.hpp"
#include "domain/KeyboardShortcuts.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

class ObjectWillChange;

class AppShortcuts {
public:
    virtual ~AppShortcuts() = default;

    virtual ObjectWillChange& shortcutsWillChange() = 0;

    virtual const KeyboardShortcutConfiguration& shortcutConfiguration() const = 0;
    virtual const std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState>&
    shortcutRegistrationStates() const = 0;
    virtual const UUID& shortcutConfigurationID() const = 0;
    virtual bool shortcutRecordingActive() const = 0;
    virtual const std::optional<std::string>& shortcutNotice() const = 0;

    // Applies an edited configuration (the settings page's apply and reset).
    virtual bool applyShortcuts(const KeyboardShortcutConfiguration& configuration) = 0;
    // Around recording a new key in the settings page.
    virtual void setShortcutRecording(bool recording) = 0;

    // Resolves and performs an in-application shortcut; true when the key
    // press was consumed.
    virtual bool handleLocalShortcut(std::uint32_t keyCode, KeyboardShortcutModifiers modifiers, bool overlayFocused,
                                     bool isRepeat) = 0;
    virtual void receiveGlobalShortcut(GlobalKeyboardShortcutEvent event) = 0;
};

} // namespace nimbra
