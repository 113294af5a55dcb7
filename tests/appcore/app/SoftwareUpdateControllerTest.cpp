// The update controller over the real gate and application model, with the
// engine's side played by the test: the engine's calls into the delegate
// and the user driver are made here, in the order the engine makes them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "appcore/app/SafeUpdateUserDriver.hpp"
#include "appcore/app/SoftwareUpdateController.hpp"
#include "appcore/shell/ShellQuitRoad.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/update/UpdateBundleInfo.hpp"

namespace nimbra::softwareupdatecontrollertest {

using appmodeltest::AppModelCaptureTest;

// There are 44 base64 characters, one of them padding, which decode to 44 / 4 * 3 - 1 = 32 bytes.
const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The installed build is 100, so the default item() with build 101 is newer and item("100") is
// not. The feed's host is also the host of the downloads that item() offers.
json::Object bundleInfo() {
    return testing::updateBundleInfo("https://updates.example.com/updates/stable/appcast.xml", key32, "100");
}

// Builds an offer the controller accepts; refusal tests start from it and spoil one aspect. The
// version goes into the version text, the download path and the properties together, so
// item("100") is consistent in itself and is refused for its build. No feed is parsed here, so the
// verified flag is set by hand.
UpdateFeedItem item(std::string version = "101") {
    UpdateFeedItem offered;
    offered.versionText = version;
    offered.download = URL::parse("https://updates.example.com/releases/stable/" + version + "/Nimbra.zip");
    offered.contentLength = 4096;
    offered.properties = {{"sparkle:version", version}};
    offered.feedSignatureVerified = true;
    return offered;
}

// The engine's commands as the controller gives them.
struct ScriptedEngine final : UpdateEngine {
    // The counts are the engine's whole behaviour. No command calls back into the controller, so a
    // cycle moves on only when a test makes the engine's next call. Separate counts for start and
    // check let a test see that a retry checks again without starting the engine again.
    int starts = 0;
    int checks = 0;
    int cancels = 0;
    void start() override { ++starts; }
    void checkForUpdates() override { ++checks; }
    void cancel() override { ++cancels; }
};

// The standard screens: a found update is answered by the test.
struct StandardScreens final : UpdateEngineUserDriver {
    // Names of the screens in the order they were shown. Tests use it to see whether a prompt
    // reached the standard screens or was answered elsewhere; progress and length calls are left
    // out.
    std::vector<std::string> shown;
    // Keeps the reply of the latest found update open, so that the test can answer later in place
    // of the user.
    UpdateReply pendingFound;
    void showUserInitiatedUpdateCheck(std::function<void()>) override { shown.push_back("check"); }
    void showUpdateFound(const UpdateFeedItem&, const UpdateUserState&, UpdateReply reply) override {
        shown.push_back("found");
        pendingFound = std::move(reply);
    }
    void showUpdateNotFound(std::function<void()>) override { shown.push_back("notFound"); }
    void showUpdaterError(const std::string&, std::function<void()>) override { shown.push_back("error"); }
    void showDownloadInitiated(std::function<void()>) override { shown.push_back("download"); }
    void showDownloadExpectedContentLength(std::uint64_t) override {}
    void showDownloadDidReceiveData(std::uint64_t) override {}
    void showDownloadDidStartExtractingUpdate() override { shown.push_back("extracting"); }
    void showExtractionProgress(double) override {}
    // The reply is dropped without an answer. An answer that a test sees for this step therefore
    // comes from the controller's driver and not from the screens.
    void showReadyToInstallAndRelaunch(UpdateReply) override { shown.push_back("ready"); }
    void showInstallingUpdate() override { shown.push_back("installing"); }
    void showUpdateInstalledAndRelaunched(bool, std::function<void()>) override { shown.push_back("installed"); }
    void dismissUpdateInstallation() override { shown.push_back("dismiss"); }
};

// Places the controller between two scripted sides. Tests call updates as the engine's delegate
// and driver as the engine's user driver; what driver passes on ends up in screens, and the
// controller's commands are counted in engine.
class SoftwareUpdateControllerTest : public AppModelCaptureTest {
protected:
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<StandardScreens> screens = std::make_shared<StandardScreens>();
    std::shared_ptr<SoftwareUpdateController> updates;
    // The driver the controller made and handed to the engine factory. It stays null until that
    // factory runs in configured().
    std::shared_ptr<UpdateEngineUserDriver> driver;
    std::vector<UpdateAlert> alerts;
    // Answers the latest alert; a further alert replaces it, so a test must answer before it
    // provokes the next one.
    std::function<void(int)> alertAnswer;

    void configured(json::Object info = bundleInfo()) {
        readyToStart();
        // Start-up work still running makes the controller refuse a check, so the mode library,
        // the audio setup and the account work are awaited before the controller is made.
        ASSERT_TRUE(runUntil([&] {
            return model->modeLibrary()->updateReady() && model->audioSetup()->phase() == AudioSetupPhase::idle &&
                   AppModelTestAccess::openAccountWork(*model).empty();
        }));
        onMain([&] {
            // Alerts are collected instead of shown. The answer is kept and not called, which
            // leaves the alert open until the test picks a button.
            updates = SoftwareUpdateController::make(main, {}, [this](UpdateAlert alert, std::function<void(int)> answer) {
                alerts.push_back(std::move(alert));
                alertAnswer = std::move(answer);
            });
            // The factory ignores the delegate it is given because the tests call the controller
            // directly in that role. It keeps the driver, the one object on this path that tests
            // could not reach otherwise.
            updates->configure(
                model, info,
                [this](const SoftwareUpdateConfiguration&, std::weak_ptr<UpdateEngineDelegate>,
                       std::shared_ptr<UpdateEngineUserDriver> made) {
                    driver = std::move(made);
                    return engine;
                },
                screens);
        });
    }

    void tearDownUpdates() {
        // The controller and the driver are released on main. Resetting an empty pointer does
        // nothing, so this also suits a test that has already dropped the controller.
        onMain([&] { updates.reset(); driver.reset(); });
    }

    void TearDown() override {
        // The controller was configured with the model, so it goes before the base fixture takes
        // its own things down.
        tearDownUpdates();
        AppModelCaptureTest::TearDown();
    }

    // "Check for Updates…" until the engine was asked to check.
    void checkUntilEngineChecks() {
        // Remembering the count lets one test use this helper twice: after a first check it holds
        // 1, and a retry is complete when the engine has counted 2.
        const int before = engine->checks;
        // Work the start-up left running refuses a check; the user tries again.
        ASSERT_TRUE(runUntil([&] {
            if (engine->checks > before) return true;
            // The condition runs repeatedly. While the controller is busy with an accepted check,
            // it must not be asked again.
            if (!updates->isBusy()) updates->checkForUpdates();
            return false;
        }));
        // The scripted engine only counts the check, so the permission question that an engine
        // puts to its delegate is made here.
        onMain([&] { updates->mayPerformUpdateCheck(); });
    }

    // The user chose install on the standard screen; the reply the engine sees.
    std::optional<UpdateChoice> foundAndChosen(const UpdateFeedItem& offered, UpdateChoice choice) {
        // Stays empty if the reply is not called, so comparing the result with a choice also
        // catches an update that was left unanswered.
        std::optional<UpdateChoice> answered;
        onMain([&] {
            // The order is the engine's: the delegate judges the offer first, and only then is the
            // user asked about it.
            updates->shouldProceedWithUpdate(offered);
            driver->showUpdateFound(offered, {}, [&](UpdateChoice c) { answered = c; });
            // The driver passes the found update on within its own call, so pendingFound is
            // already filled. The choice travels back through the driver, which is why the answer
            // is read from the engine's side.
            screens->pendingFound(choice);
        });
        return answered;
    }

    // No user choice is made here, since the screens drop this reply. The install answer that
    // tests expect comes from the driver once the controller has moved the reservation to staged.
    std::optional<UpdateChoice> readyToInstall() {
        std::optional<UpdateChoice> answered;
        onMain([&] {
            driver->showDownloadDidStartExtractingUpdate();
            driver->showReadyToInstallAndRelaunch([&](UpdateChoice c) { answered = c; });
        });
        return answered;
    }

    // Read from the gate and not from the controller, so it shows what the rest of the application
    // sees. Empty means that no update holds a reservation.
    std::optional<UpdateReservationStage> stage() { return gate_->snapshot().updateStage; }
};

TEST_F(SoftwareUpdateControllerTest, WithoutAValidConfigurationNothingEverChecks) {
    json::Object info = bundleInfo();
    // Removes the first entry, whichever it is, and leaves the others as they were, so the
    // configuration is incomplete.
    info.members().erase(info.members().begin());
    configured(info);
    onMain([&] { updates->checkForUpdates(); });
    onMain([&] {
        EXPECT_EQ(updates->status(), SoftwareUpdateController::unavailableStatus);
        EXPECT_FALSE(updates->hasUpdater());
        EXPECT_FALSE(updates->hasReservation());
    });
    EXPECT_FALSE(stage());
}

// A refused check must leave nothing behind: no reservation in the controller, no stage in the
// gate and no request to the engine. The refusal is told twice, as the controller's status and as
// the model's notice.
TEST_F(SoftwareUpdateControllerTest, ACheckWhileRecordingHoldsNothing) {
    configured();
    startRecording();
    onMain([&] { updates->checkForUpdates(); });
    onMain([&] {
        EXPECT_EQ(updates->status(), SoftwareUpdateController::notReadyStatus);
        EXPECT_EQ(model->notice(), std::string(SoftwareUpdateController::notReadyStatus));
        EXPECT_FALSE(updates->hasReservation());
    });
    EXPECT_EQ(engine->checks, 0);
    EXPECT_FALSE(stage());
}

TEST_F(SoftwareUpdateControllerTest, AWholeCycleReportsItsOutcomesInSequenceAndQuitsIntoTheUpdate) {
    configured();
    checkUntilEngineChecks();
    EXPECT_EQ(engine->starts, 1);
    EXPECT_EQ(onMain([&] { return updates->status(); }), SoftwareUpdateController::checkingStatus);

    EXPECT_EQ(foundAndChosen(item(), UpdateChoice::install), UpdateChoice::install);
    EXPECT_EQ(onMain([&] { return updates->status(); }), SoftwareUpdateController::downloadingStatus);
    EXPECT_EQ(readyToInstall(), UpdateChoice::install);
    // The engine received its install answer and the gate stands at staged, so the reservation was
    // recorded before the engine could go on to install.
    EXPECT_EQ(stage(), UpdateReservationStage::staged);
    onMain([&] {
        // sequence() is the number the next outcome will take. Staged took 0, which leaves 1;
        // installing takes 1 in willInstallUpdate, which leaves 2.
        EXPECT_EQ(updates->sequence(), 1U);
        EXPECT_EQ(updates->status(), SoftwareUpdateController::restartingStatus);
        updates->willInstallUpdate(item());
        EXPECT_EQ(updates->sequence(), 2U);
    });
    EXPECT_EQ(stage(), UpdateReservationStage::installing);
    // The engine quits the application: the update answers.
    EXPECT_EQ(onMain([&] { return updates->prepareTermination(TerminationOrigin::user); }), std::optional<bool>(true));
    // The true answer above lets the quit go on. The model must also have marked the termination
    // as taken by the update.
    onMain([&] { EXPECT_TRUE(model->softwareUpdateTerminationConsumed()); });
    EXPECT_TRUE(alerts.empty());
}

TEST_F(SoftwareUpdateControllerTest, NoUpdateReleasesTheReservation) {
    configured();
    checkUntilEngineChecks();
    // Finding no update reaches the controller as an error code, although it is an ordinary end of
    // a cycle. It must lead to the up-to-date status and not to a failure.
    onMain([&] { updates->didFinishUpdateCycle(UpdateCycleError{UpdateCycleError::Code::noUpdate, ""}); });
    onMain([&] {
        EXPECT_FALSE(updates->hasReservation());
        EXPECT_FALSE(updates->isBusy());
        EXPECT_EQ(updates->status(), SoftwareUpdateController::upToDateStatus);
        // The reservation is visible in the controller, the model and the gate, and it has to be
        // gone from all three.
        EXPECT_FALSE(model->softwareUpdatePreparing());
    });
    EXPECT_FALSE(stage());
}

// A download that fails before anything was handed over cannot have changed
// the installation: holding the reservation would only lock the application.
TEST_F(SoftwareUpdateControllerTest, ADownloadFailureBeforeTheHandOffLetsAMeetingStart) {
    configured();
    checkUntilEngineChecks();
    ASSERT_EQ(foundAndChosen(item(), UpdateChoice::install), UpdateChoice::install);
    onMain([&] {
        // The user driver hears of the error before the delegate hears that the cycle ended.
        // Neither call follows an extraction, so nothing has been staged and the reservation can
        // be given back.
        driver->showUpdaterError("The download failed (HTTP 404).", [] {});
        updates->didFinishUpdateCycle(UpdateCycleError{UpdateCycleError::Code::download, "HTTP 404"});
    });
    EXPECT_FALSE(stage());
    onMain([&] {
        EXPECT_FALSE(updates->hasReservation());
        EXPECT_FALSE(updates->isBusy());
        EXPECT_FALSE(model->softwareUpdatePreparing());
        EXPECT_EQ(updates->status(), SoftwareUpdateController::releasedFailureStatus);
    });
    // Shows the release in practice: with the reservation still held, a recording could not start.
    startRecording();
}

TEST_F(SoftwareUpdateControllerTest, AFailureAfterTheHandOffKeepsTheReservationAndRetryCountsOn) {
    configured();
    checkUntilEngineChecks();
    ASSERT_EQ(foundAndChosen(item(), UpdateChoice::install), UpdateChoice::install);
    ASSERT_EQ(readyToInstall(), UpdateChoice::install);
    // Unlike the failed download, this error comes after the engine was told to install. The
    // installation may have changed, so the stage becomes outcomeUnknown and the reservation
    // stays.
    onMain([&] { updates->didFinishUpdateCycle(UpdateCycleError{UpdateCycleError::Code::installation, "x"}); });
    EXPECT_EQ(stage(), UpdateReservationStage::outcomeUnknown);
    onMain([&] {
        EXPECT_TRUE(updates->hasReservation());
        EXPECT_TRUE(updates->cycleFailed());
        // staged (0), then outcomeUnknown once for the error and once more
        // for the uncertain end of the cycle.
        EXPECT_EQ(updates->sequence(), 3U);
        EXPECT_EQ(updates->status(), SoftwareUpdateController::failedStatus);
        EXPECT_EQ(model->notice(), std::string(SoftwareUpdateController::failedStatus));
    });
    // Retry Update reuses the reservation and the sequence.
    checkUntilEngineChecks();
    // The count goes on from 3. Starting again at 0 would reuse numbers already given to outcomes
    // of the same reservation.
    onMain([&] { EXPECT_EQ(updates->sequence(), 3U); });
    // The retry is a second check on the engine that is already running.
    EXPECT_EQ(engine->starts, 1);
}

TEST_F(SoftwareUpdateControllerTest, AfterAuthorizationASubstitutedItemIsRefused) {
    configured();
    checkUntilEngineChecks();
    ASSERT_EQ(foundAndChosen(item(), UpdateChoice::install), UpdateChoice::install);
    ASSERT_EQ(readyToInstall(), UpdateChoice::install);
    UpdateFeedItem substituted = item();
    // Build, address and length are unchanged and one property differs. This is caught only if the
    // properties of the authorised item are compared as well.
    substituted.properties["sparkle:edSignature"] = "other";
    onMain([&] {
        // Both ways by which an item can still come in after authorisation must refuse it: a new
        // question whether to proceed, and the notice that installation begins.
        EXPECT_THROW(updates->shouldProceedWithUpdate(substituted), UpdateError);
        EXPECT_THROW(updates->willInstallUpdate(substituted), UpdateError);
        EXPECT_TRUE(updates->cycleFailed());
    });
    // The refusal comes after staging, so the reservation is not released and the outcome counts
    // as unknown.
    EXPECT_EQ(stage(), UpdateReservationStage::outcomeUnknown);
}

TEST_F(SoftwareUpdateControllerTest, UnacceptableItemsAreRefusedBeforeAnythingIsChosen) {
    configured();
    checkUntilEngineChecks();
    struct Case {
        const char* name;
        std::function<void(UpdateFeedItem&)> change;
    };
    // The first case swaps in a whole item of build 100, which equals the installed build and so
    // is no update. The other five keep build 101 and must be refused for another reason.
    const std::vector<Case> cases = {
        {"same build", [](UpdateFeedItem& i) { i = item("100"); }},
        {"unsigned feed", [](UpdateFeedItem& i) { i.feedSignatureVerified = false; }},
        {"a channel", [](UpdateFeedItem& i) { i.channel = "beta"; }},
        {"a delta", [](UpdateFeedItem& i) { i.deltaUpdate = true; }},
        {"information only", [](UpdateFeedItem& i) { i.informationOnly = true; }},
        {"other host", [](UpdateFeedItem& i) { i.download = URL::parse("https://evil.example.com/releases/s/101/N.zip"); }},
    };
    for (const Case& c : cases) {
        // A fresh item for each case keeps the changes from adding up. The one check made above
        // serves all six cases.
        UpdateFeedItem offered = item();
        c.change(offered);
        onMain([&] { EXPECT_THROW(updates->shouldProceedWithUpdate(offered), UpdateError) << c.name; });
    }
}

TEST_F(SoftwareUpdateControllerTest, AResumedUpdateAsksThroughItsOwnAlertOnly) {
    configured();
    checkUntilEngineChecks();
    std::optional<UpdateChoice> answered;
    onMain([&] {
        // The installing stage marks an update begun earlier. The test makes no
        // shouldProceedWithUpdate call for it, so the driver and the controller's alert have to
        // handle the choice themselves.
        driver->showUpdateFound(item(), {.stage = UpdateUserStage::installing},
                                [&](UpdateChoice c) { answered = c; });
    });
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts[0].message, SoftwareUpdateController::resumedMessage);
    // The standard screens are told to close and are not shown the found update; otherwise the
    // user would be asked twice.
    EXPECT_EQ(screens->shown, std::vector<std::string>{"dismiss"});
    onMain([&] { alertAnswer(firstButtonResponse); });
    EXPECT_EQ(answered, UpdateChoice::install);
    // Choosing install in the alert leads to the same staged reservation as the usual path.
    EXPECT_EQ(stage(), UpdateReservationStage::staged);
}

TEST_F(SoftwareUpdateControllerTest, WithTheControllerGoneTheDriverAnswersItself) {
    configured();
    std::optional<UpdateChoice> found;
    std::optional<UpdateChoice> ready;
    // The fixture's own pointer keeps the driver alive after the controller is gone, as an engine
    // holding it would. Its replies must still be answered, or the engine would wait for ever:
    // skip for a ready update, dismiss for a resumed one.
    onMain([&] { updates.reset(); });
    onMain([&] {
        driver->showReadyToInstallAndRelaunch([&](UpdateChoice c) { ready = c; });
        driver->showUpdateFound(item(), {.stage = UpdateUserStage::installing}, [&](UpdateChoice c) { found = c; });
    });
    EXPECT_EQ(ready, UpdateChoice::skip);
    EXPECT_EQ(found, UpdateChoice::dismiss);
}

// A quit while the engine still fetches the feed (nothing handed over)
// gives the reservation back and drains as any quit does.
TEST_F(SoftwareUpdateControllerTest, AQuitDuringAStalledCheckEnds) {
    configured();
    checkUntilEngineChecks();
    bool quitApplication = false;
    auto road = onMain([&] {
        // The road's callback holds the controller weakly and so does not prolong its life. With
        // the controller gone it returns an empty answer, which means the update has no say in the
        // quit.
        std::weak_ptr<SoftwareUpdateController> weak = updates;
        return ShellQuitRoad::make(model, {.quitApplication = [&] { quitApplication = true; },
                                           .announceDrain = {},
                                           .showProgress = {},
                                           .updateAnswer = [weak]() -> std::optional<bool> {
                                               const auto self = weak.lock();
                                               return self ? self->prepareTermination(TerminationOrigin::user)
                                                           : std::nullopt;
                                           }});
    });
    onMain([&] { road->requestTermination(TerminationOrigin::user); });
    // The cancel and the release are visible as soon as the request returns. The quit itself comes
    // later, after the drain, and is awaited below.
    EXPECT_EQ(engine->cancels, 1);
    EXPECT_FALSE(stage());
    ASSERT_TRUE(runUntil([&] { return quitApplication; })) << "the quit never ended";
    EXPECT_TRUE(alerts.empty());
}

TEST_F(SoftwareUpdateControllerTest, AUserQuitAfterAFailureOffersRetryOrQuitAndASignalNeverAsks) {
    configured();
    checkUntilEngineChecks();
    ASSERT_EQ(foundAndChosen(item(), UpdateChoice::install), UpdateChoice::install);
    ASSERT_EQ(readyToInstall(), UpdateChoice::install);
    onMain([&] { updates->didFinishUpdateCycle(UpdateCycleError{UpdateCycleError::Code::installation, "x"}); });
    ASSERT_EQ(stage(), UpdateReservationStage::outcomeUnknown);

    int quitActions = 0;
    // The action behind the alert's quit button. It is counted here, so the test can go on after
    // the application would have quit.
    onMain([&] { updates->setQuitAction([&] { ++quitActions; }); });
    // False holds the quit back while the alert is open; the user's answer decides what happens
    // next.
    EXPECT_EQ(onMain([&] { return updates->prepareTermination(TerminationOrigin::user); }), std::optional<bool>(false));
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Retry Update", "Quit Nimbra"}));
    onMain([&] { alertAnswer(secondButtonResponse); });
    EXPECT_EQ(quitActions, 1);
    onMain([&] { EXPECT_TRUE(model->softwareUpdateTerminationConsumed()); });
    // Once the user has chosen to quit, a further request is let through at once, and the alert
    // count stays at 1.
    EXPECT_EQ(onMain([&] { return updates->prepareTermination(TerminationOrigin::signal); }), std::optional<bool>(true));
    EXPECT_EQ(alerts.size(), 1U);
}

TEST_F(SoftwareUpdateControllerTest, ASignalQuitAbandonsAFailedUpdateWithoutAnAlert) {
    configured();
    checkUntilEngineChecks();
    ASSERT_EQ(foundAndChosen(item(), UpdateChoice::install), UpdateChoice::install);
    ASSERT_EQ(readyToInstall(), UpdateChoice::install);
    onMain([&] { updates->didFinishUpdateCycle(UpdateCycleError{UpdateCycleError::Code::installation, "x"}); });
    // A signal gets its true answer directly, where a user's quit in the same state gets false and
    // an alert. Nobody may be there to answer one.
    EXPECT_EQ(onMain([&] { return updates->prepareTermination(TerminationOrigin::signal); }), std::optional<bool>(true));
    EXPECT_TRUE(alerts.empty());
    onMain([&] { EXPECT_TRUE(model->softwareUpdateTerminationConsumed()); });
}

} // namespace nimbra::softwareupdatecontrollertest
