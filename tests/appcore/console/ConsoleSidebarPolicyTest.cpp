// The sidebar's decisions: the rows and the one selected for each page, the
// account button's texts, state and accessibility in every account state,
// the capture dot's colour for every phase, and the overlay toggle.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/console/ConsoleSidebarPolicy.hpp"

namespace nimbra::consolesidebarpolicytest {
namespace {

using namespace ConsoleSidebarPolicy;

// Either text may be missing, which is what the button's fallbacks depend on. The subject is a
// fixed filler that appears in none of the expected texts.
AccountState signedIn(std::optional<std::string> name, std::optional<std::string> email) {
    return AccountState::signedIn(AccountProfile{.subject = "s", .email = std::move(email), .displayName = std::move(name)});
}

TEST(ConsoleSidebarPolicyTest, FiveRowsAndExactlyOneSelectedForEveryPage) {
    std::vector<std::string> shown;
    // Title and symbol are joined so that one comparison covers the order, the wording and the
    // icon of each row.
    for (const auto& row : rows()) shown.push_back(std::string(row.title) + "/" + std::string(row.symbol));
    EXPECT_EQ(shown, (std::vector<std::string>{"Home/house", "Sessions/folder", "Active session/waveform",
                                               "AI Modes/slider.horizontal.3", "Settings/gearshape"}));
    struct Row {
        ConsoleDestination destination;
        const char* selected;
    };
    // The page of a single meeting has no row of its own and must light up Sessions. Each other
    // destination selects the row that carries its title.
    const std::vector<Row> table{
        {ConsoleDestination::home(), "Home"},
        {ConsoleDestination::sessions(), "Sessions"},
        {ConsoleDestination::meeting(SessionID(UUID::random())), "Sessions"},
        {ConsoleDestination::active(), "Active session"},
        {ConsoleDestination::modes(), "AI Modes"},
        {ConsoleDestination::settings(), "Settings"},
    };
    for (const Row& row : table) {
        // Collects every row that claims to be selected. Comparing the whole list with one title
        // fails both when no row matches and when a second one does, which a check of the expected
        // row alone would miss.
        std::vector<std::string> selected;
        for (const auto& item : rows())
            if (isSelected(item, row.destination)) selected.emplace_back(item.title);
        EXPECT_EQ(selected, std::vector<std::string>{row.selected}) << row.selected;
    }
}

TEST(ConsoleSidebarPolicyTest, AccountButtonInEveryAccountState) {
    struct Row {
        const char* name;
        // Filled by position, so the order of its fields matters. After the account state come
        // three flags, which the rows use for busy, testing and sign-in possible, and then the
        // capture text.
        AccountButtonInput input;
        // Also filled by position. The first flag is whether the button can be used and the second
        // whether it shows work in progress. Busy gives false and true; signed out with no way to
        // sign in gives false and false, so a disabled button isn't always a busy one.
        AccountButton expected;
    };
    const std::string capture = "Idle";
    // Signed in, the title falls back from name to e-mail to "Your account", and the second line
    // from e-mail to the sign-in text, which differs for testing. Busy replaces the title with
    // "Connecting…" but keeps the second line, and the new title carries into the accessibility
    // label: "Open account settings for Connecting…". Signed out, the help is the second line
    // alone, without the "Open account settings" prefix. Not configured looks the same as signed
    // out without sign-in.
    const std::vector<Row> table{
        {"name and e-mail",
         {signedIn("Ada", "ada@example.com"), false, false, false, capture},
         {"Ada", "ada@example.com", true, false, "Open account settings for Ada",
          "ada@example.com. Capture: Idle", "Open account settings · ada@example.com"}},
        {"e-mail only",
         {signedIn(std::nullopt, "ada@example.com"), false, false, false, capture},
         {"ada@example.com", "ada@example.com", true, false, "Open account settings for ada@example.com",
          "ada@example.com. Capture: Idle", "Open account settings · ada@example.com"}},
        {"neither",
         {signedIn(std::nullopt, std::nullopt), false, false, false, capture},
         {"Your account", "Continue with Google", true, false, "Open account settings for Your account",
          "Continue with Google. Capture: Idle", "Open account settings · Continue with Google"}},
        {"neither, testing",
         {signedIn(std::nullopt, std::nullopt), false, true, false, capture},
         {"Your account", "Separate testing account", true, false, "Open account settings for Your account",
          "Separate testing account. Capture: Idle", "Open account settings · Separate testing account"}},
        {"busy while signed in",
         {signedIn("Ada", "ada@example.com"), true, false, false, "Recording"},
         {"Connecting…", "ada@example.com", false, true, "Open account settings for Connecting…",
          "ada@example.com. Capture: Recording", "Open account settings · ada@example.com"}},
        {"signed out, can sign in",
         {AccountState::signedOut(), false, false, true, capture},
         {"Sign in", "Continue with Google", true, false, "Sign in", "Continue with Google. Capture: Idle",
          "Continue with Google"}},
        {"signed out, cannot sign in",
         {AccountState::signedOut(), false, false, false, capture},
         {"Sign in", "Continue with Google", false, false, "Sign in", "Continue with Google. Capture: Idle",
          "Continue with Google"}},
        {"signed out, testing",
         {AccountState::signedOut(), false, true, true, capture},
         {"Sign in to testing", "Separate testing account", true, false, "Sign in to testing",
          "Separate testing account. Capture: Idle", "Separate testing account"}},
        {"signed out and busy",
         {AccountState::signedOut(), true, false, true, capture},
         {"Connecting…", "Continue with Google", false, true, "Connecting…",
          "Continue with Google. Capture: Idle", "Continue with Google"}},
        {"not configured",
         {AccountState::notConfigured(), false, false, false, capture},
         {"Sign in", "Continue with Google", false, false, "Sign in", "Continue with Google. Capture: Idle",
          "Continue with Google"}},
    };
    // Compares whole buttons, so a change to one text or flag fails the row, and the row's name
    // says which state it was.
    for (const Row& row : table) EXPECT_EQ(accountButton(row.input), row.expected) << row.name;
}

TEST(ConsoleSidebarPolicyTest, CaptureDotAndOverlayToggle) {
    // Only recording gets the accent. Paused, interrupted and failed share the warning colour, and
    // the other four phases, including preparing and stopping, stay secondary.
    const std::vector<std::pair<CapturePhase, CaptureDotColor>> table{
        {CapturePhase::recording, CaptureDotColor::accent},     {CapturePhase::paused, CaptureDotColor::warning},
        {CapturePhase::interrupted, CaptureDotColor::warning},  {CapturePhase::failed, CaptureDotColor::warning},
        {CapturePhase::idle, CaptureDotColor::secondary},       {CapturePhase::preparing, CaptureDotColor::secondary},
        {CapturePhase::stopping, CaptureDotColor::secondary},   {CapturePhase::completed, CaptureDotColor::secondary},
    };
    // Ties the table to the full list of phases: a phase added there without a row here fails the
    // test. It compares counts only, so a phase listed twice could hide a missing one.
    ASSERT_EQ(table.size(), allCapturePhaseCases.size());
    for (const auto& [phase, colour] : table) EXPECT_EQ(captureDotColor(phase), colour) << label(phase);
    // The name describes what a click will do, not the present state: an overlay that is shown
    // offers "Hide overlay".
    EXPECT_EQ(overlayToggleName(true), "Hide overlay");
    EXPECT_EQ(overlayToggleName(false), "Show overlay");
}

} // namespace
} // namespace nimbra::consolesidebarpolicytest
