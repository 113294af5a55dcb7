/*
 * Builds the ordered list of commands for opening sound settings, desktop-specific ones first; it
 * only describes them and starts none.
 */
#include "appcore/settings/SoundSettingsLauncher.hpp"

#include <algorithm>

namespace nimbra::SoundSettingsLauncherPolicy {

namespace {

bool sameDesktopName(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because this form of std::equal would read past a shorter
    // second name.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

std::vector<SoundSettingsCommand> candidates(std::string_view currentDesktop) {
    std::vector<SoundSettingsCommand> commands;
    const auto add = [&](SoundSettingsCommand command) {
        if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
            commands.push_back(std::move(command));
        }
    };
    // Every name of the list counts ("ubuntu:GNOME"), in its order.
    std::string_view rest = currentDesktop;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        // Without a colon the name was the whole remainder, so emptying it ends the loop.
        // "ubuntu:GNOME" yields gnome-control-center, then pavucontrol.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (sameDesktopName(name, "GNOME")) add({"gnome-control-center", {"sound"}});
        if (sameDesktopName(name, "KDE")) add({"systemsettings", {"kcm_pulseaudio"}});
    }
    // Added for every desktop, so the list is never empty.
    add({"pavucontrol", {}});
    return commands;
}

} // namespace nimbra::SoundSettingsLauncherPolicy
