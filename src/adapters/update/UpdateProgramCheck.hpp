#pragma once

// What a new version must show before it becomes current: its program is
// there, is a regular executable file, and `nimbra --version` answers with
// the version the feed offered. A tree without a program that runs would
// otherwise be made current, and the next start would find nothing to start.
//
//     std::cout << programVersionLine(readBundleInfo()) << '\n';      // in `nimbra --version`
//     if (auto refusal = checkUpdateProgram(tree / "nimbra", item)) …  // in the update engine
//
// The check runs the program with no environment (no display, no runtime
// directory, so a program that does not know `--version` can neither start
// its windows nor reach the running instance), with nothing to read, its
// errors discarded, in a process group of its own that is killed at the
// time limit. Only the first line of its output counts.
//
// Thread-safety: reentrant; `checkUpdateProgram` blocks up to its time limit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/update/UpdateEngineTypes.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// "Nimbra 1.4.0 (140)": the displayed version and the build of the bundle's
// information dictionary ("unknown" for a missing one).
std::string programVersionLine(const json::Object& bundleInfo);

// Whether `line` names the offered item: the build in the parentheses is
// the item's, and the version before them is the item's displayed version
// when the feed gives one.
bool versionLineNamesItem(std::string_view line, const UpdateFeedItem& item);

// None when the program passed; otherwise why not, for the log.
std::optional<std::string> checkUpdateProgram(const std::filesystem::path& program, const UpdateFeedItem& item,
                                              std::chrono::milliseconds timeLimit = std::chrono::seconds(20));

} // namespace nimbra
