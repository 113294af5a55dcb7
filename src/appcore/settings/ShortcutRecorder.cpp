#include "appcore/settings/ShortcutRecorder.hpp"

namespace nimbra {

ShortcutRecorderStep ShortcutRecorder::handle(const ShortcutRecorderKey& key) {
    using Step = ShortcutRecorderStep::Kind;
    // Modifiers pressed or released on their own never start or end a chord.
    if (key.modifierKey || !key.keyCode) return {};
    if (releasing_) {
        if (*key.keyCode != pending_->keyCode) {
            // Another key: the recorded one is up for good.
            return finish();
        }
        if (key.kind == ShortcutRecorderKey::Kind::press) {
            // The release was the first half of a repeat: still held.
            releasing_ = false;
            return {Step::pending, pending_};
        }
        return {};
    }
    // Repeats of a held key never start or end a chord.
    if (key.autoRepeat) return {};
    if (key.kind == ShortcutRecorderKey::Kind::press) {
        // Only the first key counts until it is released.
        if (pending_) return {};
        if (*key.keyCode == escapeKeyCode && key.modifiers.empty()) return {Step::cancelled, std::nullopt};
        pending_ = ShortcutChord{*key.keyCode, key.modifiers};
        return {Step::pending, pending_};
    }
    if (!pending_ || pending_->keyCode != *key.keyCode) return {};
    // The modifiers are those held at the press, even if released first.
    releasing_ = true;
    return {Step::releasing, pending_};
}

ShortcutRecorderStep ShortcutRecorder::settleRelease() {
    if (!releasing_) return {};
    return finish();
}

ShortcutRecorderStep ShortcutRecorder::finish() {
    const ShortcutChord chord = *pending_;
    pending_.reset();
    releasing_ = false;
    return {ShortcutRecorderStep::Kind::recorded, chord};
}

std::string ShortcutRecorder::drawnText(const std::optional<std::string>& pendingLabel) {
    if (!pendingLabel) return std::string(idleText);
    return *pendingLabel + " \u00B7 release key to finish";
}

std::string ShortcutRecorder::accessibleValue(const std::optional<std::string>& pendingLabel) {
    if (!pendingLabel) return std::string(idleAccessibleValue);
    return *pendingLabel + ". Release key to finish.";
}

} // namespace nimbra
