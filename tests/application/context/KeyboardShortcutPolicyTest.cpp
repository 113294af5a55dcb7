/*
 * Checks how shortcut configurations are validated, put back to their default scopes, matched
 * against key presses, upgraded from the former defaults, and encoded and decoded. Where a variant
 * is needed, a test copies the defaults or the former defaults and changes bindings in place
 * through bindingOf. Broken rules are read as an error code through failure, with an empty
 * optional for success. A chord is a key code plus a set of modifier bits, and the global defaults
 * are also compared with a table of desktop and program chords. The tests share constants but no
 * mutable state.
 */
#include <gtest/gtest.h>

#include <algorithm>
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

// Modifier names follow the stored form: `command` is what the user sees as Ctrl. A row named
// Command-Q therefore stands for Ctrl+Q, as the reserved-chord description checked further down
// spells it.
constexpr KeyboardShortcutModifiers command = KeyboardShortcutModifiers::command();
constexpr KeyboardShortcutModifiers shift = KeyboardShortcutModifiers::shift();
constexpr KeyboardShortcutModifiers option = KeyboardShortcutModifiers::option(); // Alt
constexpr KeyboardShortcutModifiers super = KeyboardShortcutModifiers::control(); // Super

// Returns a reference into the configuration, so an assignment through it edits the binding in
// place. The lookup goes by action and takes the first match; once a row has overwritten an
// action, looking that action up again can throw.
KeyboardShortcutBinding& bindingOf(KeyboardShortcutConfiguration& c, Action action) {
    for (auto& b : c.bindings) {
        if (b.action == action) return b;
    }
    throw std::logic_error("no binding");
}

// Turns a check into a comparable value: the policy error's code, or nullopt when nothing was
// thrown. Other exception types are not caught here and reach GoogleTest, which reports them as a
// failure, so a logic_error from bindingOf cannot be mistaken for a valid configuration.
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
    // Some rows break more than one rule to pin down which is reported: version 2 also has no
    // bindings, yet the version is named. Renaming openSettings to ask keeps the number of
    // bindings, so a count alone would not find it. Key codes end at 127, and the modifier bits in
    // use add up to 15, which is why 16 is unknown.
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
             // Switching the binding off does not free the reserved chord, unlike a collision,
             // where a disabled binding is ignored.
             b.enabled = false;
         },
         Code::reservedChord},
        {"Command-Shift-Q",
         [](auto& c) {
             auto& b = bindingOf(c, Action::openSettings);
             b.keyCode = 12;
             // The reserved chord is matched on the exact modifier set, so adding Shift to key
             // code 12 makes it an ordinary chord.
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
             bindingOf(c, Action::ask).modifiers = command;
             bindingOf(c, Action::openSettings).keyCode = 40;
         },
         Code::duplicateChord},
        {"Command-K twice, one disabled",
         [](auto& c) {
             bindingOf(c, Action::ask).keyCode = 40;
             bindingOf(c, Action::ask).modifiers = command;
             bindingOf(c, Action::openSettings).keyCode = 40;
             bindingOf(c, Action::openSettings).enabled = false;
         },
         std::nullopt},
        {"key code checked before a collision",
         [](auto& c) {
             bindingOf(c, Action::ask).keyCode = 40;
             bindingOf(c, Action::ask).modifiers = command;
             bindingOf(c, Action::openSettings).keyCode = 40;
             // Breaks two rules at once: ask and openSettings collide on key code 40, and
             // moveRight holds 200, past the limit of 127. The expected code is the collision's,
             // so not all key codes are checked before chords are compared.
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
    // Being switched off is the user's choice and must survive, while the scope set above must
    // not. The expected value therefore differs from the defaults in this flag alone.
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
    // The result is validated after the scopes are put back, so the call can throw for a
    // configuration that passed validate just before.
    EXPECT_EQ(failure([&] { (void)Policy::enforcingDefaultScopes(shiftOnly); }), Code::unsafeGlobalBinding);
}

TEST(KeyboardShortcutPolicyTest, Resolve) {
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();
    KeyboardShortcutConfiguration local = defaults;
    bindingOf(local, Action::moveLeft).scope = Scope::application;
    bindingOf(local, Action::newQuestion).scope = Scope::overlay;
    KeyboardShortcutConfiguration invalid = defaults;
    // Only the version is wrong: key code 43 with Command resolves in the defaults, so the empty
    // result for this configuration comes from its being invalid and not from a missing chord.
    invalid.schemaVersion = 3;

    struct Row {
        const char* name;
        // Rows hold references, so the three configurations above must outlive the table and stay
        // unchanged while it is used.
        const KeyboardShortcutConfiguration& config;
        std::uint32_t keyCode;
        KeyboardShortcutModifiers modifiers;
        bool overlayFocused;
        bool isRepeat;
        std::optional<Action> expected;
    };
    // Global bindings are not resolved here, even with the overlay focused. Modifiers must match
    // exactly: Command-Comma with Shift added finds nothing. Auto-repeat is accepted for moveLeft
    // but dropped for toggleSession, and an overlay-scoped binding answers only while the overlay
    // has focus.
    const std::vector<Row> rows{
        {"Ctrl+Alt+Enter is global", defaults, 36, command | option, true, false, std::nullopt},
        {"Command-Comma", defaults, 43, command, false, false, Action::openSettings},
        {"Command-Shift-Backslash", defaults, 42, command | shift, false, false, Action::toggleSession},
        {"its auto-repeat", defaults, 42, command | shift, false, true, std::nullopt},
        {"extra modifier", defaults, 43, command | shift, false, false, std::nullopt},
        {"application move repeats", local, 38, command | option | shift, false, true, Action::moveLeft},
        {"overlay binding, overlay focused", local, 45, command | option, true, false, Action::newQuestion},
        {"overlay binding, overlay not focused", local, 45, command | option, false, false, std::nullopt},
        {"invalid configuration", invalid, 43, command, false, false, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Policy::resolve(row.keyCode, row.modifiers, row.overlayFocused, row.isRepeat, row.config),
                  row.expected)
            << row.name;
    }
}

// A global default is grabbed for the whole screen: it must be a chord that
// no common desktop (GNOME, KDE Plasma, Xfce) and no common program (the
// text editing keys of Qt and GTK, browsers, chat programs, terminals)
// binds. Chords in the stored form: Ctrl is `command`, Super `control`.
TEST(KeyboardShortcutPolicyTest, GlobalDefaultsAvoidEveryReservedChord) {
    namespace K = KeyboardShortcutKeyCode;
    constexpr std::uint32_t a = 0, c = 8, v = 9, x = 7, z = 6, y = 16, t = 17, w = 13, d = 2, f = 3, s = 1, l = 37,
                            n = 45, tab = 48, space = 49, backspace = 51, escape = 53, del = 117, home = 115, end = 119,
                            pageUp = 116, pageDown = 121, f1 = 122, f2 = 120, f3 = 99, f4 = 118;
    const std::uint32_t arrows[] = {K::leftArrow, K::rightArrow, K::upArrow, K::downArrow};
    const KeyboardShortcutModifiers alt = option;
    struct Reserved {
        std::uint32_t keyCode;
        KeyboardShortcutModifiers modifiers;
        const char* whose;
    };
    // A chord may appear twice, as an arrow with Ctrl and Super does below, because modifiers
    // combine without order. That leaves the count at the end unchanged, since any_of asks only
    // whether some entry matches.
    std::vector<Reserved> reserved;
    for (const std::uint32_t arrow : arrows) {
        for (const auto& [modifiers, whose] : std::vector<std::pair<KeyboardShortcutModifiers, const char*>>{
                 {command, "text editing: word and paragraph moves"},
                 {command | shift, "text editing: word selection"},
                 {alt, "browsers: back and forward"},
                 {alt | shift, "editors: copy lines, grow selection"},
                 {super, "GNOME, KDE: tiling and maximising"},
                 {super | shift, "GNOME, KDE: window to another monitor or workspace"},
                 {super | alt, "GNOME: workspaces; KDE: window focus"},
                 {super | command, "KDE: desktops"},
                 {command | alt, "GNOME, Xfce: workspaces"},
                 {command | alt | shift, "GNOME, Xfce: window to another workspace"},
                 {command | super, "KDE: switch desktop"},
             }) {
            reserved.push_back({arrow, modifiers, whose});
        }
    }
    for (const std::uint32_t key : {home, end, pageUp, pageDown, backspace, del, K::returnKey, tab, space}) {
        reserved.push_back({key, command, "text editing, browsers, chat: line, document and send keys"});
        reserved.push_back({key, command | shift, "text editing and browsers"});
    }
    for (const std::uint32_t key : {a, c, v, x, z, y, s, f, K::r, t, w, n, l, d}) {
        reserved.push_back({key, command, "every program: edit, find, reload, tabs, windows"});
        reserved.push_back({key, command | shift, "browsers and terminals"});
    }
    for (const std::uint32_t key : {t, l, d, del, escape, backspace}) {
        reserved.push_back({key, command | alt, "GNOME, KDE, Xfce: terminal, lock, desktop, log out, xkill"});
    }
    for (const std::uint32_t key : {a, d, l, s, space, tab}) {
        reserved.push_back({key, super, "GNOME and KDE: overview, lock, input source"});
    }
    for (const std::uint32_t key : {tab, space, f1, f2, f3, f4}) {
        reserved.push_back({key, alt, "every desktop: switch windows, window menu, run dialog, close"});
    }
    for (const std::uint32_t key : {f1, f2, f3, f4}) reserved.push_back({key, command, "KDE: desktops"});
    reserved.push_back({K::r, command | alt | shift, "GNOME: screen recording"});
    reserved.push_back({del, command | alt | shift, "KDE: log out at once"});
    reserved.push_back({12, command, "Quit"});

    // Shift is absent here, so a global default made of Shift alone leaves an empty intersection
    // and fails the check below.
    const KeyboardShortcutModifiers strong = command | option | super;
    for (const KeyboardShortcutBinding& binding : KeyboardShortcutConfiguration::defaults().bindings) {
        if (binding.scope != Scope::global) continue;
        SCOPED_TRACE(std::string(rawValue(binding.action)));
        EXPECT_FALSE((binding.modifiers & strong).empty());
        for (const Reserved& chord : reserved) {
            // A hit needs the same key and exactly the same modifiers: Ctrl+Alt+Shift+L is not
            // refused because Ctrl+Alt+L is listed.
            EXPECT_FALSE(binding.keyCode == chord.keyCode && binding.modifiers == chord.modifiers) << chord.whose;
        }
    }
    // The check sees the chords the former defaults took from every program.
    const auto former = KeyboardShortcutConfiguration::formerDefaults().bindings;
    const auto formerReserved = std::count_if(former.begin(), former.end(), [&](const auto& binding) {
        return binding.scope == Scope::global &&
               std::any_of(reserved.begin(), reserved.end(), [&](const Reserved& chord) {
                   return binding.keyCode == chord.keyCode && binding.modifiers == chord.modifiers;
               });
    });
    // With an empty table the loop above would pass without proving anything; this count would
    // then be 0. Adding or removing entries that match former global defaults can change the
    // number.
    EXPECT_EQ(formerReserved, 6);
}

// A stored configuration keeps what the user chose; a binding still on its
// former default chord moves to today's.
TEST(KeyboardShortcutPolicyTest, StoredFormerDefaultsMoveAndTheUsersChoicesStay) {
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();
    const KeyboardShortcutConfiguration former = KeyboardShortcutConfiguration::formerDefaults();
    EXPECT_EQ(Policy::movingFormerDefaults(former), defaults);
    // Moving twice changes nothing: today's defaults pass through as they are, so the step can be
    // repeated on a configuration already moved.
    EXPECT_EQ(Policy::movingFormerDefaults(defaults), defaults);

    // The user moved Ask to Ctrl+Shift+A and switched New Question off: both
    // stay as chosen (the switched-off one moves to today's chord, still off).
    KeyboardShortcutConfiguration chosen = former;
    bindingOf(chosen, Action::ask).keyCode = 0;
    bindingOf(chosen, Action::ask).modifiers = command | shift;
    bindingOf(chosen, Action::newQuestion).enabled = false;
    KeyboardShortcutConfiguration expected = defaults;
    bindingOf(expected, Action::ask).keyCode = 0;
    bindingOf(expected, Action::ask).modifiers = command | shift;
    bindingOf(expected, Action::newQuestion).enabled = false;
    EXPECT_EQ(Policy::movingFormerDefaults(chosen), expected);

    // The user already put Settings on Ctrl+Alt+N: New Question keeps its
    // former chord rather than take it.
    KeyboardShortcutConfiguration taken = former;
    bindingOf(taken, Action::openSettings).keyCode = KeyboardShortcutKeyCode::n;
    bindingOf(taken, Action::openSettings).modifiers = command | option;
    KeyboardShortcutConfiguration moved = Policy::movingFormerDefaults(taken);
    KeyboardShortcutConfiguration today = defaults;
    EXPECT_EQ(bindingOf(moved, Action::newQuestion), bindingOf(taken, Action::newQuestion));
    // The conflict holds back only the binding it concerns; ask still moves to today's chord.
    EXPECT_EQ(bindingOf(moved, Action::ask), bindingOf(today, Action::ask));
}

TEST(KeyboardShortcutPolicyTest, Coding) {
    const KeyboardShortcutConfiguration defaults = KeyboardShortcutConfiguration::defaults();
    const std::string data = Policy::encode(defaults);
    EXPECT_EQ(Policy::decode(data), defaults);
    EXPECT_EQ(data.substr(0, 14), "{\"bindings\":[{") << "keys sorted";

    // One byte over the limit of 16,384. Spaces alone are not valid JSON either, so getting
    // payloadTooLarge shows that the size is checked before parsing.
    EXPECT_EQ(failure([] { (void)Policy::decode(std::string(16'385, ' ')); }), Code::payloadTooLarge);
    // Pads the encoded defaults to exactly 16,384 bytes, the largest size accepted; JSON allows
    // trailing spaces. The encoded text must itself be no longer than that, or the unsigned
    // subtraction wraps.
    EXPECT_EQ(failure([&] { (void)Policy::decode(data + std::string(16'384 - data.size(), ' ')); }), std::nullopt);
    EXPECT_EQ(failure([] { (void)Policy::decode("{\"bindings\":"); }), Code::invalidPayload);
    KeyboardShortcutConfiguration v2 = defaults;
    v2.schemaVersion = 2;
    // encoded() builds the payload because Policy::encode refuses version 2, as the next check
    // shows.
    EXPECT_EQ(failure([&] { (void)Policy::decode(v2.encoded()); }), Code::unsupportedVersion);
    EXPECT_EQ(failure([&] { (void)Policy::encode(v2); }), Code::unsupportedVersion);
}

TEST(KeyboardShortcutPolicyTest, TextsNameTheLinuxKeys) {
    EXPECT_EQ(KeyboardShortcutPolicyError(Code::unsafeGlobalBinding).description(),
              "Use Ctrl, Super or Alt with this shortcut. Shift alone is insufficient.");
    EXPECT_EQ(KeyboardShortcutPolicyError(Code::reservedChord).description(),
              "Ctrl+Q is reserved for Quit and cannot be assigned to another action.");
    const UUID id = UUID::random();
    // Events compare by action and identifier, so two events for the same action differ when their
    // identifiers do.
    EXPECT_EQ(GlobalKeyboardShortcutEvent(Action::ask, id), GlobalKeyboardShortcutEvent(Action::ask, id));
    EXPECT_NE(GlobalKeyboardShortcutEvent(Action::ask, id), GlobalKeyboardShortcutEvent(Action::ask, UUID::random()));
}

} // namespace
} // namespace nimbra::keyboardshortcutpolicytest
