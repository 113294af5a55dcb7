#include "gui/modes/ModesPanes.hpp"

#include "gui/console/ConsolePanes.hpp"

namespace nimbra::gui {

void registerModesPanes(ConsolePanes& panes, std::shared_ptr<AppModel> model, MainExecutor& main,
                        ModesViewOptions options) {
    panes.registerPane(std::string(ConsolePaneKeys::modes),
                       [model = std::move(model), &main, options = std::move(options)](QWidget* parent) -> QWidget* {
                           return new ModesView(model, main, options, parent);
                       });
}

} // namespace nimbra::gui
