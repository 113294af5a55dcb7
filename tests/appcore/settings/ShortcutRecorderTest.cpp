// The key recorder's state machine: sequences of presses and releases, each
// ending with the steps the recorder took and the chord it delivered.

#include "appcore/settings/ShortcutRecorder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nimbra::shortcutrecordertest {
namespace {

using Key = ShortcutRecorderKey;
using Step = ShortcutRecorderStep::Kind;

constexpr KeyboardShortcutModifiers ctrl = KeyboardShortcutModifiers::command();
constexpr KeyboardShortcutModifiers shift = KeyboardShortcutModifiers::shift();
constexpr KeyboardShortcutModifiers none = KeyboardShortcutModifiers::none();

Key press(std::uint32_t code, KeyboardShortcutModifiers modifiers = none, bool repeat = false) {
    return Key{Key::Kind::press, code, modifiers, false, repeat};
}
Key release(std::uint32_t code, KeyboardShortcutModifiers modifiers = none, bool repeat = false) {
    return Key{Key::Kind::release, code, modifiers, false, repeat};
}
Key modifierPress(KeyboardShortcutModifiers held) { return Key{Key::Kind::press, std::nullopt, held, true, false}; }
Key modifierRelease(KeyboardShortcutModifiers held) { return Key{Key::Kind::release, std::nullopt, held, true, false}; }

struct Case {
    const char* name;
    std::vector<Key> keys;
    std::vector<Step> steps;
    std::optional<ShortcutChord> recorded;
    bool cancelled = false;
};

TEST(ShortcutRecorder, TurnsKeySequencesIntoOneChord) {
    constexpr std::uint32_t q = 12, r = 15, escape = ShortcutRecorder::escapeKeyCode, returnKey = 36;
    const Case cases[] = {
        {"a plain chord",
         {modifierPress(ctrl), press(q, ctrl), release(q, ctrl)},
         {Step::ignored, Step::pending, Step::recorded},
         ShortcutChord{q, ctrl}},
        // X11 sends each repeat as a release and a press, both flagged.
        {"a held key's repeats",
         {press(q, ctrl), release(q, ctrl, true), press(q, ctrl, true), release(q, ctrl, true), press(q, ctrl, true),
          release(q, ctrl)},
         {Step::pending, Step::ignored, Step::ignored, Step::ignored, Step::ignored, Step::recorded},
         ShortcutChord{q, ctrl}},
        {"a second key while the first is held",
         {press(q, ctrl), press(r, ctrl), release(r, ctrl), release(q, ctrl)},
         {Step::pending, Step::ignored, Step::ignored, Step::recorded},
         ShortcutChord{q, ctrl}},
        {"escape alone cancels",
         {press(escape), release(escape)},
         {Step::cancelled, Step::ignored},
         std::nullopt,
         true},
        {"escape with shift is a chord",
         {press(escape, shift), release(escape, shift)},
         {Step::pending, Step::recorded},
         ShortcutChord{escape, shift}},
        {"escape while a key is held",
         {press(q, ctrl), press(escape), release(escape), release(q)},
         {Step::pending, Step::ignored, Step::ignored, Step::recorded},
         ShortcutChord{q, ctrl}},
        {"modifiers only",
         {modifierPress(ctrl), modifierPress(ctrl | shift), modifierRelease(shift), modifierRelease(none)},
         {Step::ignored, Step::ignored, Step::ignored, Step::ignored},
         std::nullopt},
        {"modifiers released before the key keep the chord",
         {press(r, ctrl | shift), modifierRelease(ctrl), modifierRelease(none), release(r)},
         {Step::pending, Step::ignored, Step::ignored, Step::recorded},
         ShortcutChord{r, ctrl | shift}},
        {"a key without modifiers",
         {press(returnKey), release(returnKey)},
         {Step::pending, Step::recorded},
         ShortcutChord{returnKey, none}},
        {"a release with nothing pending", {release(q, ctrl)}, {Step::ignored}, std::nullopt},
        {"a key without a stored code",
         {Key{Key::Kind::press, std::nullopt, ctrl, false, false}},
         {Step::ignored},
         std::nullopt},
    };
    for (const Case& c : cases) {
        ShortcutRecorder recorder;
        std::vector<Step> steps;
        std::optional<ShortcutChord> recorded;
        bool cancelled = false;
        for (const Key& key : c.keys) {
            const ShortcutRecorderStep step = recorder.handle(key);
            steps.push_back(step.kind);
            if (step.kind == Step::recorded) {
                EXPECT_FALSE(recorded) << c.name << ": a second chord";
                recorded = step.chord;
            }
            if (step.kind == Step::cancelled) cancelled = true;
        }
        EXPECT_EQ(steps, c.steps) << c.name;
        EXPECT_EQ(recorded, c.recorded) << c.name;
        EXPECT_EQ(cancelled, c.cancelled) << c.name;
        EXPECT_FALSE(recorder.pending()) << c.name;
    }
}

TEST(ShortcutRecorder, TextsFollowThePendingChord) {
    EXPECT_EQ(ShortcutRecorder::drawnText(std::nullopt), "Press shortcut keys\u2026");
    EXPECT_EQ(ShortcutRecorder::accessibleValue(std::nullopt), "Press shortcut keys. Escape cancels.");
    EXPECT_EQ(ShortcutRecorder::drawnText(std::string("Ctrl+Key10")), "Ctrl+Key10 \u00B7 release key to finish");
    EXPECT_EQ(ShortcutRecorder::accessibleValue(std::string("Ctrl+Key10")), "Ctrl+Key10. Release key to finish.");
}

} // namespace
} // namespace nimbra::shortcutrecordertest
