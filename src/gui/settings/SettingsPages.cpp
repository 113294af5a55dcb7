#include "gui/settings/SettingsPages.hpp"

#include "gui/look/EmptyState.hpp"
#include "gui/settings/KeyboardShortcutSettingsView.hpp"
#include "gui/settings/SettingsAccountPage.hpp"
#include "gui/settings/SettingsPrivacyPage.hpp"

namespace nimbra::gui {

QWidget* makeSettingsPage(SettingsSection section, const std::shared_ptr<AppModel>& model,
                          const SettingsPageOptions& options, QWidget* parent) {
    switch (section) {
    case SettingsSection::account: return new SettingsAccountPage(model, options, parent);
    case SettingsSection::shortcuts: return new KeyboardShortcutSettingsView(model, options, parent);
    case SettingsSection::privacy: return new SettingsPrivacyPage(model, options, parent);
    // PLACEHOLDER: the audio and overlay page is built apart; it replaces
    // this line as `new SettingsAudioPage(model, parent)`.
    case SettingsSection::audio:
        return new EmptyState("waveform", QStringLiteral("Audio & overlay"), QString(), parent);
    // PLACEHOLDER: the AI and notes page is built apart; it replaces this
    // line as `new SettingsAIPage(model, parent)`.
    case SettingsSection::ai: return new EmptyState("sparkles", QStringLiteral("AI & notes"), QString(), parent);
    }
    return nullptr;
}

} // namespace nimbra::gui
