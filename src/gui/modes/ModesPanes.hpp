#pragma once

// What the modes area adds to the program: the AI Modes page, registered in
// the console's pane registry under `ConsolePaneKeys::modes`, with Qt's own
// open dialog as its "Add files" chooser.
//
//     registerModesPanes(panes, areas, *main);                 // before the console is built
//
// Thread-safety: GUI thread only.

#include <memory>

#include "gui/modes/ModesView.hpp"

namespace nimbra {
class MainExecutor;
struct AppAreas;
} // namespace nimbra

namespace nimbra::gui {

class ConsolePanes;

void registerModesPanes(ConsolePanes& panes, const AppAreas& areas, MainExecutor& main,
                        ModesViewOptions options = {});

} // namespace nimbra::gui
