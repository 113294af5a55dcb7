#pragma once

// The installed program's layout and the one step that switches versions:
//
//     <root>/<version>/        one directory per installed version (nimbra, Info.json, …)
//     <root>/current           a symbolic link to the running version's directory
//
// `switchCurrentVersion` makes a new link beside `current` and renames it
// over `current`: one rename on one file system, so `current` names either
// the old version or the new one, never nothing.
//
// Thread-safety: reentrant; two switches at once on one root are the
// caller's to avoid.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra {

struct UpdateInstallation {
    std::filesystem::path root;

    std::filesystem::path current() const { return root / "current"; }
    // The program the new version starts as.
    std::filesystem::path program() const { return current() / "nimbra"; }

    // The layout of the program running from `programDirectory`, when that
    // directory is a version directory of a root with a `current` link.
    static std::optional<UpdateInstallation> of(const std::filesystem::path& programDirectory);

    // A directory name for `version` that does not exist yet: the version
    // itself when it is a plain name (letters, digits, ".", "-", "_", "+")
    // and free, else the build with a random suffix.
    std::string freshVersionName(std::string_view version, std::string_view build) const;

    // Points `current` at `<root>/<versionName>` (relative link). Throws
    // std::filesystem::filesystem_error; `current` is unchanged then.
    void switchCurrentVersion(const std::string& versionName) const;
};

} // namespace nimbra
