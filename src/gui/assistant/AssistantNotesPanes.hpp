#pragma once

// Registers the AI-notes area, one per meeting, in the console's panes.
//
//     registerAssistantNotesPanes(panes, model);
//
// Thread-safety: GUI thread only.

#include <memory>

namespace nimbra {
class AppModel;
}

namespace nimbra::gui {

class ConsolePanes;

void registerAssistantNotesPanes(ConsolePanes& panes, std::shared_ptr<AppModel> model);

} // namespace nimbra::gui
