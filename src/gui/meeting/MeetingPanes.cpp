#include "gui/meeting/MeetingPanes.hpp"

#include "appcore/app/AppModelEnvironment.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/meeting/ExportSaveDialog.hpp"
#include "gui/meeting/MeetingDetailView.hpp"

namespace nimbra::gui {

void registerMeetingPanes(ConsolePanes& panes, const AppAreas& areas, MainExecutor& main, MeetingPageOptions options) {
    options.main = &main;
    options.panes = &panes;
    panes.registerMeetingPane(std::string(ConsolePaneKeys::meetingDetail),
                              [areas, options](const MeetingPresentation& meeting, QWidget* parent) -> QWidget* {
                                  return new MeetingDetailView(areas, meeting.id, options, parent);
                              });
}

std::shared_ptr<QPointer<QWidget>> installExportSaveDialog(ProgramPorts& ports,
                                                           std::function<std::shared_ptr<SettingsFile>()> settings) {
    auto window = std::make_shared<QPointer<QWidget>>();
    ports.exportDestinationChooser =
        makeExportSaveDialogChooser([window]() -> QWidget* { return window->data(); }, std::move(settings));
    return window;
}

} // namespace nimbra::gui
