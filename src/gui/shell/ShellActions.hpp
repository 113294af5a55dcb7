#pragma once

// What the console window's menus and the tray ask of the program, beside
// the application model's own commands: the program fills these in once and
// hands a copy to each of them.
//
//     ShellActions actions{.openConsole = [&] { console->bringForward(); },
//                          .openSettings = [&] { model->setDestination(ConsoleDestination::settings());
//                                                console->bringForward(); },
//                          .checkForUpdates = {}, .quit = [&] { shell.requestQuit(); },
//                          .updateState = {}};
//
// openConsole:     bring the console window forward.
// openSettings:    show the settings page (the model's destination becomes
//                  settings) and bring the console forward.
// checkForUpdates: start a user-initiated update check.
// quit:            start the quit road; the menus call it on a turn of its
//                  own, after the menu action has returned.
// updateState:     the update controller's state for "Check for Updates…";
//                  empty gives the default (no updater: disabled).
// An empty callback does nothing.
//
// Thread-safety: GUI thread only.

#include <functional>

#include "appcore/shell/ShellMenuPolicy.hpp"

namespace nimbra::gui {

struct ShellActions {
    std::function<void()> openConsole;
    std::function<void()> openSettings;
    std::function<void()> checkForUpdates;
    std::function<void()> quit;
    std::function<UpdateMenuState()> updateState;
};

} // namespace nimbra::gui
