/*
 * Connects the meeting page and the export save dialog to the program by storing callables that
 * run later, when a page is opened or an export destination is asked for.
 */
#include "gui/meeting/MeetingPanes.hpp"

#include "gui/console/ConsolePanes.hpp"
#include "gui/meeting/ExportSaveDialog.hpp"
#include "gui/meeting/MeetingDetailView.hpp"

namespace nimbra::gui {

void registerMeetingPanes(ConsolePanes& panes, const AppAreas& areas, MainExecutor& main, MeetingPageOptions options) {
    // Both pointers are set before the lambda copies `options`, so each page made later carries
    // them; the executor must therefore outlive the registration too.
    options.main = &main;
    options.panes = &panes;
    panes.registerMeetingPane(std::string(ConsolePaneKeys::meetingDetail),
                              [areas, options](const MeetingPresentation& meeting, QWidget* parent) -> QWidget* {
                                  return new MeetingDetailView(areas, meeting.id, options, parent);
                              });
}

std::shared_ptr<QPointer<QWidget>> installExportSaveDialog(ExportDestinationChooser& chooser,
                                                           std::function<std::shared_ptr<SettingsFile>()> settings) {
    auto window = std::make_shared<QPointer<QWidget>>();
    // The chooser and the caller share one holder, so a window assigned after this call is still
    // found, and a destroyed one reads as null.
    chooser =
        makeExportSaveDialogChooser([window]() -> QWidget* { return window->data(); }, std::move(settings));
    return window;
}

} // namespace nimbra::gui
