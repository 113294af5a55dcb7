#include "gui/assistant/AssistantPanes.hpp"

#include <string>

#include "gui/assistant/MeetingChatView.hpp"
#include "gui/console/ConsolePanes.hpp"

namespace nimbra::gui {

void registerAssistantChatPanes(ConsolePanes& panes, const std::shared_ptr<AppModel>& model) {
    panes.registerMeetingPane(std::string(ConsolePaneKeys::meetingChat),
                              [weak = std::weak_ptr<AppModel>(model)](const MeetingPresentation& meeting,
                                                                      QWidget* parent) -> QWidget* {
                                  return new MeetingChatView(weak.lock(), meeting, parent);
                              });
}

} // namespace nimbra::gui
