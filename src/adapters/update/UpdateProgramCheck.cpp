/*
 * Composes the version line a build prints, and tries out a new program by running it with
 * `--version` and comparing its answer with the feed's item. The trial checks the file, starts it
 * with its output on a pipe, reads until end of file, the size limit or the deadline, then reaps
 * the child and judges the first line. `programVersionLine` and `versionLineNamesItem` share one
 * format, so a change to either must be made in both.
 */
#include "adapters/update/UpdateProgramCheck.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "adapters/update/UpdateFeedReader.hpp"
#include "foundation/ChildSpawn.hpp"

namespace nimbra {

namespace {

using Clock = std::chrono::steady_clock;

// More than any version line; the rest is not read.
constexpr std::size_t maximumOutputBytes = 4096;

// A missing, non-string or empty value reads "unknown". As a build that is no number, so
// `versionLineNamesItem` refuses such a line.
std::string bundleText(const json::Object& info, std::string_view key) {
    const json::Value* value = info.find(key);
    return value && value->isString() && !value->asString().empty() ? value->asString() : std::string("unknown");
}

// Owns one file descriptor and closes it once, on `reset` or at the end of its scope, so that the
// early returns below leak nothing.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The child's exit status once it ended by `deadline`; the whole group is
// killed and reaped otherwise (none then).
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        // waitpid has no time limit of its own, so it is polled every 10 ms. It runs before the
        // deadline test: a child that has already ended gives its status even when the deadline is
        // past.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            ::kill(-pid, SIGKILL); // anything it left behind in its group
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        }
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            // The killed child must still be waited for, or it would stay behind as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::string programVersionLine(const json::Object& bundleInfo) {
    return "Nimbra " + bundleText(bundleInfo, "CFBundleShortVersionString") + " (" +
           bundleText(bundleInfo, "CFBundleVersion") + ")";
}

bool versionLineNamesItem(std::string_view line, const UpdateFeedItem& item) {
    constexpr std::string_view prefix = "Nimbra ";
    if (!line.starts_with(prefix) || !line.ends_with(')')) return false;
    const std::size_t open = line.rfind(" (");
    // "Nimbra (140)" has its " (" at 6, inside the 7-character prefix; without this test the
    // length subtracted below would wrap around.
    if (open == std::string_view::npos || open < prefix.size()) return false;
    const std::string_view version = line.substr(prefix.size(), open - prefix.size());
    // In "Nimbra 1.4.0 (140)", 18 characters long, `open` is 12: the version takes 12 - 7 = 5
    // characters, and the build starts at 14 and takes 18 - 12 - 3 = 3.
    const std::string_view build = line.substr(open + 2, line.size() - open - 3);
    const std::optional<std::uint64_t> offered = parseFeedBuildNumber(item.versionText);
    const std::optional<std::uint64_t> answered = parseFeedBuildNumber(build);
    // Builds are compared as numbers, so "+140" in the feed matches "140" in the answer.
    if (!offered || !answered || *offered != *answered) return false;
    return !item.displayVersion || version == *item.displayVersion;
}

std::optional<std::string> checkUpdateProgram(const std::filesystem::path& program, const UpdateFeedItem& item,
                                              std::chrono::milliseconds timeLimit) {
    // A regular file (not a link, whatever it points at) that its owner may
    // run.
    struct stat info {};
    if (::lstat(program.c_str(), &info) != 0) return "no program";
    if (!S_ISREG(info.st_mode)) return "the program is not a regular file";
    if ((info.st_mode & S_IXUSR) == 0 || ::access(program.c_str(), X_OK) != 0) return "the program is not executable";

    int pipe[2] = {-1, -1};
    if (::pipe2(pipe, O_CLOEXEC) != 0) return "no pipe";
    Descriptor output(pipe[0]);
    Descriptor input(pipe[1]);

    // A group of its own, so whatever it starts is killed with it.
    ChildSpawn how;
    how.output = input.get();
    how.detach = ChildSpawn::Detach::ownProcessGroup;
    const std::string path = program.string();
    std::string flag = "--version";
    std::array<char*, 3> argv{const_cast<char*>(path.c_str()), flag.data(), nullptr};
    pid_t pid = -1;
    const int spawned = spawnChild(argv.data(), how, pid);
    // The parent's copy of the write end has to go before reading starts; while it stays open, the
    // pipe never reports end of file.
    input.reset();
    if (spawned != 0) return "the program could not be started";

    const Clock::time_point deadline = Clock::now() + timeLimit;
    std::string text;
    bool ended = false;
    while (!ended && text.size() < maximumOutputBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd ready{output.get(), POLLIN, 0};
        // Waits at most 100 ms at a time, then works out the remaining time afresh; the cap also
        // keeps the value within an int.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        std::array<char, 1024> buffer{};
        const ssize_t n = ::read(output.get(), buffer.data(), std::min(buffer.size(), maximumOutputBytes - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    output.reset();
    // End of file only shows that the output was closed, so the child gets the rest of its time to
    // exit. If reading stopped for another reason, the deadline is now, and a child still running
    // is killed at once.
    const std::optional<int> status = reap(pid, ended ? deadline : Clock::now());
    if (!status) return ended ? "the program did not end in time or was killed" : "the program did not answer in time";
    if (*status != 0) return "the program ended with status " + std::to_string(*status);
    const std::string line = text.substr(0, text.find('\n'));
    if (!versionLineNamesItem(line, item)) return "the program answered another version";
    return std::nullopt;
}

} // namespace nimbra
