#pragma once

// What update cycles leave behind when they do not end (a crash, a kill, a
// power cut during extraction), removed at the start of the next cycle:
//
// - download folders `<temporary parent>/nimbra-update-XXXXXX` of this user
//   that no cycle holds: a running cycle keeps its folder locked (flock on
//   the folder) from its creation until it is removed;
// - version folders `<root>/<name>` of this user that `current` does not
//   name and that no running program uses (no process of this user runs a
//   program from inside it). Names beginning with "." (the install script's
//   staging) and `current` itself are left alone, and nothing is removed
//   when `current` does not name a folder of the root.
//
//     UpdateDownloadFolder folder = UpdateDownloadFolder::make(parent);   // held
//     removeUpdateLeftovers(parent, installation);
//
// Thread-safety: reentrant; it reads /proc and removes files, so it blocks
// on the disk.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/update/UpdateInstallation.hpp"

namespace nimbra {

// A private download folder held by this cycle; removed (and released) when
// the object goes.
class UpdateDownloadFolder {
public:
    static constexpr std::string_view namePrefix = "nimbra-update-";

    // None when the folder cannot be made or locked.
    static std::optional<UpdateDownloadFolder> make(const std::filesystem::path& parent);

    UpdateDownloadFolder(UpdateDownloadFolder&& other) noexcept;
    UpdateDownloadFolder& operator=(UpdateDownloadFolder&& other) noexcept;
    UpdateDownloadFolder(const UpdateDownloadFolder&) = delete;
    ~UpdateDownloadFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    UpdateDownloadFolder(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
    void release() noexcept;
    std::filesystem::path path_;
    int lock_ = -1;
};

struct UpdateLeftovers {
    std::vector<std::filesystem::path> downloads;
    std::vector<std::filesystem::path> versions;
};

// Removes the leftovers and says which. `processes`: where the running
// processes are listed (tests point elsewhere).
UpdateLeftovers removeUpdateLeftovers(const std::filesystem::path& temporaryParent,
                                      const std::optional<UpdateInstallation>& installation,
                                      const std::filesystem::path& processes = "/proc");

} // namespace nimbra
