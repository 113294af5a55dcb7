#pragma once

// Unpacks a verified update archive (a zip of the install tree) into a new
// directory, refusing anything that could write or point outside it.
//
//     extractUpdateArchive(download, root / "1.4.0", {.maximumTotalBytes = 8ULL << 30});
//
// Refused: absolute paths, ".." components, empty names, hard links,
// devices, FIFOs and sockets, symbolic links whose target is absolute or
// holds "..", an entry that brings more bytes than its header declared, and
// more bytes in all than the limit. Files never get set-user or set-group
// bits. Nothing is written through a link: every directory on the way is
// opened without following links, and every file is created new.
//
// On refusal the target directory is removed again and UpdateArchiveError is
// thrown; the caller's tree stays as it was.
//
// Thread-safety: reentrant (no working directory is changed).

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/Error.hpp"

namespace nimbra {

class UpdateArchiveError final : public Error {
public:
    explicit UpdateArchiveError(std::string reason) : reason_(std::move(reason)) {}
    std::string description() const override { return "The update archive was refused: " + reason_ + "."; }
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

struct UpdateArchiveLimits {
    // All entries together, unpacked.
    std::uint64_t maximumTotalBytes = 8ULL << 30;
    // How many entries at most.
    std::uint64_t maximumEntries = 200'000;
};

// `target` must not exist; its parent must. Throws UpdateArchiveError.
void extractUpdateArchive(const std::filesystem::path& archive, const std::filesystem::path& target,
                          UpdateArchiveLimits limits = {});

} // namespace nimbra
