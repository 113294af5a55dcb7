#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Starting and stopping the helper programs a test runs beside itself (a
// sound server, a message bus, a mock service), always by PID.
//
//     const pid_t pid = spawnProcess({*findProgram("dbus-daemon"), "--nofork"},
//                                    inheritedEnvironment(), directory / "bus.log");
//     ...
//     ::kill(pid, SIGTERM);
//     waitForExit(pid);
//
// Thread-safety: plain functions; a process is waited for by one thread.
namespace nimbra::testing {

// The first executable called `name` on PATH (/usr/bin:/bin when unset).
std::optional<std::filesystem::path> findProgram(const std::string& name);

// This process's environment without the variables for which `dropped`
// (given "NAME=value") answers true.
std::vector<std::string> inheritedEnvironment(const std::function<bool(std::string_view)>& dropped = {});

// Starts `argv[0]` (a path) with exactly `environment`, reading /dev/null and
// appending its output and errors to `log`; it inherits no other descriptor.
// Throws std::runtime_error when it cannot start.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   const std::filesystem::path& log);

// Waits for `pid` to end: its exit status, or -1 when a signal ended it.
int waitForExit(pid_t pid);

// A whole file as text ("" when it cannot be read).
std::string readTextFile(const std::filesystem::path& path);

} // namespace nimbra::testing
