#pragma once

// The key recorder of the shortcut page as a state machine: it turns key
// presses and releases into one chord. The first key pressed counts; its
// modifiers are those held when it went down; the chord is delivered when
// that same key comes up. Escape without modifiers cancels. Modifier keys
// on their own, auto-repeats (X11 sends a repeat as a release and a press),
// other keys pressed meanwhile and their releases are ignored.
//
//     ShortcutRecorder recorder;
//     recorder.handle({.kind = ShortcutRecorderKey::Kind::press, .keyCode = 12, .modifiers = command});
//     auto done = recorder.handle({.kind = ShortcutRecorderKey::Kind::release, .keyCode = 12});
//     // done.kind == recorded, done.chord == {12, command}
//
// Thread-safety: a value; one owner.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/KeyboardShortcuts.hpp"

namespace nimbra {

// One key event as the recorder needs it.
struct ShortcutRecorderKey {
    enum class Kind { press, release };
    Kind kind = Kind::press;
    // The stored (macOS virtual) key code; none for a key without one.
    std::optional<std::uint32_t> keyCode{};
    KeyboardShortcutModifiers modifiers{};
    // Shift, Ctrl, Alt, Super, AltGr, the locks: a modifier on its own.
    bool modifierKey = false;
    bool autoRepeat = false;
};

struct ShortcutChord {
    std::uint32_t keyCode = 0;
    KeyboardShortcutModifiers modifiers{};
    bool operator==(const ShortcutChord&) const = default;
};

// What one event did.
struct ShortcutRecorderStep {
    enum class Kind { ignored, pending, cancelled, recorded };
    Kind kind = Kind::ignored;
    std::optional<ShortcutChord> chord{}; // pending and recorded
    bool operator==(const ShortcutRecorderStep&) const = default;
};

class ShortcutRecorder {
public:
    static constexpr std::uint32_t escapeKeyCode = 53;

    // The recorder's texts: the title's prefix, the explanation, the caption,
    // the field's accessibility and what it draws.
    static constexpr std::string_view titlePrefix = "Record ";
    static constexpr std::string_view explanation =
        "Press and release a key with Ctrl, Alt, Super or Shift. Escape cancels. Normal Nimbra shortcuts are "
        "suspended until you release the recorded key.";
    static constexpr std::string_view caption =
        "The new binding stays in the draft until you apply changes. Duplicate and reserved bindings are rejected.";
    static constexpr std::string_view cancelTitle = "Cancel";
    static constexpr std::string_view fieldAccessibleName = "Record keyboard shortcut";
    static constexpr std::string_view idleAccessibleValue = "Press shortcut keys. Escape cancels.";
    static constexpr std::string_view idleText = "Press shortcut keys\u2026";

    ShortcutRecorderStep handle(const ShortcutRecorderKey& key);
    const std::optional<ShortcutChord>& pending() const { return pending_; }

    // The line the field draws and its accessibility value for the current
    // state; `label` is the pending chord's label.
    static std::string drawnText(const std::optional<std::string>& pendingLabel);
    static std::string accessibleValue(const std::optional<std::string>& pendingLabel);

private:
    std::optional<ShortcutChord> pending_;
};

} // namespace nimbra
