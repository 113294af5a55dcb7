/*
 * Makes locked download folders and clears away those that ended cycles left behind, along with
 * version folders no longer in use. The flock joins the two halves: a download folder stays locked
 * while its object lives, and the cleanup removes only matching folders whose lock it can take.
 * The kernel drops the lock when its process dies, so a crash leaves a folder that the next
 * cleanup can claim. Version folders carry no lock and are judged by the `current` link and the
 * programs now running.
 */
#include "adapters/update/UpdateLeftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace nimbra {

namespace {

namespace fs = std::filesystem;

// A folder (not a link to one) of this user's.
bool isOwnFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

// The programs this user's processes run, as the kernel names them.
std::vector<fs::path> runningPrograms(const fs::path& processes) {
    std::vector<fs::path> programs;
    std::error_code error;
    for (fs::directory_iterator it(processes, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::error_code ignored;
        // Another user's process cannot be read, and cannot run this user's
        // private copy either.
        fs::path program = fs::read_symlink(it->path() / "exe", ignored);
        if (ignored) continue;
        std::string text = program.string();
        // A program whose file was replaced meanwhile still counts.
        if (constexpr std::string_view deleted = " (deleted)"; text.ends_with(deleted)) {
            // "/opt/nimbra/1.3.0/nimbra (deleted)" becomes "/opt/nimbra/1.3.0/nimbra", so the path
            // can be used as it was before the file went.
            text.resize(text.size() - deleted.size());
        }
        programs.emplace_back(std::move(text));
    }
    return programs;
}

bool runsFrom(const std::vector<fs::path>& programs, const fs::path& folder) {
    // The closing slash stops one version matching another that begins alike: "/opt/nimbra/1.4/"
    // is no prefix of "/opt/nimbra/1.4.0/nimbra".
    const std::string prefix = folder.string() + "/";
    return std::any_of(programs.begin(), programs.end(),
                       [&prefix](const fs::path& program) { return program.string().starts_with(prefix); });
}

// The version folder `current` names: a plain name of a folder beside it.
std::optional<std::string> currentVersionName(const UpdateInstallation& installation) {
    std::error_code error;
    const fs::path target = fs::read_symlink(installation.current(), error);
    // Only a single relative component passes, such as the "1.4.0" that `switchCurrentVersion`
    // writes; "a/b" or an absolute target gives none, and the cleanup then leaves all version
    // folders alone.
    if (error || target.empty() || target.has_parent_path() || target.is_absolute()) return std::nullopt;
    const std::string name = target.string();
    if (name == "." || name == ".." || !isOwnFolder(installation.root / name)) return std::nullopt;
    return name;
}

} // namespace

std::optional<UpdateDownloadFolder> UpdateDownloadFolder::make(const fs::path& parent) {
    std::string pattern = (parent / (std::string(namePrefix) + "XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so `pattern` holds the real path from here
    // on.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    // The lock belongs to the open file description. Without O_CLOEXEC a started program would
    // inherit it and keep the folder locked after this process ended.
    const int lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (lock >= 0) ::close(lock);
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
        return std::nullopt;
    }
    return UpdateDownloadFolder(fs::path(pattern), lock);
}

// The source is left with lock -1, which makes its `release` do nothing; otherwise its destructor
// would remove the folder the new object now holds.
UpdateDownloadFolder::UpdateDownloadFolder(UpdateDownloadFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {}

UpdateDownloadFolder& UpdateDownloadFolder::operator=(UpdateDownloadFolder&& other) noexcept {
    if (this != &other) {
        // The folder held so far goes first, since overwriting the members would lose both its
        // path and its descriptor.
        release();
        path_ = std::move(other.path_);
        lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
}

UpdateDownloadFolder::~UpdateDownloadFolder() { release(); }

void UpdateDownloadFolder::release() noexcept {
    if (lock_ < 0) return;
    // Removed while still held: no other cycle takes it for a leftover.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    ::close(std::exchange(lock_, -1));
}

UpdateLeftovers removeUpdateLeftovers(const fs::path& temporaryParent,
                                      const std::optional<UpdateInstallation>& installation,
                                      const fs::path& processes) {
    UpdateLeftovers removed;
    std::error_code error;
    for (fs::directory_iterator it(temporaryParent, error), end; !error && it != end; it.increment(error)) {
        const fs::path folder = it->path();
        if (!folder.filename().string().starts_with(UpdateDownloadFolder::namePrefix) || !isOwnFolder(folder)) continue;
        const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lock < 0) continue;
        // A cycle that still runs holds its folder.
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            std::error_code failed;
            fs::remove_all(folder, failed);
            // Only a complete removal is reported; a folder that could not be fully removed is
            // passed over without an error.
            if (!failed) removed.downloads.push_back(folder);
        }
        ::close(lock);
    }

    // From here on only version folders are at stake, so each early return still reports the
    // downloads removed above.
    if (!installation) return removed;
    const std::optional<std::string> current = currentVersionName(*installation);
    if (!current) return removed;
    const std::vector<fs::path> programs = runningPrograms(processes);
    // The kernel names programs by their real path.
    std::error_code unresolved;
    // With "/opt/nimbra" linking to "/data/nimbra", a running program is listed under
    // "/data/nimbra", and a comparison with the unresolved root would take its version for unused.
    // If the root cannot be resolved, no version is removed.
    const fs::path realRoot = fs::weakly_canonical(fs::absolute(installation->root), unresolved);
    if (unresolved) return removed;
    for (fs::directory_iterator it(installation->root, error), end; !error && it != end; it.increment(error)) {
        const fs::path folder = it->path();
        const std::string name = folder.filename().string();
        if (name.empty() || name.front() == '.' || name == "current" || name == *current) continue;
        if (!isOwnFolder(folder) || runsFrom(programs, realRoot / name)) continue;
        std::error_code failed;
        fs::remove_all(folder, failed);
        if (!failed) removed.versions.push_back(folder);
    }
    return removed;
}

} // namespace nimbra
