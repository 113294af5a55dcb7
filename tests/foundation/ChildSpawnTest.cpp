// A started program gets only what it is given: the standard streams asked
// for, no other descriptor of ours (even one opened without close-on-exec),
// default signals with none blocked although we block some, and our
// environment only when kept; its group or session as asked.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ChildSpawn.hpp"

namespace nimbra {
namespace {

// Runs `script` under /bin/sh as `how` says, its output to a pipe; returns
// what it printed.
std::string run(const std::string& script, ChildSpawn how) {
    int out[2] = {-1, -1};
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    how.output = out[1];
    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string body = script;
    std::vector<char*> argv{shell.data(), dashC.data(), body.data(), nullptr};
    pid_t pid = -1;
    const int spawned = spawnChild(argv.data(), how, pid);
    ::close(out[1]);
    EXPECT_EQ(spawned, 0);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    return text;
}

TEST(ChildSpawn, TheChildGetsOnlyWhatItIsGiven) {
    // A descriptor another component opened without close-on-exec, and a
    // termination signal blocked as the program blocks them.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    sigset_t term;
    sigset_t before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    ::setenv("NIMBRA_CHILD_SPAWN_PROBE", "kept", 1);

    struct Case {
        const char* name;
        bool keepEnvironment;
        ChildSpawn::Detach detach;
        const char* environment;
    };
    const Case cases[] = {
        {"plain", false, ChildSpawn::Detach::no, ""},
        {"group", false, ChildSpawn::Detach::ownProcessGroup, ""},
        {"session", true, ChildSpawn::Detach::ownSession, "kept"},
    };
    const std::string script = "ls /proc/$$/fd | tr '\\n' ' '; echo;"
                               "grep SigBlk /proc/$$/status | tr -d ' \\t\\n'; echo;"
                               "echo \"$NIMBRA_CHILD_SPAWN_PROBE\";"
                               "read -r pid comm state ppid group session rest < /proc/$$/stat;"
                               "echo $((group == $$)) $((session == $$))";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSpawn how;
        how.keepEnvironment = c.keepEnvironment;
        how.detach = c.detach;
        const std::string text = run(c.keepEnvironment ? script : "PATH=/usr/bin:/bin; " + script, how);
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
        }
        ASSERT_EQ(lines.size(), 4u) << text;
        // The shell's descriptors, as `ls` sees them from beside it.
        EXPECT_EQ(lines[0], "0 1 2 ") << "ours was " << leaked;
        EXPECT_EQ(lines[1], "SigBlk:0000000000000000");
        EXPECT_EQ(lines[2], c.environment);
        const bool ownGroup = c.detach != ChildSpawn::Detach::no;
        const bool ownSession = c.detach == ChildSpawn::Detach::ownSession;
        EXPECT_EQ(lines[3], std::string(ownGroup ? "1" : "0") + " " + (ownSession ? "1" : "0"));
    }
    ::unsetenv("NIMBRA_CHILD_SPAWN_PROBE");
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(leaked);
}

TEST(ChildSpawn, AProgramThatCannotStartIsReported) {
    std::string missing = "/nonexistent/nimbra-child";
    std::vector<char*> argv{missing.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(spawnChild(argv.data(), ChildSpawn{}, pid), ENOENT);
}

} // namespace
} // namespace nimbra
