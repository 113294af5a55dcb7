#include "gui/platform/DesktopSoundSettingsLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace nimbra::gui {

namespace {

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
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The settings program outlives us: it gets none of our descriptors
    // (sockets made without close-on-exec) but the standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Nor our signal state (the termination signals are blocked in every
    // thread), nor our session: it stays when Nimbra quits.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    // Reaped on the side, so that no zombie stays behind it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace nimbra::gui
