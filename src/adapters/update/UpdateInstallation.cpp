/*
 * Finds the installation a program runs from, picks a directory name for a new version and moves
 * the `current` link to it. The root is the parent of the program's own directory, and both later
 * steps build their paths from it. Picking a name creates nothing, so the caller fills that
 * directory before switching to it.
 */
#include "adapters/update/UpdateInstallation.hpp"

#include <algorithm>
#include <system_error>

#include "foundation/Crypto.hpp"

namespace nimbra {

namespace {

// A passing name has no path separator, so `root / name` stays directly under the root. Names with
// a leading dot are refused, which also keeps versions apart from the `.current-` links staged
// while switching.
bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.front() != '.' && name != "current" &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_' || c == '+';
           });
}

std::string randomSuffix() { return crypto::hexLowercase(crypto::secureRandomBytes(4)); }

} // namespace

std::optional<UpdateInstallation> UpdateInstallation::of(const std::filesystem::path& programDirectory) {
    std::error_code error;
    const std::filesystem::path root = programDirectory.parent_path();
    if (!std::filesystem::is_symlink(root / "current", error)) return std::nullopt;
    return UpdateInstallation{root};
}

std::string UpdateInstallation::freshVersionName(std::string_view version, std::string_view build) const {
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link makes the name count as taken.
    if (plainName(version) && !std::filesystem::exists(std::filesystem::symlink_status(root / version, error))) {
        return std::string(version);
    }
    const std::string base = plainName(build) ? std::string(build) : std::string("build");
    return base + "-" + randomSuffix();
}

void UpdateInstallation::switchCurrentVersion(const std::string& versionName) const {
    const std::filesystem::path staged = root / (".current-" + randomSuffix());
    std::filesystem::create_symlink(versionName, staged);
    std::error_code error;
    std::filesystem::rename(staged, current(), error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
        throw std::filesystem::filesystem_error("switching the current version", staged, current(), error);
    }
}

} // namespace nimbra
