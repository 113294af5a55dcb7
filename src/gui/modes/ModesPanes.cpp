/*
 * Registers a factory that builds a ModesView under the parent it is handed; it holds its own copy
 * of the options but only a reference to main.
 */
#include "gui/modes/ModesPanes.hpp"

#include "appcore/areas/AppAreas.hpp"
#include "gui/console/ConsolePanes.hpp"

namespace nimbra::gui {

void registerModesPanes(ConsolePanes& panes, const AppAreas& areas, MainExecutor& main,
                        ModesViewOptions options) {
    panes.registerPane(std::string(ConsolePaneKeys::modes),
                       [assistant = areas.assistant, &main, options = std::move(options)](QWidget* parent) -> QWidget* {
                           return new ModesView(assistant, main, options, parent);
                       });
}

} // namespace nimbra::gui
