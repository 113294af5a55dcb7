/*
 * Registers two factories that differ only in the repair flag they give the view, so a pane gets a
 * new view of its own each time its factory is called.
 */
#include "gui/settings/AudioSetupPanes.hpp"

#include <memory>
#include <string>

#include "appcore/areas/AppAreas.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/settings/AudioSetupView.hpp"

namespace nimbra::gui {

void registerAudioSetupPanes(ConsolePanes& panes, const AppAreas& areas) {
    // The panes hold the areas weakly, as the pages they are made for do.
    std::weak_ptr<AppCapture> capture = areas.capture;
    std::weak_ptr<AppNavigation> navigation = areas.navigation;
    std::weak_ptr<AppPreferences> preferences = areas.preferences;
    const auto make = [capture, navigation, preferences](bool repairOnly, QWidget* parent) -> QWidget* {
        // The areas are locked when a pane is made, not at registration; one that has gone by then
        // reaches the view as a null pointer.
        return new AudioSetupView(capture.lock(), navigation.lock(), preferences.lock(), repairOnly,
                                  AudioSetupView::Presentation::standard, parent);
    };
    panes.registerPane(std::string(ConsolePaneKeys::audioSetupRepair),
                       [make](QWidget* parent) -> QWidget* { return make(true, parent); });
    panes.registerPane(std::string(ConsolePaneKeys::audioSetup),
                       [make](QWidget* parent) -> QWidget* { return make(false, parent); });
}

} // namespace nimbra::gui
