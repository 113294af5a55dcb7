#pragma once

// What the settings pages take from the program beside the application
// model: the policy links and how a link opens, the bundle's information
// (the account page's version line), whether global shortcuts can work in
// this session (X11), and how the key recorder maps a native scan code to a
// stored key code.
//
//     auto options = SettingsPageOptions::forProgram();
//     registerSettingsPanes(panes, model->areas(), options);
//
// Thread-safety: a value; built and used on the GUI thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "appcore/console/PolicyLinks.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::gui {

struct SettingsPageOptions {
    std::optional<PolicyLinks> links{};
    // Opens a web page; none: the desktop's browser.
    std::function<void(const std::string& url)> openLink{};
    json::Object bundleInfo{};
    // Global hot keys need an X server; none: decided from Qt's platform.
    std::optional<bool> globalShortcutsAvailable{};
    // The stored key code of a native scan code; none: the X server's
    // keymap on X11, else the evdev table.
    std::function<std::optional<std::uint32_t>(std::uint32_t nativeScanCode)> storedKeyCode{};

    // The running program's: the `Info.json` beside it and the desktop's browser.
    static SettingsPageOptions forProgram();
};

} // namespace nimbra::gui
