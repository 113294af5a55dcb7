/*
 * Writes the whole contents to a sibling file and renames it over the target only once every step,
 * closing included, has succeeded; after a failure the sibling is removed and the first error
 * thrown.
 */
#include "services/storage/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace nimbra::services {

void writeFileAtomically(const std::filesystem::path& path, const std::string& contents, mode_t mode) {
    const std::string partial = path.string() + ".partial";
    // O_NOFOLLOW makes the open fail when a symbolic link sits at the partial name, and O_TRUNC
    // drops whatever an interrupted earlier write left there.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "writing " + partial);
    // The mode asked for, whatever the umask or an earlier partial file had.
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    // write may take fewer bytes than offered, so the loop goes on from this offset.
    std::size_t written = 0;
    while (error == 0 && written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;
        else written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(partial.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(partial.c_str());
        throw std::system_error(error, std::generic_category(), "writing " + path.string());
    }
}

} // namespace nimbra::services
