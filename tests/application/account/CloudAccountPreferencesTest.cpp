/*
 * Checks the synced account preferences from three sides: the rules of validated(), the exact JSON
 * that the codec writes, and the documents it accepts or refuses when reading. The table tests run
 * a call through refusal(), which turns the outcome into a short text, and compare that with the
 * text in the row. Validation covers the content of the shortcut bytes, while the codec tests
 * cover the form of the document around them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "application/account/CloudAccountPreferences.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"
#include "application/workspace/CloudWorkspaceCodec.hpp"
#include "foundation/Crypto.hpp"

namespace nimbra::cloudaccountpreferencestest {
namespace {

using ShortcutCode = KeyboardShortcutPolicyError::Code;

// Which rule refused a value: "ok", "invalid" or the shortcut policy's case.
std::string refusal(const std::function<void()>& check) {
    // Two exception types are turned into text, and a call that returns gives "ok". An exception
    // of another type leaves this function and fails the test, so an unexpected error cannot pass
    // for a refusal.
    try {
        check();
    } catch (const CloudWorkspaceError& e) {
        return std::string(caseName(e.code()));
    } catch (const KeyboardShortcutPolicyError& e) {
        return "shortcut:" + std::to_string(static_cast<int>(e.code()));
    }
    return "ok";
}

// Must build the same text as the second handler in refusal(), since the rows compare the two as
// strings.
std::string shortcutRefusal(ShortcutCode code) { return "shortcut:" + std::to_string(static_cast<int>(code)); }

// Returns a reference into the configuration passed in, so the caller edits the binding in place.
// An action without a binding throws, so a change of the defaults shows up here and not as a
// misleading row result.
KeyboardShortcutBinding& bindingOf(KeyboardShortcutConfiguration& c, KeyboardShortcutAction action) {
    for (auto& b : c.bindings) {
        if (b.action == action) return b;
    }
    throw std::logic_error("no binding");
}

TEST(CloudAccountPreferencesTest, ValidationRules) {
    // Valid as stored, but the ask binding on Shift alone becomes unsafe once
    // its scope is put back to global.
    KeyboardShortcutConfiguration shiftOnly = KeyboardShortcutConfiguration::defaults();
    // Both edits are needed: Shift alone as modifier makes the binding too weak for global use,
    // and the application scope is what lets it count as valid while stored.
    bindingOf(shiftOnly, KeyboardShortcutAction::ask).modifiers = KeyboardShortcutModifiers::shift();
    bindingOf(shiftOnly, KeyboardShortcutAction::ask).scope = KeyboardShortcutScope::application;

    struct Row {
        const char* name;
        std::function<void(CloudAccountPreferences&)> change;
        std::string expected;
    };
    // NaN compares false with both bounds, so a check written as "below 0.2 or above 1.0" would
    // let it through. It needs a row of its own beside infinity.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Opacity is accepted from 0.2 to 1.0 with both ends included, and 1 is the one version
    // accepted among those tried. The oversized payload is 16'385 bytes, one more than 16 * 1024,
    // and gets its own code although spaces are not valid shortcuts either: the size is reported
    // first.
    const std::vector<Row> rows{
        {"defaults", [](auto&) {}, "ok"},
        {"opacity 0.2", [](auto& p) { p.backgroundOpacity = 0.2; }, "ok"},
        {"opacity 1.0", [](auto& p) { p.backgroundOpacity = 1.0; }, "ok"},
        {"opacity 0.19", [](auto& p) { p.backgroundOpacity = 0.19; }, "invalid"},
        {"opacity 1.01", [](auto& p) { p.backgroundOpacity = 1.01; }, "invalid"},
        {"opacity NaN", [&](auto& p) { p.backgroundOpacity = nan; }, "invalid"},
        {"opacity infinite", [&](auto& p) { p.backgroundOpacity = infinity; }, "invalid"},
        {"version 2", [](auto& p) { p.version = 2; }, "invalid"},
        {"version 0", [](auto& p) { p.version = 0; }, "invalid"},
        {"default shortcuts", [](auto& p) { p.shortcutConfiguration = KeyboardShortcutConfiguration::defaults().encoded(); },
         "ok"},
        {"shortcuts not JSON", [](auto& p) { p.shortcutConfiguration = "not json"; },
         shortcutRefusal(ShortcutCode::invalidPayload)},
        {"shortcuts over 16 KiB", [](auto& p) { p.shortcutConfiguration = std::string(16'385, ' '); },
         shortcutRefusal(ShortcutCode::payloadTooLarge)},
        {"shortcuts unsafe once scoped back", [&](auto& p) { p.shortcutConfiguration = shiftOnly.encoded(); },
         shortcutRefusal(ShortcutCode::unsafeGlobalBinding)},
    };
    for (const auto& row : rows) {
        // A fresh default value for each row, so one row's change cannot leak into the next.
        CloudAccountPreferences prefs;
        row.change(prefs);
        EXPECT_EQ(refusal([&] { (void)prefs.validated(); }), row.expected) << row.name;
    }
}

TEST(CloudAccountPreferencesTest, DocumentForm) {
    // Keys sorted, shortcuts as base64 of the stored bytes, left out when absent.
    CloudAccountPreferences prefs;
    // Pins the text byte for byte: no spaces, keys in alphabetical order, and the absent shortcuts
    // dropped instead of written as null.
    EXPECT_EQ(CloudWorkspaceCodec::encode(prefs),
              R"({"backgroundOpacity":0.65,"cloudNotesEnabled":false,"notesContextEnabled":false,)"
              R"("showOverlayOnStart":false,"version":1})");
    // A whole number loses its fraction in the text: 1.0 is written as 1, and the comparison after
    // decoding shows that it reads back equal.
    prefs.backgroundOpacity = 1.0;
    prefs.cloudNotesEnabled = true;
    // The bytes 61 2F 62 become YS9i in base64. They are no valid shortcut configuration, yet they
    // survive the round trip, so the codec leaves that check to validated().
    prefs.shortcutConfiguration = "a/b";
    const std::string encoded = CloudWorkspaceCodec::encode(prefs);
    EXPECT_EQ(encoded, R"({"backgroundOpacity":1,"cloudNotesEnabled":true,"notesContextEnabled":false,)"
                       R"("shortcutConfiguration":"YS9i","showOverlayOnStart":false,"version":1})");
    EXPECT_EQ(CloudWorkspaceCodec::decode<CloudAccountPreferences>(encoded), prefs);
}

TEST(CloudAccountPreferencesTest, ReadingTheDocument) {
    // A fragment without braces or version; the rows add both, which lets them vary the end of the
    // document alone.
    const std::string base = R"("backgroundOpacity":0.5,"cloudNotesEnabled":true,"notesContextEnabled":false,)"
                             R"("showOverlayOnStart":true)";
    struct Row {
        const char* name;
        std::string document;
        std::string expected; // "ok" or the failure
    };
    // Shortcuts may be missing or null, but a present value must be a base64 string. The Boolean
    // fields take no numbers, and a version counts by its value, so 1.0 passes as 1 while the text
    // "1" does not.
    const std::vector<Row> rows{
        {"all keys", "{" + base + R"(,"version":1})", "ok"},
        {"unknown keys ignored", "{" + base + R"(,"version":1,"theme":"dark"})", "ok"},
        {"null shortcuts read as none", "{" + base + R"(,"shortcutConfiguration":null,"version":1})", "ok"},
        {"integral version as 1.0", "{" + base + R"(,"version":1.0})", "ok"},
        {"version missing", "{" + base + "}", "invalid"},
        {"version as text", "{" + base + R"(,"version":"1"})", "invalid"},
        {"Boolean as number", R"({"backgroundOpacity":0.5,"cloudNotesEnabled":1,"notesContextEnabled":false,)"
                              R"("showOverlayOnStart":true,"version":1})",
         "invalid"},
        {"opacity missing", R"({"cloudNotesEnabled":true,"notesContextEnabled":false,"showOverlayOnStart":true,)"
                            R"("version":1})",
         "invalid"},
        {"shortcuts not base64", "{" + base + R"(,"shortcutConfiguration":"@@","version":1})", "invalid"},
        {"shortcuts as object", "{" + base + R"(,"shortcutConfiguration":{},"version":1})", "invalid"},
        {"not an object", "[]", "invalid"},
        {"empty", "", "invalid"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(refusal([&] { (void)CloudWorkspaceCodec::decode<CloudAccountPreferences>(row.document); }),
                  row.expected)
            << row.name;
    }
    // The rows above discard what was decoded, so the values are checked here once. 0.5 has an
    // exact binary form, which makes the plain equality sound.
    const auto read = CloudWorkspaceCodec::decode<CloudAccountPreferences>("{" + base + R"(,"version":1})");
    EXPECT_EQ(read.backgroundOpacity, 0.5);
    EXPECT_TRUE(read.cloudNotesEnabled);
    EXPECT_TRUE(read.showOverlayOnStart);
    EXPECT_FALSE(read.notesContextEnabled);
    EXPECT_EQ(read.shortcutConfiguration, std::nullopt);
}

} // namespace
} // namespace nimbra::cloudaccountpreferencestest
