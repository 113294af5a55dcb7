#include "gui/assistant/AssistantNotesPanes.hpp"

#include <string>

#include "gui/assistant/GeneratedNotesView.hpp"
#include "gui/console/ConsolePanes.hpp"

namespace nimbra::gui {

void registerAssistantNotesPanes(ConsolePanes& panes, std::shared_ptr<AppModel> model) {
    panes.registerMeetingPane(std::string(ConsolePaneKeys::generatedNotes),
                              [model = std::move(model)](const MeetingPresentation& meeting, QWidget* parent) {
                                  return new GeneratedNotesView(model, meeting, parent);
                              });
}

} // namespace nimbra::gui
