/*
 * Unpacks a zip through libarchive into a directory that it makes itself. extractUpdateArchive
 * opens that directory once and passes the descriptor to extractInto, which takes the entries in
 * archive order, splits their names with components and reaches their parents with openDirectory.
 * Files and links are then made relative to the parent's descriptor, not through a full path that
 * could be redirected on the way. Refusals are exceptions: unwinding closes the descriptors and
 * the reader, and the outer catch removes the half-filled tree.
 */
#include "adapters/update/UpdateArchive.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace nimbra {

namespace {

// Sole owner of one file descriptor, with -1 meaning none. Moving leaves -1 behind, so a
// descriptor is closed once even when a refusal unwinds the stack.
class ArchiveDescriptor {
public:
    explicit ArchiveDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~ArchiveDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    ArchiveDescriptor(const ArchiveDescriptor&) = delete;
    ArchiveDescriptor& operator=(const ArchiveDescriptor&) = delete;
    ArchiveDescriptor(ArchiveDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ArchiveDescriptor& operator=(ArchiveDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

[[noreturn]] void refuse(std::string reason) { throw UpdateArchiveError(std::move(reason)); }

// The name's components; refuses absolute paths, "..", and empty names.
std::vector<std::string> components(std::string_view name) {
    if (name.empty()) refuse("an entry without a name");
    if (name.front() == '/') refuse("an absolute path");
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound is inclusive because a trailing slash leaves start equal to the size: "a/" yields
    // "a", then an empty part that is dropped. "a//./b" becomes a, b, while "./" leaves nothing
    // and is refused below.
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == "..") refuse("a path leaving the tree");
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) refuse("an entry without a name");
    return parts;
}

// Opens (making when asked) each directory of `parts` below `root`, never
// following a link.
ArchiveDescriptor openDirectory(int root, const std::vector<std::string>& parts, std::size_t count) {
    // Duplicated so that the caller's root stays open when this object closes its descriptor. With
    // a count of 0 the duplicate itself is returned, as the parent of a top-level entry.
    ArchiveDescriptor current(::dup(root));
    for (std::size_t i = 0; i < count; ++i) {
        // An archive need not list a directory before its contents, so each level is made on
        // demand. EEXIST may also mean a file or a link of that name; the openat below tells them
        // apart and refuses those.
        if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) refuse("a directory failed");
        ArchiveDescriptor next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) refuse("a path through a link or a file");
        current = std::move(next);
    }
    return current;
}

void extractInto(struct archive* reader, int root, const UpdateArchiveLimits& limits) {
    std::uint64_t total = 0;
    std::uint64_t entries = 0;
    std::array<char, 65536> buffer{};
    struct archive_entry* entry = nullptr;
    while (true) {
        const int header = archive_read_next_header(reader, &entry);
        if (header == ARCHIVE_EOF) break;
        // Warnings from libarchive count as failures too, not only fatal errors.
        if (header != ARCHIVE_OK) refuse("an unreadable archive");
        if (++entries > limits.maximumEntries) refuse("too many entries");
        const char* rawName = archive_entry_pathname(entry);
        const std::vector<std::string> parts = components(rawName ? rawName : "");
        // libarchive marks a hard link by its target rather than by a file type of its own, so
        // this test comes before the type is looked at.
        if (archive_entry_hardlink(entry)) refuse("a hard link");
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            (void)openDirectory(root, parts, parts.size());
            continue;
        }
        const ArchiveDescriptor parent = openDirectory(root, parts, parts.size() - 1);
        const std::string& leaf = parts.back();
        if (type == AE_IFLNK) {
            const char* rawTarget = archive_entry_symlink(entry);
            const std::string_view target = rawTarget ? rawTarget : "";
            if (target.empty() || target.front() == '/') refuse("a link leaving the tree");
            // Compares whole components: "lib/../x" is refused, while "a..b" is an ordinary name.
            for (std::size_t start = 0;;) {
                const std::size_t slash = target.find('/', start);
                if (target.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") {
                    refuse("a link leaving the tree");
                }
                if (slash == std::string_view::npos) break;
                start = slash + 1;
            }
            // symlinkat fails when the name is already taken, so a link cannot replace an earlier
            // entry. The target need not exist yet.
            if (::symlinkat(std::string(target).c_str(), parent.get(), leaf.c_str()) != 0) refuse("a link failed");
            continue;
        }
        if (type != AE_IFREG) refuse("a device or special file");
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) refuse("an entry without a size");
        const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
        // total never exceeds the limit, so the subtraction cannot wrap, whereas adding a huge
        // declared size could. With a limit of 100 and a total of 90, 10 more bytes pass and 11
        // are refused.
        if (declared > limits.maximumTotalBytes - total) refuse("more bytes than allowed");
        // Only the owner's and the ordinary permission bits: never set-id.
        const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
        // O_EXCL refuses a second entry of the same name instead of overwriting the first. The
        // mode keeps the owner able to read and write: 0444 in the archive becomes 0644, before
        // the umask.
        const ArchiveDescriptor file(
            ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.get() < 0) refuse("a file that exists twice or cannot be made");
        std::uint64_t written = 0;
        while (true) {
            const la_ssize_t read = archive_read_data(reader, buffer.data(), buffer.size());
            if (read < 0) refuse("an unreadable entry");
            if (read == 0) break;
            written += static_cast<std::uint64_t>(read);
            // Counted before the block is written, so the file never holds more than the size
            // already checked against the limit.
            if (written > declared) refuse("an entry larger than it declared");
            // write may take only part of the block; the loop goes on from the first byte not yet
            // written.
            for (la_ssize_t offset = 0; offset < read;) {
                const ssize_t out = ::write(file.get(), buffer.data() + offset, static_cast<std::size_t>(read - offset));
                if (out <= 0) refuse("a write failed");
                offset += out;
            }
        }
        if (written != declared) refuse("an entry shorter than it declared");
        // Brings out delayed write errors here, since the descriptor's destructor ignores the
        // result of close.
        if (::fsync(file.get()) != 0) refuse("a write failed");
        total += written;
    }
}

} // namespace

void extractUpdateArchive(const std::filesystem::path& archive, const std::filesystem::path& target,
                          UpdateArchiveLimits limits) {
    // Stays outside the try: if the directory already exists, the cleanup below must not remove
    // what this call did not make.
    if (::mkdir(target.c_str(), 0755) != 0) refuse("the target directory exists or cannot be made");
    try {
        const ArchiveDescriptor root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root.get() < 0) refuse("the target directory cannot be opened");
        const std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                                   &archive_read_free);
        if (!reader) refuse("no archive reader");
        archive_read_support_format_zip(reader.get());
        if (archive_read_open_filename(reader.get(), archive.c_str(), 65536) != ARCHIVE_OK) {
            refuse("an unreadable archive");
        }
        extractInto(reader.get(), root.get(), limits);
    } catch (...) {
        // The error_code overload keeps a failed removal from replacing the original exception,
        // which is rethrown.
        std::error_code ignored;
        std::filesystem::remove_all(target, ignored);
        throw;
    }
}

} // namespace nimbra
