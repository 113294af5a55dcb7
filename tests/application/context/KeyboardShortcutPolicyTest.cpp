#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/context/GlobalKeyboardShortcutService.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"

namespace nimbra::keyboardshortcutpolicytest {
namespace {

using Code = KeyboardShortcutPolicyError::Code;
using Action = KeyboardShortcutAction;
using Scope = KeyboardShortcutScope;
namespace Policy = KeyboardShortcutPolicy;

constexpr KeyboardShortcutModifiers command = KeyboardShortcutModifiers::command();
constexpr KeyboardShortcutModifiers shift = KeyboardShortcutModifiers::shift();

KeyboardShortcutBinding& bindingOf(KeyboardShortcutConfiguration& c, Action action) {
    for (auto& b : c.bindings) {
        if (b.action == action) return b;
    }
    throw std::logic_error("no binding");
}

std::optional<Code> failure(const std::function<void()>& check) {
    try {
        check();
    } catch (const KeyboardShortcutPolicyError& e) {
        return e.code();
    }
    return std::nullopt;
}

TEST(KeyboardShortcutPolicyTest, ValidationRulesInOrder) {
    struct Row {
        const char* name;
        std::function<void(KeyboardShortcutConfiguration&)> change;
        std::optional<Code> expected;
    };
    const std::vector<Row> rows{
        {"defaults", [](auto&) {}, std::nullopt},
        {"version 2", [](auto& c) { c.schemaVersion = 2; c.bindings.clear(); }, Code::unsupportedVersion},
        {"one binding missing", [](auto& c) { c.bindings.pop_back(); }, Code::invalidActions},
        {"ask twice, openSettings never",
         [](auto& c) { bindingOf(c, Action::openSettings).action = Action::ask; }, Code::invalidActions},
        {"key code 127", [](auto& c) { bindingOf(c, Action::openSettings).keyCode = 127; }, std::nullopt},
        {"key code 128", [](auto& c) { bindingOf(c, Action::openSettings).keyCode = 128; }, Code::invalidKeyCode},
        {"no modifier", [](auto& c) { bindingOf(c, Action::openSettings).modifiers = {0}; }, Code::invalidModifiers},
        {"unknown modifier bit", [](auto& c) { bindingOf(c, Action::openSettings).modifiers = {16}; },
         Code::invalidModifiers},
        {"all four modifiers", [](auto& c) { bindingOf(c, Action::openSettings).modifiers = {15}; }, std::nullopt},
        {"Command-Q", [](auto& c) { bindingOf(c, Action::openSettings).keyCode = 12; }, Code::reservedChord},
        {"Command-Q even disabled",
         [](auto& c) {
             auto& b = bindingOf(c, Action::openSettings);
             b.keyCode = 12;
             b.enabled = false;
         },
         Code::reservedChord},
        {"Command-Shift-Q",
         [](auto& c) {
             auto& b = bindingOf(c, Action::openSettings);
             b.keyCode = 12;
             b.modifiers = command | shift;
         },
         std::nullopt},
        {"global on Shift alone", [](auto& c) { bindingOf(c, Action::ask).modifiers = shift; },
         Code::unsafeGlobalBinding},
        {"application scope on Shift alone",
         [](auto& c) {
             auto& b = bindingOf(c, Action::ask);
             b.modifiers = shift;
             b.scope = Scope::application;
         },
         std::nullopt},
        {"global on Control+Shift",
         [](auto& c) { bindingOf(c, Action::ask).modifiers = KeyboardShortcutModifiers::control() | shift; },
         std::nullopt},
        {"two enabled on Command-K",
         [](auto& c) {
             bindingOf(c, Action::ask).keyCode = 40;
             bindingOf(c, Action::openSettings).keyCode = 40;
         },
         Code::duplicateChord},
        {"Command-K twice, one disabled",
         [](auto& c) {
             bindingOf(c, Action::ask).keyCode = 40;
             bindingOf(c, Action::openSettings).keyCode = 40;
             bindingOf(c, Action::openSettings).enabled = false;
         },
         std::nullopt},
        {"key code checked before a collision",
         [](auto& c) {
             bindingOf(c, Action::ask).keyCode = 40;
             bindingOf(c, Action::openSettings).keyCode = 40;
             bindingOf(c, Action::moveRight).keyCode = 200;
         },
         Code::duplicateChord},
    };
    for (const Row& row : rows) {
        KeyboardShortcutConfiguration c = KeyboardShortcutConfiguration::defaults();
        row.change(c);
        EXPECT_EQ(failure([&] { Policy::validate(c); }), row.expected) << row.name;
    }
}

TEST(KeyboardShortcutPolicyTest, DefaultScopesAreEnforced) {
    KeyboardShortcutConfiguration c = KeyboardShortcutConfiguration::defaults();
    bindingOf(c, Action::openSettings).scope = Scope::overlay;
    bindingOf(c, Action::moveUp).scope = Scope::application;
    bindingOf(c, Action::moveUp).enabled = false;
    const KeyboardShortcutConfiguration enforced = Policy::enforcingDefaultScopes(c);
    KeyboardShortcutConfiguration expected = KeyboardShortcutConfiguration::defaults();
    bindingOf(expected, Action::moveUp).enabled = false;
    EXPECT_EQ(enforced, expected);
    for (const auto& b : enforced.bindings) EXPECT_NE(b.scope, Scope::overlay);

    // Valid while application-scoped; moved back to global it is unsafe.
    KeyboardShortcutConfiguration shiftOnly = KeyboardShortcutConfiguration::defaults();
    bindingOf(shiftOnly, Action::ask).modifiers = shift;
    bindingOf(shiftOnly, Action::ask).scope = Scope::application;
    EXPECT_EQ(failure([&] { Policy::validate(shiftOnly); }), std::nullopt);
    EXPECT_EQ(failure([&] { (void)Policy::enforcingDefaultScopes(shiftOnly); }), Code::unsafeGlobalBinding);
}

TEST(KeyboardShortcutPolicyTest, Resolve) {
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();
    KeyboardShortcutConfiguration local = defaults;
    bindingOf(local, Action::moveLeft).scope = Scope::application;
    bindingOf(local, Action::newQuestion).scope = Scope::overlay;
    KeyboardShortcutConfiguration invalid = defaults;
    invalid.schemaVersion = 3;

    struct Row {
        const char* name;
        const KeyboardShortcutConfiguration& config;
        std::uint32_t keyCode;
        KeyboardShortcutModifiers modifiers;
        bool overlayFocused;
        bool isRepeat;
        std::optional<Action> expected;
    };
    const std::vector<Row> rows{
        {"Command-Return is global", defaults, 36, command, true, false, std::nullopt},
        {"Command-Comma", defaults, 43, command, false, false, Action::openSettings},
        {"Command-Shift-Backslash", defaults, 42, command | shift, false, false, Action::toggleSession},
        {"its auto-repeat", defaults, 42, command | shift, false, true, std::nullopt},
        {"extra modifier", defaults, 43, command | shift, false, false, std::nullopt},
        {"application move repeats", local, 123, command, false, true, Action::moveLeft},
        {"overlay binding, overlay focused", local, 15, command, true, false, Action::newQuestion},
        {"overlay binding, overlay not focused", local, 15, command, false, false, std::nullopt},
        {"invalid configuration", invalid, 43, command, false, false, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Policy::resolve(row.keyCode, row.modifiers, row.overlayFocused, row.isRepeat, row.config),
                  row.expected)
            << row.name;
    }
}

TEST(KeyboardShortcutPolicyTest, Coding) {
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();
    const std::string data = Policy::encode(defaults);
    EXPECT_EQ(Policy::decode(data), defaults);
    EXPECT_EQ(data.substr(0, 14), "{\"bindings\":[{") << "keys sorted";

    EXPECT_EQ(failure([] { (void)Policy::decode(std::string(16'385, ' ')); }), Code::payloadTooLarge);
    EXPECT_EQ(failure([&] { (void)Policy::decode(data + std::string(16'384 - data.size(), ' ')); }), std::nullopt);
    EXPECT_EQ(failure([] { (void)Policy::decode("{\"bindings\":"); }), Code::invalidPayload);
    KeyboardShortcutConfiguration v2 = defaults;
    v2.schemaVersion = 2;
    EXPECT_EQ(failure([&] { (void)Policy::decode(v2.encoded()); }), Code::unsupportedVersion);
    EXPECT_EQ(failure([&] { (void)Policy::encode(v2); }), Code::unsupportedVersion);
}

TEST(KeyboardShortcutPolicyTest, TextsNameTheLinuxKeys) {
    EXPECT_EQ(KeyboardShortcutPolicyError(Code::unsafeGlobalBinding).description(),
              "Use Ctrl, Super or Alt with this shortcut. Shift alone is insufficient.");
    EXPECT_EQ(KeyboardShortcutPolicyError(Code::reservedChord).description(),
              "Ctrl+Q is reserved for Quit and cannot be assigned to another action.");
    const UUID id = UUID::random();
    EXPECT_EQ(GlobalKeyboardShortcutEvent(Action::ask, id), GlobalKeyboardShortcutEvent(Action::ask, id));
    EXPECT_NE(GlobalKeyboardShortcutEvent(Action::ask, id), GlobalKeyboardShortcutEvent(Action::ask, UUID::random()));
}

} // namespace
} // namespace nimbra::keyboardshortcutpolicytest
