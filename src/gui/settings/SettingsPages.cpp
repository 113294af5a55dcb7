/*
 * Maps a settings section to a newly built page and hands each page only the areas and options its
 * constructor takes. Nothing is cached: a second call for the same section makes a second widget,
 * owned by `parent` when there is one.
 */
#include "gui/settings/SettingsPages.hpp"

#include "gui/settings/KeyboardShortcutSettingsView.hpp"
#include "gui/settings/SettingsAIPage.hpp"
#include "gui/settings/SettingsAccountPage.hpp"
#include "gui/settings/SettingsAudioPage.hpp"
#include "gui/settings/SettingsPrivacyPage.hpp"

namespace nimbra::gui {

QWidget* makeSettingsPage(SettingsSection section, const AppAreas& areas, const SettingsPageOptions& options,
                          QWidget* parent) {
    switch (section) {
    case SettingsSection::account:
        return new SettingsAccountPage(areas.account, areas.capture, areas.records, areas.navigation, options, parent);
    case SettingsSection::shortcuts:
        return new KeyboardShortcutSettingsView(areas.shortcuts, areas.overlay, areas.records, areas.navigation,
                                                areas.assistant, options, parent);
    case SettingsSection::privacy:
        return new SettingsPrivacyPage(areas.overlay, areas.account, areas.preferences, options, parent);
    case SettingsSection::audio: return new SettingsAudioPage(areas, parent);
    case SettingsSection::ai:
        return new SettingsAIPage(areas.assistant, areas.preferences, areas.account, areas.navigation, parent);
    }
    // Reached only by a value outside the sections above; no widget has been made then, so callers
    // must be ready for null.
    return nullptr;
}

} // namespace nimbra::gui
