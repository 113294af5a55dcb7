#pragma once

// Registers the assistant's console panes: the meeting chat, one per
// meeting, under `ConsolePaneKeys::meetingChat`.
//
//     registerAssistantChatPanes(panes, areas);     // before the console is built
//
// Thread-safety: GUI thread only.

namespace nimbra {
struct AppAreas;
}

namespace nimbra::gui {

class ConsolePanes;

// The panes hold the areas weakly: a chat made after the model is gone
// shows nothing.
void registerAssistantChatPanes(ConsolePanes& panes, const AppAreas& areas);

} // namespace nimbra::gui
