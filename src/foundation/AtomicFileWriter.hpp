#pragma once

// Writes a whole file so that a reader, a crash or a full disk never sees it
// half written: the bytes go to a new temporary file in the destination's
// directory, reach the disk, and then take the destination's place in one
// rename. An existing file is either replaced whole or left as it was.
//
//     try {
//         writeFileAtomically("/home/ada/Board- Q3-Q4.md", text);
//     } catch (const FileWriteError& error) {
//         notice = "Export could not be completed. " + error.description();
//     }
//
// Only the exact path given is replaced: a symbolic link there is replaced
// itself (its target is left alone), and a directory there is a failure. A
// new file gets mode 0644 (less what the umask takes away); a replaced
// regular file keeps its permission bits.
//
// Thread-safety: blocking system calls and nothing shared; call it off the UI
// thread. Two writes to one destination at once each stay whole; the later
// rename wins.

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/Error.hpp"

namespace nimbra {

// A file could not be written. The destination is as it was before the call
// (except for `synchronizeFolder`, see below) and no temporary file is left.
class FileWriteError final : public Error {
public:
    enum class Code {
        // The destination names a directory or has no file name at all.
        notAFile,
        // No temporary file could be made in the destination's folder
        // (missing, not writable, full...).
        createTemporary,
        // Writing or flushing the bytes failed.
        write,
        // The finished file could not take the destination's place.
        replace,
        // The file is in place, but the folder's entry could not be flushed
        // to disk: a crash now might bring the old file back.
        synchronizeFolder,
    };

    FileWriteError(Code code, int systemError, std::filesystem::path path);

    Code code() const noexcept { return code_; }
    // The errno value of the failed call.
    int systemError() const noexcept { return systemError_; }
    // The destination (or, for `createTemporary`, its folder).
    const std::filesystem::path& path() const noexcept { return path_; }

    // What failed, where, and the system's reason, e.g.
    // "The file “/home/ada/notes.md” could not be written: No space left on device."
    std::string description() const override;

    bool operator==(const FileWriteError& other) const noexcept {
        return code_ == other.code_ && systemError_ == other.systemError_ && path_ == other.path_;
    }

private:
    Code code_;
    int systemError_;
    std::filesystem::path path_;
};

// Writes `contents` (UTF-8 text, written byte for byte) to `destination`,
// replacing any file there. Throws FileWriteError.
void writeFileAtomically(const std::filesystem::path& destination, std::string_view contents);

// The same, but the new file gets exactly the permission bits `mode` (the
// umask does not narrow them, and a replaced file's bits do not carry over),
// set before any byte is written: a private file is never readable by others,
// not even for a moment.
void writeFileAtomically(const std::filesystem::path& destination, std::string_view contents,
                         std::filesystem::perms mode);

// Makes every missing folder of `folder`, each new one private to the user
// (0700); folders already there are left as they are. Returns 0, or the
// `errno` of the first folder that could not be made.
int makePrivateFolders(const std::filesystem::path& folder);

} // namespace nimbra
