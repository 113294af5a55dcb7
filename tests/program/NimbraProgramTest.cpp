// The `nimbra` program as a user starts it, on a private X server with a
// window manager (tests/support/x11/with-xvfb --openbox): the console window
// appears; with a tray host the tray icon docks, without one a second launch
// is the way back to the console; a second launch hands its URL to the first
// and ends; SIGTERM, SIGINT and SIGHUP end an idle program with status 0;
// signed in and recording, SIGTERM stops the meeting, saves it and exits 0.
//
// Every program runs with a runtime, configuration and home directory of its
// own, no session bus, no system bus and no sound server, so nothing leaks in
// from the machine and nothing it starts outlives the test; the recording
// case brings its own keyring, workspace server and sound server.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/account/BundleConfiguration.hpp"
#include "adapters/account/SecretServiceAccountSessionStore.hpp"
#include "adapters/keyring/SecretServiceKeyring.hpp"
#include "adapters/update/UpdateProgramCheck.hpp"
#include "application/account/AccountOAuthPolicy.hpp"
#include "domain/Account.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/json/Json.hpp"
#include "support/ChildProcess.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/audio/PulseAudioTestServer.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace nimbra::programtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sanitizer build starts slowly on a loaded machine: generous limits, each
// wait ends as soon as its condition holds.
constexpr auto startLimit = 60s;
constexpr auto quitLimit = 30s;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// The exit status of `pid` once it ended within `limit` (-1: a signal ended
// it); none while it still runs.
std::optional<int> exitWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ended < 0 && errno != EINTR) return -2;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() {
        // Short: the instance channel's socket path must fit a socket
        // address.
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-p-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        for (const char* sub : {"runtime", "config", "home", "logs"}) std::filesystem::create_directories(dir_ / sub);
        // The instance channel insists on a runtime directory closed to others.
        ::chmod((dir_ / "runtime").c_str(), 0700);
    }

    ~ProgramTest() override {
        for (const pid_t pid : started_) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                testing::waitForExit(pid);
            }
        }
        std::filesystem::remove_all(dir_);
    }

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server: run under tests/support/x11/with-xvfb";
        ASSERT_NE(std::getenv("NIMBRA_WINDOW_MANAGER"), nullptr) << "run under with-xvfb --openbox";
    }

    std::vector<std::string> environment() const {
        auto env = testing::inheritedEnvironment([](std::string_view entry) {
            for (const std::string_view name :
                 {"XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "HOME=", "DBUS_SESSION_BUS_ADDRESS=",
                  "DBUS_SYSTEM_BUS_ADDRESS=", "PULSE_SERVER=", "QT_QPA_PLATFORM=", "ASAN_OPTIONS="}) {
                if (entry.starts_with(name)) return true;
            }
            return false;
        });
        env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
        env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
        env.push_back("XDG_DATA_HOME=" + (dir_ / "home" / "data").string());
        env.push_back("HOME=" + (dir_ / "home").string());
        // Nothing to autolaunch or to reach: no buses, no sound server.
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-session-bus").string());
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "no-system-bus").string());
        env.push_back("PULSE_SERVER=unix:" + (dir_ / "no-sound-server").string());
        env.push_back("QT_QPA_PLATFORM=xcb");
        // libxkbcommon-x11 trips ASan's strict string checks (docs/TRAPS.md).
        env.push_back("ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=0");
        // A test's own services replace the missing ones.
        for (const std::string& entry : overrides_) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(env, [&](const std::string& present) { return present.starts_with(name); });
            env.push_back(entry);
        }
        return env;
    }

    pid_t launch(std::vector<std::string> arguments = {}) {
        std::vector<std::string> argv{NIMBRA_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const pid_t pid = testing::spawnProcess(argv, environment(), log());
        started_.push_back(pid);
        return pid;
    }

    std::filesystem::path log() const { return dir_ / "logs" / "nimbra.log"; }

    // A tool's standard output (and errors), once it ended.
    std::string tool(std::vector<std::string> argv) {
        const auto path = testing::findProgram(argv.front());
        if (!path) throw std::runtime_error(argv.front() + " is not installed (scripts/install-deps)");
        argv.front() = path->string();
        const std::filesystem::path output = dir_ / "logs" / "tool.out";
        std::filesystem::remove(output);
        testing::waitForExit(testing::spawnProcess(argv, testing::inheritedEnvironment(), output));
        return testing::readTextFile(output);
    }

    // The viewable top-level windows titled "Nimbra" (the console).
    std::vector<std::string> consoleWindows() {
        std::istringstream lines(tool({"xdotool", "search", "--onlyvisible", "--name", "^Nimbra$"}));
        std::vector<std::string> windows;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
            // The tray icon's window carries the same name: the console is
            // the large one.
            const std::string geometry = tool({"xdotool", "getwindowgeometry", line});
            const auto at = geometry.find("Geometry: ");
            if (at != std::string::npos && std::atoi(geometry.c_str() + at + 10) >= 200) windows.push_back(line);
        }
        return windows;
    }

    // Closes the console as a user does: the window manager's close (Alt+F4
    // in openbox), which asks the window to close.
    void closeConsole(const std::string& window) {
        tool({"xdotool", "windowactivate", "--sync", window});
        tool({"xdotool", "key", "--clearmodifiers", "alt+F4"});
    }

    std::filesystem::path dir_;
    std::vector<pid_t> started_;
    // "NAME=value" entries that replace the program's defaults.
    std::vector<std::string> overrides_;
};

TEST_F(ProgramTest, WithoutATrayTheConsoleAppearsAndASecondLaunchBringsItBack) {
    const pid_t first = launch();
    ASSERT_TRUE(eventually([&] { return consoleWindows().size() == 1; }, startLimit))
        << "no console window; the program's output:\n"
        << testing::readTextFile(log());
    const std::string console = consoleWindows().front();

    // Closing the console keeps the program running.
    closeConsole(console);
    ASSERT_TRUE(eventually([&] { return consoleWindows().empty(); }, 10s)) << "the console did not close";
    EXPECT_FALSE(exitWithin(first, 1s)) << "closing the console ended the program";

    // A bare second launch hands over to the first and ends at once.
    const pid_t second = launch();
    EXPECT_EQ(exitWithin(second, quitLimit), 0);
    ASSERT_TRUE(eventually([&] { return consoleWindows().size() == 1; }, 10s))
        << "the second launch did not bring the console back";

    // So does a nimbra:// URL that is not a sign-in answer.
    closeConsole(consoleWindows().front());
    ASSERT_TRUE(eventually([&] { return consoleWindows().empty(); }, 10s));
    const pid_t third = launch({"nimbra://meetings"});
    EXPECT_EQ(exitWithin(third, quitLimit), 0);
    EXPECT_TRUE(eventually([&] { return consoleWindows().size() == 1; }, 10s))
        << "the URL did not reach the running instance";

    ASSERT_EQ(::kill(first, SIGINT), 0);
    EXPECT_EQ(exitWithin(first, quitLimit), 0) << testing::readTextFile(log());
}

// A link the channel does not carry (over 16 KiB, or empty) given to a
// second launch is refused with a line saying so; the second launch never
// starts a copy of its own beside the running one.
TEST_F(ProgramTest, ASecondLaunchWithALinkTheChannelDoesNotCarryIsRefused) {
    const pid_t first = launch();
    ASSERT_TRUE(eventually([&] { return consoleWindows().size() == 1; }, startLimit)) << testing::readTextFile(log());
    const std::vector<std::string> links{"nimbra://auth/callback?code=" + std::string(16 * 1024, 'c'), ""};
    for (const std::string& link : links) {
        const pid_t second = launch({link});
        EXPECT_EQ(exitWithin(second, quitLimit), 1) << link.size() << " bytes: " << testing::readTextFile(log());
    }
    const std::string output = testing::readTextFile(log());
    EXPECT_NE(output.find("nimbra: the running Nimbra was not given this link (16412 bytes"), std::string::npos)
        << output;
    EXPECT_NE(output.find("nimbra: the running Nimbra was not given this link (0 bytes"), std::string::npos) << output;
    EXPECT_EQ(consoleWindows().size(), 1u);
    EXPECT_FALSE(exitWithin(first, 1s)) << "the running instance ended";

    // The running instance still takes a good link.
    closeConsole(consoleWindows().front());
    ASSERT_TRUE(eventually([&] { return consoleWindows().empty(); }, 10s));
    EXPECT_EQ(exitWithin(launch({"nimbra://meetings"}), quitLimit), 0);
    EXPECT_TRUE(eventually([&] { return consoleWindows().size() == 1; }, 10s));

    ASSERT_EQ(::kill(first, SIGINT), 0);
    EXPECT_EQ(exitWithin(first, quitLimit), 0) << testing::readTextFile(log());
}

// `nimbra --version` answers as the updater's check of a new version runs
// it: no environment at all (no display, no runtime directory), nothing
// started, the version line of the Info.json beside the program.
TEST(ProgramVersionTest, AnswersWithoutAnEnvironmentAndStartsNothing) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-v-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path output = std::filesystem::path(pattern) / "version.out";
    const pid_t pid = testing::spawnProcess({NIMBRA_PROGRAM, "--version"}, {}, output);
    EXPECT_EQ(exitWithin(pid, quitLimit), 0);
    const std::string expected =
        programVersionLine(readBundleInfo(std::filesystem::path(NIMBRA_PROGRAM).parent_path())) + "\n";
    EXPECT_EQ(testing::readTextFile(output), expected);
    EXPECT_EQ(expected.rfind("Nimbra ", 0), 0u);
    std::filesystem::remove_all(pattern);
}

TEST_F(ProgramTest, SigtermEndsAnIdleProgramWithStatusZero) {
    const pid_t program = launch();
    ASSERT_TRUE(eventually([&] { return consoleWindows().size() == 1; }, startLimit)) << testing::readTextFile(log());
    const auto asked = Clock::now();
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    EXPECT_EQ(exitWithin(program, quitLimit), 0) << testing::readTextFile(log());
    std::printf("SIGTERM to exit: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    // The instance channel's socket went with it: a new launch starts anew.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "runtime" / "nimbra" / "instance.socket"));
}

TEST_F(ProgramTest, WithATrayHostTheTrayIconDocks) {
    const auto trayer = testing::findProgram("trayer");
    ASSERT_TRUE(trayer) << "trayer is not installed (scripts/install-deps)";
    const pid_t host = testing::spawnProcess(
        {trayer->string(), "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24"},
        testing::inheritedEnvironment(), dir_ / "logs" / "trayer.log");
    started_.push_back(host);
    // The tray's own window ("panel", class trayer): icons dock below it.
    std::string panel;
    ASSERT_TRUE(eventually(
        [&] {
            std::istringstream found(tool({"xdotool", "search", "--name", "^panel$"}));
            return std::getline(found, panel) && !panel.empty() &&
                   panel.find_first_not_of("0123456789") == std::string::npos;
        },
        20s))
        << "trayer did not start";
    auto docked = [&] { return tool({"xwininfo", "-tree", "-id", panel}).find("\"Nimbra\"") != std::string::npos; };
    ASSERT_FALSE(docked());

    const pid_t program = launch();
    ASSERT_TRUE(eventually([&] { return consoleWindows().size() == 1; }, startLimit)) << testing::readTextFile(log());
    EXPECT_TRUE(eventually(docked, 20s)) << "no icon docked in the tray";

    ASSERT_EQ(::kill(program, SIGHUP), 0);
    EXPECT_EQ(exitWithin(program, quitLimit), 0) << testing::readTextFile(log());
}

// ---- A signed-in program that records --------------------------------------

// The program signed in to a workspace server of this test (its Info.json
// names the server; the test build trusts the test authority through the
// bundle's transport key), its session restored from a private keyring (run
// under tests/support/keyring/run-with-keyring) and its capture on a private
// sound server.
class ProgramRecordingTest : public ProgramTest {
protected:
    static constexpr const char* token = "token-a";
    static constexpr const char* account = "account-a";

    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped()) return;
        if (const char* session = std::getenv("NIMBRA_KEYRING_TEST_SESSION"); !session || std::string(session) != "unlocked") {
            GTEST_SKIP() << "needs a private keyring: run under tests/support/keyring/run-with-keyring";
        }
        sound_ = testing::PulseAudioTestServer::start();
        ASSERT_TRUE(sound_);
        server_ = std::make_unique<testing::WorkspaceServer>(testing::WorkspaceServerOptions{.tokens = {{token, account}}});

        // The API on port 443 of a name the test certificate carries, reached
        // on loopback.
        const std::filesystem::path bundle = dir_ / "bundle";
        std::filesystem::create_directories(bundle);
        json::Object transport;
        transport.add("certificateAuthorityFile", testing::TestCertificateAuthority::shared().certificateFile().string());
        json::Array connectTo;
        connectTo.push_back(json::Value("localhost:443:127.0.0.1:" + std::to_string(server_->port())));
        transport.add("connectTo", json::Value(std::move(connectTo)));
        json::Object info;
        info.add("NimbraCognitoDomain", std::string("https://idp.nimbra.test"));
        info.add("NimbraCognitoClientID", std::string("4f2a9c1b7d"));
        info.add("NimbraOAuthCallbackURL", std::string(ManagedServiceConfiguration::callbackURLString));
        info.add("NimbraAPIBaseURL", std::string("https://localhost/"));
        info.add("NimbraTestBuildTransport", json::Value(std::move(transport)));
        {
            std::ofstream file(bundle / "Info.json", std::ios::binary);
            file << json::write(json::Value(info));
            ASSERT_TRUE(file.good());
        }
        const auto configuration = ManagedServiceConfiguration::fromInfoDictionary(json::Value(std::move(info)));
        ASSERT_TRUE(configuration);

        storeSession(*configuration);
        overrides_ = {"DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
                      "PULSE_SERVER=" + sound_->address(), "NIMBRA_TEST_BUNDLE_DIRECTORY=" + bundle.string()};
    }

    // The signed-in session as a sign-in leaves it in the keyring, valid
    // for a day so that nothing is refreshed.
    void storeSession(const ManagedServiceConfiguration& configuration) {
        StoredAccountSession session;
        session.configurationID = AccountOAuthPolicy::configurationID(configuration);
        session.accessToken = token;
        session.refreshToken = AccountRefreshToken(std::string("refresh-a"));
        session.expiresAt = Date::fromUnixSeconds(static_cast<double>(std::time(nullptr)) + 86'400);
        session.profile.subject = account;
        session.profile.email = std::string("a@example.com");
        auto store = std::make_shared<SecretServiceAccountSessionStore>(keyring::SecretServiceKeyring::start());
        boost::asio::io_context io;
        auto saved = boost::asio::co_spawn(io, store->save(session, CancellationToken()), boost::asio::use_future);
        io.run();
        saved.get();
    }

    // The sessions documents the program wrote, by id, as stored now.
    std::vector<testing::StoredWorkspaceDocument> storedMeetings() {
        std::vector<std::string> ids;
        for (const auto& exchange : server_->exchanges()) {
            if (!exchange.applied) continue;
            try {
                const json::Value body = json::parse(exchange.request.body);
                const json::Value* collection = body.asObject().find("collection");
                const json::Value* id = body.asObject().find("id");
                if (!collection || !id || !collection->isString() || collection->asString() != "sessions") continue;
                if (std::find(ids.begin(), ids.end(), id->asString()) == ids.end()) ids.push_back(id->asString());
            } catch (const std::exception&) {
            }
        }
        std::vector<testing::StoredWorkspaceDocument> meetings;
        for (const std::string& id : ids) {
            if (auto stored = server_->storedDocument(account, "sessions", id)) meetings.push_back(*stored);
        }
        return meetings;
    }

    static std::string describe(const std::vector<testing::StoredWorkspaceDocument>& meetings) {
        std::string text = std::to_string(meetings.size()) + " meeting(s)";
        for (const auto& meeting : meetings) text += "\n" + meeting.id + " state \"" + stateOf(meeting) + "\": " + meeting.data.substr(0, 400);
        return text;
    }

    static std::string stateOf(const testing::StoredWorkspaceDocument& meeting) {
        try {
            // {"meeting": {"session": {"state": …}, …}, …}
            const json::Value data = json::parse(meeting.data);
            const json::Value* inner = data.asObject().find("meeting");
            const json::Value* session = inner && inner->isObject() ? inner->asObject().find("session") : nullptr;
            const json::Value* state = session && session->isObject() ? session->asObject().find("state") : nullptr;
            return state && state->isString() ? state->asString() : "";
        } catch (const std::exception&) {
            return "";
        }
    }

    std::unique_ptr<testing::PulseAudioTestServer> sound_;
    std::unique_ptr<testing::WorkspaceServer> server_;
};

TEST_F(ProgramRecordingTest, SigtermDuringARecordingStopsItSavesTheMeetingAndExitsWithStatusZero) {
    const pid_t program = launch();
    ASSERT_TRUE(eventually([&] { return consoleWindows().size() == 1; }, startLimit)) << testing::readTextFile(log());
    // Signed in: the workspace has been read with the stored session.
    ASSERT_TRUE(eventually([&] {
        for (const auto& exchange : server_->exchanges()) {
            if (exchange.accountID == account && exchange.status == 200) return true;
        }
        return false;
    }, startLimit)) << "the restored session never reached the workspace\n" << testing::readTextFile(log());

    // The start-up's reads have ended once the workspace stays quiet.
    std::size_t seen = server_->exchangeCount();
    ASSERT_TRUE(eventually([&] {
        std::this_thread::sleep_for(2s);
        const std::size_t now = server_->exchangeCount();
        return std::exchange(seen, now) == now;
    }, startLimit));

    // The console's start-or-stop key, as a user presses it. A press the
    // model refused (not ready yet) or that never reached the window leaves
    // no meeting behind, and only then is the key pressed again: a second
    // press after a start would stop it.
    const std::string console = consoleWindows().front();
    ASSERT_TRUE(eventually([&] {
        tool({"xdotool", "windowactivate", "--sync", console});
        tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+backslash"});
        return eventually([&] { return !storedMeetings().empty() || sound_->recordingStreams() > 0; }, 15s);
    }, startLimit)) << "the start key never started a meeting";
    ASSERT_TRUE(eventually([&] { return sound_->recordingStreams() > 0; }, 120s))
        << "no recording started: " << describe(storedMeetings());
    ASSERT_TRUE(eventually([&] {
        const auto meetings = storedMeetings();
        return meetings.size() == 1 && stateOf(meetings.front()) == "recording";
    }, 30s)) << "the recording meeting was not stored: " << describe(storedMeetings());
    sound_->play(testing::speechFixture("phraseA.wav"), "speakers");

    ASSERT_EQ(::kill(program, SIGTERM), 0);
    EXPECT_EQ(exitWithin(program, 90s), 0) << testing::readTextFile(log());
    const auto meetings = storedMeetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(stateOf(meetings.front()), "completed") << meetings.front().data;
    EXPECT_EQ(sound_->recordingStreams(), 0u) << "the capture outlived the program";
}

} // namespace nimbra::programtest
