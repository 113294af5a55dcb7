#pragma once

// What the settings page's frame shows, decided without a widget: the
// compact layout below 820 pixels, the navigation rows and the selected
// one, the section of a raw value, which pages scroll inside the frame, and
// when the cloud workspace notice stands above the page.
//
//     const SettingsShellLayout layout = SettingsShellPolicy::layout(width);
//     for (const auto& row : SettingsShellPolicy::rows(model.settingsSection())) …
//
// Thread-safety: pure functions over values.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/areas/AppNavigation.hpp"

namespace nimbra {

// The frame's measures at one width.
struct SettingsShellLayout {
    bool compact = false;
    int navigationWidth = 230; // the insets of the column included
    int pageInset = 32;        // left and right of the page column
    bool operator==(const SettingsShellLayout&) const = default;
};

// One row of the navigation column.
struct SettingsNavigationItem {
    SettingsSection section = SettingsSection::account;
    std::string_view title;
    bool selected = false;
    bool operator==(const SettingsNavigationItem&) const = default;
};

namespace SettingsShellPolicy {

inline constexpr std::string_view heading = "Settings";
inline constexpr std::string_view reviewAccountTitle = "Review account settings";
// Narrower than this is compact; this width itself is the regular layout.
inline constexpr int compactBelowWidth = 820;

inline constexpr std::array allSections{SettingsSection::account, SettingsSection::audio, SettingsSection::shortcuts,
                                        SettingsSection::privacy, SettingsSection::ai};

SettingsShellLayout layout(int availableWidth);

std::string_view rawValue(SettingsSection section) noexcept;
// Case-sensitive; none for anything but the five raw values.
std::optional<SettingsSection> sectionFromRaw(std::string_view raw) noexcept;
std::string_view title(SettingsSection section) noexcept;

// One row per section, in order; the selected one marked.
std::vector<SettingsNavigationItem> rows(SettingsSection selected);

// The shortcuts page keeps its own scrolling; every other page scrolls in
// the frame.
bool scrollsInFrame(SettingsSection section) noexcept;

// The notice shown above the page: none on the account page, which shows
// the notice itself with its repairs.
std::optional<std::string> workspaceNotice(SettingsSection section, const std::optional<std::string>& notice);

} // namespace SettingsShellPolicy

} // namespace nimbra
