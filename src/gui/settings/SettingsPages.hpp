#pragma once

// The page of each settings section, made anew by the settings frame
// whenever the section becomes visible.
//
//     QWidget* page = makeSettingsPage(SettingsSection::privacy, areas, options, host);
//
// Thread-safety: GUI thread only.

#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "gui/settings/SettingsPageOptions.hpp"

class QWidget;

namespace nimbra::gui {

QWidget* makeSettingsPage(SettingsSection section, const AppAreas& areas, const SettingsPageOptions& options,
                          QWidget* parent);

} // namespace nimbra::gui
