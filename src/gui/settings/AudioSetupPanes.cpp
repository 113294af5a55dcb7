#include "gui/settings/AudioSetupPanes.hpp"

#include <string>

#include "gui/console/ConsolePanes.hpp"
#include "gui/settings/AudioSetupView.hpp"

namespace nimbra::gui {

void registerAudioSetupPanes(ConsolePanes& panes, std::shared_ptr<AppModel> model) {
    // The panes hold the model weakly, as the pages they are made for do.
    std::weak_ptr<AppModel> weak = model;
    panes.registerPane(std::string(ConsolePaneKeys::audioSetupRepair), [weak](QWidget* parent) -> QWidget* {
        return new AudioSetupView(weak.lock(), true, AudioSetupView::Presentation::standard, parent);
    });
    panes.registerPane(std::string(ConsolePaneKeys::audioSetup), [weak](QWidget* parent) -> QWidget* {
        return new AudioSetupView(weak.lock(), false, AudioSetupView::Presentation::standard, parent);
    });
}

} // namespace nimbra::gui
