// The whole browser sign-in on a desktop, every piece real: the authorize URL
// opened with xdg-open in a private desktop session (the XDG directories,
// session bus and keyring of tests/support/keyring/run-with-keyring), a
// stand-in browser as BROWSER that loads it at the loopback identity provider
// and hands the callback back to the desktop, the committed desktop entry
// made the nimbra: handler with xdg-mime, running a handler program as
// `nimbra %u` that forwards the URL over the instance channel, and the
// session stored in the keyring.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/account/AccountAdapterTestSupport.hpp"
#include "adapters/account/CognitoAccountAuth.hpp"
#include "adapters/account/CurlAccountOAuthTransport.hpp"
#include "adapters/account/NativeAccountWebAuthentication.hpp"
#include "adapters/account/SecretServiceAccountSessionStore.hpp"
#include "adapters/desktop/InstanceChannel.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "adapters/keyring/SecretServiceKeyring.hpp"
#include "application/account/AccountPolicyFixtures.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/identity/IdentityProviderServer.hpp"

extern char** environ;

namespace nimbra::desktopsignintest {
namespace {

namespace fs = std::filesystem;
using testing::AccountTestPool;
using testing::IdentityProviderServer;
using testing::TestCertificateAuthority;

const std::string desktopEntry = "com.tolvane.Nimbra.desktop";

// Runs a program (found on PATH) to its end; its exit status, 127 when it
// cannot be started.
int runProgram(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 127;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class DesktopSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        NIMBRA_REQUIRE_KEYRING_SESSION("unlocked");
        const char* home = std::getenv("HOME");
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        ASSERT_TRUE(home && dataHome);
        root_ = fs::path(home) / "desktop";
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "share");
        fs::create_directories(root_ / "xdg");
        fs::create_directories(fs::path(dataHome) / "applications");

        // The desktop entry exactly as committed; its `nimbra` is the handler
        // program, on a PATH of our own.
        fs::copy_file(NIMBRA_DESKTOP_ENTRY, fs::path(dataHome) / "applications" / desktopEntry,
                      fs::copy_options::overwrite_existing);
        fs::remove(root_ / "bin" / "nimbra");
        fs::create_symlink(NIMBRA_TEST_URL_HANDLER, root_ / "bin" / "nimbra");
        fs::remove(root_ / "browser.log");
        const std::string path = (root_ / "bin").string() + ":" + std::getenv("PATH");

        // Only this session's applications count (no system browser or
        // handler), on a plain desktop without its own URL opener. xdg-open
        // hands a URL to its scheme's desktop entry only in a graphical
        // session; the display named is never connected to.
        setenv("PATH", path.c_str(), 1);
        setenv("XDG_DATA_DIRS", (root_ / "share").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root_ / "xdg").c_str(), 1);
        setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);
        setenv("WAYLAND_DISPLAY", "nimbra-test-display", 1);
        setenv("BROWSER", NIMBRA_TEST_BROWSER, 1);
        setenv("NIMBRA_TEST_BROWSER_CA_FILE", TestCertificateAuthority::shared().certificateFile().c_str(), 1);
        setenv("NIMBRA_TEST_BROWSER_CONNECT_TO", idp_.connectTo().c_str(), 1);
        setenv("NIMBRA_TEST_BROWSER_LOG", (root_ / "browser.log").c_str(), 1);

        ASSERT_EQ(runProgram({"xdg-mime", "default", desktopEntry, "x-scheme-handler/nimbra"}), 0);

        pool_ = std::make_unique<AccountTestPool>(3);
        browser_ = NativeAccountWebAuthentication::make();
        channel_ = InstanceChannel::listen(pool_->executor(),
                                           [browser = browser_](std::string url) { browser->deliver(url); });
        ASSERT_TRUE(channel_) << "the instance channel did not start";
        auth_ = makeService();
        // Each case starts signed out (the cases share one keyring).
        auto store = std::make_shared<SecretServiceAccountSessionStore>(keyring::SecretServiceKeyring::start());
        pool_->run(store->remove());
    }

    void TearDown() override {
        // A sign-in still waiting for its callback (a failed case) ends now.
        if (browser_) browser_->cancel();
        // Everything bound to the pool's executor goes before the pool.
        if (channel_) channel_->stop();
        channel_.reset();
        auth_.reset();
        browser_.reset();
        pool_.reset();
    }

    // The service as the program builds it, on a fresh keyring connection.
    std::shared_ptr<CognitoAccountAuth> makeService() {
        CurlAccountOAuthTransport::Options options;
        options.origin = testing::testURL(std::string(IdentityProviderServer::origin));
        options.connectToForTesting = {idp_.connectTo()};
        http::CurlTestingSeam seam;
        seam.extraCertificateAuthorityFile = TestCertificateAuthority::shared().certificateFile().string();
        seam.timeLimit = std::chrono::milliseconds(10'000);
        options.testingSeam = seam;
        CognitoAccountAuth::Collaborators c;
        c.store = std::make_shared<SecretServiceAccountSessionStore>(keyring::SecretServiceKeyring::start());
        c.transport = std::make_shared<CurlAccountOAuthTransport>(
            http::CurlEngine::make(pool_->executor(), {.connectionsKept = 0}), std::move(options));
        c.browser = browser_;
        return CognitoAccountAuth::make(pool_->executor(), configuration_, std::move(c));
    }

    // The stand-in browser's steps once it has ended (its last line names
    // xdg-open's status). The sign-in may end before the browser does: the
    // channel delivers the callback while xdg-open is still returning.
    std::vector<std::string> browserLog() const {
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            lines = linesOf(root_ / "browser.log");
            if (!lines.empty() && lines.back().starts_with("handed over")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }

    fs::path root_;
    IdentityProviderServer idp_;
    ManagedServiceConfiguration configuration_ =
        testing::accountConfiguration(std::string(IdentityProviderServer::origin));
    std::unique_ptr<AccountTestPool> pool_;
    std::shared_ptr<NativeAccountWebAuthentication> browser_;
    std::shared_ptr<InstanceChannel> channel_;
    std::shared_ptr<CognitoAccountAuth> auth_;
};

TEST_F(DesktopSignInTest, BrowserSignInCompletesIntoTheKeyring) {
    const AccountProfile profile = pool_->run(auth_->signIn(CancellationToken()), std::chrono::seconds(60));
    EXPECT_EQ(profile.subject, "subject-1");
    EXPECT_EQ(profile.email, "user@example.com");

    // The browser loaded the authorize page, was redirected to the callback
    // and handed it to the desktop, which ran the handler successfully.
    const auto log = browserLog();
    ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0].rfind("opened https://idp.nimbra.test/oauth2/authorize?", 0), 0u) << log[0];
    EXPECT_EQ(log[1], "loaded status=302");
    EXPECT_EQ(log[2].rfind("redirected nimbra://auth/callback?code=", 0), 0u) << log[2];
    EXPECT_EQ(log[3], "handed over status=0");
    EXPECT_EQ(idp_.requestsTo("authorize").size(), 1u);
    EXPECT_EQ(idp_.requestsTo("token").size(), 1u);

    // The session is in the keyring: a new service (as after a restart)
    // restores it from there.
    auto restarted = makeService();
    const AccountState state = pool_->run(restarted->restore(CancellationToken()));
    ASSERT_TRUE(state.isSignedIn());
    EXPECT_EQ(*state.profile(), profile);
    EXPECT_EQ(idp_.requestsTo("token").size(), 1u) << "restoring needed no new token";
}

TEST_F(DesktopSignInTest, RefusalAtTheIdentityProviderEndsTheSignInAsCancelled) {
    idp_.denyNextAuthorization();
    AccountAuthFailure::Code code = AccountAuthFailure::Code::network;
    try {
        pool_->run(auth_->signIn(CancellationToken()), std::chrono::seconds(60));
        ADD_FAILURE() << "the sign-in succeeded";
    } catch (const AccountAuthFailure& failure) {
        code = failure.code();
    }
    EXPECT_EQ(code, AccountAuthFailure::Code::cancelled);
    const auto log = browserLog();
    ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
    EXPECT_NE(log[2].find("error=access_denied"), std::string::npos) << log[2];
    EXPECT_TRUE(idp_.requestsTo("token").empty());
    EXPECT_EQ(pool_->run(makeService()->restore(CancellationToken())).kind(), AccountState::Kind::signedOut);
}

} // namespace
} // namespace nimbra::desktopsignintest
