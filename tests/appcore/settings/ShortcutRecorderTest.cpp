// The key recorder's state machine: sequences of presses and releases, each
// ending with the steps the recorder took and the chord it delivered.

#include "appcore/settings/ShortcutRecorder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nimbra::shortcutrecordertest {
namespace {

using Key = ShortcutRecorderKey;
using Step = ShortcutRecorderStep::Kind;

// The test's ctrl is the command() modifier, so the chords below hold that flag.
constexpr KeyboardShortcutModifiers ctrl = KeyboardShortcutModifiers::command();
constexpr KeyboardShortcutModifiers shift = KeyboardShortcutModifiers::shift();
constexpr KeyboardShortcutModifiers none = KeyboardShortcutModifiers::none();

// Builds an event for an ordinary key, which has a code and the modifiers held with it. The fourth
// value stays false here and is true in the modifier helpers below; the last one marks a repeat.
Key press(std::uint32_t code, KeyboardShortcutModifiers modifiers = none, bool repeat = false) {
    return Key{Key::Kind::press, code, modifiers, false, repeat};
}
Key release(std::uint32_t code, KeyboardShortcutModifiers modifiers = none, bool repeat = false) {
    return Key{Key::Kind::release, code, modifiers, false, repeat};
}
// A modifier event has no key code. In the rows, held is the state after the event: pressing shift
// while ctrl is down passes both, and letting go of ctrl then passes shift alone.
Key modifierPress(KeyboardShortcutModifiers held) { return Key{Key::Kind::press, std::nullopt, held, true, false}; }
Key modifierRelease(KeyboardShortcutModifiers held) { return Key{Key::Kind::release, std::nullopt, held, true, false}; }

// One key event, or (none) the wait after a release running out.
using Event = std::optional<Key>;
// An empty event makes the loop call settleRelease, so a case can put the end of the wait at an
// exact place in its sequence.
const Event graceOver = std::nullopt;

// One sequence with its expected outcome. The steps need one entry for each event, ignored ones
// included, because the two lists are compared whole.
struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<Step> steps;
    std::optional<ShortcutChord> recorded;
    bool cancelled = false;
    // Set for cases that stop while a key is still pending, such as one whose last event is a
    // press.
    bool pendingAfter = false;
};

// A key's press makes the chord pending and its release starts a wait. If the wait runs out, or
// another key is pressed or released meanwhile, the chord is recorded. If the same key is pressed
// again first, the release was part of a repeat and the chord is pending once more. The modifiers
// of the first press are kept throughout, so press with ctrl and shift, release, press with ctrl
// still records both.
TEST(ShortcutRecorder, TurnsKeySequencesIntoOneChord) {
    // Escape takes the recorder's own constant, so its rows follow a change of that code.
    constexpr std::uint32_t q = 12, r = 15, escape = ShortcutRecorder::escapeKeyCode, returnKey = 36;
    // Escape cancels only when it has no modifiers and nothing is pending: with shift it is a
    // chord, during a held key it is ignored, and during the wait it ends the wait and delivers
    // the earlier chord. The key that ends a wait is not recorded itself, and events after a
    // recorded or cancelled step are ignored in these rows.
    const Case cases[] = {
        {"a plain chord",
         {modifierPress(ctrl), press(q, ctrl), release(q, ctrl), graceOver},
         {Step::ignored, Step::pending, Step::releasing, Step::recorded},
         ShortcutChord{q, ctrl}},
        // X11 sends each repeat as a release and a press, both flagged.
        {"a held key's flagged repeats",
         {press(q, ctrl), release(q, ctrl, true), press(q, ctrl, true), release(q, ctrl, true), press(q, ctrl, true),
          release(q, ctrl), graceOver},
         {Step::pending, Step::ignored, Step::ignored, Step::ignored, Step::ignored, Step::releasing, Step::recorded},
         ShortcutChord{q, ctrl}},
        // A client that read a repeat's release alone sees neither half flagged.
        {"a repeat's unflagged release, then its press",
         {press(q, ctrl), release(q, ctrl), press(q, ctrl), release(q, ctrl), press(q, ctrl, true)},
         {Step::pending, Step::releasing, Step::pending, Step::releasing, Step::pending},
         std::nullopt,
         false,
         true},
        {"a repeat's unflagged release, then its flagged press, then the real release",
         {press(q, ctrl), release(q, ctrl), press(q, ctrl, true), release(q, ctrl), graceOver},
         {Step::pending, Step::releasing, Step::pending, Step::releasing, Step::recorded},
         ShortcutChord{q, ctrl}},
        {"another key's press after the release finishes at once",
         {press(q, ctrl), release(q, ctrl), press(r, ctrl), release(r, ctrl), graceOver},
         {Step::pending, Step::releasing, Step::recorded, Step::ignored, Step::ignored},
         ShortcutChord{q, ctrl}},
        {"another key's release after the release finishes at once",
         {press(q, ctrl), press(r, ctrl), release(q, ctrl), release(r, ctrl), graceOver},
         {Step::pending, Step::ignored, Step::releasing, Step::recorded, Step::ignored},
         ShortcutChord{q, ctrl}},
        {"modifiers after the release wait for the grace",
         {press(q, ctrl), release(q, ctrl), modifierRelease(none), graceOver},
         {Step::pending, Step::releasing, Step::ignored, Step::recorded},
         ShortcutChord{q, ctrl}},
        {"a repeated press of the held key keeps its first modifiers",
         {press(q, ctrl | shift), release(q, ctrl), press(q, ctrl), release(q), graceOver},
         {Step::pending, Step::releasing, Step::pending, Step::releasing, Step::recorded},
         ShortcutChord{q, ctrl | shift}},
        {"the grace with nothing released", {press(q, ctrl), graceOver}, {Step::pending, Step::ignored}, std::nullopt,
         false, true},
        {"a second key while the first is held",
         {press(q, ctrl), press(r, ctrl), release(r, ctrl), release(q, ctrl), graceOver},
         {Step::pending, Step::ignored, Step::ignored, Step::releasing, Step::recorded},
         ShortcutChord{q, ctrl}},
        {"escape alone cancels",
         {press(escape), release(escape), graceOver},
         {Step::cancelled, Step::ignored, Step::ignored},
         std::nullopt,
         true},
        {"escape with shift is a chord",
         {press(escape, shift), release(escape, shift), graceOver},
         {Step::pending, Step::releasing, Step::recorded},
         ShortcutChord{escape, shift}},
        {"escape while a key is held",
         {press(q, ctrl), press(escape), release(escape), release(q), graceOver},
         {Step::pending, Step::ignored, Step::ignored, Step::releasing, Step::recorded},
         ShortcutChord{q, ctrl}},
        {"escape after the release ends the wait with the chord",
         {press(q, ctrl), release(q), press(escape), graceOver},
         {Step::pending, Step::releasing, Step::recorded, Step::ignored},
         ShortcutChord{q, ctrl}},
        {"modifiers only",
         {modifierPress(ctrl), modifierPress(ctrl | shift), modifierRelease(shift), modifierRelease(none), graceOver},
         {Step::ignored, Step::ignored, Step::ignored, Step::ignored, Step::ignored},
         std::nullopt},
        {"modifiers released before the key keep the chord",
         {press(r, ctrl | shift), modifierRelease(ctrl), modifierRelease(none), release(r), graceOver},
         {Step::pending, Step::ignored, Step::ignored, Step::releasing, Step::recorded},
         ShortcutChord{r, ctrl | shift}},
        {"a key without modifiers",
         {press(returnKey), release(returnKey), graceOver},
         {Step::pending, Step::releasing, Step::recorded},
         ShortcutChord{returnKey, none}},
        {"a release with nothing pending", {release(q, ctrl), graceOver}, {Step::ignored, Step::ignored}, std::nullopt},
        {"a key without a stored code",
         {Key{Key::Kind::press, std::nullopt, ctrl, false, false}},
         {Step::ignored},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case needs its own recorder, since a pending key or a finished recording would
        // change how the next sequence is read.
        ShortcutRecorder recorder;
        std::vector<Step> steps;
        std::optional<ShortcutChord> recorded;
        bool cancelled = false;
        for (const Event& event : c.events) {
            // The test ends the wait by hand, so no real time passes and the length of the wait is
            // not checked here.
            const ShortcutRecorderStep step = event ? recorder.handle(*event) : recorder.settleRelease();
            steps.push_back(step.kind);
            // The step and the recorder's state have to agree right after the event, since
            // releasing is what tells a caller that a wait is running.
            if (step.kind == Step::releasing) {
                EXPECT_TRUE(recorder.releasing()) << c.name;
            }
            // Both a renewed press and a recorded chord end the wait. An ignored step is left out
            // of these checks because it can fall on either side: a modifier released during the
            // wait is ignored while the wait goes on.
            if (step.kind == Step::pending || step.kind == Step::recorded) {
                EXPECT_FALSE(recorder.releasing()) << c.name;
            }
            if (step.kind == Step::recorded) {
                // Checked before the assignment, because a second chord would otherwise overwrite
                // the first and could still match the expected one.
                EXPECT_FALSE(recorded) << c.name << ": a second chord";
                recorded = step.chord;
            }
            if (step.kind == Step::cancelled) cancelled = true;
        }
        EXPECT_EQ(steps, c.steps) << c.name;
        EXPECT_EQ(recorded, c.recorded) << c.name;
        EXPECT_EQ(cancelled, c.cancelled) << c.name;
        // A recorded or cancelled sequence must leave nothing pending. The end of a wait that
        // never began leaves the held key pending, as in "the grace with nothing released".
        EXPECT_EQ(recorder.pending().has_value(), c.pendingAfter) << c.name;
    }
}

// Both texts take an already formatted chord, or nothing while no chord is pending, and place it
// unchanged at the front. The accessible one uses whole sentences in place of the dot and the
// ellipsis, and only its empty form mentions Escape.
TEST(ShortcutRecorder, TextsFollowThePendingChord) {
    EXPECT_EQ(ShortcutRecorder::drawnText(std::nullopt), "Press shortcut keys\u2026");
    EXPECT_EQ(ShortcutRecorder::accessibleValue(std::nullopt), "Press shortcut keys. Escape cancels.");
    EXPECT_EQ(ShortcutRecorder::drawnText(std::string("Ctrl+Key10")), "Ctrl+Key10 \u00B7 release key to finish");
    EXPECT_EQ(ShortcutRecorder::accessibleValue(std::string("Ctrl+Key10")), "Ctrl+Key10. Release key to finish.");
}

} // namespace
} // namespace nimbra::shortcutrecordertest
