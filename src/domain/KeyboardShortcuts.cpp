/*
 * Names the shortcut actions and scopes as stored strings, builds the current and the former
 * default sets, and turns a configuration into JSON and back. Writing starts in encoded(), which
 * calls toJSON() on the configuration and through it on each binding; reading takes the same path
 * through fromJSON(). Enumerations leave through rawValue and return through a search of the case
 * list, so each string is spelled once. A missing field or a wrong type ends the read with an
 * exception, with no partial configuration.
 */
#include "domain/KeyboardShortcuts.hpp"

#include <limits>

#include "domain/DomainJson.hpp"

namespace nimbra {

std::string_view rawValue(KeyboardShortcutAction action) noexcept {
    switch (action) {
    case KeyboardShortcutAction::toggleOverlay: return "toggleOverlay";
    case KeyboardShortcutAction::ask: return "ask";
    case KeyboardShortcutAction::newQuestion: return "newQuestion";
    case KeyboardShortcutAction::openSettings: return "openSettings";
    case KeyboardShortcutAction::toggleSession: return "toggleSession";
    case KeyboardShortcutAction::moveUp: return "moveUp";
    case KeyboardShortcutAction::moveDown: return "moveDown";
    case KeyboardShortcutAction::moveLeft: return "moveLeft";
    case KeyboardShortcutAction::moveRight: return "moveRight";
    }
    // Reached only by a value outside the enumerators. It is written as a valid name, so it reads
    // back as toggleOverlay.
    return "toggleOverlay";
}

std::optional<KeyboardShortcutAction> keyboardShortcutActionFromRaw(std::string_view raw) noexcept {
    // Inverts rawValue by trying each listed case. A new action needs both its name above and an
    // entry in the case list; without the entry it could be written but not read back.
    for (KeyboardShortcutAction action : allKeyboardShortcutActionCases) {
        if (rawValue(action) == raw) return action;
    }
    return std::nullopt;
}

std::string_view rawValue(KeyboardShortcutScope scope) noexcept {
    switch (scope) {
    case KeyboardShortcutScope::application: return "application";
    case KeyboardShortcutScope::overlay: return "overlay";
    case KeyboardShortcutScope::global: return "global";
    }
    return "application";
}

std::optional<KeyboardShortcutScope> keyboardShortcutScopeFromRaw(std::string_view raw) noexcept {
    for (KeyboardShortcutScope scope : allKeyboardShortcutScopeCases) {
        if (rawValue(scope) == raw) return scope;
    }
    // The match is exact, so "Global" ends here. decodeEnum turns the empty result into an
    // invalidValue error.
    return std::nullopt;
}

// ---- KeyboardShortcutBinding -------------------------------------------

json::Value KeyboardShortcutBinding::toJSON() const {
    json::Object o;
    o.reserve(5);
    o.add("action", domainjson::encodeEnum(action));
    o.add("keyCode", keyCode);
    // The set is stored as one number: command with option is 1 | 4 = 5.
    o.add("modifiers", static_cast<unsigned>(modifiers.rawValue));
    o.add("scope", domainjson::encodeEnum(scope));
    o.add("enabled", enabled);
    return json::Value(std::move(o));
}

KeyboardShortcutBinding KeyboardShortcutBinding::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    KeyboardShortcutBinding b;
    b.action = domainjson::decodeEnum<KeyboardShortcutAction>(r.required("action"), keyboardShortcutActionFromRaw);
    b.keyCode = json::getUInt32(r.required("keyCode"));
    // The mask is 8 bits wide: a larger number is refused rather than cut.
    const std::uint32_t modifiers = json::getUInt32(r.required("modifiers"));
    // 255 still passes, with its unknown bits kept. Without this check 256 would be cast to 0, a
    // shortcut with no modifiers.
    if (modifiers > std::numeric_limits<std::uint8_t>::max()) {
        throw json::JsonError(json::JsonError::Code::numberOutOfRange, "modifiers out of range");
    }
    b.modifiers = KeyboardShortcutModifiers{static_cast<std::uint8_t>(modifiers)};
    b.scope = domainjson::decodeEnum<KeyboardShortcutScope>(r.required("scope"), keyboardShortcutScopeFromRaw);
    b.enabled = json::getBool(r.required("enabled"));
    return b;
}

// ---- KeyboardShortcutConfiguration -------------------------------------

KeyboardShortcutConfiguration KeyboardShortcutConfiguration::defaults() {
    using A = KeyboardShortcutAction;
    using S = KeyboardShortcutScope;
    namespace K = KeyboardShortcutKeyCode;
    // The masks built here are command 1, with shift 3, with option 5, and with both 7.
    const auto command = KeyboardShortcutModifiers::command();
    const auto commandShift = command | KeyboardShortcutModifiers::shift();
    const auto commandOption = command | KeyboardShortcutModifiers::option();
    const auto commandOptionShift = commandOption | KeyboardShortcutModifiers::shift();
    // The braces fill the fields by position: action, key code, modifiers, scope, enabled.
    // Reordering the struct's fields means reordering these rows too.
    return KeyboardShortcutConfiguration{
        1,
        {
            {A::toggleOverlay, K::backslash, command, S::global, true},
            {A::ask, K::returnKey, commandOption, S::global, true},
            {A::newQuestion, K::n, commandOption, S::global, true},
            {A::openSettings, K::comma, command, S::application, true},
            {A::toggleSession, K::backslash, commandShift, S::application, true},
            {A::moveUp, K::i, commandOptionShift, S::global, true},
            {A::moveDown, K::k, commandOptionShift, S::global, true},
            {A::moveLeft, K::j, commandOptionShift, S::global, true},
            {A::moveRight, K::l, commandOptionShift, S::global, true},
        },
    };
}

KeyboardShortcutConfiguration KeyboardShortcutConfiguration::formerDefaults() {
    using A = KeyboardShortcutAction;
    using S = KeyboardShortcutScope;
    namespace K = KeyboardShortcutKeyCode;
    const auto command = KeyboardShortcutModifiers::command();
    const auto commandShift = command | KeyboardShortcutModifiers::shift();
    // Differs from defaults() in ask, newQuestion and the four moves. Both sets carry version 1,
    // so the version number cannot tell them apart; only the bindings can.
    return KeyboardShortcutConfiguration{
        1,
        {
            {A::toggleOverlay, K::backslash, command, S::global, true},
            {A::ask, K::returnKey, command, S::global, true},
            {A::newQuestion, K::r, command, S::global, true},
            {A::openSettings, K::comma, command, S::application, true},
            {A::toggleSession, K::backslash, commandShift, S::application, true},
            {A::moveUp, K::upArrow, command, S::global, true},
            {A::moveDown, K::downArrow, command, S::global, true},
            {A::moveLeft, K::leftArrow, command, S::global, true},
            {A::moveRight, K::rightArrow, command, S::global, true},
        },
    };
}

json::Value KeyboardShortcutConfiguration::toJSON() const {
    json::Object o;
    o.reserve(2);
    o.add("schemaVersion", static_cast<long long>(schemaVersion));
    // The order of the bindings is kept, and it matters: two configurations with the same bindings
    // in another order are not equal.
    o.add("bindings", domainjson::encodeList(bindings, [](const KeyboardShortcutBinding& b) { return b.toJSON(); }));
    return json::Value(std::move(o));
}

KeyboardShortcutConfiguration KeyboardShortcutConfiguration::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    KeyboardShortcutConfiguration c;
    c.schemaVersion = json::getInt64(r.required("schemaVersion"));
    // One unreadable binding throws out of the whole list, so a shortcut is never dropped
    // silently.
    c.bindings = domainjson::decodeList<KeyboardShortcutBinding>(r.required("bindings"), KeyboardShortcutBinding::fromJSON);
    return c;
}

std::string KeyboardShortcutConfiguration::encoded() const {
    // Sorting makes the text independent of the order of the add() calls: "bindings" comes out
    // before "schemaVersion", although toJSON() adds the version first.
    return json::write(toJSON(), json::Profile::sortedEscaped);
}

} // namespace nimbra
