#include "foundation/AtomicFileWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "foundation/Crypto.hpp"

namespace nimbra {
namespace {

// Owns one open descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes now and reports the result: some file systems (NFS) report a
    // failed write only here. EINTR still closed the descriptor on Linux.
    int close() noexcept {
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
};

// Removes the temporary file on every way out until the rename took it.
class TemporaryEntry {
public:
    TemporaryEntry(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    TemporaryEntry(const TemporaryEntry&) = delete;
    TemporaryEntry& operator=(const TemporaryEntry&) = delete;
    ~TemporaryEntry() {
        if (!committed_) ::unlinkat(folder_, name_.c_str(), 0);
    }
    const std::string& name() const noexcept { return name_; }
    void commit() noexcept { committed_ = true; }

private:
    int folder_;
    std::string name_;
    bool committed_ = false;
};

// A hidden name of fixed length, so that a destination name of the longest
// length still leaves room for it.
std::string temporaryName() {
    std::array<std::uint8_t, 8> bytes{};
    crypto::fillSecureRandom(bytes);
    return ".nimbra-" + crypto::hexLowercase(bytes) + ".tmp";
}

int retryingOnInterrupt(int (*call)(int), int fd) noexcept {
    int result;
    do {
        result = call(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// Writes every byte, resuming after short writes and interruptions.
int writeAll(int fd, std::string_view bytes) noexcept {
    // Linux moves at most about 2 GiB per call; ask for less.
    constexpr std::size_t largestWrite = std::size_t{1} << 30;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), largestWrite));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

} // namespace

FileWriteError::FileWriteError(Code code, int systemError, std::filesystem::path path)
    : code_(code), systemError_(systemError), path_(std::move(path)) {}

std::string FileWriteError::description() const {
    const std::string where = "\u201C" + path_.string() + "\u201D";
    const std::string reason = std::generic_category().message(systemError_) + ".";
    switch (code_) {
    case Code::notAFile: return where + " cannot be replaced by a file: " + reason;
    case Code::createTemporary: return "No file could be created in the folder " + where + ": " + reason;
    case Code::write: return "The file " + where + " could not be written: " + reason;
    case Code::replace: return "The file " + where + " could not be replaced: " + reason;
    case Code::synchronizeFolder: return "The file " + where + " was written but may not survive a crash: " + reason;
    }
    return "The file " + where + " could not be written: " + reason;
}

namespace {

// `fixedMode`: the bits the file gets; none: a new file gets 0644 less the
// umask, a replaced regular file keeps its bits.
void writeAtomically(const std::filesystem::path& destination, std::string_view contents,
                     std::optional<mode_t> fixedMode) {
    using Code = FileWriteError::Code;

    const std::filesystem::path name = destination.filename();
    if (name.empty() || name == "." || name == "..") throw FileWriteError(Code::notAFile, EISDIR, destination);
    std::filesystem::path folderPath = destination.parent_path();
    if (folderPath.empty()) folderPath = ".";

    // Every later step names the folder through this one descriptor, so the
    // temporary file and the destination stay side by side (one rename, one
    // file system) even if the folder's path is changed meanwhile.
    const Descriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) throw FileWriteError(Code::createTemporary, errno, folderPath);

    // What is there now, without following a link: a directory is refused
    // here (the rename would refuse it too, after all the writing), and a
    // regular file's permissions carry over to its replacement.
    struct stat existing {};
    bool keepsMode = false;
    if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(existing.st_mode)) throw FileWriteError(Code::notAFile, EISDIR, destination);
        keepsMode = S_ISREG(existing.st_mode);
    }
    if (fixedMode) keepsMode = false;
    const mode_t mode = fixedMode ? *fixedMode : keepsMode ? (existing.st_mode & 0777) : 0644;

    // A new name, created exclusively: never an existing file or a link
    // someone placed there.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = temporaryName();
        fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) throw FileWriteError(Code::createTemporary, errno, folderPath);
    }
    if (fd < 0) throw FileWriteError(Code::createTemporary, EEXIST, folderPath);
    Descriptor file(fd);
    TemporaryEntry entry(folder.get(), temporary);

    // The umask may have narrowed a kept or fixed mode at creation; restore
    // it before any byte is written.
    if ((keepsMode || fixedMode) && ::fchmod(file.get(), mode) != 0) {
        throw FileWriteError(Code::write, errno, destination);
    }
    if (const int error = writeAll(file.get(), contents)) throw FileWriteError(Code::write, error, destination);
    // On disk before the rename, or a crash could leave the new name on an
    // empty file.
    if (const int error = retryingOnInterrupt(::fsync, file.get())) {
        throw FileWriteError(Code::write, error, destination);
    }
    if (const int error = file.close()) throw FileWriteError(Code::write, error, destination);

    if (::renameat(folder.get(), entry.name().c_str(), folder.get(), name.c_str()) != 0) {
        throw FileWriteError(Code::replace, errno, destination);
    }
    entry.commit();

    // The rename itself is durable only once the folder is flushed. Some file
    // systems cannot flush a folder at all; there the rename is as durable as
    // it gets.
    if (const int error = retryingOnInterrupt(::fsync, folder.get())) {
        if (error != EINVAL && error != ENOTSUP && error != EROFS) {
            throw FileWriteError(Code::synchronizeFolder, error, destination);
        }
    }
}

} // namespace

void writeFileAtomically(const std::filesystem::path& destination, std::string_view contents) {
    writeAtomically(destination, contents, std::nullopt);
}

void writeFileAtomically(const std::filesystem::path& destination, std::string_view contents,
                         std::filesystem::perms mode) {
    writeAtomically(destination, contents, static_cast<mode_t>(mode & std::filesystem::perms::mask));
}

int makePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const std::filesystem::path& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

} // namespace nimbra
