#pragma once

// The application's port to system-wide hot keys: the global hot-key adapter
// registers the enabled global bindings and reports each press.
//
//     auto states = hotKeys->configure(config.bindings, UUID::random(),
//                                      [this](GlobalKeyboardShortcutEvent e) { perform(e); });
//     if (states[KeyboardShortcutAction::ask] == KeyboardShortcutRegistrationState::conflict) { ... }
//
// `configure` first removes every earlier registration, then registers each
// enabled binding of scope global and answers one state per such binding.
// When the bindings fail the shortcut policy's validation nothing is
// registered and every such binding is `unavailable`. Each later press of a
// registered hot key calls `onEvent` with the action and the configuration id
// it was registered under, so the receiver can drop presses of an older
// registration.
//
// Thread-safety: main thread only. `onEvent` runs on the main thread.

#include <functional>
#include <map>
#include <vector>

#include "domain/KeyboardShortcuts.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

enum class KeyboardShortcutRegistrationState {
    registered,  // the hot key is in place
    conflict,    // another application already holds the chord
    unavailable, // registering failed, or the binding set was refused
};

struct GlobalKeyboardShortcutEvent {
    KeyboardShortcutAction action;
    UUID configurationID; // the id the hot key was registered under

    GlobalKeyboardShortcutEvent(KeyboardShortcutAction action, UUID configurationID)
        : action(action), configurationID(configurationID) {}

    bool operator==(const GlobalKeyboardShortcutEvent&) const = default;
};

class GlobalKeyboardShortcutService {
public:
    virtual ~GlobalKeyboardShortcutService() = default;

    virtual std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> configure(
        const std::vector<KeyboardShortcutBinding>& bindings, UUID configurationID,
        std::function<void(GlobalKeyboardShortcutEvent)> onEvent) = 0;

    // Removes every registration this service made.
    virtual void unregisterAll() = 0;
};

} // namespace nimbra
