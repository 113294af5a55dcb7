#pragma once

// The service configuration of this build, read at start from the `Info.json`
// installed beside the program (no environment variable can point elsewhere).
//
//     std::optional<ManagedServiceConfiguration> configuration = readBundleConfiguration();
//
// A missing or unreadable file, text that is not JSON, or a configuration
// the bundle rules refuse all give nullopt: the program then runs without
// account sign-in.
//
// Thread-safety: reentrant.

#include <filesystem>
#include <optional>

#include "domain/Account.hpp"

namespace nimbra {

// The directory of the running program (from /proc/self/exe).
std::optional<std::filesystem::path> programDirectory();

// Reads `directory`/Info.json; `directory` defaults to the program's.
std::optional<ManagedServiceConfiguration> readBundleConfiguration(
    std::optional<std::filesystem::path> directory = std::nullopt);

} // namespace nimbra
