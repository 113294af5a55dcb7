/*
 * Tests atomic file replacement against real files: after a write the destination holds the whole
 * new contents, after a refused or broken one the old contents, and the folder gains no stray
 * entry. The fixture gives each test its own temporary root; tests write there and then read back
 * contents, mode bits and the directory listing, which is what would reveal a leftover temporary
 * file. Failures that need other privileges or a resource limit are provoked in a forked child,
 * since such changes would otherwise stay with the test process. The child reports through its
 * exit status, and the parent then inspects the files.
 */
#include "foundation/AtomicFileWriter.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace nimbra {
namespace atomicwritertest {

namespace fs = std::filesystem;

// A file that cannot be opened also gives an empty string, so callers compare with non-empty text
// when they need proof that it was readable.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void putFile(const fs::path& path, const std::string& contents, mode_t mode = 0644) {
    // The unnamed stream is closed at the end of this statement, so the data is on file before the
    // mode changes. Setting the mode separately keeps the umask out of it: 0666 stays 0666 even
    // under 022.
    std::ofstream(path, std::ios::binary) << contents;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    // The set removes the unspecified order of the iterator. Names starting with a dot are
    // included, so a hidden temporary file would be seen too.
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself, not its target. The mask below drops the file type and keeps
    // the permission, set-id and sticky bits.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Exit statuses of a forked child: 0 when it saw what the test expects.
constexpr int childSawExpectedFailure = 0;
// Has its own value because the parent turns it into a skipped test, not a failure. All these
// statuses lie below 128, so none can be mistaken for a death by signal.
constexpr int childCannotDropPrivileges = 77;
constexpr int childSawSuccess = 10;
constexpr int childSawOtherFailure = 11;
constexpr int childCannotSeeFolder = 12;

// Runs `body` in a forked child and returns its exit status (or 128 + the
// signal that ended it). The child never returns into the test runner.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Stays in place if the body throws, so an unexpected exception is reported as another
        // failure.
        int status = childSawOtherFailure;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    // The result -1 equals none of the child statuses, so a failed fork or wait fails the caller's
    // comparison.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child's verdict on one write that must fail with `code` and `error`.
int expectFailure(const fs::path& destination, FileWriteError::Code code, int error) {
    try {
        // 64 KiB is four times the file size limit one caller sets, so the write cannot fit there.
        writeFileAtomically(destination, std::string(64 * 1024, 'n'));
    } catch (const FileWriteError& failure) {
        // The verdict is a return value and not a gtest expectation, because a failure recorded in
        // the forked child would be lost with its memory.
        return failure.code() == code && failure.systemError() == error ? childSawExpectedFailure
                                                                         : childSawOtherFailure;
    }
    return childSawSuccess;
}

class AtomicFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nimbra-atomic-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and
        // the pattern holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Reachable by the unprivileged user some tests switch to.
        fs::permissions(root, static_cast<fs::perms>(0755));
    }
    void TearDown() override {
        std::error_code ignored;
        // Owner rights are added back first: a folder left at 0555 would refuse to have its
        // entries removed. Errors are ignored so that cleaning up does not decide a test's result.
        for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
            if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(root, ignored);
    }

    fs::path root;
};

TEST_F(AtomicFileWriterTest, WritesANewFileWithTheUsualMode) {
    // The umask can only be read by setting it, so it is replaced for a moment and put back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const fs::path destination = root / "Board- Q3-Q4.md";

    writeFileAtomically(destination, "# Board\n\xE2\x80\x93 text\n");

    EXPECT_EQ(contentsOf(destination), "# Board\n\xE2\x80\x93 text\n");
    // Under a umask of 022 this is 0644, under 077 it is 0600.
    EXPECT_EQ(modeOf(destination), 0644 & ~mask);
    EXPECT_EQ(entriesOf(root), std::set<std::string>{"Board- Q3-Q4.md"});

    writeFileAtomically(root / "empty.txt", "");
    EXPECT_TRUE(fs::is_regular_file(root / "empty.txt"));
    EXPECT_EQ(fs::file_size(root / "empty.txt"), 0u);
}

// A longer old file leaves no tail behind; its permissions carry over.
TEST_F(AtomicFileWriterTest, ReplacesAnExistingFileWhole) {
    const fs::path destination = root / "notes.txt";
    putFile(destination, std::string(100'000, 'o'), 0600);
    // 3,145,735 bytes; the odd 7 keeps the length from being a multiple of a round buffer size.
    const std::string text(3 * 1024 * 1024 + 7, 'n'); // several write calls' worth

    writeFileAtomically(destination, text);

    EXPECT_EQ(contentsOf(destination), text);
    EXPECT_EQ(modeOf(destination), 0600u);
    EXPECT_EQ(entriesOf(root), std::set<std::string>{"notes.txt"});

    // A relative path names the working directory's folder.
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before root is
    // removed.
    fs::current_path(root);
    // Here the old file is the longer one: five bytes replace more than three million, and any
    // tail would show in the comparison.
    writeFileAtomically("notes.txt", "short");
    fs::current_path(previous);
    EXPECT_EQ(contentsOf(destination), "short");
}

// A fixed mode wins over the umask and over the bits of the file replaced.
TEST_F(AtomicFileWriterTest, FixedModeIsExactForNewAndReplacedFiles) {
    // With nothing masked, the 0600 seen below must come from the argument.
    const mode_t previousMask = ::umask(0);
    const fs::path fresh = root / "settings.json";
    writeFileAtomically(fresh, "{}", static_cast<fs::perms>(0600));
    EXPECT_EQ(modeOf(fresh), 0600u);

    const fs::path shared = root / "shared.json";
    putFile(shared, "old", 0666);
    writeFileAtomically(shared, "new", static_cast<fs::perms>(0600));
    ::umask(previousMask);
    EXPECT_EQ(modeOf(shared), 0600u);
    EXPECT_EQ(contentsOf(shared), "new");

    // This umask would cut 0640 down to 0600, and the file being replaced is 0600 as well, so 0640
    // can only be the mode asked for.
    const mode_t narrowing = ::umask(077);
    writeFileAtomically(fresh, "{\"a\":1}", static_cast<fs::perms>(0640));
    ::umask(narrowing);
    EXPECT_EQ(modeOf(fresh), 0640u);
}

// Only the path given is replaced: a link there is replaced itself, and the
// file it pointed to keeps its contents.
TEST_F(AtomicFileWriterTest, ReplacesALinkNotItsTarget) {
    const fs::path target = root / "target.md";
    putFile(target, "target");
    fs::create_symlink(target, root / "link.md");

    writeFileAtomically(root / "link.md", "new");

    EXPECT_FALSE(fs::is_symlink(root / "link.md"));
    EXPECT_EQ(contentsOf(root / "link.md"), "new");
    EXPECT_EQ(contentsOf(target), "target");
    EXPECT_EQ(entriesOf(root), (std::set<std::string>{"link.md", "target.md"}));
}

TEST_F(AtomicFileWriterTest, RefusesADirectoryAndAMissingFolder) {
    using Code = FileWriteError::Code;
    fs::create_directory(root / "folder.md");
    putFile(root / "folder.md" / "inside", "kept");

    // Each row gives both the step that failed and the errno behind it. Appending an empty path
    // leaves a trailing separator, so the second destination is the folder's name with a slash at
    // the end.
    const struct {
        const char* why;
        fs::path destination;
        Code code;
        int error;
    } cases[] = {
        {"destination is a directory", root / "folder.md", Code::notAFile, EISDIR},
        {"path ends in a separator", root / "folder.md" / "", Code::notAFile, EISDIR},
        {"path ends in a dot", root / ".", Code::notAFile, EISDIR},
        {"missing folder", root / "missing" / "notes.md", Code::createTemporary, ENOENT},
        {"a file where the folder should be", root / "folder.md" / "inside" / "x.md", Code::createTemporary, ENOTDIR},
    };
    for (const auto& c : cases) {
        try {
            writeFileAtomically(c.destination, "text");
            ADD_FAILURE() << c.why << ": no failure";
        } catch (const FileWriteError& failure) {
            EXPECT_EQ(failure.code(), c.code) << c.why;
            EXPECT_EQ(failure.systemError(), c.error) << c.why;
        }
        // Both folders are listed after every row, so a temporary file left by one case is
        // reported under that case.
        EXPECT_EQ(entriesOf(root), (std::set<std::string>{"folder.md"})) << c.why;
        EXPECT_EQ(entriesOf(root / "folder.md"), std::set<std::string>{"inside"}) << c.why;
        EXPECT_EQ(contentsOf(root / "folder.md" / "inside"), "kept") << c.why;
    }
}

// A folder the user may not write to. Root writes anywhere, so as root the
// write runs in a child that has become the unprivileged "nobody".
TEST_F(AtomicFileWriterTest, ReadOnlyFolderLeavesTheDestinationAlone) {
    const fs::path folder = root / "read-only";
    fs::create_directory(folder);
    const fs::path destination = folder / "notes.md";
    putFile(destination, "old notes");
    // Write permission goes last, since the old file had to be created in the folder first. Read
    // and search stay, so another user can still open the file.
    fs::permissions(folder, static_cast<fs::perms>(0555));

    const int status = inChild([&] {
        if (::geteuid() == 0) {
            constexpr uid_t nobody = 65534;
            // The order matters: groups are given up while the process is still root, because
            // after the user id changes it may no longer alter them. Setting the real, effective
            // and saved ids together leaves no way back.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0) {
                return childCannotDropPrivileges;
            }
        }
        // The folder must be readable, or the failure below proves nothing.
        if (contentsOf(destination) != "old notes") return childCannotSeeFolder;
        return expectFailure(destination, FileWriteError::Code::createTemporary, EACCES);
    });
    // Decided in the parent, as the child can hand over nothing but a status.
    if (status == childCannotDropPrivileges) GTEST_SKIP() << "this machine does not let root switch to uid 65534";
    EXPECT_EQ(status, childSawExpectedFailure);

    EXPECT_EQ(contentsOf(destination), "old notes");
    EXPECT_EQ(entriesOf(folder), std::set<std::string>{"notes.md"});
}

// A write that stops half way (here: past the process's file size limit)
// removes its temporary file and never reaches the destination.
TEST_F(AtomicFileWriterTest, FailedWriteLeavesNoTemporaryFile) {
    const fs::path destination = root / "notes.md";
    putFile(destination, "old notes");

    const int status = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Passing the limit raises SIGXFSZ, which would kill the child by default; with the signal
        // ignored, the write fails with EFBIG instead. The limit allows 16 of the 64 KiB, so the
        // failure comes after data can already have been written.
        const rlimit limit{16 * 1024, 16 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return childSawOtherFailure;
        return expectFailure(destination, FileWriteError::Code::write, EFBIG);
    });
    EXPECT_EQ(status, childSawExpectedFailure);

    EXPECT_EQ(contentsOf(destination), "old notes");
    EXPECT_EQ(entriesOf(root), std::set<std::string>{"notes.md"});
}

TEST_F(AtomicFileWriterTest, DescriptionsNameTheFileAndTheReason) {
    using Code = FileWriteError::Code;
    // The errors are built directly, so the path need not exist. The curly quotes are UTF-8 byte
    // escapes; a hex escape runs on while hex digits follow, so mind the character after each when
    // editing.
    const struct {
        Code code;
        int error;
        std::string expected;
    } cases[] = {
        {Code::notAFile, EISDIR, "\xE2\x80\x9C/home/ada/x.md\xE2\x80\x9D cannot be replaced by a file: Is a directory."},
        {Code::createTemporary, EACCES,
         "No file could be created in the folder \xE2\x80\x9C/home/ada/x.md\xE2\x80\x9D: Permission denied."},
        {Code::write, ENOSPC,
         "The file \xE2\x80\x9C/home/ada/x.md\xE2\x80\x9D could not be written: No space left on device."},
        {Code::replace, EBUSY,
         "The file \xE2\x80\x9C/home/ada/x.md\xE2\x80\x9D could not be replaced: Device or resource busy."},
        {Code::synchronizeFolder, EIO,
         "The file \xE2\x80\x9C/home/ada/x.md\xE2\x80\x9D was written but may not survive a crash: Input/output error."},
    };
    for (const auto& c : cases) {
        const FileWriteError failure(c.code, c.error, "/home/ada/x.md");
        EXPECT_EQ(failure.description(), c.expected);
        // what() must carry the same text, for handlers that know only std::exception.
        EXPECT_STREQ(failure.what(), c.expected.c_str());
    }
    // Separately built errors with the same code, errno and path are equal; a different errno
    // alone makes them unequal.
    EXPECT_EQ(FileWriteError(Code::write, EIO, "/a"), FileWriteError(Code::write, EIO, "/a"));
    EXPECT_FALSE(FileWriteError(Code::write, EIO, "/a") == FileWriteError(Code::write, ENOSPC, "/a"));
}

} // namespace atomicwritertest
} // namespace nimbra
