/*
 * Checks the keyboard shortcut model: the default bindings, their stored JSON, the modifier bit
 * set and what the reader accepts. A configuration is a schema version plus an ordered list of
 * bindings, each joining an action to a key code, modifiers, a scope and an enabled flag. Reading
 * checks only that the fields are present and fit their types; whether the bindings make sense
 * together is not decided there. The default list is written out twice, as a table and as JSON
 * text, so a changed default must be updated in both tests.
 */
#include "domain/KeyboardShortcuts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbra {
namespace {

using json::JsonError;

// Goes through the parser so that numbers reach the reader as they are spelled in the text, which
// matters for cases such as 36.0 and 4294967296.
KeyboardShortcutBinding bindingFrom(const std::string& text) { return KeyboardShortcutBinding::fromJSON(json::parse(text)); }

TEST(KeyboardShortcutsTest, DefaultsAreTheNineStandardBindingsInOrder) {
    using A = KeyboardShortcutAction;
    using S = KeyboardShortcutScope;
    struct Row {
        A action;
        std::uint32_t keyCode;
        std::uint8_t modifiers;
        S scope;
    };
    // The position in the table is part of the expectation. toggleOverlay and toggleSession share
    // key code 42 and are told apart by their modifiers, 1 and 3, so neither field identifies a
    // shortcut alone.
    const Row expected[] = {
        {A::toggleOverlay, 42, 1, S::global}, {A::ask, 36, 5, S::global},          {A::newQuestion, 45, 5, S::global},
        {A::openSettings, 43, 1, S::application}, {A::toggleSession, 42, 3, S::application},
        {A::moveUp, 34, 7, S::global},        {A::moveDown, 40, 7, S::global},     {A::moveLeft, 38, 7, S::global},
        {A::moveRight, 37, 7, S::global},
    };
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();
    EXPECT_EQ(defaults.schemaVersion, 1);
    // ASSERT ends the test on a size mismatch, since the loop below would otherwise index past the
    // end of a shorter list.
    ASSERT_EQ(defaults.bindings.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(std::string(rawValue(expected[i].action)));
        const KeyboardShortcutBinding& b = defaults.bindings[i];
        EXPECT_EQ(b.action, expected[i].action);
        // A binding has no id of its own: the action serves as one, so two bindings for the same
        // action would share an id.
        EXPECT_EQ(b.id(), expected[i].action);
        EXPECT_EQ(b.keyCode, expected[i].keyCode);
        EXPECT_EQ(b.modifiers.rawValue, expected[i].modifiers);
        EXPECT_EQ(b.scope, expected[i].scope);
        EXPECT_TRUE(b.enabled);
    }
}

TEST(KeyboardShortcutsTest, DefaultsRoundTripAndEncodeByteExact) {
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();
    const std::string stored = defaults.encoded();
    EXPECT_EQ(KeyboardShortcutConfiguration::fromJSON(json::parse(stored)), defaults);
    EXPECT_EQ(stored, defaults.encoded()); // deterministic

    // Keys are in alphabetical order inside each object, which puts bindings before schemaVersion,
    // while the array keeps the order of the bindings. Stored configurations depend on these
    // names, so a renamed key or raw value shows up here.
    const std::string expected =
        R"({"bindings":[)"
        R"({"action":"toggleOverlay","enabled":true,"keyCode":42,"modifiers":1,"scope":"global"},)"
        R"({"action":"ask","enabled":true,"keyCode":36,"modifiers":5,"scope":"global"},)"
        R"({"action":"newQuestion","enabled":true,"keyCode":45,"modifiers":5,"scope":"global"},)"
        R"({"action":"openSettings","enabled":true,"keyCode":43,"modifiers":1,"scope":"application"},)"
        R"({"action":"toggleSession","enabled":true,"keyCode":42,"modifiers":3,"scope":"application"},)"
        R"({"action":"moveUp","enabled":true,"keyCode":34,"modifiers":7,"scope":"global"},)"
        R"({"action":"moveDown","enabled":true,"keyCode":40,"modifiers":7,"scope":"global"},)"
        R"({"action":"moveLeft","enabled":true,"keyCode":38,"modifiers":7,"scope":"global"},)"
        R"({"action":"moveRight","enabled":true,"keyCode":37,"modifiers":7,"scope":"global"})"
        R"(],"schemaVersion":1})";
    EXPECT_EQ(stored, expected);
}

TEST(KeyboardShortcutsTest, ActionsAndScopesReadOnlyTheirExactRawValues) {
    for (KeyboardShortcutAction action : allKeyboardShortcutActionCases) {
        // Going from value to text and back proves that no two cases share a raw value, since a
        // shared one could return only one of them.
        EXPECT_EQ(keyboardShortcutActionFromRaw(rawValue(action)), action);
    }
    for (KeyboardShortcutScope scope : allKeyboardShortcutScopeCases) {
        EXPECT_EQ(keyboardShortcutScopeFromRaw(rawValue(scope)), scope);
    }
    EXPECT_EQ(allKeyboardShortcutActionCases.size(), 9u);
    // Matching is exact: a different letter case, a trailing space or an empty string gives no
    // value rather than the nearest case.
    EXPECT_EQ(keyboardShortcutActionFromRaw("Ask"), std::nullopt);
    EXPECT_EQ(keyboardShortcutActionFromRaw("ask "), std::nullopt);
    EXPECT_EQ(keyboardShortcutScopeFromRaw("Global"), std::nullopt);
    EXPECT_EQ(keyboardShortcutScopeFromRaw(""), std::nullopt);
}

TEST(KeyboardShortcutsTest, MovementAndOverlayRequirementByAction) {
    using A = KeyboardShortcutAction;
    struct Row {
        A action;
        bool movement;
        bool needsOverlay;
    };
    // The two properties are separate: every movement needs a visible overlay, but ask and
    // newQuestion need one without being movements. toggleOverlay must not need one, or it could
    // not bring back a hidden overlay.
    const Row rows[] = {
        {A::toggleOverlay, false, false}, {A::ask, false, true},      {A::newQuestion, false, true},
        {A::openSettings, false, false},  {A::toggleSession, false, false}, {A::moveUp, true, true},
        {A::moveDown, true, true},        {A::moveLeft, true, true},   {A::moveRight, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.action)));
        EXPECT_EQ(isMovement(row.action), row.movement);
        EXPECT_EQ(requiresVisibleOverlay(row.action), row.needsOverlay);
    }
}

TEST(KeyboardShortcutsTest, ModifierSetOperationsWorkOnTheBits) {
    using M = KeyboardShortcutModifiers;
    const M commandShift = M::command() | M::shift();
    // Command and shift together fill the two lowest bits, and option and control the next two (4
    // + 8 = 12), so the two pairs do not overlap.
    EXPECT_EQ(commandShift.rawValue, 3);
    EXPECT_TRUE(commandShift.contains(M::shift()));
    EXPECT_FALSE(commandShift.contains(M::option()));
    EXPECT_TRUE(M::command().isSubset(commandShift));
    // isSubset has a direction: command lies within command plus shift, but not the other way
    // round.
    EXPECT_FALSE(commandShift.isSubset(M::command()));
    EXPECT_EQ(commandShift - M::command(), M::shift());
    // Control is not in the left-hand set, so the intersection drops it and leaves shift alone.
    EXPECT_EQ((commandShift & (M::shift() | M::control())), M::shift());
    EXPECT_EQ((M::option() | M::control()).rawValue, 12);
    EXPECT_TRUE(M::none().empty());
}

TEST(KeyboardShortcutsTest, BindingReadingAcceptsRangesAndRefusesWhatDoesNotFit) {
    struct Row {
        const char* name;
        std::string text;
        bool reads;
    };
    // Shared tail for the rows whose fault, if they have one, lies elsewhere. Rows about the scope
    // or the enabled flag spell out their own ending.
    const std::string rest = R"("scope":"overlay","enabled":false)";
    // The limits come from the field types: modifiers fit 8 bits, so 255 reads and 256 does not,
    // and key codes fit 32 bits, so 4294967295 reads and 4294967296 does not. A double is accepted
    // when it is whole, as 36.0 is and 36.5 is not. Unlike conversation records, bindings accept
    // an extra key.
    const Row rows[] = {
        {"unknown modifier bits are kept", R"({"action":"ask","keyCode":36,"modifiers":16,)" + rest + "}", true},
        {"largest modifier mask", R"({"action":"ask","keyCode":36,"modifiers":255,)" + rest + "}", true},
        {"largest key code", R"({"action":"ask","keyCode":4294967295,"modifiers":1,)" + rest + "}", true},
        {"integral double", R"({"action":"ask","keyCode":36.0,"modifiers":1,)" + rest + "}", true},
        {"extra key", R"({"action":"ask","keyCode":36,"modifiers":1,"note":"x",)" + rest + "}", true},
        {"modifiers 256", R"({"action":"ask","keyCode":36,"modifiers":256,)" + rest + "}", false},
        {"negative modifiers", R"({"action":"ask","keyCode":36,"modifiers":-1,)" + rest + "}", false},
        {"key code beyond 32 bits", R"({"action":"ask","keyCode":4294967296,"modifiers":1,)" + rest + "}", false},
        {"fractional key code", R"({"action":"ask","keyCode":36.5,"modifiers":1,)" + rest + "}", false},
        {"key code as text", R"({"action":"ask","keyCode":"36","modifiers":1,)" + rest + "}", false},
        {"action in wrong case", R"({"action":"Ask","keyCode":36,"modifiers":1,)" + rest + "}", false},
        {"unknown scope", R"({"action":"ask","keyCode":36,"modifiers":1,"scope":"system","enabled":true})", false},
        {"missing enabled", R"({"action":"ask","keyCode":36,"modifiers":1,"scope":"global"})", false},
        {"null enabled", R"({"action":"ask","keyCode":36,"modifiers":1,"scope":"global","enabled":null})", false},
        {"enabled as number", R"({"action":"ask","keyCode":36,"modifiers":1,"scope":"global","enabled":1})", false},
        {"not an object", R"(["ask",36,1,"global",true])", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.reads) {
            EXPECT_NO_THROW(bindingFrom(row.text));
        } else {
            EXPECT_THROW(bindingFrom(row.text), JsonError);
        }
    }
    // These checks pick rows by index: 0 is the unknown modifier bit and 2 the largest key code.
    // New rows should go after them, or the indexes must change. They show that 16 is kept as it
    // is and not masked away.
    EXPECT_EQ(bindingFrom(rows[0].text).modifiers.rawValue, 16);
    EXPECT_EQ(bindingFrom(rows[2].text).keyCode, 4294967295u);
    EXPECT_EQ(bindingFrom(rows[0].text).scope, KeyboardShortcutScope::overlay);
    EXPECT_FALSE(bindingFrom(rows[0].text).enabled);
}

TEST(KeyboardShortcutsTest, ConfigurationReadsAnyShapeThePolicyMustJudge) {
    // Reading is not validation: repeated actions, another version and an
    // empty list all read unchanged.
    const KeyboardShortcutConfiguration read = KeyboardShortcutConfiguration::fromJSON(json::parse(
        R"({"schemaVersion":7,"bindings":[)"
        R"({"action":"ask","keyCode":1,"modifiers":0,"scope":"global","enabled":true},)"
        R"({"action":"ask","keyCode":2,"modifiers":0,"scope":"global","enabled":false}]})"));
    // Version 7 comes back as 7, so the reader neither refuses an unfamiliar version nor replaces
    // it.
    EXPECT_EQ(read.schemaVersion, 7);
    ASSERT_EQ(read.bindings.size(), 2u);
    EXPECT_EQ(read.bindings[1].keyCode, 2u);

    const KeyboardShortcutConfiguration empty{1, {}};
    EXPECT_EQ(empty.encoded(), R"({"bindings":[],"schemaVersion":1})");
    EXPECT_EQ(KeyboardShortcutConfiguration::fromJSON(json::parse(empty.encoded())), empty);

    // An empty list is accepted, but an absent one is not: both top-level keys are required, and
    // no default is filled in for either.
    EXPECT_THROW(KeyboardShortcutConfiguration::fromJSON(json::parse(R"({"schemaVersion":1})")), JsonError);
    EXPECT_THROW(KeyboardShortcutConfiguration::fromJSON(json::parse(R"({"bindings":[]})")), JsonError);
    // One bad binding fails the whole configuration.
    EXPECT_THROW(KeyboardShortcutConfiguration::fromJSON(json::parse(
                     R"({"schemaVersion":1,"bindings":[{"action":"ask","keyCode":1,"modifiers":0,"scope":"global"}]})")),
                 JsonError);
}

TEST(KeyboardShortcutsTest, EqualityFollowsOrderAndEveryField) {
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();
    KeyboardShortcutConfiguration swapped = defaults;
    // The same nine bindings in another order make a different configuration, so code that
    // compares configurations must keep the order stable.
    std::swap(swapped.bindings[0], swapped.bindings[1]);
    EXPECT_NE(swapped, defaults);

    KeyboardShortcutConfiguration disabled = defaults;
    // Index 4 is toggleSession. Changing one flag deep in the list is enough to make the whole
    // configuration unequal.
    disabled.bindings[4].enabled = false;
    EXPECT_NE(disabled, defaults);

    KeyboardShortcutConfiguration otherVersion = defaults;
    otherVersion.schemaVersion = 2;
    EXPECT_NE(otherVersion, defaults);
}

} // namespace
} // namespace nimbra
