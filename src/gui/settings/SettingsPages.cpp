#include "gui/settings/SettingsPages.hpp"

#include "gui/settings/KeyboardShortcutSettingsView.hpp"
#include "gui/settings/SettingsAIPage.hpp"
#include "gui/settings/SettingsAccountPage.hpp"
#include "gui/settings/SettingsAudioPage.hpp"
#include "gui/settings/SettingsPrivacyPage.hpp"

namespace nimbra::gui {

QWidget* makeSettingsPage(SettingsSection section, const std::shared_ptr<AppModel>& model,
                          const SettingsPageOptions& options, QWidget* parent) {
    switch (section) {
    case SettingsSection::account: return new SettingsAccountPage(model, options, parent);
    case SettingsSection::shortcuts: return new KeyboardShortcutSettingsView(model, options, parent);
    case SettingsSection::privacy: return new SettingsPrivacyPage(model, options, parent);
    case SettingsSection::audio: return new SettingsAudioPage(model, parent);
    case SettingsSection::ai: return new SettingsAIPage(model, parent);
    }
    return nullptr;
}

} // namespace nimbra::gui
