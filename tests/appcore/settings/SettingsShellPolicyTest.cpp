// The settings frame's decisions: the compact rule at its boundary, the
// navigation rows and the selected one, sections from raw values, which
// pages scroll in the frame and where the workspace notice stands.

#include "appcore/settings/SettingsShellPolicy.hpp"

#include <gtest/gtest.h>

namespace nimbra::settingsshellpolicytest {
namespace {

// The rows 819 and 820 pin the boundary: 820 itself already gets the wide layout. Zero width is
// accepted and gives the compact one. The two measures change together with the compact flag, from
// 180 and 24 to 230 and 32.
TEST(SettingsShellPolicy, CompactBelowEightHundredTwentyOnly) {
    struct Row {
        int width;
        SettingsShellLayout expected;
    };
    const Row rows[] = {
        {819, {true, 180, 24}},
        {820, {false, 230, 32}},
        {0, {true, 180, 24}},
        {1400, {false, 230, 32}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SettingsShellPolicy::layout(row.width), row.expected) << row.width;
}

// Comparing whole vectors checks the order, the titles, the number of rows and the selected flag
// at once, so a second selected row or a new section fails here.
TEST(SettingsShellPolicy, RowsFollowTheSectionsInOrderWithOneSelected) {
    const std::vector<SettingsNavigationItem> rows = SettingsShellPolicy::rows(SettingsSection::privacy);
    const std::vector<SettingsNavigationItem> expected{
        {SettingsSection::account, "Account", false},     {SettingsSection::audio, "Audio & overlay", false},
        {SettingsSection::shortcuts, "Shortcuts", false}, {SettingsSection::privacy, "Privacy", true},
        {SettingsSection::ai, "AI & notes", false},
    };
    EXPECT_EQ(rows, expected);
}

// Matching is exact: a capital letter, a trailing space, an empty string or an unknown word gives
// no section instead of a default one.
TEST(SettingsShellPolicy, SectionsComeOnlyFromTheirExactRawValues) {
    struct Row {
        std::string_view raw;
        std::optional<SettingsSection> expected;
    };
    const Row rows[] = {
        {"account", SettingsSection::account},
        {"audio", SettingsSection::audio},
        {"shortcuts", SettingsSection::shortcuts},
        {"privacy", SettingsSection::privacy},
        {"ai", SettingsSection::ai},
        {"Account", std::nullopt},
        {"", std::nullopt},
        {"ai ", std::nullopt},
        {"settings", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SettingsShellPolicy::sectionFromRaw(row.raw), row.expected) << row.raw;
    // This round trip reaches each listed section, so one whose raw value is not read back fails
    // even if nobody added a row for it above.
    for (const SettingsSection section : SettingsShellPolicy::allSections) {
        EXPECT_EQ(SettingsShellPolicy::sectionFromRaw(SettingsShellPolicy::rawValue(section)), section);
    }
}

TEST(SettingsShellPolicy, OnlyTheShortcutsPageScrollsByItself) {
    for (const SettingsSection section : SettingsShellPolicy::allSections) {
        // A section added later is expected to scroll in the frame unless this condition names it
        // as well.
        EXPECT_EQ(SettingsShellPolicy::scrollsInFrame(section), section != SettingsSection::shortcuts)
            << SettingsShellPolicy::rawValue(section);
    }
}

TEST(SettingsShellPolicy, TheWorkspaceNoticeStandsAboveEveryPageButAccount) {
    const std::optional<std::string> notice = "Your cloud workspace could not open.";
    for (const SettingsSection section : SettingsShellPolicy::allSections) {
        // The notice comes back unchanged or not at all, depending on the section alone.
        const auto shown = SettingsShellPolicy::workspaceNotice(section, notice);
        if (section == SettingsSection::account)
            EXPECT_FALSE(shown);
        else
            EXPECT_EQ(shown, notice);
        // Without a notice no section may produce one, so an empty input is not turned into an
        // empty text.
        EXPECT_FALSE(SettingsShellPolicy::workspaceNotice(section, std::nullopt));
    }
}

} // namespace
} // namespace nimbra::settingsshellpolicytest
