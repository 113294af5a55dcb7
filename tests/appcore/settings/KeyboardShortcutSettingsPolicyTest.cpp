// The shortcut page's decisions: each row's status line against the applied
// set and the registrations, the key caps of a chord label, the validation
// message of an edited draft and the footer's enablement.

#include "appcore/settings/KeyboardShortcutSettingsPolicy.hpp"

#include <gtest/gtest.h>

namespace nimbra::keyboardshortcutsettingspolicytest {
namespace {

namespace Policy = KeyboardShortcutSettingsPolicy;
using A = KeyboardShortcutAction;
using State = KeyboardShortcutRegistrationState;

// Each test starts from KeyboardShortcutConfiguration::defaults(), derives edited sets with
// Policy::switching and Policy::recording, and asks the policy about the result. Those two
// functions return a new configuration and leave their argument as it was, so one applied set can
// serve a whole table and calls can be nested. Key codes and chords are chosen against the
// defaults, so a changed default can alter the outcome of a row.
constexpr KeyboardShortcutModifiers command = KeyboardShortcutModifiers::command();
constexpr KeyboardShortcutModifiers shift = KeyboardShortcutModifiers::shift();

// A missing action is reported with ADD_FAILURE, which lets the function go on and return an empty
// binding. FAIL would not compile here, since it returns from the function without a value.
KeyboardShortcutBinding bindingOf(const KeyboardShortcutConfiguration& configuration, A action) {
    for (const auto& binding : configuration.bindings) {
        if (binding.action == action) return binding;
    }
    ADD_FAILURE() << "no binding";
    return {};
}

TEST(KeyboardShortcutSettingsPolicy, RegistrationLabelsInTheirOrder) {
    const KeyboardShortcutConfiguration applied = KeyboardShortcutConfiguration::defaults();
    KeyboardShortcutConfiguration disabledApplied = Policy::switching(applied, A::toggleOverlay, false);
    // Takes one action out of a copy to get an applied set that lacks a binding which the page
    // still shows.
    KeyboardShortcutConfiguration withoutAsk = applied;
    std::erase_if(withoutAsk.bindings, [](const KeyboardShortcutBinding& b) { return b.action == A::ask; });
    struct Row {
        const char* name;
        KeyboardShortcutBinding binding;
        KeyboardShortcutConfiguration applied;
        std::map<A, State> states;
        bool overlayVisible;
        std::optional<std::string_view> expected;
    };
    // Only the key code differs from the applied binding, which is enough to make the row an
    // unapplied change.
    KeyboardShortcutBinding rerecorded = bindingOf(applied, A::toggleOverlay);
    rerecorded.keyCode = 0;
    // The rules are tried in order, and the first that fits decides. A binding that differs from
    // the applied set wins even while its action is registered, then comes "Disabled", then the
    // scope. Application shortcuts have no status, overlay ones have none while the overlay is
    // hidden, and toggleOverlay is judged by its registration even when the overlay is not
    // visible. A missing registration reads the same as an unavailable one.
    const Row rows[] = {
        {"a changed chord", rerecorded, applied, {{A::toggleOverlay, State::registered}}, true, "Unapplied change"},
        {"an action the applied set lacks", bindingOf(applied, A::ask), withoutAsk, {}, true, "Unapplied change"},
        // A changed switch is unapplied before it is disabled.
        {"switched off, not applied",
         bindingOf(disabledApplied, A::toggleOverlay),
         applied,
         {},
         true,
         "Unapplied change"},
        {"switched off and applied",
         bindingOf(disabledApplied, A::toggleOverlay),
         disabledApplied,
         {},
         true,
         "Disabled"},
        {"an application shortcut", bindingOf(applied, A::openSettings), applied, {}, true, std::nullopt},
        {"an overlay shortcut while the overlay hides", bindingOf(applied, A::ask), applied, {}, false, std::nullopt},
        {"an overlay shortcut while it shows, unregistered",
         bindingOf(applied, A::ask),
         applied,
         {},
         true,
         "Shortcut unavailable"},
        {"registered",
         bindingOf(applied, A::toggleOverlay),
         applied,
         {{A::toggleOverlay, State::registered}},
         false,
         std::nullopt},
        {"held by another program",
         bindingOf(applied, A::toggleOverlay),
         applied,
         {{A::toggleOverlay, State::conflict}},
         false,
         "Shortcut is in use"},
        {"refused by the system",
         bindingOf(applied, A::toggleOverlay),
         applied,
         {{A::toggleOverlay, State::unavailable}},
         false,
         "Shortcut unavailable"},
        {"no registration at all", bindingOf(applied, A::toggleOverlay), applied, {}, false, "Shortcut unavailable"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Policy::registrationLabel(row.binding, row.applied, row.states, row.overlayVisible), row.expected)
            << row.name;
    }
}

TEST(KeyboardShortcutSettingsPolicy, KeyCapsSplitTheModifiersOff) {
    struct Row {
        std::string_view label;
        std::vector<std::string> caps;
    };
    // Modifiers are taken off the front as a name with its plus, not by splitting at every plus
    // sign. "Ctrl++" loses "Ctrl+" and leaves the key "+", while "Ctrl+" alone stays one cap,
    // since removing the prefix would leave no key.
    const Row rows[] = {
        {"Ctrl+Super+Alt+Shift+Enter", {"Ctrl", "Super", "Alt", "Shift", "Enter"}},
        {"Ctrl+\\", {"Ctrl", "\\"}},
        {"Enter", {"Enter"}},
        {"Shift+Key10", {"Shift", "Key10"}},
        // A key named like a modifier's text stays whole after the plus.
        {"Ctrl++", {"Ctrl", "+"}},
        {"Ctrl+", {"Ctrl+"}},
        {"", {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Policy::keyCaps(row.label), row.caps) << row.label;
}

TEST(KeyboardShortcutSettingsPolicy, ValidationNamesTheFirstBrokenRule) {
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();
    struct Row {
        const char* name;
        KeyboardShortcutConfiguration draft;
        std::optional<std::string> expected;
    };
    // The messages call the command() modifier Ctrl, so key code 12 with it is the reserved
    // Ctrl+Q. Key code 45 with command and option is the chord newQuestion already holds: giving
    // it to ask as well is a clash, and switching newQuestion off clears it, because only enabled
    // bindings are compared.
    const Row rows[] = {
        {"the defaults", defaults, std::nullopt},
        {"no modifier", Policy::recording(defaults, A::toggleOverlay, 42, KeyboardShortcutModifiers::none()),
         "Every shortcut needs at least one supported modifier."},
        {"shift alone on a global shortcut", Policy::recording(defaults, A::toggleOverlay, 42, shift),
         "Use Ctrl, Super or Alt with this shortcut. Shift alone is insufficient."},
        {"Ctrl+Q", Policy::recording(defaults, A::ask, 12, command),
         "Ctrl+Q is reserved for Quit and cannot be assigned to another action."},
        {"a key code past the range", Policy::recording(defaults, A::ask, 128, command),
         "A shortcut key is outside the supported range."},
        {"two enabled bindings on one chord",
         Policy::recording(defaults, A::ask, 45, command | KeyboardShortcutModifiers::option()),
         "Enabled shortcuts cannot share the same key and modifiers."},
        {"the same chord with one switched off",
         Policy::switching(Policy::recording(defaults, A::ask, 45, command | KeyboardShortcutModifiers::option()),
                           A::newQuestion, false),
         std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Policy::validationMessage(row.draft), row.expected) << row.name;
}

TEST(KeyboardShortcutSettingsPolicy, FooterFollowsTheDraftAgainstTheAppliedSet) {
    const KeyboardShortcutConfiguration applied = KeyboardShortcutConfiguration::defaults();
    struct Row {
        const char* name;
        KeyboardShortcutConfiguration draft;
        KeyboardShortcutFooter expected;
    };
    // The first expected value tells whether the draft differs from the applied set, the second
    // whether that draft may also be applied. Key code 12 with command is refused by validation,
    // so this edit gives true and false.
    const Row rows[] = {
        {"unchanged", applied, {false, false}},
        {"a valid edit", Policy::recording(applied, A::ask, 0, command), {true, true}},
        {"an invalid edit", Policy::recording(applied, A::ask, 12, command), {true, false}},
        {"a switch", Policy::switching(applied, A::moveUp, false), {true, true}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Policy::footer(row.draft, applied), row.expected) << row.name;
}

TEST(KeyboardShortcutSettingsPolicy, RecordingChangesOnlyTheChordOfThatAction) {
    const KeyboardShortcutConfiguration applied = KeyboardShortcutConfiguration::defaults();
    // The action is switched off before recording, so the test can show that a new chord does not
    // switch it on again.
    const KeyboardShortcutConfiguration off = Policy::switching(applied, A::openSettings, false);
    const KeyboardShortcutConfiguration recorded = Policy::recording(off, A::openSettings, 3, command | shift);
    for (std::size_t i = 0; i < recorded.bindings.size(); ++i) {
        const auto& binding = recorded.bindings[i];
        if (binding.action != A::openSettings) {
            // Comparing by index also checks that recording keeps the bindings in their order.
            EXPECT_EQ(binding, applied.bindings[i]);
            continue;
        }
        EXPECT_EQ(binding.keyCode, 3u);
        EXPECT_EQ(binding.modifiers, command | shift);
        // Scope and enablement must be carried over from the earlier binding; only the key code
        // and modifiers come from the call.
        EXPECT_EQ(binding.scope, KeyboardShortcutScope::application);
        EXPECT_FALSE(binding.enabled);
    }
}

} // namespace
} // namespace nimbra::keyboardshortcutsettingspolicytest
