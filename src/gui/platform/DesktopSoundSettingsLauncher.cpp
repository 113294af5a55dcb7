/*
 * Turns a ranked list of candidate commands into one started process. `resolve()` tries the
 * candidates against the directories of the stored search path and returns a copy of the first
 * match with its full path filled in. `open()` resolves again at each call, builds the argument
 * array, spawns the program detached and leaves the waiting to a separate thread, so the caller is
 * not held up while the program runs.
 */
#include "gui/platform/DesktopSoundSettingsLauncher.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/ChildSpawn.hpp"

namespace nimbra::gui {

namespace {

// `stat` follows symbolic links, so a link to a program counts. The regular-file test is needed
// because a directory with search permission passes `X_OK` too.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

DesktopSoundSettingsLauncher::DesktopSoundSettingsLauncher(std::string currentDesktop, std::string path)
    : currentDesktop_(std::move(currentDesktop)), path_(std::move(path)) {}

std::shared_ptr<DesktopSoundSettingsLauncher> DesktopSoundSettingsLauncher::fromEnvironment() {
    return std::make_shared<DesktopSoundSettingsLauncher>(variable("XDG_CURRENT_DESKTOP"), variable("PATH"));
}

std::optional<SoundSettingsCommand> DesktopSoundSettingsLauncher::resolve() const {
    // A candidate's rank outweighs the directory order: the first candidate in the last directory
    // wins over the second candidate in the first directory.
    for (SoundSettingsCommand command : SoundSettingsLauncherPolicy::candidates(currentDesktop_)) {
        std::string_view rest = path_;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view directory = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            // An empty or relative entry would name the working directory:
            // only absolute directories are searched.
            if (directory.empty() || directory.front() != '/') continue;
            std::string full = std::string(directory) + "/" + command.program;
            if (isExecutableFile(full)) {
                command.program = std::move(full);
                return command;
            }
        }
    }
    return std::nullopt;
}

bool DesktopSoundSettingsLauncher::open() {
    const auto command = resolve();
    if (!command) return false;
    std::vector<std::string> words;
    words.push_back(command->program);
    words.insert(words.end(), command->arguments.begin(), command->arguments.end());
    std::vector<char*> argv;
    // The pointers are taken only once `words` is complete: a later insertion could move the
    // strings and leave `argv` dangling.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // The settings program outlives us, in a session of its own; it keeps
    // the desktop's environment and our output streams.
    ChildSpawn how;
    how.output = ChildSpawn::inherit;
    how.error = ChildSpawn::inherit;
    how.keepEnvironment = true;
    how.detach = ChildSpawn::Detach::ownSession;
    pid_t pid = 0;
    if (spawnChild(argv.data(), how, pid) != 0) return false;
    // Reaped on the side, so that no zombie stays behind it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace nimbra::gui
