#pragma once

// Registers the assistant's console panes: the meeting chat, one per
// meeting, under `ConsolePaneKeys::meetingChat`.
//
//     registerAssistantChatPanes(panes, model);     // before the console is built
//
// Thread-safety: GUI thread only.

#include <memory>

namespace nimbra {
class AppModel;
}

namespace nimbra::gui {

class ConsolePanes;

void registerAssistantChatPanes(ConsolePanes& panes, const std::shared_ptr<AppModel>& model);

} // namespace nimbra::gui
