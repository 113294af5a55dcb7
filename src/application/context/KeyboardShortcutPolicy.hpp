#pragma once

// The pure rules of the user's keyboard shortcuts: validation, forcing each
// binding back to its action's scope, resolving a local key press to an
// action, and the settings' JSON.
//
//     KeyboardShortcutConfiguration config = KeyboardShortcutPolicy::enforcingDefaultScopes(
//         KeyboardShortcutPolicy::decode(stored));
//     auto action = KeyboardShortcutPolicy::resolve(keyCode, modifiers, overlayFocused, isRepeat, config);
//
// Key codes and modifiers are the stored form (see KeyboardShortcuts.hpp);
// the texts name the Linux keys they map to. Validation and coding fail with
// the first violated KeyboardShortcutPolicyError; `resolve` never throws.
//
// Thread-safety: pure functions over values, callable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/KeyboardShortcuts.hpp"
#include "foundation/Error.hpp"

namespace nimbra {

// A shortcut rule that failed. A user-facing error with one fixed text per
// case; equal when the codes are.
class KeyboardShortcutPolicyError : public Error {
public:
    enum class Code {
        unsupportedVersion,
        invalidActions,
        invalidKeyCode,
        invalidModifiers,
        unsafeGlobalBinding,
        reservedChord,
        duplicateChord,
        invalidPayload,
        payloadTooLarge,
    };

    static constexpr std::array allCodes{Code::unsupportedVersion,  Code::invalidActions,  Code::invalidKeyCode,
                                         Code::invalidModifiers,    Code::unsafeGlobalBinding, Code::reservedChord,
                                         Code::duplicateChord,      Code::invalidPayload,  Code::payloadTooLarge};

    explicit KeyboardShortcutPolicyError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const KeyboardShortcutPolicyError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

namespace KeyboardShortcutPolicy {

// The largest stored form, in bytes.
inline constexpr std::size_t maximumPayloadBytes = 16'384;

// Version 1; one binding per action; key codes 0...127; one to four known
// modifiers; Ctrl+Q reserved; no global binding on Shift alone; no two
// enabled bindings on one chord. Disabled bindings are checked too, except
// for collisions.
void validate(const KeyboardShortcutConfiguration& configuration);

// The same bindings with each scope put back to its action's default scope,
// validated before and after (a binding moved to global may now be unsafe).
KeyboardShortcutConfiguration enforcingDefaultScopes(const KeyboardShortcutConfiguration& configuration);

// A stored configuration with each binding that still sits on its action's
// former default chord (the user never changed it) moved to the current
// default chord; a binding the user changed stays as it is, and so does one
// whose current default another enabled binding already holds. Valid in,
// valid out.
KeyboardShortcutConfiguration movingFormerDefaults(const KeyboardShortcutConfiguration& configuration);

// The action of a local key press: the first enabled, non-global binding on
// exactly this chord (overlay-scoped ones only while the overlay has focus).
// An auto-repeat resolves only the movement actions. Nothing for an invalid
// configuration.
std::optional<KeyboardShortcutAction> resolve(std::uint32_t keyCode, KeyboardShortcutModifiers modifiers,
                                              bool overlayFocused, bool isRepeat,
                                              const KeyboardShortcutConfiguration& configuration);

// The validated stored form; over 16 KiB is payloadTooLarge.
std::string encode(const KeyboardShortcutConfiguration& configuration);

// A configuration from its stored form: over 16 KiB is payloadTooLarge
// before parsing, anything that does not decode is invalidPayload, and the
// result must be valid.
KeyboardShortcutConfiguration decode(std::string_view data);

} // namespace KeyboardShortcutPolicy

} // namespace nimbra
