/*
 * Runs a private D-Bus system bus, and on request a python-dbusmock logind on it, so that tests
 * can drive login and sleep events without the machine's own bus. start() makes a temporary
 * folder, starts dbus-daemon there and keeps one sd-bus connection; the mock is then launched
 * against that bus and given one session. The later calls all go over this connection, either to
 * the mock's control interface or to the logind interfaces it imitates. Those calls need
 * start(true), since without the mock nobody answers for login1. The destructor ends both
 * processes before it deletes the folder.
 */
#include "adapters/system/LogindTestPeers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nimbra::testing {
namespace {

namespace fs = std::filesystem;

// Tries each PATH entry from left to right. The `<=` in the loop lets a trailing empty entry be
// tried too: for "/bin:" the second pass has begin == end == 5, and the candidate is the bare
// name, relative to the working directory.
std::optional<fs::path> findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string paths = path ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= paths.size()) {
        std::size_t end = paths.find(':', begin);
        if (end == std::string::npos) end = paths.size();
        const fs::path candidate = fs::path(paths.substr(begin, end - begin)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return std::nullopt;
}

// Blocks until the child is gone and reaps it, starting again when a signal interrupts the wait. A
// child killed by a signal gives -1, so it can't be mistaken for one that exited with 0.
int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// argv must not be empty, and argv[0] must be a path, because posix_spawn does not search PATH.
// The caller owns the returned pid and has to reap it.
pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
             const fs::path& log) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("DBUS_", 0) == 0) continue; // no peer may reach a bus of the machine
        environment.push_back(text);
    }
    // Added after the DBUS_ filter, so a bus address given by the caller is the only one the child
    // sees.
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The pointers refer into environment, which must not grow from here on: a reallocation would
    // leave them dangling.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptor 1 has to be open before it is duplicated to 2. Both then share one log, which the
    // start-up errors quote.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Keeps descriptors the test process has open, such as sockets, from leaking into a long-lived
    // child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int status = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and does not report through errno, hence
    // strerror(status).
    if (status != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(status));
    return pid;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The interpreter that has dbusmock: Debian installs it for the system's
// python3, which a developer's PATH may hide behind another one.
std::optional<fs::path> pythonWithDbusmock() {
    std::vector<fs::path> candidates{"/usr/bin/python3"};
    if (auto onPath = findOnPath("python3")) candidates.push_back(*onPath);
    for (const auto& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        // Importing the module is the actual test: the interpreter exits with 0 only if dbusmock
        // can be loaded. This starts a process for each candidate on every call.
        const pid_t pid = launch({candidate.string(), "-c", "import dbusmock"}, {}, "/dev/null");
        if (waitForExit(pid) == 0) return candidate;
    }
    return std::nullopt;
}

// sd-bus calls return a negative errno on failure. The message sent by the peer is preferred, as
// it says more than the number does.
void check(int result, const sd_bus_error& error, const char* what) {
    if (result < 0) {
        throw std::runtime_error(std::string(what) + " failed: " + (error.message ? error.message : std::strerror(-result)));
    }
}

constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* mockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* sessionPath = "/org/freedesktop/login1/session/auto";

} // namespace

// Looks in the same places as startBus() and startLoginManager(), so an empty result means that
// both programs were found.
std::optional<std::string> LogindTestPeers::unavailableReason() {
    if (!findOnPath("dbus-daemon") && ::access("/usr/bin/dbus-daemon", X_OK) != 0)
        return "no dbus-daemon on this machine (scripts/install-deps installs it)";
    if (!pythonWithDbusmock()) return "no python3 with dbusmock on this machine (scripts/install-deps installs python3-dbusmock)";
    return std::nullopt;
}

// The object exists before anything is started, so when a later step throws, its destructor stops
// what already runs and removes the folder.
std::unique_ptr<LogindTestPeers> LogindTestPeers::start(bool withLoginManager) {
    std::unique_ptr<LogindTestPeers> peers(new LogindTestPeers());
    std::string pattern = (fs::temp_directory_path() / "nimbra-logind-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder for the bus");
    peers->directory_ = pattern;
    peers->startBus();
    if (withLoginManager) peers->startLoginManager();
    return peers;
}

std::string LogindTestPeers::address() const { return "unix:path=" + (directory_ / "system_bus_socket").string(); }

void LogindTestPeers::startBus() {
    std::ofstream config(directory_ / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>system</type>\n"
              "  <listen>unix:path="
           << (directory_ / "system_bus_socket").string()
           << "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\"/>\n"
              "    <allow receive_sender=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n";
    // The daemon reads this file as soon as it starts, so the text must be flushed out first.
    config.close();
    const fs::path program = findOnPath("dbus-daemon").value_or("/usr/bin/dbus-daemon");
    // With --nofork the spawned pid stays that of the daemon itself; otherwise waitpid and kill
    // would reach only a parent that has already exited.
    bus_ = launch({program.string(), "--config-file=" + (directory_ / "bus.conf").string(), "--nofork", "--nopidfile",
                   "--nosyslog"},
                  {}, directory_ / "dbus-daemon.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(bus_, &status, WNOHANG) == bus_) {
            // The pid is already reaped. Clearing it keeps stopAll() from signalling a number the
            // system may have reused.
            bus_ = -1;
            throw std::runtime_error("dbus-daemon exited: " + readText(directory_ / "dbus-daemon.log"));
        }
        if (fs::exists(directory_ / "system_bus_socket")) {
            sd_bus* bus = nullptr;
            int result = sd_bus_new(&bus);
            if (result >= 0) result = sd_bus_set_address(bus, address().c_str());
            // Makes the connection introduce itself to the daemon on start, which a message bus
            // requires before it routes calls.
            if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
            if (result >= 0) result = sd_bus_start(bus);
            if (result >= 0) {
                connection_ = bus;
                return;
            }
            // The socket file may exist before the daemon accepts connections, so a failed attempt
            // is dropped and tried again after 20 ms.
            sd_bus_unref(bus);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopAll();
    throw std::runtime_error("dbus-daemon did not answer: " + readText(directory_ / "dbus-daemon.log"));
}

void LogindTestPeers::startLoginManager() {
    const fs::path python = pythonWithDbusmock().value();
    loginManager_ = launch({python.string(), "-m", "dbusmock", "--system", "--template", "logind"},
                           {"DBUS_SYSTEM_BUS_ADDRESS=" + address()}, directory_ / "dbusmock.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(loginManager_, &status, WNOHANG) == loginManager_) {
            loginManager_ = -1;
            throw std::runtime_error("dbusmock exited: " + readText(directory_ / "dbusmock.log"));
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Adding the session doubles as the readiness probe: the call fails until the mock answers
        // on the bus, and its first success creates the session "auto" that sessionPath points to.
        const int result = sd_bus_call_method(connection_, loginService, loginPath, mockInterface, "AddSession", &error,
                                              &reply, "ssusb", "auto", "seat0", static_cast<std::uint32_t>(::getuid()),
                                              "nimbra", 1);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        if (result >= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("dbusmock did not answer: " + readText(directory_ / "dbusmock.log"));
}

// The connection closes first, then the mock ends, and the bus it depends on goes last. Pids and
// connection are cleared, so a second call does nothing.
void LogindTestPeers::stopAll() {
    if (connection_) connection_ = sd_bus_flush_close_unref(connection_);
    for (pid_t* pid : {&loginManager_, &bus_}) {
        if (*pid <= 0) continue;
        ::kill(*pid, SIGTERM);
        waitForExit(*pid);
        *pid = -1;
    }
}

LogindTestPeers::~LogindTestPeers() {
    stopAll();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

std::vector<LogindTestPeers::Inhibitor> LogindTestPeers::listInhibitors() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(connection_, loginService, loginPath, "org.freedesktop.login1.Manager",
                                          "ListInhibitors", &error, &reply, "");
    check(result, error, "ListInhibitors");
    sd_bus_error_free(&error);
    std::vector<Inhibitor> inhibitors;
    sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    // These strings point into reply and are valid only while it lives, so it is released after
    // the loop.
    const char *what, *who, *why, *mode;
    std::uint32_t uid = 0, pid = 0;
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
        inhibitors.push_back({what, who, why, mode});
    }
    sd_bus_message_unref(reply);
    return inhibitors;
}

// Returns the last list seen even when the five seconds run out, so the caller's comparison can
// show the difference. Order counts in the comparison.
std::vector<LogindTestPeers::Inhibitor> LogindTestPeers::waitForInhibitors(const std::vector<Inhibitor>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<Inhibitor> current = listInhibitors();
    while (current != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        current = listInhibitors();
    }
    return current;
}

void LogindTestPeers::emitPrepareForSleep(bool starting) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // "sssav" takes interface, signal name, signature and an array of variants: here one element,
    // of type "b", holding the flag.
    const int result = sd_bus_call_method(connection_, loginService, loginPath, mockInterface, "EmitSignal", &error,
                                          nullptr, "sssav", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                                          1, "b", starting ? 1 : 0);
    check(result, error, "EmitSignal");
    sd_bus_error_free(&error);
}

void LogindTestPeers::lockSession() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(connection_, loginService, sessionPath, "org.freedesktop.login1.Session",
                                          "Lock", &error, nullptr, "");
    check(result, error, "Lock");
    sd_bus_error_free(&error);
}

void LogindTestPeers::setSessionActive(bool active) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // "sa{sv}" takes the interface and a dictionary: 1 is the number of entries, followed by the
    // key, the variant's type and its value.
    const int result = sd_bus_call_method(connection_, loginService, sessionPath, mockInterface, "UpdateProperties",
                                          &error, nullptr, "sa{sv}", "org.freedesktop.login1.Session", 1, "Active",
                                          "b", active ? 1 : 0);
    check(result, error, "UpdateProperties");
    sd_bus_error_free(&error);
}

} // namespace nimbra::testing
