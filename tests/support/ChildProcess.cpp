/*
 * Finds a helper program, starts it and reaps it for a test. The usual order is findProgram for
 * the path, inheritedEnvironment for the variables, spawnProcess for the PID, then waitForExit
 * once with that PID; readTextFile can read back the log. No state is kept between calls, so the
 * caller owns the PID.
 */
#include "support/ChildProcess.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace nimbra::testing {

std::optional<std::filesystem::path> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string paths = path ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    // The <= visits an empty last entry too: for "a:" begin reaches 2, the size, and the candidate
    // is the bare name, looked up in the working directory.
    while (begin <= paths.size()) {
        std::size_t end = paths.find(':', begin);
        if (end == std::string::npos) end = paths.size();
        const std::filesystem::path candidate = std::filesystem::path(paths.substr(begin, end - begin)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> inheritedEnvironment(const std::function<bool(std::string_view)>& dropped) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (dropped && dropped(*entry)) continue;
        environment.emplace_back(*entry);
    }
    return environment;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   const std::filesystem::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // envp points into these copies, so they must stay alive and unchanged until posix_spawn
    // returns.
    std::vector<std::string> copies = environment;
    std::vector<char*> envp;
    for (auto& e : copies) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in the order added: the log must be open on 1 before 2 duplicates it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int status = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (status != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(status));
    return pid;
}

int waitForExit(pid_t pid) {
    int status = 0;
    // A signal handler can interrupt the wait, which then starts again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace nimbra::testing
