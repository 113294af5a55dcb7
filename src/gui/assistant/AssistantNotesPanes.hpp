#pragma once

// Registers the AI-notes area, one per meeting, in the console's panes.
//
//     registerAssistantNotesPanes(panes, areas);
//
// Thread-safety: GUI thread only.

namespace nimbra {
struct AppAreas;
}

namespace nimbra::gui {

class ConsolePanes;

void registerAssistantNotesPanes(ConsolePanes& panes, const AppAreas& areas);

} // namespace nimbra::gui
