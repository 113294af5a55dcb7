/*
 * Checks shortcut settings as a whole, adjusts their scopes and outdated default chords, finds the
 * action for a local key press, and converts the settings to and from JSON. validate is the gate
 * the other functions share: those that adjust settings run it on the input and again on the
 * result, encode runs it before writing and decode after parsing, while resolve turns its failure
 * into no action. Later steps lean on what it proves, above all one binding per action and no
 * shared chord among enabled bindings. Adjustments are made on a copy, and no state is kept
 * between calls.
 */
#include "application/context/KeyboardShortcutPolicy.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "foundation/json/Json.hpp"

namespace nimbra {

std::string KeyboardShortcutPolicyError::description() const {
    switch (code_) {
    case Code::unsupportedVersion:
        return "This shortcut settings version is unsupported.";
    case Code::invalidActions:
        return "Shortcut settings must contain exactly one binding for each supported action.";
    case Code::invalidKeyCode:
        return "A shortcut key is outside the supported range.";
    case Code::invalidModifiers:
        return "Every shortcut needs at least one supported modifier.";
    case Code::unsafeGlobalBinding:
        return "Use Ctrl, Super or Alt with this shortcut. Shift alone is insufficient.";
    case Code::reservedChord:
        return "Ctrl+Q is reserved for Quit and cannot be assigned to another action.";
    case Code::duplicateChord:
        return "Enabled shortcuts cannot share the same key and modifiers.";
    case Code::invalidPayload:
        return "Shortcut settings could not be decoded.";
    case Code::payloadTooLarge:
        return "Shortcut settings exceed the 16 KiB limit.";
    }
    return "Shortcut settings could not be decoded.";
}

namespace KeyboardShortcutPolicy {

namespace {

using Code = KeyboardShortcutPolicyError::Code;

constexpr std::uint32_t maximumKeyCode = 127;
// Together with the command modifier alone this forms the chord the error text calls Ctrl+Q. The
// whole modifier set is compared, so Q with command and Shift is not reserved.
constexpr std::uint32_t qKeyCode = 12;
// The four lowest bits, 1 + 2 + 4 + 8. A raw value of 16 sets a bit beyond them and is refused as
// invalidModifiers.
constexpr std::uint8_t knownModifierBits = 15;

[[noreturn]] void fail(Code code) { throw KeyboardShortcutPolicyError(code); }

void require(bool condition, Code code) {
    if (!condition) fail(code);
}

// A key with its modifiers: two enabled bindings on one chord collide.
struct Chord {
    std::uint32_t keyCode;
    std::uint8_t modifiers;

    // Orders by key code, then modifiers. The set of enabled chords needs the ordering, and
    // movingFormerDefaults uses the equality that comes with it.
    auto operator<=>(const Chord&) const = default;
};

} // namespace

void validate(const KeyboardShortcutConfiguration& configuration) {
    // This version, one binding for each action.
    require(configuration.schemaVersion == 1, Code::unsupportedVersion);
    // Both counts are needed. A list of the right length that repeats one action has too few
    // distinct actions, and a complete list with one extra binding has the right number of
    // distinct actions but is too long.
    std::set<KeyboardShortcutAction> actions;
    for (const KeyboardShortcutBinding& binding : configuration.bindings) actions.insert(binding.action);
    require(configuration.bindings.size() == allKeyboardShortcutActionCases.size() &&
                actions.size() == allKeyboardShortcutActionCases.size(),
            Code::invalidActions);
    // Each binding in order.
    std::set<Chord> enabledChords;
    const KeyboardShortcutModifiers strong = KeyboardShortcutModifiers::command() |
                                             KeyboardShortcutModifiers::control() |
                                             KeyboardShortcutModifiers::option();
    for (const KeyboardShortcutBinding& binding : configuration.bindings) {
        // The code is unsigned, so only the upper end needs a test: 127 passes and 128 fails.
        require(binding.keyCode <= maximumKeyCode, Code::invalidKeyCode);
        require(!binding.modifiers.empty() && binding.modifiers.rawValue <= knownModifierBits,
                Code::invalidModifiers);
        // Quit keeps its chord even while a binding is switched off.
        require(!(binding.keyCode == qKeyCode && binding.modifiers == KeyboardShortcutModifiers::command()),
                Code::reservedChord);
        // A system-wide hot key on Shift alone would swallow ordinary typing.
        require(binding.scope != KeyboardShortcutScope::global || !(binding.modifiers & strong).empty(),
                Code::unsafeGlobalBinding);
        // A disabled binding may sit on a chord in use; the collision shows once it is enabled and
        // validated again.
        if (binding.enabled) {
            require(enabledChords.insert(Chord{binding.keyCode, binding.modifiers.rawValue}).second,
                    Code::duplicateChord);
        }
    }
}

KeyboardShortcutConfiguration enforcingDefaultScopes(const KeyboardShortcutConfiguration& configuration) {
    validate(configuration);
    std::map<KeyboardShortcutAction, KeyboardShortcutScope> defaultScope;
    for (const KeyboardShortcutBinding& binding : KeyboardShortcutConfiguration::defaults().bindings) {
        defaultScope[binding.action] = binding.scope;
    }
    KeyboardShortcutConfiguration result = configuration;
    // at() relies on the built-in defaults having a binding for this action; it throws rather than
    // inventing a scope.
    for (KeyboardShortcutBinding& binding : result.bindings) binding.scope = defaultScope.at(binding.action);
    // The new scope can break a rule the input kept: a Shift-only overlay binding put back to
    // global now fails with unsafeGlobalBinding.
    validate(result);
    return result;
}

KeyboardShortcutConfiguration movingFormerDefaults(const KeyboardShortcutConfiguration& configuration) {
    validate(configuration);
    // The result of find_if is dereferenced unchecked, so both default tables must hold a binding
    // for each action.
    const auto chordOf = [](const std::vector<KeyboardShortcutBinding>& bindings, KeyboardShortcutAction action) {
        const auto found = std::find_if(bindings.begin(), bindings.end(),
                                        [&](const KeyboardShortcutBinding& b) { return b.action == action; });
        return Chord{found->keyCode, found->modifiers.rawValue};
    };
    const auto former = KeyboardShortcutConfiguration::formerDefaults().bindings;
    const auto current = KeyboardShortcutConfiguration::defaults().bindings;
    KeyboardShortcutConfiguration result = configuration;
    for (KeyboardShortcutBinding& binding : result.bindings) {
        const Chord was = chordOf(former, binding.action);
        const Chord now = chordOf(current, binding.action);
        // Skips actions whose default did not change and bindings that have left the former
        // default. If a default went from key 1 to key 2 with equal modifiers, a binding on key 1
        // goes on, and one on key 3 stays.
        if (was == now || Chord{binding.keyCode, binding.modifiers.rawValue} != was) continue;
        // Looks at the result as changed so far, so a chord given up by an earlier binding is free
        // for a later one, but not the other way round. Disabled bindings do not hold a chord.
        const bool taken = std::any_of(result.bindings.begin(), result.bindings.end(), [&](const auto& other) {
            return other.action != binding.action && other.enabled &&
                   Chord{other.keyCode, other.modifiers.rawValue} == now;
        });
        if (taken) continue;
        // Only the chord moves; the binding keeps its scope and its enabled flag.
        binding.keyCode = now.keyCode;
        binding.modifiers = KeyboardShortcutModifiers{now.modifiers};
    }
    validate(result);
    return result;
}

std::optional<KeyboardShortcutAction> resolve(std::uint32_t keyCode, KeyboardShortcutModifiers modifiers,
                                              bool overlayFocused, bool isRepeat,
                                              const KeyboardShortcutConfiguration& configuration) {
    // Validating on each press is what lets the loop below trust that at most one enabled binding
    // has the pressed chord.
    try {
        validate(configuration);
    } catch (const KeyboardShortcutPolicyError&) {
        return std::nullopt;
    }
    for (const KeyboardShortcutBinding& binding : configuration.bindings) {
        // Global hot keys arrive through the hot-key port, never as local presses.
        if (!binding.enabled || binding.scope == KeyboardShortcutScope::global) continue;
        if (binding.scope == KeyboardShortcutScope::overlay && !overlayFocused) continue;
        // Modifiers must match exactly: an extra Shift held down means no match.
        if (binding.keyCode != keyCode || binding.modifiers != modifiers) continue;
        // Holding a key repeats only the moves; enabled chords are unique, so
        // nothing further can match.
        if (!isRepeat || isMovement(binding.action)) return binding.action;
    }
    return std::nullopt;
}

std::string encode(const KeyboardShortcutConfiguration& configuration) {
    validate(configuration);
    std::string data;
    try {
        data = configuration.encoded();
    } catch (const json::JsonError&) {
        fail(Code::invalidPayload);
    }
    // Measured on the finished text, so 16,384 bytes pass and 16,385 fail.
    require(data.size() <= maximumPayloadBytes, Code::payloadTooLarge);
    return data;
}

KeyboardShortcutConfiguration decode(std::string_view data) {
    require(data.size() <= maximumPayloadBytes, Code::payloadTooLarge);
    KeyboardShortcutConfiguration configuration;
    try {
        configuration = KeyboardShortcutConfiguration::fromJSON(json::parse(data));
    } catch (const json::JsonError&) {
        fail(Code::invalidPayload);
    }
    // Runs after the parse handler, so its own codes reach the caller: readable JSON with two
    // enabled bindings on one chord gives duplicateChord, not invalidPayload.
    validate(configuration);
    return configuration;
}

} // namespace KeyboardShortcutPolicy

} // namespace nimbra
