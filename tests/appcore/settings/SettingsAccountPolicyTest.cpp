// The account page's decisions: identity lines, the account action, the
// cloud repairs, the edit labels, the version and platform lines and the
// update button.

#include "appcore/settings/SettingsAccountPolicy.hpp"

#include <gtest/gtest.h>

namespace nimbra::settingsaccountpolicytest {
namespace {

namespace Policy = SettingsAccountPolicy;
using Button = SettingsAccountAction::Button;

// The title falls back from name to email to "Your account". With an email alone, the same address
// fills both the title and the second line. The status text stands in for the second line only
// when nobody is signed in, so a signed-in account with neither name nor email gets an empty
// second line and isn't told to sign in.
TEST(SettingsAccountPolicy, IdentityLines) {
    const std::string status = "Sign in to use Nimbra AI.";
    struct Row {
        const char* name;
        AccountState state;
        SettingsAccountIdentity expected;
    };
    const Row rows[] = {
        {"name and email", AccountState::signedIn({"sub", "ada@example.com", "Ada"}), {"Ada", "ada@example.com", true}},
        {"email only",
         AccountState::signedIn({"sub", "ada@example.com", std::nullopt}),
         {"ada@example.com", "ada@example.com", true}},
        {"neither", AccountState::signedIn({"sub", std::nullopt, std::nullopt}), {"Your account", std::nullopt, true}},
        {"signed out", AccountState::signedOut(), {"Your account", status, false}},
        {"not configured", AccountState::notConfigured(), {"Your account", status, false}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Policy::identity(row.state, status), row.expected) << row.name;
}

// In these rows the first input flag picks sign-out over sign-in. The third flag then enables the
// sign-in button and the fourth the sign-out button. The provider changes only the sign-in label.
// With the fifth flag false and nobody signed in, the button becomes none, with an empty label and
// disabled, even though the third flag would allow signing in.
TEST(SettingsAccountPolicy, OneAccountActionForTheState) {
    using Provider = ManagedIdentityProvider;
    struct Row {
        const char* name;
        SettingsAccountActionInput input;
        SettingsAccountAction expected;
    };
    // Inputs and results are filled by position, and neighbouring fields are plain flags, so
    // swapping two of them in the struct would still compile but change what a row means. The
    // first result flag repeats the second input. The second result is set only when that input is
    // set and nobody is signed in: "signing out" gives true, false, and "signing in" gives true,
    // true.
    const Row rows[] = {
        {"signed in",
         {true, false, false, true, true, Provider::google},
         {false, false, Button::signOut, "Sign out", true}},
        {"signing out",
         {true, true, false, false, true, Provider::google},
         {true, false, Button::signOut, "Sign out", false}},
        {"signed out, google",
         {false, false, true, false, true, Provider::google},
         {false, false, Button::signIn, "Continue with Google", true}},
        {"signed out, testing",
         {false, false, true, false, true, Provider::cognito},
         {false, false, Button::signIn, "Sign in with testing email", true}},
        {"signing in",
         {false, true, false, false, true, Provider::google},
         {true, true, Button::signIn, "Continue with Google", false}},
        {"not configured",
         {false, false, false, false, true, Provider::google},
         {false, false, Button::signIn, "Continue with Google", false}},
        {"landing signs in, idle",
         {false, false, true, false, false, Provider::google},
         {false, false, Button::none, "", false}},
        {"landing signs in, busy",
         {false, true, false, false, false, Provider::google},
         {true, true, Button::none, "", false}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Policy::accountAction(row.input), row.expected) << row.name;
}

// The notice decides whether there is a result at all: without one the outcome is empty, even with
// both failed-save flags set. With one, its text is passed through unchanged beside four flags.
TEST(SettingsAccountPolicy, CloudRepairsOnOffer) {
    const std::string notice = "Your cloud workspace could not open.";
    struct Row {
        const char* name;
        SettingsCloudRecoveryInput input;
        std::optional<SettingsCloudRecovery> expected;
    };
    // In these rows the first result flag is the inverse of the second input value (storage
    // ready), and the second result flag is the inverse of the third (changing). A failed save
    // turns on the third result. A write in progress takes it away again, and a required reload
    // also takes it away but turns on the fourth instead, so those two repairs don't appear
    // together here.
    const Row rows[] = {
        {"no notice, failed preferences", {std::nullopt, false, false, true, true, false, false}, std::nullopt},
        {"storage ready",
         {notice, true, false, false, false, false, false},
         SettingsCloudRecovery{notice, false, true, false, false}},
        {"storage not ready, changing",
         {notice, false, true, false, false, false, false},
         SettingsCloudRecovery{notice, true, false, false, false}},
        {"failed save",
         {notice, true, false, true, true, false, false},
         SettingsCloudRecovery{notice, false, true, true, false}},
        {"failed save, writing",
         {notice, true, false, true, true, false, true},
         SettingsCloudRecovery{notice, false, true, false, false}},
        {"reload required",
         {notice, true, false, true, true, true, false},
         SettingsCloudRecovery{notice, false, true, false, true}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Policy::cloudRecovery(row.input), row.expected) << row.name;
}

// The label depends on the kind of change and not on what the change carries.
TEST(SettingsAccountPolicy, ChangeLabels) {
    EXPECT_EQ(Policy::changeLabel(PreparedSessionMutation::Rename{"T"}), "Meeting title");
    // The segment ID is random on each run, so this expectation can hold only if the ID stays out
    // of the label.
    EXPECT_EQ(Policy::changeLabel(PreparedSessionMutation::Correction{SegmentID{UUID::random()}, "x"}),
              "Transcript correction");
    EXPECT_EQ(Policy::changeLabel(PreparedSessionMutation::Delete{}), "Meeting deletion");
}

// A line needs both values present and both of them strings. A number is not converted: the string
// "212" gives "Version 1.4 (212)", while the integer 212 gives no line.
TEST(SettingsAccountPolicy, VersionLineNeedsBothStrings) {
    struct Row {
        const char* name;
        // An empty optional means the key is left out of the object, which is a different case
        // from a key that holds a value of the wrong type.
        std::optional<json::Value> shortVersion;
        std::optional<json::Value> build;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"both", json::Value("1.4"), json::Value("212"), "Version 1.4 (212)"},
        {"no build", json::Value("1.4"), std::nullopt, std::nullopt},
        {"a number for the build", json::Value("1.4"), json::Value(std::int64_t{212}), std::nullopt},
        {"no short version", std::nullopt, json::Value("212"), std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        json::Object info;
        // This unrelated key is in each object, so the "neither" row tests two missing keys in a
        // filled object and not an empty one.
        info.add("NimbraPolicyOrigin", json::Value("https://nimbra.example"));
        // The key is added only when the row has a value, so the lookup meets a truly absent key
        // and not a null.
        if (row.shortVersion) info.add("CFBundleShortVersionString", *row.shortVersion);
        if (row.build) info.add("CFBundleVersion", *row.build);
        EXPECT_EQ(Policy::versionLine(info), row.expected) << row.name;
    }
}

// The architecture is placed at the end of the line exactly as given, with its own spelling and
// case.
TEST(SettingsAccountPolicy, PlatformLineNamesTheArchitecture) {
    EXPECT_EQ(Policy::platformLine("x86-64"), "Debian 12 or later \u00B7 X11 session \u00B7 x86-64");
    EXPECT_EQ(Policy::platformLine("ARM64"), "Debian 12 or later \u00B7 X11 session \u00B7 ARM64");
#if defined(__x86_64__)
    // At most one of these two expectations is compiled, chosen by the target's predefined macro.
    // On another architecture the test checks the platform line alone.
    EXPECT_EQ(Policy::buildArchitecture(), "x86-64");
#elif defined(__aarch64__)
    EXPECT_EQ(Policy::buildArchitecture(), "ARM64");
#endif
}

// In these rows the button is enabled when there is an updater, it is not busy, and a reservation
// is either absent or failed. The title turns to "Retry Update" when reservation and failure are
// both set, whether or not the button is enabled: true, true, true, true gives the retry title on
// a disabled button.
TEST(SettingsAccountPolicy, UpdateButton) {
    struct Row {
        const char* name;
        // The four flags stand in the order of the call's parameters. Keep both in step, since
        // they share one type and a swap would go unnoticed by the compiler.
        bool updater, busy, reservation, failed;
        SettingsUpdateButton expected;
    };
    const Row rows[] = {
        {"no updater", false, false, false, false, {"Check for Updates\u2026", false}},
        {"ready", true, false, false, false, {"Check for Updates\u2026", true}},
        {"busy", true, true, false, false, {"Check for Updates\u2026", false}},
        {"reserved, running", true, false, true, false, {"Check for Updates\u2026", false}},
        {"reserved, failed", true, false, true, true, {"Retry Update", true}},
        {"reserved, failed, busy", true, true, true, true, {"Retry Update", false}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Policy::updateButton(row.updater, row.busy, row.reservation, row.failed), row.expected) << row.name;
    }
}

} // namespace
} // namespace nimbra::settingsaccountpolicytest
