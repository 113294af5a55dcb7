// A whole update through the real controller, the real gate and model, the
// signed feed engine and the loopback update host, into a temporary install
// prefix: nothing is requested before the application settled, a verified
// update becomes current and the quit goes into it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "adapters/update/SignedFeedUpdateEngine.hpp"
#include "adapters/update/UpdateFeedPeek.hpp"
#include "appcore/app/SoftwareUpdateController.hpp"
#include "appcore/app/UpdatePromptController.hpp"
#include "appcore/shell/ShellQuitRoad.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/update/UpdateBundleInfo.hpp"
#include "support/update/UpdateHost.hpp"

namespace nimbra::softwareupdatecycletest {

using appmodeltest::AppModelCaptureTest;
using testing::UpdateHost;
namespace fs = std::filesystem;

// The standard screens of the engine: the user chooses install.
struct InstallingScreens final : UpdateEngineUserDriver {
    // Lets a test prove that a finished cycle showed no error on the way.
    int errors = 0;
    void showUserInitiatedUpdateCheck(std::function<void()>) override {}
    void showUpdateFound(const UpdateFeedItem&, const UpdateUserState&, UpdateReply reply) override {
        // Answering within the call lets a whole cycle run without the test stepping in.
        reply(UpdateChoice::install);
    }
    void showUpdateNotFound(std::function<void()>) override {}
    void showUpdaterError(const std::string&, std::function<void()>) override { ++errors; }
    void showDownloadInitiated(std::function<void()>) override {}
    void showDownloadExpectedContentLength(std::uint64_t) override {}
    void showDownloadDidReceiveData(std::uint64_t) override {}
    void showDownloadDidStartExtractingUpdate() override {}
    void showExtractionProgress(double) override {}
    void showReadyToInstallAndRelaunch(UpdateReply reply) override { reply(UpdateChoice::install); }
    void showInstallingUpdate() override {}
    void showUpdateInstalledAndRelaunched(bool, std::function<void()>) override {}
    void dismissUpdateInstallation() override {}
};

class SoftwareUpdateCycleTest : public AppModelCaptureTest {
protected:
    SoftwareUpdateCycleTest() {
        // The process id and the test's name keep runs and tests that overlap out of each other's
        // directories.
        prefix_ = fs::temp_directory_path() / ("nimbra-cycle-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left behind.
        fs::remove_all(prefix_);
        fs::create_directories(root() / "1.0");
        // The target is relative to the link's own directory, so the link reads back as plain
        // "1.0", the text that later checks compare. The directories above must exist first, or
        // the link could not be made.
        fs::create_directory_symlink("1.0", root() / "current");
        fs::create_directories(prefix_ / "tmp");
        // The script's answer to --version repeats the release's short version and build, 1.0.1
        // and 101. Change them together.
        host.publish({{.version = "101", .shortVersion = "1.0.1",
                       .files = {{.name = "nimbra",
                                  .content = "#!/bin/sh\n[ \"$1\" = --version ] && echo 'Nimbra 1.0.1 (101)'\n",
                                  .mode = 0755},
                                 {.name = "Info.json", .content = "{}"}}}});
    }

    ~SoftwareUpdateCycleTest() override {
        // The engine's settings hold a callback into this fixture, so the controller and the
        // engine are dropped on main while the members still exist, and before the directory they
        // work in is removed.
        onMain([&] { updates.reset(); engine.reset(); });
        fs::remove_all(prefix_);
    }

    fs::path root() const { return prefix_ / "lib" / "nimbra"; }

    // Adds the test authority's certificate, so that transfers accept the loopback host's TLS
    // certificate. No time limits are set here.
    http::CurlTestingSeam seam() const {
        return http::CurlTestingSeam{
            .extraCertificateAuthorityFile = testing::TestCertificateAuthority::shared().certificateFile().string(),
            .timeLimit = std::nullopt,
            .connectTimeLimit = std::nullopt};
    }

    // The installed version is 1.0 with build 100, older than the published 101. The key comes
    // from the host itself, so what the host signs can be verified.
    json::Object bundleInfo() const {
        return testing::updateBundleInfo(host.feedURL(), host.key().publicKeyBase64(), "100", "1.0");
    }

    void configured(const ModelOptions& options = {}) {
        readyToStart(options);
        // The controller refuses a check while start-up work runs, so this waits for the known
        // pieces of it first.
        ASSERT_TRUE(runUntil([&] {
            return model->modeLibrary()->updateReady() && model->audioSetup()->phase() == AudioSetupPhase::idle &&
                   AppModelTestAccess::openAccountWork(*model).empty();
        }));
        onMain([&] {
            // The answer is dropped, since no test here presses an alert's button. The collected
            // alerts serve to show that none came up.
            updates = SoftwareUpdateController::make(main, {}, [this](UpdateAlert alert, std::function<void(int)>) {
                alerts.push_back(std::move(alert));
            });
            updates->configure(
                model, bundleInfo(),
                [this](const SoftwareUpdateConfiguration& configuration, std::weak_ptr<UpdateEngineDelegate> delegate,
                       std::shared_ptr<UpdateEngineUserDriver> driver) {
                    // Feed address, key and installed build are taken from the configuration the
                    // controller passes in, so its reading of the bundle info is tested along with
                    // the engine.
                    SignedFeedUpdateSettings settings;
                    settings.feedURL = configuration.feedURL;
                    settings.publicKey = *crypto::base64Decode(configuration.publicKey);
                    settings.installedBuild = configuration.installedBuild;
                    settings.installation = UpdateInstallation{root()};
                    settings.temporaryParent = prefix_ / "tmp";
                    // Counts the engine's wish to quit instead of acting on it, which keeps the
                    // test process alive and leaves the quit for the test to play.
                    settings.requestQuit = [this] { ++quitRequests; };
                    settings.transfer.testingSeam = seam();
                    // Sends the transfer's connections to the loopback host, while the addresses
                    // stay as the feed gives them.
                    settings.transfer.connectTo = {host.connectTo()};
                    engine = SignedFeedUpdateEngine::make(main.executor(), executor(), std::move(settings),
                                                          std::move(delegate), std::move(driver));
                    // The fixture keeps the engine under its own type as well, because
                    // relaunchCommand() is read from it later.
                    return std::shared_ptr<UpdateEngine>(engine);
                },
                screens);
        });
    }

    std::optional<UpdateReservationStage> stage() { return gate_->snapshot().updateStage; }

    // "Check for Updates…" until the host is asked: work the start-up left
    // running refuses a check, and the user tries again.
    void checkUntilRequested() {
        ASSERT_TRUE(runUntil([&] {
            // The host starts without requests, so the first one, whatever it asks for, proves
            // that a check got through. This works for the first check of a test.
            if (!host.requests().empty()) return true;
            if (!updates->isBusy()) updates->checkForUpdates();
            return false;
        }));
    }

    UpdateHost host;
    std::shared_ptr<InstallingScreens> screens = std::make_shared<InstallingScreens>();
    std::shared_ptr<SoftwareUpdateController> updates;
    std::shared_ptr<SignedFeedUpdateEngine> engine;
    std::vector<UpdateAlert> alerts;
    int quitRequests = 0;

private:
    fs::path prefix_;
};

TEST_F(SoftwareUpdateCycleTest, NothingIsRequestedBeforeSettlementThenTheUpdateInstallsAndTheQuitGoesIntoIt) {
    configured();
    // Work admitted before the check holds the settlement back.
    const ApplicationWorkLease exportWork = gate_->admitRoot(ApplicationActivity::exportFile);
    // Work the start-up left running refuses a check, and the user tries again.
    ASSERT_TRUE(runUntil([&] {
        // Waits for busy and not for a request, because no request may be made while the export
        // holds the settlement back.
        if (!updates->isBusy()) updates->checkForUpdates();
        return updates->isBusy();
    }));
    EXPECT_EQ(onMain([&] { return updates->status(); }), SoftwareUpdateController::finishingWorkStatus);
    // The condition is never true, so main runs for the full 200 ms. A feed request sent too early
    // gets that time to show up before the host is checked.
    main.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(host.requests().empty()) << "the feed was asked before the application settled";
    // Ends the last admitted work. Without this the application would not settle and the wait
    // below would run out.
    gate_->finish(exportWork);

    // The engine asks for the quit at the end of its work, so this one condition covers feed,
    // download, verification and installation.
    ASSERT_TRUE(runUntil([&] { return quitRequests == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(stage(), UpdateReservationStage::installing);
    // Staged took number 0 and installing took 1, the same count as with a scripted engine.
    EXPECT_EQ(onMain([&] { return updates->sequence(); }), 2U);
    // The link names the short version 1.0.1, not the build 101.
    EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0.1");
    // The command goes through the link and not through the versioned directory, so it starts the
    // release that was just made current.
    EXPECT_EQ(engine->relaunchCommand(), (std::vector<std::string>{(root() / "current" / "nimbra").string()}));
    EXPECT_EQ(screens->errors, 0);

    // The engine's quit: the update answers, and the model quits into it.
    EXPECT_EQ(onMain([&] { return updates->prepareTermination(TerminationOrigin::user); }), std::optional<bool>(true));
    onMain([&] { EXPECT_TRUE(model->softwareUpdateTerminationConsumed()); });
    EXPECT_TRUE(alerts.empty());
}

TEST_F(SoftwareUpdateCycleTest, ADownloadNotFoundAfterSettlementLeavesNoReservationAndAMeetingStarts) {
    configured();
    host.setArchiveFault(UpdateHost::ArchiveFault::notFound);
    // Work the start-up left running refuses a check; the user tries again.
    checkUntilRequested();
    // Not being busy also describes the time between refused checks, so the wait asks for requests
    // at the host as well before it takes the cycle as ended.
    ASSERT_TRUE(runUntil([&] { return !updates->isBusy() && host.requests().size() >= 3; }, std::chrono::seconds(30)));
    EXPECT_FALSE(stage());
    onMain([&] {
        EXPECT_FALSE(updates->hasReservation());
        EXPECT_FALSE(model->softwareUpdatePreparing());
    });
    // The failed download must leave the installed version current.
    EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0");
    startRecording();
}

TEST_F(SoftwareUpdateCycleTest, AQuitDuringAStalledFeedFetchEnds) {
    configured();
    // Set before the check, so that the first feed request already stalls. checkUntilRequested()
    // then returns with the fetch still open.
    host.setFeedFault(UpdateHost::FeedFault::stall);
    checkUntilRequested();
    bool quit = false;
    auto road = onMain([&] {
        auto made = ShellQuitRoad::make(model, {.quitApplication = [&] { quit = true; },
                                                .announceDrain = {},
                                                .showProgress = {},
                                                .updateAnswer = {}});
        // The answer is set after the road is made and receives the origin, so the controller
        // learns that a signal asked and raises no alert.
        made->setUpdateAnswer([this](TerminationOrigin origin) { return updates->prepareTermination(origin); });
        return made;
    });
    onMain([&] { road->requestTermination(TerminationOrigin::signal); });
    // A quit that waited for the stalled fetch would not finish; the time limit turns that into a
    // failure.
    ASSERT_TRUE(runUntil([&] { return quit; }, std::chrono::seconds(20))) << "the quit never ended";
    EXPECT_FALSE(stage());
    EXPECT_TRUE(alerts.empty()) << "a signal's quit never asks";
}

TEST_F(SoftwareUpdateCycleTest, TheLaunchPromptPeeksOncePerLaunch) {
    ModelOptions options;
    options.profile = ManagedNativeOptimizationProfile::latencyFlowV5;
    configured(options);
    auto curl = http::CurlEngine::make(executor());
    UpdateFeedPeekOptions peekOptions;
    peekOptions.testingSeam = seam();
    peekOptions.connectTo = {host.connectTo()};
    // The closure owns copies of the engine pointer and the options, so it does not depend on this
    // scope when it runs after the delay.
    const auto peek = [curl, peekOptions](URL url) { return peekUpdateFeed(curl, std::move(url), peekOptions); };
    std::vector<UpdateAlert> promptAlerts;
    const auto present = [&](UpdateAlert alert, std::function<void(int)>) { promptAlerts.push_back(std::move(alert)); };
    onMain([&] {
        // Two calls stand for a prompt started twice in one launch. The second must add neither a
        // request nor an alert of its own.
        startLaunchPrompt(updates, model, bundleInfo(), sharedClock(), present, peek);
        startLaunchPrompt(updates, model, bundleInfo(), sharedClock(), present, peek);
    });
    EXPECT_TRUE(host.requests().empty()) << "the peek waits 1.5 seconds";
    // The delay runs on the test's clock, so 1500 ms pass here without waiting, and the peek
    // becomes due exactly at its limit.
    clock_.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(runUntil([&] { return !promptAlerts.empty(); }));
    // One request after two starts: the limit applies to the launch, not to the call.
    EXPECT_EQ(host.requests().size(), 1U);
    // The text joins both sides: 1.0.1 (101) is what the host published, and 1.0 (100) comes from
    // bundleInfo().
    EXPECT_EQ(promptAlerts[0].informativeText,
              "Nimbra 1.0.1 (101) is available. You have 1.0 (100). Updating finishes your current work first, then "
              "restarts Nimbra.");
}

} // namespace nimbra::softwareupdatecycletest
