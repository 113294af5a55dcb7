/*
 * Gathers the running program's page options and registers a factory for the settings view, which
 * runs only when the registry calls it.
 */
#include "gui/settings/SettingsPanes.hpp"

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>

#include "adapters/account/BundleConfiguration.hpp"
#include "appcore/areas/AppAreas.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/settings/SettingsView.hpp"

namespace nimbra::gui {

SettingsPageOptions SettingsPageOptions::forProgram() {
    SettingsPageOptions options;
    options.bundleInfo = readBundleInfo();
    // Read from the bundle information, so that has to be loaded first.
    options.links = PolicyLinks::fromBundle(options.bundleInfo);
    options.openLink = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    return options;
}

void registerSettingsPanes(ConsolePanes& panes, const AppAreas& areas, SettingsPageOptions options) {
    // The closure copies the areas and owns the options, so neither argument must outlive this
    // call; each view gets its own pass of both.
    panes.registerPane(std::string(ConsolePaneKeys::settings),
                       [areas, options = std::move(options)](QWidget* parent) -> QWidget* {
                           return new SettingsView(areas, options, parent);
                       });
}

} // namespace nimbra::gui
