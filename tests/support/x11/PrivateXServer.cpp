/*
 * Starts an X server as a child process, learns its display from a pipe and runs client programs
 * against it. The constructor returns only once the server has reported a number, so the display
 * is usable straight away. Server output goes to a log in a temporary directory, which supplies
 * the error text when the start fails and is deleted with the object.
 */
#include "support/x11/PrivateXServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/ChildProcess.hpp"

namespace nimbra::testing {

namespace {

// Reads the display number the server writes once it accepts connections.
std::string readDisplayNumber(int fd) {
    std::string number;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // The 20 seconds apply to each wait for a byte and start again after an interrupting
        // signal.
        const int polled = ::poll(&ready, 1, 20000);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return {};
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // End of file means that the server has gone without finishing its line. It can show up
        // here because the parent closes its own write end before reading.
        if (got <= 0) return {};
        if (c == '\n') return number;
        // The length is tested before the digit is added, so nine digits pass and a tenth fails.
        // An empty result means failure to the caller.
        if (c < '0' || c > '9' || number.size() > 8) return {};
        number.push_back(c);
    }
}

} // namespace

PrivateXServer::PrivateXServer(const std::vector<std::string>& arguments) {
    char pattern[] = "/tmp/nimbra-xserver-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a directory for Xvfb");
    directory_ = pattern;
    const std::optional<std::filesystem::path> program = findProgram("Xvfb");
    if (!program) throw std::runtime_error("Xvfb is not installed");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for Xvfb");
    // The write end goes to descriptor 3 of the server, the only one above
    // the standard three that it keeps.
    std::vector<std::string> argv{program->string(), "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    // These pointers lead into the strings of argv, which must not change until the spawn is done.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string log = (directory_ / "xvfb.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // The actions run in order, so this comes last: the pipe's write end may itself be 4 or higher
    // and must be copied to 3 before it is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    std::vector<std::string> environment = inheritedEnvironment();
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // A constructor that throws gets no destructor call, so the directory is removed here by hand.
    if (spawned != 0) {
        ::close(fds[0]);
        pid_ = -1;
        std::filesystem::remove_all(directory_);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(spawned));
    }
    const std::string number = readDisplayNumber(fds[0]);
    ::close(fds[0]);
    if (number.empty()) {
        // The log has to be read before its directory is deleted.
        const std::string text = readTextFile(directory_ / "xvfb.log");
        stop();
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("Xvfb did not start: " + text);
    }
    display_ = ":" + number;
}

PrivateXServer::~PrivateXServer() {
    stop();
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(directory_, ignored);
}

int PrivateXServer::run(const std::vector<std::string>& argv) const {
    // An empty command or a program that is not found also gives -1, with nothing started.
    if (argv.empty()) return -1;
    const std::optional<std::filesystem::path> program = findProgram(argv.front());
    if (!program) return -1;
    std::vector<std::string> command = argv;
    command.front() = program->string();
    std::vector<std::string> environment =
        inheritedEnvironment([](std::string_view entry) { return entry.starts_with("DISPLAY="); });
    // For a server on display 5 the client sees "DISPLAY=:5", whatever display the test itself
    // runs on.
    environment.push_back("DISPLAY=" + display_);
    return waitForExit(spawnProcess(command, environment, directory_ / "clients.log"));
}

void PrivateXServer::stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop. It also keeps
    // -1 away from kill, which would signal every process the user may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitForExit(pid_);
    pid_ = -1;
    display_.clear();
}

} // namespace nimbra::testing
