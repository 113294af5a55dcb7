#pragma once

// What the meeting area adds to the program: the meeting page, registered
// in the console's pane registry for every meeting, and the export save
// dialog, installed as the model's export chooser.
//
//     auto exportWindow = installExportSaveDialog(ports.exportDestinationChooser, settings);  // before the model
//     registerMeetingPanes(panes, model->areas(), *main);      // before the console is built
//     *exportWindow = console.get();                           // once the console exists
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "appcore/areas/AppModelPorts.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"

namespace nimbra {
struct AppAreas;
class SettingsFile;
} // namespace nimbra

namespace nimbra::gui {

class ConsolePanes;

// `panes` outlives every page it makes. `options.main` and `options.panes`
// are set from the arguments.
void registerMeetingPanes(ConsolePanes& panes, const AppAreas& areas, MainExecutor& main,
                          MeetingPageOptions options = {});

// Installs the save dialog as the program's export chooser; the dialog opens over
// the window the returned link names at the time of asking (none yet: the
// chooser answers none). `settings` keeps the folder of the last export.
std::shared_ptr<QPointer<QWidget>> installExportSaveDialog(ExportDestinationChooser& chooser,
                                                           std::function<std::shared_ptr<SettingsFile>()> settings = {});

} // namespace nimbra::gui
