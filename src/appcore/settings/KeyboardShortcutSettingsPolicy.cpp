/*
 * Works out what the shortcut page displays from two configurations, the draft being edited and
 * the applied one, and keeps no state between calls. The recording and switching functions return
 * a changed draft. The row label then compares one binding of it with the applied set, while the
 * footer compares the whole and also validates it.
 */
#include "appcore/settings/KeyboardShortcutSettingsPolicy.hpp"

#include <algorithm>
#include <array>

#include "application/context/KeyboardShortcutPolicy.hpp"

namespace nimbra::KeyboardShortcutSettingsPolicy {

std::string_view actionTitle(KeyboardShortcutAction action) noexcept {
    switch (action) {
    case KeyboardShortcutAction::toggleOverlay: return "Show / hide overlay";
    case KeyboardShortcutAction::ask: return "Assist";
    case KeyboardShortcutAction::newQuestion: return "New chat";
    case KeyboardShortcutAction::openSettings: return "Open settings";
    case KeyboardShortcutAction::toggleSession: return "Start / stop meeting";
    case KeyboardShortcutAction::moveUp: return "Move overlay up";
    case KeyboardShortcutAction::moveDown: return "Move overlay down";
    case KeyboardShortcutAction::moveLeft: return "Move overlay left";
    case KeyboardShortcutAction::moveRight: return "Move overlay right";
    }
    // Reached only when the value matches no listed enumerator; the help texts then carry an empty
    // title.
    return "";
}

std::string recordHelp(KeyboardShortcutAction action) {
    return "Record a new shortcut for " + std::string(actionTitle(action));
}

std::string recordAccessibleName(KeyboardShortcutAction action) {
    return "Record shortcut for " + std::string(actionTitle(action));
}

std::string enableAccessibleName(KeyboardShortcutAction action) {
    return "Enable " + std::string(actionTitle(action)) + " shortcut";
}

std::optional<std::string_view>
registrationLabel(const KeyboardShortcutBinding& binding, const KeyboardShortcutConfiguration& applied,
                  const std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState>& states,
                  bool overlayVisible) {
    const auto appliedBinding =
        std::find_if(applied.bindings.begin(), applied.bindings.end(),
                     [&](const KeyboardShortcutBinding& b) { return b.action == binding.action; });
    // Tested first, so an edited row reads as unapplied whatever the states map holds. The whole
    // binding is compared: a row switched off in the draft but still on in the applied set is
    // unapplied, and becomes disabled only once both agree.
    if (appliedBinding == applied.bindings.end() || !(*appliedBinding == binding)) return unappliedLabel;
    if (!binding.enabled) return disabledLabel;
    if (binding.scope != KeyboardShortcutScope::global) return std::nullopt;
    // Such a shortcut is only registered while the overlay shows.
    if (requiresVisibleOverlay(binding.action) && !overlayVisible) return std::nullopt;
    const auto state = states.find(binding.action);
    if (state != states.end() && state->second == KeyboardShortcutRegistrationState::registered) return std::nullopt;
    if (state != states.end() && state->second == KeyboardShortcutRegistrationState::conflict) return conflictLabel;
    // Covers any other state, and also an action with no entry in the map.
    return unavailableLabel;
}

// Each round strips one leading modifier and restarts at the first prefix, so modifiers may come
// in any order. "Ctrl++" gives Ctrl and +, while a bare "Ctrl+" is no longer than its prefix and
// stays one cap. An empty label gives no caps.
std::vector<std::string> keyCaps(std::string_view label) {
    static constexpr std::array prefixes{std::string_view("Ctrl+"), std::string_view("Super+"),
                                         std::string_view("Alt+"), std::string_view("Shift+")};
    std::vector<std::string> caps;
    bool found = true;
    while (found && !label.empty()) {
        found = false;
        for (const std::string_view prefix : prefixes) {
            // A key named "+" after a modifier stays the key.
            if (label.starts_with(prefix) && label.size() > prefix.size()) {
                caps.emplace_back(prefix.substr(0, prefix.size() - 1));
                label.remove_prefix(prefix.size());
                found = true;
                break;
            }
        }
    }
    if (!label.empty()) caps.emplace_back(label);
    return caps;
}

// The policy reports a broken rule by throwing; other exception types pass through to the caller.
std::optional<std::string> validationMessage(const KeyboardShortcutConfiguration& draft) {
    try {
        KeyboardShortcutPolicy::validate(draft);
        return std::nullopt;
    } catch (const KeyboardShortcutPolicyError& error) {
        return error.description();
    }
}

KeyboardShortcutFooter footer(const KeyboardShortcutConfiguration& draft,
                              const KeyboardShortcutConfiguration& applied) {
    const bool differs = !(draft == applied);
    // An invalid edit can still be discarded but not applied. An unchanged draft skips validation
    // altogether.
    return KeyboardShortcutFooter{.discardEnabled = differs, .applyEnabled = differs && !validationMessage(draft)};
}

// Edits its own copy, so the caller must store the result. The chord is not validated here; the
// footer does that.
KeyboardShortcutConfiguration recording(KeyboardShortcutConfiguration draft, KeyboardShortcutAction action,
                                        std::uint32_t keyCode, KeyboardShortcutModifiers modifiers) {
    for (auto& binding : draft.bindings) {
        if (binding.action != action) continue;
        binding.keyCode = keyCode;
        binding.modifiers = modifiers;
        break;
    }
    return draft;
}

KeyboardShortcutConfiguration switching(KeyboardShortcutConfiguration draft, KeyboardShortcutAction action,
                                        bool enabled) {
    for (auto& binding : draft.bindings) {
        if (binding.action != action) continue;
        binding.enabled = enabled;
        break;
    }
    return draft;
}

} // namespace nimbra::KeyboardShortcutSettingsPolicy
