// The desktop browser session and the instance channel that brings the
// callback back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "adapters/account/AccountAdapterTestSupport.hpp"
#include "adapters/account/NativeAccountWebAuthentication.hpp"
#include "adapters/desktop/InstanceChannel.hpp"
#include "application/account/AccountPolicyFixtures.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra::nativeaccountwebauthenticationtest {
namespace {

using Code = AccountAuthFailure::Code;
using testing::testURL;

const URL authorize = testURL("https://idp.nimbra.test/oauth2/authorize?state=s");
const URL callbackURL = testURL("nimbra://auth/callback");

// A browser launcher that records what it opened; `exitStatus` is reported
// when the test says so.
struct FakeLauncher {
    std::atomic<int> launches{0};
    bool startable = true;
    std::mutex mutex;
    std::function<void(int)> exited; // guarded by mutex

    NativeAccountWebAuthentication::Launcher launcher() {
        return [this](const std::string&, std::function<void(int)> onExit) {
            launches.fetch_add(1);
            std::lock_guard lock(mutex);
            exited = std::move(onExit);
            return startable;
        };
    }
    void exit(int status) {
        std::function<void(int)> f;
        {
            std::lock_guard lock(mutex);
            f = exited;
        }
        f(status);
    }
};

// A time limit the test ends by hand.
struct ManualTimeLimit {
    std::mutex mutex;
    std::vector<OneShot<void>> waits; // guarded by mutex

    NativeAccountWebAuthentication::TimeLimit limit() {
        return [this]() -> boost::asio::awaitable<void> {
            OneShot<void> shot;
            {
                std::lock_guard lock(mutex);
                waits.push_back(shot);
            }
            co_await shot.wait();
        };
    }
    void expire() {
        std::vector<OneShot<void>> all;
        {
            std::lock_guard lock(mutex);
            all.swap(waits);
        }
        for (auto& w : all) w.resume();
    }
    ~ManualTimeLimit() { expire(); }
};

class BrowserSessionTest : public ::testing::Test {
protected:
    std::future<std::string> start(CancellationToken token = CancellationToken()) {
        const int before = launcher.launches.load();
        auto future = std::async(std::launch::async, [this, token] {
            return pool.run(browser->authenticate(authorize, callbackURL, token));
        });
        while (launcher.launches.load() == before && future.wait_for(std::chrono::milliseconds(5)) ==
                                                            std::future_status::timeout) {
        }
        return future;
    }
    static Code failureOf(std::future<std::string>& f) {
        try {
            f.get();
        } catch (const AccountAuthFailure& failure) {
            return failure.code();
        }
        ADD_FAILURE() << "no failure";
        return Code::network;
    }

    // The pool outlives the time limits: their parked waits end (and leave the
    // pool) when `time` is destroyed.
    testing::AccountTestPool pool;
    ManualTimeLimit time;
    FakeLauncher launcher;
    std::shared_ptr<NativeAccountWebAuthentication> browser =
        NativeAccountWebAuthentication::make({.launcher = launcher.launcher(), .timeLimit = time.limit()});
};

TEST_F(BrowserSessionTest, ReturnsTheFirstCallbackUnchangedAndIgnoresOthers) {
    auto session = start();
    browser->deliver("https://elsewhere.test/?code=1"); // another scheme: dropped
    browser->deliver("nimbra://auth/callback?code=a+b%20&state=s");
    browser->deliver("nimbra://auth/callback?code=late");
    EXPECT_EQ(session.get(), "nimbra://auth/callback?code=a+b%20&state=s");
    // A URL with nobody waiting is dropped; a new session starts cleanly.
    browser->deliver("nimbra://auth/callback?code=stray");
    auto next = start();
    browser->deliver("nimbra://auth/callback?code=2");
    EXPECT_EQ(next.get(), "nimbra://auth/callback?code=2");
}

TEST_F(BrowserSessionTest, BusyCancelTimeOutAndBrowserFailures) {
    auto first = start();
    EXPECT_THROW(pool.run(browser->authenticate(authorize, callbackURL, CancellationToken())), AccountAuthFailure);
    browser->cancel();
    EXPECT_EQ(failureOf(first), Code::cancelled);
    browser->cancel(); // nothing running: nothing happens

    CancellationToken token;
    auto byCaller = start(token);
    token.cancel();
    EXPECT_EQ(failureOf(byCaller), Code::cancelled);

    auto timedOut = start();
    time.expire();
    EXPECT_EQ(failureOf(timedOut), Code::cancelled);

    auto exitedBadly = start();
    launcher.exit(3);
    EXPECT_EQ(failureOf(exitedBadly), Code::browserUnavailable);

    auto exitedWell = start();
    launcher.exit(0); // xdg-open is done; the browser is still showing the page
    browser->deliver("nimbra://auth/callback?code=3");
    EXPECT_EQ(exitedWell.get(), "nimbra://auth/callback?code=3");

    launcher.startable = false;
    auto notStarted = start();
    EXPECT_EQ(failureOf(notStarted), Code::browserUnavailable);

    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(pool.run(browser->authenticate(authorize, callbackURL, cancelled)), CancellationError);
}

TEST_F(BrowserSessionTest, CancelRacingTheCallbackCompletesOnce) {
    for (int round = 0; round < 200; ++round) {
        auto session = start();
        std::thread a([&] { browser->deliver("nimbra://auth/callback?code=r"); });
        std::thread b([&] { browser->cancel(); });
        a.join();
        b.join();
        try {
            EXPECT_EQ(session.get(), "nimbra://auth/callback?code=r");
        } catch (const AccountAuthFailure& failure) {
            EXPECT_EQ(failure.code(), Code::cancelled);
        }
    }
}

TEST_F(BrowserSessionTest, XdgOpenFailureIsBrowserUnavailable) {
    // A real spawn of xdg-open with no browser and no desktop: it exits non-zero.
    const char* path = std::getenv("PATH");
    const std::string emptyDir = std::filesystem::temp_directory_path() / ("nimbra-no-browser-" + std::to_string(getpid()));
    std::filesystem::create_directories(emptyDir);
    setenv("BROWSER", (emptyDir + "/missing-browser").c_str(), 1);
    auto real = NativeAccountWebAuthentication::make({.launcher = {}, .timeLimit = time.limit()});
    auto session = std::async(std::launch::async, [&] {
        return pool.run(real->authenticate(authorize, callbackURL, CancellationToken()));
    });
    EXPECT_EQ(failureOf(session), Code::browserUnavailable);
    unsetenv("BROWSER");
    (void)path;
    std::filesystem::remove_all(emptyDir);
}

class InstanceChannelTest : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("nimbra-channel-" + std::to_string(getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::path socket = dir / "nimbra" / "instance.socket";
    testing::AccountTestPool pool;
    std::mutex mutex;
    std::vector<std::string> received; // guarded by mutex

    ~InstanceChannelTest() override { std::filesystem::remove_all(dir); }

    InstanceChannel::Receiver receiver() {
        return [this](std::string url) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(url));
        };
    }
    // Opens a URL through the real launcher with dir/bin first in PATH (where
    // a test put its fake xdg-open) and NIMBRA_FAKE_XDG_OPEN_LOG naming
    // `log`; the fake's exit status, none when it did not start or end.
    std::optional<int> launchThroughFakeXdgOpen(const std::filesystem::path& log) {
        const std::string path = std::getenv("PATH");
        ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
        ::setenv("NIMBRA_FAKE_XDG_OPEN_LOG", log.c_str(), 1);
        // Shared with the launcher's waiting thread, which may outlive a
        // failed test.
        auto exited = std::make_shared<std::promise<int>>();
        const bool launched = NativeAccountWebAuthentication::openWithXdgOpen(
            "https://idp.nimbra.test/oauth2/authorize", [exited](int status) { exited->set_value(status); });
        ::setenv("PATH", path.c_str(), 1);
        ::unsetenv("NIMBRA_FAKE_XDG_OPEN_LOG");
        if (!launched) return std::nullopt;
        auto status = exited->get_future();
        if (status.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
        return status.get();
    }
    std::vector<std::string> receivedAfter(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex);
                if (received.size() >= count) return received;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mutex);
        return received;
    }
};

TEST_F(InstanceChannelTest, DeliversOneURLPerConnectionAndRefusesOversizedOnes) {
    std::filesystem::create_directories(dir);
    auto channel = InstanceChannel::listen(pool.executor(), receiver(), {.socketPath = socket});
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(std::filesystem::status(socket.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // A second instance does not take the socket over.
    EXPECT_EQ(InstanceChannel::listen(pool.executor(), receiver(), {.socketPath = socket}), nullptr);

    EXPECT_TRUE(InstanceChannel::forwardToRunningInstance("nimbra://auth/callback?code=1", socket));
    const std::string atLimit = "nimbra://auth/callback?code=" + std::string(16 * 1024 - 28, 'c');
    ASSERT_EQ(atLimit.size(), 16u * 1024);
    EXPECT_TRUE(InstanceChannel::forwardToRunningInstance(atLimit, socket));
    // Each forward is a connection of its own, served on the pool: they may
    // arrive in either order.
    std::vector<std::string> delivered = receivedAfter(2);
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::string>{"nimbra://auth/callback?code=1", atLimit}));
    EXPECT_FALSE(InstanceChannel::forwardToRunningInstance(atLimit + "c", socket));

    // A peer that sends more than the limit by hand is refused whole.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.string().copy(address.sun_path, socket.string().size());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string big(16 * 1024 + 1, 'x');
        (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
    EXPECT_TRUE(InstanceChannel::forwardToRunningInstance("nimbra://auth/callback?code=after", socket));
    EXPECT_EQ(receivedAfter(3).back(), "nimbra://auth/callback?code=after");
    EXPECT_EQ(receivedAfter(3).size(), 3u);

    channel->stop();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(InstanceChannel::forwardToRunningInstance("nimbra://auth/callback?code=2", socket));
}

// Whether an instance runs is settled before the link is looked at: a link
// the channel does not carry is refused while one runs, never taken for
// "nobody runs" (which would start a second copy of the program).
TEST_F(InstanceChannelTest, ALinkTheChannelDoesNotCarryIsRefusedWhileAnInstanceRuns) {
    using Handoff = InstanceChannel::Handoff;
    const std::string tooLong = "nimbra://auth/callback?code=" + std::string(16 * 1024, 'c');
    std::filesystem::create_directories(dir);
    EXPECT_EQ(InstanceChannel::handToRunningInstance("nimbra://meetings", socket), Handoff::noInstance);
    EXPECT_EQ(InstanceChannel::handToRunningInstance(tooLong, socket), Handoff::noInstance);
    EXPECT_EQ(InstanceChannel::handToRunningInstance("", socket), Handoff::noInstance);

    auto recorder = std::make_shared<log::RecordingSink>();
    const log::ScopedSink sink(recorder);
    auto channel = InstanceChannel::listen(pool.executor(), receiver(), {.socketPath = socket});
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(InstanceChannel::handToRunningInstance(tooLong, socket), Handoff::refused);
    EXPECT_EQ(InstanceChannel::handToRunningInstance("", socket), Handoff::refused);
    EXPECT_EQ(InstanceChannel::handToRunningInstance("nimbra://meetings", socket), Handoff::delivered);
    EXPECT_EQ(receivedAfter(1), std::vector<std::string>{"nimbra://meetings"});
    const std::vector<std::string> lines = recorder->lines("com.tolvane.Nimbra", "InstanceChannel");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "instance_message_refused reason=too_long bytes=16412"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "instance_message_refused reason=empty bytes=0"), lines.end());
    channel->stop();
}

sockaddr_un channelAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, path.string().size());
    return address;
}

TEST_F(InstanceChannelTest, RefusesAForeignPeerAndReplacesAStaleSocket) {
    std::filesystem::create_directories(socket.parent_path());
    // A socket file left by a crashed instance.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = channelAddress(socket);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto channel = InstanceChannel::listen(pool.executor(), receiver(),
                                           {.socketPath = socket, .acceptedUidForTesting = ::getuid() + 1});
    ASSERT_NE(channel, nullptr);
    // The stale file was replaced: a live listener answers at the path.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = channelAddress(socket);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // Whether the forwarder's write completes depends on how soon the
    // listener drops the refused peer, so only what arrives is checked.
    (void)InstanceChannel::forwardToRunningInstance("nimbra://auth/callback?code=1", socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(received.empty());
    channel->stop();
}

// This process's descriptors that are Unix sockets named `path` (the
// listening socket and the connections it accepted).
std::vector<int> channelDescriptors(const std::filesystem::path& path) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX) {
            continue;
        }
        if (length > offsetof(sockaddr_un, sun_path) && std::string(address.sun_path) == path.string()) {
            found.push_back(fd);
        }
    }
    return found;
}

// A browser started for sign-in may outlive Nimbra: it must hold nothing of
// ours (above all not the channel's socket, which would make the next
// instance believe this one still runs). A fake xdg-open first in PATH
// records the descriptors it was started with.
TEST_F(InstanceChannelTest, TheBrowserLaunchHoldsOnlyTheStandardDescriptors) {
    std::filesystem::create_directories(dir / "bin");
    const std::filesystem::path log = dir / "xdg-open.log";
    {
        std::ofstream script(dir / "bin" / "xdg-open");
        script << "#!/bin/sh\n"
                  "# The descriptors this program was started with, but the one the shell reads it through.\n"
                  "open=\"\"\n"
                  "n=0\n"
                  "while [ \"$n\" -lt 1024 ]; do\n"
                  "  if [ -e \"/proc/$$/fd/$n\" ] && ! [ \"/proc/$$/fd/$n\" -ef \"$0\" ]; then open=\"$open $n\"; fi\n"
                  "  n=$((n + 1))\n"
                  "done\n"
                  "echo \"$open\" >\"$NIMBRA_FAKE_XDG_OPEN_LOG\"\n";
    }
    std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    auto channel = InstanceChannel::listen(pool.executor(), receiver(), {.socketPath = socket});
    ASSERT_NE(channel, nullptr);
    // A connection the channel has accepted and is still reading.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = channelAddress(socket);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::vector<int> ours;
    for (int i = 0; i < 400 && ours.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ours = channelDescriptors(socket);
    }
    ASSERT_EQ(ours.size(), 2u) << "the listening socket and one accepted connection";
    for (const int fd : ours) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    // Something else in the process opened without close-on-exec.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);

    EXPECT_EQ(launchThroughFakeXdgOpen(log), 0);
    std::ifstream in(log);
    std::set<int> held;
    for (int fd; in >> fd;) held.insert(fd);
    EXPECT_EQ(held, (std::set<int>{0, 1, 2}));

    ::close(inheritable);
    ::close(client);
    channel->stop();
}

// A listener at the socket path as another user would have it: the socket
// file bound by this user, the listening done after dropping to `nobody`, so
// that only SO_PEERCRED tells it apart. Stopped and reaped by its PID.
class ForeignListener {
public:
    explicit ForeignListener(const std::filesystem::path& path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const sockaddr_un address = channelAddress(path);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
            if (::listen(fd, 8) != 0 || ::write(ready[1], "r", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        listening_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

// A callback is written only to a socket of this user's, in a folder of this
// user's that nobody else may enter, whose listener runs as this user; and
// `listen` takes none of the others for a running instance.
TEST_F(InstanceChannelTest, ForwardingTrustsOnlyThisUsersPrivateListener) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root: files of another user are made with chown, "
                        "and the foreign listener drops to nobody";
    }
    std::filesystem::create_directories(dir);
    auto channel = InstanceChannel::listen(pool.executor(), receiver(), {.socketPath = socket});
    ASSERT_NE(channel, nullptr);
    const std::filesystem::path folder = socket.parent_path();
    const std::string url = "nimbra://auth/callback?code=secret&state=s";
    struct Row {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> repair;
    };
    const std::vector<Row> rows{
        {"a folder others may enter", [&] { ::chmod(folder.c_str(), 0711); }, [&] { ::chmod(folder.c_str(), 0700); }},
        {"a folder of another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
         [&] { ::chown(folder.c_str(), 0, 0); }},
        {"a socket file of another user", [&] { ASSERT_EQ(::lchown(socket.c_str(), 65534, 65534), 0); },
         [&] { ::lchown(socket.c_str(), 0, 0); }},
    };
    for (const Row& row : rows) {
        row.spoil();
        EXPECT_FALSE(InstanceChannel::forwardToRunningInstance(url, socket)) << row.name;
        row.repair();
    }
    // A link in a private folder to the real socket.
    const std::filesystem::path linked = dir / "linked" / "instance.socket";
    std::filesystem::create_directories(linked.parent_path());
    ::chmod(linked.parent_path().c_str(), 0700);
    std::filesystem::create_symlink(socket, linked);
    EXPECT_FALSE(InstanceChannel::forwardToRunningInstance(url, linked));
    // The control: repaired, the same forwarding reaches the channel.
    EXPECT_TRUE(InstanceChannel::forwardToRunningInstance(url, socket));
    EXPECT_EQ(receivedAfter(1), (std::vector<std::string>{url}));

    // A listener of another user in a private folder of ours.
    const std::filesystem::path foreignSocket = dir / "foreign" / "instance.socket";
    std::filesystem::create_directories(foreignSocket.parent_path());
    ::chmod(foreignSocket.parent_path().c_str(), 0700);
    ForeignListener foreign(foreignSocket);
    ASSERT_TRUE(foreign.listening());
    EXPECT_FALSE(InstanceChannel::forwardToRunningInstance(url, foreignSocket));
    // It is no instance of ours: `listen` replaces it instead of giving way.
    auto replacing = InstanceChannel::listen(pool.executor(), receiver(), {.socketPath = foreignSocket});
    ASSERT_NE(replacing, nullptr);
    EXPECT_TRUE(InstanceChannel::forwardToRunningInstance(url + "2", foreignSocket));
    EXPECT_EQ(receivedAfter(2), (std::vector<std::string>{url, url + "2"}));
    replacing->stop();
    channel->stop();
}

// The program blocks SIGTERM, SIGINT and SIGHUP in every thread to read them
// from a signalfd; the browser xdg-open starts must not inherit that mask, or
// it would ignore the session's own SIGTERM at logout. A fake xdg-open
// records the blocked set it was started with (in Python: a POSIX shell may
// clear the mask itself and hide the fault).
TEST_F(InstanceChannelTest, TheBrowserLaunchStartsWithNoSignalBlocked) {
    std::filesystem::create_directories(dir / "bin");
    const std::filesystem::path log = dir / "xdg-open-signals.log";
    {
        std::ofstream script(dir / "bin" / "xdg-open");
        script << "#!/usr/bin/env python3\n"
                  "import os\n"
                  "blocked = [l for l in open('/proc/self/status') if l.startswith('SigBlk:')]\n"
                  "open(os.environ['NIMBRA_FAKE_XDG_OPEN_LOG'], 'w').write(''.join(blocked))\n";
    }
    std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    sigset_t termination;
    sigemptyset(&termination);
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signo);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &termination, &previous), 0);

    const std::optional<int> status = launchThroughFakeXdgOpen(log);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(status, 0);
    std::ifstream in(log);
    std::stringstream blocked;
    blocked << in.rdbuf();
    EXPECT_EQ(blocked.str(), "SigBlk:\t0000000000000000\n");
}

} // namespace
} // namespace nimbra::nativeaccountwebauthenticationtest
