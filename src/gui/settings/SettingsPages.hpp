#pragma once

// The page of each settings section, made anew by the settings frame
// whenever the section becomes visible.
//
//     QWidget* page = makeSettingsPage(SettingsSection::privacy, model, options, host);
//
// Thread-safety: GUI thread only.

#include <memory>

#include "appcore/app/AppModel.hpp"
#include "gui/settings/SettingsPageOptions.hpp"

class QWidget;

namespace nimbra::gui {

QWidget* makeSettingsPage(SettingsSection section, const std::shared_ptr<AppModel>& model,
                          const SettingsPageOptions& options, QWidget* parent);

} // namespace nimbra::gui
