#pragma once

// What the settings area adds to the program: the settings page, registered
// in the console's pane registry.
//
//     registerSettingsPanes(panes, model->areas(), SettingsPageOptions::forProgram());   // before the console is built
//
// Thread-safety: GUI thread only.

#include "gui/settings/SettingsPageOptions.hpp"

namespace nimbra {
struct AppAreas;
}

namespace nimbra::gui {

class ConsolePanes;

void registerSettingsPanes(ConsolePanes& panes, const AppAreas& areas, SettingsPageOptions options);

} // namespace nimbra::gui
