/*
 * Answers the settings frame's questions from a width, a section or a notice, without keeping
 * state. The navigation rows and the parsing of raw values both walk the header's section list, so
 * a new section belongs there as well as in the two switches; otherwise it gets no row and its raw
 * value is not recognised.
 */
#include "appcore/settings/SettingsShellPolicy.hpp"

namespace nimbra::SettingsShellPolicy {

SettingsShellLayout layout(int availableWidth) {
    // A width of 819 gives the 180 column with insets of 24; 820 gives 230 and 32.
    const bool compact = availableWidth < compactBelowWidth;
    return SettingsShellLayout{
        .compact = compact, .navigationWidth = compact ? 180 : 230, .pageInset = compact ? 24 : 32};
}

std::string_view rawValue(SettingsSection section) noexcept {
    switch (section) {
    case SettingsSection::account: return "account";
    case SettingsSection::audio: return "audio";
    case SettingsSection::shortcuts: return "shortcuts";
    case SettingsSection::privacy: return "privacy";
    case SettingsSection::ai: return "ai";
    }
    // Reached only by a value outside the cases above, which falls back to the account section, as
    // the title does.
    return "account";
}

std::optional<SettingsSection> sectionFromRaw(std::string_view raw) noexcept {
    for (const SettingsSection section : allSections) {
        if (rawValue(section) == raw) return section;
    }
    return std::nullopt;
}

std::string_view title(SettingsSection section) noexcept {
    switch (section) {
    case SettingsSection::account: return "Account";
    case SettingsSection::audio: return "Audio & overlay";
    case SettingsSection::shortcuts: return "Shortcuts";
    case SettingsSection::privacy: return "Privacy";
    case SettingsSection::ai: return "AI & notes";
    }
    return "Account";
}

std::vector<SettingsNavigationItem> rows(SettingsSection selected) {
    std::vector<SettingsNavigationItem> made;
    made.reserve(allSections.size());
    for (const SettingsSection section : allSections) {
        made.push_back(SettingsNavigationItem{section, title(section), section == selected});
    }
    return made;
}

bool scrollsInFrame(SettingsSection section) noexcept { return section != SettingsSection::shortcuts; }

std::optional<std::string> workspaceNotice(SettingsSection section, const std::optional<std::string>& notice) {
    if (section == SettingsSection::account) return std::nullopt;
    return notice;
}

} // namespace nimbra::SettingsShellPolicy
