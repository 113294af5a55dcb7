/*
 * Runs a private D-Bus system bus in a temporary folder, with a mocked login manager on it if
 * asked, so that code using logind can be tested without the machine's own. Starting creates the
 * folder, spawns the bus daemon, connects to it and then spawns the mock, polling each until it
 * answers or a deadline passes. One sd-bus connection carries every later call: those that read
 * inhibitors and those that make the mock emit signals or change its session. These calls need the
 * login manager to have been started, and throw when the bus reports an error. Destruction ends
 * the processes, then removes the folder.
 */
#include "support/system/LogindTestPeers.hpp"

#include "support/ChildProcess.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace nimbra::testing {
namespace {

namespace fs = std::filesystem;

// No peer may reach a bus of the machine.
std::vector<std::string> peerEnvironment(std::vector<std::string> added) {
    std::vector<std::string> environment =
        inheritedEnvironment([](std::string_view entry) { return entry.rfind("DBUS_", 0) == 0; });
    // Appended after the filter has run, so the DBUS_SYSTEM_BUS_ADDRESS that startLoginManager
    // passes is kept.
    environment.insert(environment.end(), added.begin(), added.end());
    return environment;
}

// The interpreter that has dbusmock: Debian installs it for the system's
// python3, which a developer's PATH may hide behind another one.
std::optional<fs::path> pythonWithDbusmock() {
    std::vector<fs::path> candidates{"/usr/bin/python3"};
    if (auto onPath = findProgram("python3")) candidates.push_back(*onPath);
    for (const auto& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        // Running the import is the test: Python exits non-zero when the module is missing, and
        // the next candidate gets its turn.
        const pid_t pid = spawnProcess({candidate.string(), "-c", "import dbusmock"}, peerEnvironment({}), "/dev/null");
        if (waitForExit(pid) == 0) return candidate;
    }
    return std::nullopt;
}

// sd-bus returns a negative errno on failure. The peer's own message is preferred; without one, a
// result of -111 is reported as strerror(111), "Connection refused" on Linux.
void check(int result, const sd_bus_error& error, const char* what) {
    if (result < 0) {
        throw std::runtime_error(std::string(what) + " failed: " + (error.message ? error.message : std::strerror(-result)));
    }
}

constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* mockInterface = "org.freedesktop.DBus.Mock";
// Ends in the session id "auto" that startLoginManager passes to AddSession; change both together.
constexpr const char* sessionPath = "/org/freedesktop/login1/session/auto";

} // namespace

// Looks in the same places as startBus and startLoginManager, and returns nullopt when both
// programs are found. Ask before start(true), because startLoginManager takes the interpreter with
// value(), which throws when there is none.
std::optional<std::string> LogindTestPeers::unavailableReason() {
    if (!findProgram("dbus-daemon") && ::access("/usr/bin/dbus-daemon", X_OK) != 0)
        return "no dbus-daemon on this machine (scripts/install-deps installs it)";
    if (!pythonWithDbusmock()) return "no python3 with dbusmock on this machine (scripts/install-deps installs python3-dbusmock)";
    return std::nullopt;
}

std::unique_ptr<LogindTestPeers> LogindTestPeers::start(bool withLoginManager) {
    // Owned from the first step, so an exception from any later one runs the destructor, which
    // ends whatever was already spawned.
    std::unique_ptr<LogindTestPeers> peers(new LogindTestPeers());
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real folder name.
    std::string pattern = (fs::temp_directory_path() / "nimbra-logind-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder for the bus");
    peers->directory_ = pattern;
    peers->startBus();
    if (withLoginManager) peers->startLoginManager();
    return peers;
}

// Must name the socket that startBus writes into the listen element: a folder
// /tmp/nimbra-logind-Ab12Cd gives unix:path=/tmp/nimbra-logind-Ab12Cd/system_bus_socket.
std::string LogindTestPeers::address() const { return "unix:path=" + (directory_ / "system_bus_socket").string(); }

void LogindTestPeers::startBus() {
    std::ofstream config(directory_ / "bus.conf");
    // The policy has to be open: without the own rule the mock could not take the login manager's
    // name, and without the send rule calls to it would be refused.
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
    // Flushes the text to disk before the daemon is spawned to read it.
    config.close();
    const fs::path program = findProgram("dbus-daemon").value_or("/usr/bin/dbus-daemon");
    // With --nofork the daemon stays the spawned process, so bus_ is the pid to poll and later to
    // signal.
    bus_ = spawnProcess({program.string(), "--config-file=" + (directory_ / "bus.conf").string(), "--nofork", "--nopidfile",
                   "--nosyslog"},
                  peerEnvironment({}), directory_ / "dbus-daemon.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(bus_, &status, WNOHANG) == bus_) {
            // waitpid has reaped the process, so the pid is forgotten; stopAll would otherwise
            // signal a number the system may have reused.
            bus_ = -1;
            throw std::runtime_error("dbus-daemon exited: " + readTextFile(directory_ / "dbus-daemon.log"));
        }
        // The socket file can appear before the daemon accepts connections, so a failed attempt
        // drops its bus object and the loop tries again with a new one.
        if (fs::exists(directory_ / "system_bus_socket")) {
            sd_bus* bus = nullptr;
            int result = sd_bus_new(&bus);
            if (result >= 0) result = sd_bus_set_address(bus, address().c_str());
            // Makes sd-bus send the Hello call that a bus daemon expects before any other message.
            if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
            if (result >= 0) result = sd_bus_start(bus);
            if (result >= 0) {
                connection_ = bus;
                return;
            }
            sd_bus_unref(bus);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Leaves directory_ in place, so the log can still be read for the message below.
    stopAll();
    throw std::runtime_error("dbus-daemon did not answer: " + readTextFile(directory_ / "dbus-daemon.log"));
}

void LogindTestPeers::startLoginManager() {
    const fs::path python = pythonWithDbusmock().value();
    loginManager_ = spawnProcess({python.string(), "-m", "dbusmock", "--system", "--template", "logind"},
                                 peerEnvironment({"DBUS_SYSTEM_BUS_ADDRESS=" + address()}),
                                 directory_ / "dbusmock.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(loginManager_, &status, WNOHANG) == loginManager_) {
            loginManager_ = -1;
            throw std::runtime_error("dbusmock exited: " + readTextFile(directory_ / "dbusmock.log"));
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Fails until the mock owns its name and serves the object, so the first success both
        // shows that it is ready and creates the session that lockSession and setSessionActive
        // address.
        const int result = sd_bus_call_method(connection_, loginService, loginPath, mockInterface, "AddSession", &error,
                                              &reply, "ssusb", "auto", "seat0", static_cast<std::uint32_t>(::getuid()),
                                              "nimbra", 1);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        if (result >= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("dbusmock did not answer: " + readTextFile(directory_ / "dbusmock.log"));
}

// May run twice, as after a timeout in startBus and again in the destructor: the connection
// becomes null and each pid -1. The mock goes before the bus it is connected to.
void LogindTestPeers::stopAll() {
    if (connection_) connection_ = sd_bus_flush_close_unref(connection_);
    for (pid_t* pid : {&loginManager_, &bus_}) {
        // Also protects the kill below, since kill(-1) would signal every process this user may
        // signal.
        if (*pid <= 0) continue;
        ::kill(*pid, SIGTERM);
        waitForExit(*pid);
        *pid = -1;
    }
}

LogindTestPeers::~LogindTestPeers() {
    stopAll();
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as a destructor must not throw.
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
    // These pointers refer to memory inside reply and are valid only until it is released, so the
    // entries are built first.
    const char *what, *who, *why, *mode;
    std::uint32_t uid = 0, pid = 0;
    // Returns 0 at the end of the array. The uid and pid must be read to match the signature, but
    // are not passed on.
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
        inhibitors.push_back({what, who, why, mode});
    }
    sd_bus_message_unref(reply);
    return inhibitors;
}

// Polls for up to five seconds and returns the last list even if it never matched, so the caller
// still has to compare. Order counts, as vectors compare element by element.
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
    // The mock takes interface, signal name, signature and an array of variants: here one element,
    // of type "b", with the value as an int. In logind's signal true means about to sleep and
    // false means resumed.
    const int result = sd_bus_call_method(connection_, loginService, loginPath, mockInterface, "EmitSignal", &error,
                                          nullptr, "sssav", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                                          1, "b", starting ? 1 : 0);
    check(result, error, "EmitSignal");
    sd_bus_error_free(&error);
}

void LogindTestPeers::emitPrepareForShutdown(bool starting) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(connection_, loginService, loginPath, mockInterface, "EmitSignal", &error,
                                          nullptr, "sssav", "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                          "b", 1, "b", starting ? 1 : 0);
    check(result, error, "EmitSignal");
    sd_bus_error_free(&error);
}

void LogindTestPeers::lockSession() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Calls the session's own interface, unlike the emit methods, which go through the mock's
    // control interface.
    const int result = sd_bus_call_method(connection_, loginService, sessionPath, "org.freedesktop.login1.Session",
                                          "Lock", &error, nullptr, "");
    check(result, error, "Lock");
    sd_bus_error_free(&error);
}

void LogindTestPeers::setSessionActive(bool active) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The a{sv} argument is spelled out as one entry: key "Active", variant type "b", then the
    // value.
    const int result = sd_bus_call_method(connection_, loginService, sessionPath, mockInterface, "UpdateProperties",
                                          &error, nullptr, "sa{sv}", "org.freedesktop.login1.Session", 1, "Active",
                                          "b", active ? 1 : 0);
    check(result, error, "UpdateProperties");
    sd_bus_error_free(&error);
}

} // namespace nimbra::testing
