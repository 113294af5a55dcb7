/*
 * Registers a factory that makes a GeneratedNotesView for a given meeting under the
 * generated-notes key.
 */
#include "gui/assistant/AssistantNotesPanes.hpp"

#include <string>

#include "appcore/areas/AppAreas.hpp"
#include "gui/assistant/GeneratedNotesView.hpp"
#include "gui/console/ConsolePanes.hpp"

namespace nimbra::gui {

void registerAssistantNotesPanes(ConsolePanes& panes, const AppAreas& areas) {
    panes.registerMeetingPane(std::string(ConsolePaneKeys::generatedNotes),
                              [areas](const MeetingPresentation& meeting, QWidget* parent) {
                                  // The factory holds its own copy of the areas, so it does not
                                  // depend on the caller's reference.
                                  return new GeneratedNotesView(areas, meeting, parent);
                              });
}

} // namespace nimbra::gui
