#pragma once

// The port through which the audio setup view opens the desktop's sound
// settings, and the rule that picks the program for a desktop. The program
// installs the Linux launcher (`DesktopSoundSettingsLauncher`) on the
// application model; without one, or when no program is found, the view
// hides its "Open Sound Settings" button.
//
//     if (auto launcher = model.soundSettingsLauncher(); launcher && launcher->available()) …
//     const bool opened = launcher->open();     // false: the view shows its fallback notice
//
// Thread-safety: a launcher is called on the main executor only.

#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

class SoundSettingsLauncher {
public:
    virtual ~SoundSettingsLauncher() = default;
    // A sound settings program can be started.
    virtual bool available() const = 0;
    // Starts it without waiting for it; false when it could not be started.
    virtual bool open() = 0;
};

// One way to start sound settings: a program name looked up on PATH and
// its arguments.
struct SoundSettingsCommand {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const SoundSettingsCommand&) const = default;
};

namespace SoundSettingsLauncherPolicy {

// The commands to try, in order, for `XDG_CURRENT_DESKTOP` (a colon-separated
// list of desktop names, compared without case): GNOME's control centre on
// GNOME, Plasma's system settings on KDE, then, on every desktop, the
// PulseAudio volume control.
std::vector<SoundSettingsCommand> candidates(std::string_view currentDesktop);

} // namespace SoundSettingsLauncherPolicy

} // namespace nimbra
