#pragma once

// What the settings area adds to the program: the settings page, registered
// in the console's pane registry.
//
//     registerSettingsPanes(panes, model, SettingsPageOptions::forProgram());   // before the console is built
//
// Thread-safety: GUI thread only.

#include <memory>

#include "gui/settings/SettingsPageOptions.hpp"

namespace nimbra {
class AppModel;
}

namespace nimbra::gui {

class ConsolePanes;

void registerSettingsPanes(ConsolePanes& panes, std::shared_ptr<AppModel> model, SettingsPageOptions options);

} // namespace nimbra::gui
