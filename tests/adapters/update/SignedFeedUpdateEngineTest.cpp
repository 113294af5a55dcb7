// The update engine end to end against the loopback update host: a signed
// update goes from the feed to a new `current` version with its relaunch
// command recorded, and every refusal leaves the installation as it was.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/http/CurlEngine.hpp"
#include "adapters/update/SignedFeedUpdateEngine.hpp"
#include "adapters/update/UpdateFeedPeek.hpp"
#include "adapters/update/UpdateLeftovers.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/update/UpdateHost.hpp"

extern char** environ;

namespace nimbra::signedfeedupdateenginetest {

using testing::ArchiveEntry;
using testing::PublishedBuild;
using testing::UpdateHost;
namespace fs = std::filesystem;

// The owner's side: approves every step and records what it was told.
struct ApprovingOwner final : UpdateEngineDelegate, UpdateEngineUserDriver {
    std::vector<std::string> events;
    // The outer optional says whether the cycle has ended, the inner one whether it ended with an
    // error. A success is therefore an engaged outer value holding nullopt, which a single
    // optional could not tell from "still running".
    std::optional<std::optional<UpdateCycleError>> finished;
    // The two answers are given at different points: foundChoice before the download,
    // installChoice once the update is unpacked. A test that sets only installChoice to dismiss
    // gets an unpacked version that must be cleaned up again.
    UpdateChoice foundChoice = UpdateChoice::install;
    UpdateChoice installChoice = UpdateChoice::install;
    bool refuseInstall = false;

    void mayPerformUpdateCheck() override { events.push_back("mayCheck"); }
    void shouldProceedWithUpdate(const UpdateFeedItem& item) override { events.push_back("proceed " + item.versionText); }
    void willInstallUpdate(const UpdateFeedItem&) override {
        events.push_back("willInstall");
        // Throwing is how this delegate says no. The hook comes after the "ready" answer, so by
        // now the new version is already unpacked.
        if (refuseInstall) throw std::runtime_error("refused");
    }
    void didFinishUpdateCycle(const std::optional<UpdateCycleError>& error) override { finished = error; }

    void showUserInitiatedUpdateCheck(std::function<void()>) override {}
    void showUpdateFound(const UpdateFeedItem&, const UpdateUserState&, UpdateReply reply) override {
        events.push_back("found");
        // Replies from inside the callback, so a cycle runs through without further input from the
        // test.
        reply(foundChoice);
    }
    void showUpdateNotFound(std::function<void()>) override { events.push_back("notFound"); }
    void showUpdaterError(const std::string&, std::function<void()>) override {}
    void showDownloadInitiated(std::function<void()>) override { events.push_back("download"); }
    void showDownloadExpectedContentLength(std::uint64_t) override {}
    void showDownloadDidReceiveData(std::uint64_t) override {}
    void showDownloadDidStartExtractingUpdate() override { events.push_back("extracting"); }
    void showExtractionProgress(double) override {}
    void showReadyToInstallAndRelaunch(UpdateReply reply) override {
        events.push_back("ready");
        reply(installChoice);
    }
    void showInstallingUpdate() override { events.push_back("installing"); }
    void showUpdateInstalledAndRelaunched(bool, std::function<void()>) override {}
    void dismissUpdateInstallation() override {}
};

// Gives each test its own folder with a fake installation of build 100 in lib/nimbra, a loopback
// host to publish on, and an engine wired to both. Transfers run on a background thread through
// actors_, while main moves only when the test drives it with runUntil or runUntilIdle. Engines
// are made on demand, so a test can publish builds or choose a feed limit first.
class SignedFeedUpdateEngineTest : public ::testing::Test {
protected:
    // The order of the member declarations matters here: actors_ and work_ must exist before the
    // thread runs them. The work guard keeps run() from returning while there is nothing to do
    // yet.
    SignedFeedUpdateEngineTest() : work_(boost::asio::make_work_guard(actors_)), thread_([this] { actors_.run(); }) {
        folder_ = fs::temp_directory_path() / ("nimbra-engine-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process id and test name keep parallel runs apart. A folder left by an earlier process
        // with the same id is cleared first.
        fs::remove_all(folder_);
        fs::create_directories(root() / "1.0");
        std::ofstream(root() / "1.0" / "nimbra") << "old";
        // The link target is the bare folder name, relative to root(). The tests compare
        // read_symlink with "1.0" and not with a full path for this reason.
        fs::create_directory_symlink("1.0", root() / "current");
        fs::create_directories(folder_ / "tmp");
    }

    // Takes things down from the users to what they use. The engine goes first, as its quit
    // callback points at this fixture; main then runs what is still queued. The thread must be
    // joined before its member is destroyed, or the program would terminate, and the folder goes
    // last.
    ~SignedFeedUpdateEngineTest() override {
        engine_.reset();
        host.server().stop();
        main.runUntilIdle();
        work_.reset();
        actors_.stop();
        thread_.join();
        fs::remove_all(folder_);
    }

    fs::path root() const { return folder_ / "lib" / "nimbra"; }

    // Replaces the fixture's engine with a new one and starts it. The returned pointer shares
    // ownership with engine_, so a test can ask the engine about its state after a cycle.
    std::shared_ptr<SignedFeedUpdateEngine> makeEngine(std::chrono::milliseconds feedLimit = std::chrono::seconds(15)) {
        SignedFeedUpdateSettings settings;
        settings.feedURL = *URL::parse(host.feedURL());
        settings.publicKey = host.key().publicKey();
        // The published builds are measured against this number: 101 is an update, 100 is not.
        settings.installedBuild = 100;
        settings.installation = UpdateInstallation{root()};
        settings.temporaryParent = folder_ / "tmp";
        settings.transfer.timeLimit = feedLimit;
        settings.requestQuit = [this] { ++quitRequests; };
        // Keeps the case whose program sleeps for 30 s short: the version question is given up
        // after 3 s.
        settings.programCheckTimeLimit = std::chrono::seconds(3);
        settings.transfer.testingSeam = http::CurlTestingSeam{
            .extraCertificateAuthorityFile = testing::TestCertificateAuthority::shared().certificateFile().string(),
            .timeLimit = std::nullopt,
            .connectTimeLimit = std::nullopt};
        settings.transfer.connectTo = {host.connectTo()};
        engine_ = std::make_shared<SignedFeedUpdateEngine>(main.executor(), http::CurlEngine::make(actors_.get_executor()),
                                                           std::move(settings), owner, owner);
        engine_->start();
        return engine_;
    }

    // Runs one cycle to its end.
    std::optional<UpdateCycleError> cycle() {
        // Reuses an engine the test made itself, with its own limits. Otherwise one engine serves
        // all cycles of a test, so the refusal cases also show that a failed cycle doesn't block
        // the next.
        if (!engine_) makeEngine();
        // The result of the previous cycle would satisfy the wait below at once.
        owner->finished.reset();
        engine_->checkForUpdates();
        EXPECT_TRUE(main.runUntil([&] { return owner->finished.has_value(); }, std::chrono::seconds(30)))
            << "the cycle never ended";
        // Also gives nullopt when the cycle never ended, which looks like success to the caller;
        // the failed expectation above is what marks the test as failed then.
        return owner->finished.value_or(std::nullopt);
    }

    // `current` still names 1.0 and nothing else was left beside it.
    void expectUntouched(const std::string& name) {
        EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0") << name;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(root())) left.push_back(entry.path().filename().string());
        // directory_iterator promises no order, so the names are sorted before they are compared.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"1.0", "current"})) << name;
        EXPECT_TRUE(fs::is_empty(folder_ / "tmp")) << name << ": the download was left";
        EXPECT_FALSE(engine_->relaunchCommand()) << name;
        // quitRequests is never reset, so this helper fits only tests in which no cycle has
        // installed anything.
        EXPECT_EQ(quitRequests, 0) << name;
    }

    static std::vector<ArchiveEntry> withFile(std::vector<ArchiveEntry> files, ArchiveEntry extra) {
        files.push_back(std::move(extra));
        return files;
    }

    boost::asio::any_io_executor actorsExecutor() { return actors_.get_executor(); }

    // An install tree whose program answers `--version` as `build`.
    static std::vector<ArchiveEntry> tree(const std::string& build, const std::string& shortVersion = "unknown") {
        // The default "unknown" goes with builds published without a shortVersion, as most refusal
        // cases are. tree("101", "1.0.1") gives a program that prints "Nimbra 1.0.1 (101)".
        return {{.name = "nimbra", .content = program("Nimbra " + shortVersion + " (" + build + ")"), .mode = 0755},
                {.name = "Info.json", .content = "{}"}};
    }
    static std::string program(const std::string& versionLine, const std::string& otherwise = "exit 3") {
        // The version line sits inside single quotes in the shell script, so it must not contain
        // one itself. Called in any other way, the script runs `otherwise`, which by default ends
        // with status 3.
        return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + versionLine + "'; else " + otherwise + "; fi\n";
    }

    ManualMainExecutor main;
    UpdateHost host;
    std::shared_ptr<ApprovingOwner> owner = std::make_shared<ApprovingOwner>();
    int quitRequests = 0;

private:
    boost::asio::io_context actors_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    fs::path folder_;
    std::shared_ptr<SignedFeedUpdateEngine> engine_;
};

TEST_F(SignedFeedUpdateEngineTest, ASignedUpdateBecomesCurrentAndTheRelaunchIsRecorded) {
    // The highest build stands in the middle of the feed, so an engine that took the first or the
    // last entry would fail here.
    host.publish({{.version = "101", .shortVersion = "1.0.1", .files = tree("101", "1.0.1")},
                  {.version = "103", .shortVersion = "1.0.3", .files = tree("103", "1.0.3")},
                  {.version = "102", .shortVersion = "1.0.2", .files = tree("102", "1.0.2")}});
    EXPECT_EQ(cycle(), std::nullopt);
    // The delegate is asked about build 103 alone, before the user sees anything, and willInstall
    // comes only after the user's second answer. Moving a step in the engine changes this list.
    EXPECT_EQ(owner->events, (std::vector<std::string>{"mayCheck", "proceed 103", "found", "download", "extracting",
                                                       "ready", "willInstall", "installing"}));
    EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0.3");
    // Reads through the `current` link, which shows that the link leads to the unpacked files and
    // not just that its name has changed.
    std::ifstream program(root() / "current" / "nimbra");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program), {}),
              SignedFeedUpdateEngineTest::program("Nimbra 1.0.3 (103)"));
}

TEST_F(SignedFeedUpdateEngineTest, TheWholeCycleRecordsTheRelaunchAndAsksToQuit) {
    host.publish({{.version = "101", .shortVersion = "1.0.1", .files = tree("101", "1.0.1")}});
    const auto engine = makeEngine();
    EXPECT_EQ(cycle(), std::nullopt);
    EXPECT_EQ(quitRequests, 1);
    // The command goes through `current` and not through 1.0.1, so it starts whichever version the
    // link names at that time.
    EXPECT_EQ(engine->relaunchCommand(), (std::vector<std::string>{(root() / "current" / "nimbra").string()}));
    // This is the folder given to the engine as temporaryParent, reached from root() by two steps
    // up because folder_ is private to the fixture.
    EXPECT_TRUE(fs::is_empty(root().parent_path().parent_path() / "tmp"));
    const std::vector<std::string> requests = [&] {
        std::vector<std::string> targets;
        for (const auto& request : host.requests()) targets.push_back(request.target);
        return targets;
    }();
    // Three requests in this order: feed, its signature, archive. An extra request or a retry
    // would fail the test.
    EXPECT_EQ(requests, (std::vector<std::string>{"/updates/stable/appcast.xml", "/updates/stable/appcast.xml.sig",
                                                  "/releases/stable/101/Nimbra.zip"}));
}

TEST_F(SignedFeedUpdateEngineTest, EveryRefusalLeavesTheInstallationAsItWas) {
    using Code = UpdateCycleError::Code;
    // One row per refusal. The fault fields start as none, and the {} in the rows relies on that
    // being the zero value as well, so a row names only what is wrong with it.
    struct Case {
        const char* name;
        std::vector<PublishedBuild> builds;
        UpdateHost::FeedFault feed = UpdateHost::FeedFault::none;
        UpdateHost::ArchiveFault archive = UpdateHost::ArchiveFault::none;
        Code expected;
    };
    // The archive bytes the rows with tree("101") are measured against. The bad signature row
    // signs these bytes plus one "x", which gives a real signature by the right key over the wrong
    // data; the length rows declare one byte less or ten more.
    const std::string good = testing::makeZipArchive(tree("101"));
    const std::vector<Case> cases = {
        {"equal build", {{.version = "100", .files = tree("100")}}, {}, {}, Code::noUpdate},
        {"missing version", {{.version = "", .files = tree("x")}}, {}, {}, Code::noUpdate},
        {"zero version", {{.version = "0", .files = tree("x")}}, {}, {}, Code::noUpdate},
        {"only a channel", {{.version = "101", .files = tree("101"), .channel = "beta"}}, {}, {}, Code::noUpdate},
        {"bad feed signature", {{.version = "101", .files = tree("101")}}, UpdateHost::FeedFault::badSignature, {},
         Code::verification},
        {"feed 404", {{.version = "101", .files = tree("101")}}, UpdateHost::FeedFault::notFound, {}, Code::feed},
        {"feed 500", {{.version = "101", .files = tree("101")}}, UpdateHost::FeedFault::serverError, {}, Code::feed},
        {"feed over 1 MiB chunked", {{.version = "101", .files = tree("101")}}, UpdateHost::FeedFault::chunkedOversize,
         {}, Code::feed},
        {"feed over 1 MiB by length", {{.version = "101", .files = tree("101")}},
         UpdateHost::FeedFault::declaredOversize, {}, Code::feed},
        {"feed with a DTD", {{.version = "101", .files = tree("101")}}, UpdateHost::FeedFault::dtd, {}, Code::feed},
        {"feed redirect", {{.version = "101", .files = tree("101")}}, UpdateHost::FeedFault::redirect, {}, Code::feed},
        {"bad archive signature",
         {{.version = "101", .files = tree("101"), .signature = host.key().sign(good + "x")}}, {}, {},
         Code::verification},
        {"archive 404", {{.version = "101", .files = tree("101")}}, {}, UpdateHost::ArchiveFault::notFound,
         Code::download},
        {"truncated archive", {{.version = "101", .files = tree("101")}}, {}, UpdateHost::ArchiveFault::truncated,
         Code::download},
        {"archive longer than declared", {{.version = "101", .files = tree("101"), .declaredLength = good.size() - 1}},
         {}, {}, Code::download},
        {"archive shorter than declared",
         {{.version = "101", .files = tree("101"), .declaredLength = good.size() + 10}}, {}, {}, Code::download},
        {"zip with ..",
         {{.version = "101", .files = {{.name = "nimbra", .content = "x"}, {.name = "../evil", .content = "x"}}}}, {},
         {}, Code::installation},
        {"zip with an absolute path", {{.version = "101", .files = {{.name = "/tmp/evil", .content = "x"}}}}, {}, {},
         Code::installation},
        {"zip with an outside link",
         {{.version = "101",
           .files = {{.name = "lib", .kind = ArchiveEntry::Kind::symlink, .linkTarget = "/etc"}}}},
         {}, {}, Code::installation},
        // Unpacked sizes: ten times the archive without a declaration, else
        // what the signed feed declares.
        {"unpacks to more than ten times its size",
         {{.version = "101", .files = withFile(tree("101"), {.name = "data", .content = std::string(4 << 20, '\0')})}},
         {}, {}, Code::installation},
        {"unpacks to more than it declares",
         {{.version = "101", .files = tree("101"), .unpackedLength = 16}}, {}, {}, Code::installation},
        // The new tree's program must start and answer as the offered build.
        {"no program", {{.version = "101", .files = {{.name = "Info.json", .content = "{}"}}}}, {}, {},
         Code::installation},
        {"a program that is a link",
         {{.version = "101",
           .files = {{.name = "bin/nimbra", .content = program("Nimbra unknown (101)"), .mode = 0755},
                     {.name = "nimbra", .kind = ArchiveEntry::Kind::symlink, .linkTarget = "bin/nimbra"}}}},
         {}, {}, Code::installation},
        {"a program that is a folder", {{.version = "101", .files = {{.name = "nimbra/inside", .content = "x"}}}}, {},
         {}, Code::installation},
        {"a program that may not run",
         {{.version = "101", .files = {{.name = "nimbra", .content = program("Nimbra unknown (101)"), .mode = 0644}}}},
         {}, {}, Code::installation},
        {"a program of another build",
         {{.version = "101", .shortVersion = "1.0.1", .files = tree("102", "1.0.1")}}, {}, {}, Code::installation},
        {"a program of another version",
         {{.version = "101", .shortVersion = "1.0.1", .files = tree("101", "1.0.2")}}, {}, {}, Code::installation},
        {"a program that fails",
         {{.version = "101", .files = {{.name = "nimbra", .content = "#!/bin/sh\nexit 1\n", .mode = 0755}}}}, {}, {},
         Code::installation},
        {"a program that does not know the question and starts instead",
         {{.version = "101", .files = {{.name = "nimbra", .content = "#!/bin/sh\nsleep 30\n", .mode = 0755}}}}, {},
         {}, Code::installation},
        {"a program that is no program",
         {{.version = "101", .files = {{.name = "nimbra", .content = "101", .mode = 0755}}}}, {}, {},
         Code::installation},
    };
    for (const Case& c : cases) {
        host.publish(c.builds);
        // Both faults are set on each pass, including to none, so that the fault of one row does
        // not carry over into the next.
        host.setFeedFault(c.feed);
        host.setArchiveFault(c.archive);
        const std::optional<UpdateCycleError> error = cycle();
        // Stops the whole table when a row is accepted, since the installation would then have
        // changed and the later rows would start from a different state.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code, c.expected) << c.name << ": " << error->text;
        expectUntouched(c.name);
        // Complements the listing in expectUntouched: "../evil" resolved from a folder inside
        // root() lands in root() and shows up there, while resolved from root() itself it lands
        // one level higher, here.
        EXPECT_FALSE(fs::exists(root().parent_path() / "evil")) << c.name;
    }
}

// A signed feed may declare more than ten times the archive: its word holds.
TEST_F(SignedFeedUpdateEngineTest, TheFeedsDeclaredUnpackedSizeHolds) {
    // The zeros alone unpack to 4,194,304 bytes, and 5 << 20 declares 5,242,880, which leaves room
    // for the small script and Info.json. The same data without a declaration is refused in the
    // table above.
    host.publish({{.version = "101",
                   .shortVersion = "1.0.1",
                   .files = withFile(tree("101", "1.0.1"), {.name = "data", .content = std::string(4 << 20, '\0')}),
                   .unpackedLength = 5 << 20}});
    EXPECT_EQ(cycle(), std::nullopt);
    EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0.1");
    // The size is checked as well, so a file cut short at some limit would not pass as a success.
    EXPECT_EQ(fs::file_size(root() / "current" / "data"), 4u << 20);
}

// A cycle that never ended (a crash during extraction) left its download
// and a half-unpacked version: the next cycle removes both first, and
// leaves what a running program or a running cycle uses, and what is not
// the engine's.
TEST_F(SignedFeedUpdateEngineTest, ACycleFirstRemovesWhatCyclesThatNeverEndedLeftBehind) {
    const fs::path tmp = root().parent_path().parent_path() / "tmp";
    // The name follows the pattern of the engine's download folders, but no process holds this
    // one. That, and not its name alone, is what separates it from the folder made by
    // UpdateDownloadFolder below.
    fs::create_directories(tmp / "nimbra-update-a1b2c3");
    std::ofstream(tmp / "nimbra-update-a1b2c3" / "update.zip") << std::string(1 << 16, 'z');
    fs::create_directories(root() / "1.0.1" / "lib");
    std::ofstream(root() / "1.0.1" / "lib" / "part") << "half";
    fs::create_directories(tmp / "unrelated");
    fs::create_directories(root() / ".install-x1y2z3");
    // An older version a program still runs from.
    fs::create_directories(root() / "0.9");
    // A copy of sleep stands in for the old program: a real process whose executable lies inside
    // 0.9 for up to 30 seconds, long enough to span the first cycle.
    fs::copy_file("/bin/sleep", root() / "0.9" / "nimbra");
    const std::string running = (root() / "0.9" / "nimbra").string();
    std::string seconds = "30";
    std::vector<char*> argv{const_cast<char*>(running.c_str()), seconds.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, running.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // A download another cycle still holds.
    std::optional<UpdateDownloadFolder> held = UpdateDownloadFolder::make(tmp);
    ASSERT_TRUE(held);

    // Build 100 equals the installed one, so this cycle ends without an update. What disappears
    // was therefore removed by the clean-up and not by an installation.
    host.publish({{.version = "100", .files = tree("100")}});
    const std::optional<UpdateCycleError> error = cycle();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Checked only after the child is killed and reaped, because a failed ASSERT returns at once
    // and would leave it running.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, UpdateCycleError::Code::noUpdate);

    // The two abandoned folders must go. The expectations after them cover what has to stay: the
    // version in use, the held download, folders with other names, and `current` with its target.
    EXPECT_FALSE(fs::exists(tmp / "nimbra-update-a1b2c3"));
    EXPECT_FALSE(fs::exists(root() / "1.0.1"));
    EXPECT_TRUE(fs::exists(root() / "0.9" / "nimbra")) << "a running program's version was removed";
    EXPECT_TRUE(fs::exists(held->path())) << "a running cycle's download was removed";
    EXPECT_TRUE(fs::exists(tmp / "unrelated"));
    EXPECT_TRUE(fs::exists(root() / ".install-x1y2z3"));
    EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0");
    EXPECT_TRUE(fs::exists(root() / "1.0" / "nimbra"));

    // Once nothing runs from it, the older version goes too.
    held.reset();
    // Still no update on offer, so the cycle again reports an error. The sleeping process was
    // reaped above, which leaves 0.9 with no user.
    ASSERT_TRUE(cycle());
    EXPECT_FALSE(fs::exists(root() / "0.9"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
    // With the held folder released as well, only the entry that does not belong to the engine may
    // remain.
    EXPECT_EQ(left, std::vector<std::string>{"unrelated"});
}

TEST_F(SignedFeedUpdateEngineTest, ARefusedInstallRemovesTheUnpackedVersion) {
    host.publish({{.version = "101", .shortVersion = "1.0.1", .files = tree("101", "1.0.1")}});
    // First refusal: the user agrees but the delegate throws in willInstallUpdate.
    owner->refuseInstall = true;
    const std::optional<UpdateCycleError> error = cycle();
    ASSERT_TRUE(error);
    expectUntouched("refused install");
    owner->refuseInstall = false;
    // Second refusal: the user dismisses at the "ready" step. That also ends with an error, and
    // the unpacked 1.0.1 has to go in both cases, or expectUntouched would find it next to 1.0.
    owner->installChoice = UpdateChoice::dismiss;
    ASSERT_TRUE(cycle());
    expectUntouched("dismissed install");
}

TEST_F(SignedFeedUpdateEngineTest, AStalledFeedEndsAtItsTimeLimitAndACancelEndsItAtOnce) {
    host.publish({{.version = "101", .files = tree("101")}});
    host.setFeedFault(UpdateHost::FeedFault::stall);
    // 300 ms replaces the default of 15 s, so the stalled host costs the test little time.
    makeEngine(std::chrono::milliseconds(300));
    std::optional<UpdateCycleError> error = cycle();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, UpdateCycleError::Code::feed);
    expectUntouched("stalled feed");

    // Cleared by hand because this part doesn't go through cycle(), and the error of the stalled
    // cycle would otherwise count as the result.
    owner->finished.reset();
    // The default limit of 15 s is back while the host still stalls. The error code tells the two
    // endings apart: feed would mean the limit ran out, cancelled that cancel() ended the cycle.
    const auto engine = makeEngine();
    engine->checkForUpdates();
    // Waits for requests to reach the host, so that cancel() is not called before anything has
    // been sent.
    ASSERT_TRUE(main.runUntil([&] { return host.requests().size() >= 2; }, std::chrono::seconds(10)));
    engine->cancel();
    ASSERT_TRUE(main.runUntil([&] { return owner->finished.has_value(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(*owner->finished);
    EXPECT_EQ((*owner->finished)->code, UpdateCycleError::Code::cancelled);
    expectUntouched("cancelled");
}

// Uses the peek function directly, without an engine; only the host, the executors and the test
// certificate come from the fixture.
TEST_F(SignedFeedUpdateEngineTest, ThePeekReadsOnlyAHealthyFeed) {
    host.publish({{.version = "101", .shortVersion = "1.0.1", .files = tree("101", "1.0.1")},
                  {.version = "120", .shortVersion = "1.2.0", .files = tree("120", "1.2.0")}});
    auto curl = http::CurlEngine::make(actorsExecutor());
    const auto peek = [&]() {
        UpdateFeedPeekOptions options;
        // Bounds the stall case at the end of the loop below, and stays well under the ten seconds
        // the test waits for a result.
        options.timeLimit = std::chrono::milliseconds(500);
        options.testingSeam = http::CurlTestingSeam{
            .extraCertificateAuthorityFile = testing::TestCertificateAuthority::shared().certificateFile().string(),
            .timeLimit = std::nullopt,
            .connectTimeLimit = std::nullopt};
        options.connectTo = {host.connectTo()};
        // Nested as in ApprovingOwner: the outer optional says that the coroutine is done, the
        // inner one whether it found an offer. Without the outer one, "no offer" could not be told
        // from "not finished".
        std::optional<std::optional<UpdateFeedOffer>> result;
        boost::asio::co_spawn(
            main.executor(),
            [&]() -> boost::asio::awaitable<void> {
                result = co_await peekUpdateFeed(curl, *URL::parse(host.feedURL()), options);
            },
            boost::asio::detached);
        // The coroutine runs on main, so nothing happens until this call drives it. It also writes
        // into locals of this lambda, which must outlive it.
        EXPECT_TRUE(main.runUntil([&] { return result.has_value(); }, std::chrono::seconds(10)));
        return result.value_or(std::nullopt);
    };
    // The feed offers 101 and 120, and the peek reports the higher one with its version text.
    EXPECT_EQ(peek(), (UpdateFeedOffer{"1.2.0", 120}));
    for (const auto fault : {UpdateHost::FeedFault::notFound, UpdateHost::FeedFault::serverError,
                             UpdateHost::FeedFault::chunkedOversize, UpdateHost::FeedFault::declaredOversize,
                             UpdateHost::FeedFault::dtd, UpdateHost::FeedFault::redirect, UpdateHost::FeedFault::stall}) {
        // The good builds stay published, so an empty result comes from the fault alone. The first
        // peek above has shown that the same feed yields an offer when it is healthy.
        host.setFeedFault(fault);
        EXPECT_EQ(peek(), std::nullopt) << static_cast<int>(fault);
    }
}

} // namespace nimbra::signedfeedupdateenginetest
