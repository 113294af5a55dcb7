#pragma once

// The key recorder of the shortcut page as a state machine: it turns key
// presses and releases into one chord. The first key pressed counts; its
// modifiers are those held when it went down. Escape without modifiers
// cancels. Modifier keys on their own, auto-repeats, other keys pressed
// meanwhile and their releases are ignored.
//
// X11 sends a held key's repeats as release/press pairs, and the toolkit
// flags them as repeats only when it has already read the press along with
// the release; a client that falls behind reads the release alone. So the
// release of the recorded key does not finish at once: it makes the
// recorder `releasing`, and the owner waits a moment (`releaseGrace`). A
// press of the same key meanwhile was that repeat's second half, and the
// recording goes on; the wait ending (`settleRelease`) or any other key
// delivers the chord.
//
//     ShortcutRecorder recorder;
//     recorder.handle({.kind = ShortcutRecorderKey::Kind::press, .keyCode = 12, .modifiers = command});
//     recorder.handle({.kind = ShortcutRecorderKey::Kind::release, .keyCode = 12}); // releasing
//     auto done = recorder.settleRelease();  // once releaseGrace has passed
//     // done.kind == recorded, done.chord == {12, command}
//
// Thread-safety: a value; one owner.

#include <chrono>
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

// What one event did. `releasing`: the recorded key came up; the chord is
// delivered by `settleRelease` unless the key goes down again first.
struct ShortcutRecorderStep {
    enum class Kind { ignored, pending, releasing, cancelled, recorded };
    Kind kind = Kind::ignored;
    std::optional<ShortcutChord> chord{}; // pending, releasing and recorded
    bool operator==(const ShortcutRecorderStep&) const = default;
};

class ShortcutRecorder {
public:
    static constexpr std::uint32_t escapeKeyCode = 53;
    // How long a release waits for its repeat's press. The server sends both
    // halves of a repeat at the same instant, so the press is late only by
    // the client's own delay in reading it; 75 ms covers a loaded client
    // and is longer than a repeat period at usual rates (25-30 a second),
    // yet short enough that nobody sees the sheet linger after the key is up.
    static constexpr std::chrono::milliseconds releaseGrace{75};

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
    // The wait after the recorded key's release is over: the chord, when
    // still releasing; else nothing happens.
    ShortcutRecorderStep settleRelease();
    const std::optional<ShortcutChord>& pending() const { return pending_; }
    bool releasing() const { return releasing_; }

    // The line the field draws and its accessibility value for the current
    // state; `label` is the pending chord's label.
    static std::string drawnText(const std::optional<std::string>& pendingLabel);
    static std::string accessibleValue(const std::optional<std::string>& pendingLabel);

private:
    ShortcutRecorderStep finish();

    std::optional<ShortcutChord> pending_;
    bool releasing_ = false;
};

} // namespace nimbra
