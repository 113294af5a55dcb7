// The desktop browser session and the instance channel that brings the
// callback back.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "adapters/account/AccountAdapterTestSupport.hpp"
#include "adapters/account/NativeAccountWebAuthentication.hpp"
#include "adapters/desktop/InstanceChannel.hpp"
#include "application/account/AccountPolicyFixtures.hpp"

namespace nimbra {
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
    EXPECT_EQ(receivedAfter(2), (std::vector<std::string>{"nimbra://auth/callback?code=1", atLimit}));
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

TEST_F(InstanceChannelTest, RefusesAForeignPeerAndReplacesAStaleSocket) {
    std::filesystem::create_directories(socket.parent_path());
    // A socket file left by a crashed instance.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.string().copy(address.sun_path, socket.string().size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto channel = InstanceChannel::listen(pool.executor(), receiver(),
                                           {.socketPath = socket, .acceptedUidForTesting = ::getuid() + 1});
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(InstanceChannel::forwardToRunningInstance("nimbra://auth/callback?code=1", socket));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(received.empty());
    channel->stop();
}

} // namespace
} // namespace nimbra
