// The AI & notes page's decisions (status dot, guidance rows, recovery
// wording and confirmation) and the choice of the sound settings program
// for a desktop.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/settings/SettingsAIPagePolicy.hpp"
#include "appcore/settings/SoundSettingsLauncher.hpp"

namespace nimbra::settingsaipagepolicytest {
namespace {

// Compares the page's small decisions, and the list of programs that can open the sound settings,
// with literal tables. Nothing is launched: candidates() only turns a desktop name into an ordered
// list of commands, each a program with its arguments.
TEST(SettingsAIPagePolicyTest, StatusDotIsAccentOnlyWhenReady) {
    EXPECT_TRUE(SettingsAIPagePolicy::statusDotIsAccent(AssistantProviderReadiness::ready));
    EXPECT_FALSE(SettingsAIPagePolicy::statusDotIsAccent(AssistantProviderReadiness::notConfigured));
    EXPECT_FALSE(SettingsAIPagePolicy::statusDotIsAccent(AssistantProviderReadiness::credentialUnavailable));
}

TEST(SettingsAIPagePolicyTest, GuidanceRows) {
    struct Row {
        SettingsGuidanceInput input;
        SettingsGuidanceRows rows;
    };
    using enum SettingsGuidanceRows;
    // Each condition matters only once the one before it holds. The first two rows have
    // screenPointerEnabled set, yet give none and unavailable, because the profile or the pointer
    // itself is missing.
    const std::vector<Row> table{
        {{.profileOffersGuidance = false, .hasScreenPointer = false, .screenPointerEnabled = true}, none},
        {{.profileOffersGuidance = true, .hasScreenPointer = false, .screenPointerEnabled = true}, unavailable},
        {{.profileOffersGuidance = true, .hasScreenPointer = true, .screenPointerEnabled = false}, guidanceSwitch},
        {{.profileOffersGuidance = true, .hasScreenPointer = true, .screenPointerEnabled = true},
         guidanceAndAutoAdvance},
    };
    for (const Row& row : table) EXPECT_EQ(SettingsAIPagePolicy::guidanceRows(row.input), row.rows);
}

TEST(SettingsAIPagePolicyTest, RecoveryWordingByOwner) {
    struct Row {
        std::optional<AssistantOwnerKind> kind;
        const char* sentence;
    };
    // Without a known owner the sentence falls back to the neutral "AI history" instead of naming
    // a meeting or a conversation.
    const std::vector<Row> table{
        {AssistantOwnerKind::meeting, "We couldn\u2019t confirm an earlier meeting history recovery."},
        {AssistantOwnerKind::conversation, "We couldn\u2019t confirm an earlier conversation history recovery."},
        {std::nullopt, "We couldn\u2019t confirm an earlier AI history recovery."},
    };
    for (const Row& row : table) EXPECT_EQ(SettingsAIPagePolicy::recoverySentence(row.kind), row.sentence);
    // The change identifier is inserted as given. An empty one still yields a complete message,
    // with nothing between "change " and the full stop.
    EXPECT_EQ(SettingsAIPagePolicy::confirmationMessage(AssistantOwnerKind::conversation,
                                                        "0A1B2C3D-0000-4000-8000-00000000000F"),
              "Selected conversation history recovery, change 0A1B2C3D-0000-4000-8000-00000000000F. This does not "
              "save or discard any current draft.");
    EXPECT_EQ(SettingsAIPagePolicy::confirmationMessage(std::nullopt, ""),
              "Selected AI history recovery, change . This does not save or discard any current draft.");
}

TEST(SoundSettingsLauncherPolicyTest, ProgramsForEachDesktop) {
    const SoundSettingsCommand gnome{"gnome-control-center", {"sound"}};
    const SoundSettingsCommand kde{"systemsettings", {"kcm_pulseaudio"}};
    // Takes no arguments and ends every expected list, so there is a command to try even when the
    // desktop is unknown or empty.
    const SoundSettingsCommand volume{"pavucontrol", {}};
    struct Row {
        const char* desktop;
        std::vector<SoundSettingsCommand> commands;
    };
    // The desktop string is a colon-separated list whose whole entries are matched without regard
    // to case. "KDE:GNOME" gives both commands in that order, "GNOME:GNOME" gives its command
    // once, and "GNOME-Flashback" does not match because a shared beginning is not enough. The
    // empty entries of ":" add nothing.
    const std::vector<Row> table{
        {"GNOME", {gnome, volume}},
        {"ubuntu:GNOME", {gnome, volume}},
        {"gnome", {gnome, volume}},
        {"KDE", {kde, volume}},
        {"KDE:GNOME", {kde, gnome, volume}},
        {"GNOME:GNOME", {gnome, volume}},
        {"X-Cinnamon", {volume}},
        {"GNOME-Flashback:Unity", {volume}},
        {"", {volume}},
        {":", {volume}},
    };
    for (const Row& row : table) {
        EXPECT_EQ(SoundSettingsLauncherPolicy::candidates(row.desktop), row.commands) << row.desktop;
    }
}

} // namespace
} // namespace nimbra::settingsaipagepolicytest
