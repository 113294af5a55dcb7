#pragma once

// Opens the desktop's sound settings on Linux: the program for the desktop
// named by `XDG_CURRENT_DESKTOP` (see `SoundSettingsLauncherPolicy`), the
// first of its candidates found as an executable file in a directory of
// `PATH`, started by its full path without a shell, in a session of its own
// so that it outlives us, with nothing of ours but the standard streams.
//
//     model->setSoundSettingsLauncher(DesktopSoundSettingsLauncher::fromEnvironment());
//
// Thread-safety: any thread; each call reads the file system afresh, so a
// program installed while Nimbra runs is found at the next showing.

#include <memory>
#include <optional>
#include <string>

#include "appcore/settings/SoundSettingsLauncher.hpp"

namespace nimbra::gui {

class DesktopSoundSettingsLauncher final : public SoundSettingsLauncher {
public:
    // `currentDesktop` and `path` as the variables hold them.
    DesktopSoundSettingsLauncher(std::string currentDesktop, std::string path);
    // From this process's `XDG_CURRENT_DESKTOP` and `PATH`.
    static std::shared_ptr<DesktopSoundSettingsLauncher> fromEnvironment();

    bool available() const override { return resolve().has_value(); }
    bool open() override;

    // The first candidate found, with its program's full path.
    std::optional<SoundSettingsCommand> resolve() const;

private:
    std::string currentDesktop_;
    std::string path_;
};

} // namespace nimbra::gui
