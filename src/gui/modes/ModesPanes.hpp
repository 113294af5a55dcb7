#pragma once

// What the modes area adds to the program: the AI Modes page, registered in
// the console's pane registry under `ConsolePaneKeys::modes`, with Qt's own
// open dialog as its "Add files" chooser.
//
//     registerModesPanes(panes, model, *main);                 // before the console is built
//
// Thread-safety: GUI thread only.

#include <memory>

#include "gui/modes/ModesView.hpp"

namespace nimbra {
class AppModel;
class MainExecutor;
} // namespace nimbra

namespace nimbra::gui {

class ConsolePanes;

void registerModesPanes(ConsolePanes& panes, std::shared_ptr<AppModel> model, MainExecutor& main,
                        ModesViewOptions options = {});

} // namespace nimbra::gui
