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
// The same file's other keys (the build's version, the testing switches) are
// read through `readBundleInfo`.
//
// Thread-safety: reentrant.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/Account.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// The directory of the running program (from /proc/self/exe).
std::optional<std::filesystem::path> programDirectory();

// The bundle's information dictionary: the JSON object of
// `directory`/Info.json (`directory` defaults to the program's). A missing,
// unreadable or oversized file, text that is not JSON, or JSON that is not an
// object all read as an empty dictionary.
json::Object readBundleInfo(std::optional<std::filesystem::path> directory = std::nullopt);

// A key of the dictionary as the bundle's readers take it: a value of another
// type counts as absent.
std::optional<bool> bundleBoolean(const json::Object& info, std::string_view key);
std::optional<std::string> bundleString(const json::Object& info, std::string_view key);

// Reads `directory`/Info.json; `directory` defaults to the program's.
std::optional<ManagedServiceConfiguration> readBundleConfiguration(
    std::optional<std::filesystem::path> directory = std::nullopt);

} // namespace nimbra
