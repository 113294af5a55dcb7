// The account page over the real model: who is signed in and the one
// account action, Cancel beside the spinner of a running sign-in, the
// version and platform lines, the cloud workspace notice with its repairs,
// the reload confirmation, the review of an unconfirmed meeting edit behind
// its confirmation, the software update row over a real update controller
// (the engine scripted here), and the narrow arrangement.

#include <QtWidgets/QLabel>

#include "SettingsPageFixture.hpp"
#include "adapters/update/UpdateEngineTypes.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/SoftwareUpdateController.hpp"
#include "appcore/update/SoftwareUpdateConfiguration.hpp"
#include "gui/look/ActivitySpinner.hpp"
#include "gui/screenshots/ModelScreenshot.hpp"
#include "gui/settings/SettingsPieces.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/update/UpdateBundleInfo.hpp"

namespace nimbra::gui::settingsaccountpagetest {
namespace {

using settingspagetest::SettingsPageTest;

// Restores, signs out and hands out tokens through `inner`; a sign-in waits
// for its cancellation.
class ParkedSignIn final : public AccountAuthenticating {
public:
    explicit ParkedSignIn(std::shared_ptr<AccountAuthenticating> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<AccountState> restore(CancellationToken token) override {
        co_return co_await inner_->restore(token);
    }
    // Both ways of signing in go through park(), so `calls` counts either one and neither can
    // finish with a profile.
    boost::asio::awaitable<AccountProfile> signIn(CancellationToken token) override { return park(token); }
    boost::asio::awaitable<AccountProfile> signInWithGoogle(CancellationToken token) override { return park(token); }
    boost::asio::awaitable<AccountSignOutResult> signOut(CancellationToken token) override {
        co_return co_await inner_->signOut(token);
    }
    boost::asio::awaitable<AccountAccessToken> freshAccessToken(CancellationToken token) override {
        co_return co_await inner_->freshAccessToken(token);
    }
    // Raised when park() starts to run, not when signIn() is called: an asio awaitable does
    // nothing until it is awaited. A count of 1 therefore means the model really began the
    // sign-in.
    int calls = 0;

private:
    // Nothing in this class ever gives the shot a value, so the wait can end only through the
    // token it was built with. That keeps the model busy for as long as a test needs, with no
    // timing involved. The token is taken by value because the coroutine outlives the call that
    // made it.
    boost::asio::awaitable<AccountProfile> park(CancellationToken token) {
        ++calls;
        OneShot<AccountProfile> shot(token);
        pending_ = shot;
        co_return co_await shot.wait();
    }
    std::shared_ptr<AccountAuthenticating> inner_;
    std::optional<OneShot<AccountProfile>> pending_;
};

// The update engine's commands, counted.
struct ScriptedEngine final : UpdateEngine {
    int starts = 0;
    int checks = 0;
    void start() override { ++starts; }
    void checkForUpdates() override { ++checks; }
    // Ends nothing: in these tests an update cycle finishes only when the test itself reports it
    // to the controller.
    void cancel() override {}
};

// A release build's update settings.
json::Object updateBundleInfo() {
    return testing::updateBundleInfo("https://updates.example.com/updates/stable/appcast.xml",
                                     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "212");
}

class SettingsAccountPageTest : public SettingsPageTest {
protected:
    // The settings close first, so no page is left showing a controller that is going away. The
    // controller is then dropped inside onMain; left to the member's own destructor, this
    // reference would be released outside it. Both steps run while the base fixture is still
    // whole.
    ~SettingsAccountPageTest() override {
        closeSettings();
        onMain([&] { updates.reset(); });
    }

    // The default width gives the side-by-side arrangement. Tests take the page pointer afresh
    // from each call and do not carry one across a closeSettings().
    SettingsAccountPage* open(int width = 1000) {
        openSettings(SettingsSection::account, width);
        return pageAs<SettingsAccountPage>();
    }

    // The update controller handed to the model, as the program does before
    // the settings open; `info` without the update settings leaves it
    // without an updater.
    void configureUpdates(const json::Object& info) {
        // The model has to exist before configure() receives it.
        ensureModel();
        onMain([&] {
            // The alert presenter does nothing and never calls the answer callback, so an alert
            // raised by the controller would stay unanswered.
            updates = SoftwareUpdateController::make(main, {}, [](UpdateAlert, std::function<void(int)>) {});
            // The engine factory ignores the configuration, delegate and user driver it is given
            // and returns the fixture's own engine. The engine therefore reports nothing back by
            // itself, and the tests call the controller in its place. The factory captures `this`,
            // one more reason the destructor lets go of the controller early.
            updates->configure(
                model, info,
                [this](const SoftwareUpdateConfiguration&, std::weak_ptr<UpdateEngineDelegate>,
                       std::shared_ptr<UpdateEngineUserDriver>) { return engine; },
                nullptr);
        });
    }

    // One engine for the whole test, shared with each controller configured in it, so its counts
    // add up across controllers and are not reset by configureUpdates().
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<SoftwareUpdateController> updates;
};

// The plain signed-in state: everything that depends on a running sign-in, a notice, an
// unconfirmed edit or an update controller has to be hidden.
TEST_F(SettingsAccountPageTest, SignedInShowsTheAccountVersionAndPlatform) {
    SettingsAccountPage* page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->nameLabel()->text(), QStringLiteral("Your account")) << "a profile with neither name nor email";
    EXPECT_FALSE(page->detailLabel()->isVisible());
    EXPECT_TRUE(page->nameLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(page->accountButton()->text(), QStringLiteral("Sign out"));
    EXPECT_TRUE(page->accountButton()->isEnabled());
    EXPECT_FALSE(page->spinner()->isVisible());
    EXPECT_FALSE(page->cancelSignInButton()->isVisible());
    EXPECT_EQ(page->versionLabel()->text(), QStringLiteral("Version 1.4 (212)"));
    // Only the beginning is compared; the text after the last separator is left open.
    EXPECT_TRUE(
        page->platformLabel()->text().startsWith(QStringLiteral("Debian 12 or later \u00B7 X11 session \u00B7 ")));
    EXPECT_FALSE(page->cloudRecoveryBlock()->isVisible());
    EXPECT_FALSE(page->reviewBlock()->isVisible());
    EXPECT_FALSE(page->updateButton()->isVisible()) << "no update controller handed over";
}

TEST_F(SettingsAccountPageTest, CancelBesideTheSpinnerEndsASignIn) {
    // The fixture's account service still does the restoring, so start-up runs as usual; only the
    // sign-in is held back. The replacement must be in the environment before AppModel::make takes
    // it, and the model must be set before startUp().
    auto parked = std::make_shared<ParkedSignIn>(account_);
    AppModel::Environment e = environment(ModelOptions{.signedIn = false});
    e.accountService = parked;
    model = onMain([&] { return AppModel::make(std::move(e)); });
    startUp();
    SettingsAccountPage* page = open();
    EXPECT_EQ(page->nameLabel()->text(), QStringLiteral("Your account"));
    EXPECT_TRUE(page->detailLabel()->isVisible());
    EXPECT_EQ(page->detailLabel()->text(), QStringLiteral("Sign in to use Nimbra AI."));
    EXPECT_EQ(page->accountButton()->text(), QStringLiteral("Continue with Google"));
    ASSERT_TRUE(page->accountButton()->isEnabled());

    click(page->accountButton());
    // The sign-in is now parked and cannot end by itself, so the busy state checked below holds
    // until Cancel is clicked.
    EXPECT_EQ(parked->calls, 1);
    ASSERT_TRUE(onMain([&] { return model->accountWorkspace()->isBusy(); }));
    EXPECT_TRUE(page->spinner()->isVisible());
    EXPECT_TRUE(page->cancelSignInButton()->isVisible());
    EXPECT_FALSE(page->accountButton()->isEnabled());

    click(page->cancelSignInButton());
    // The cancellation reaches the parked wait through its token and the model leaves busy some
    // turns later. The page is read only after the remaining work has run, since its widgets
    // follow the model.
    ASSERT_TRUE(runUntil([&] { return !model->accountWorkspace()->isBusy(); }));
    main.runUntilIdle();
    EXPECT_FALSE(page->spinner()->isVisible());
    EXPECT_FALSE(page->cancelSignInButton()->isVisible());
    EXPECT_TRUE(page->accountButton()->isEnabled());
    EXPECT_FALSE(page->accountNoticeLabel()->isVisible()) << "a cancelled sign-in shows no notice";
}

TEST_F(SettingsAccountPageTest, CloudNoticeShowsHereWithItsRepairs) {
    // The page is opened before the notice is set, so this also checks that an open page picks the
    // notice up.
    SettingsAccountPage* page = open();
    onMain([&] {
        AppModelTestAccess::setCloudWorkspaceNotice(*model, std::string("Saved settings could not be written."));
    });
    main.runUntilIdle();
    EXPECT_TRUE(page->cloudRecoveryBlock()->isVisible());
    EXPECT_FALSE(view->noticeBlock()->isVisible()) << "the frame leaves the notice to this page";
    EXPECT_FALSE(page->retryConnectionButton()->isVisible()) << "storage is ready";
    EXPECT_FALSE(page->retrySaveButton()->isVisible()) << "the preferences have not failed";
    EXPECT_FALSE(page->reloadButton()->isVisible());
}

TEST_F(SettingsAccountPageTest, MarkReviewedAsksFirst) {
    // The model is needed before the page opens here, because the unconfirmed edit must already be
    // retained when the page is built.
    ensureModel();
    const SessionID meeting{UUID::random()};
    const auto change = PreparedSessionMutation::make(meeting, PreparedSessionMutation::Rename{"Title"}, gate_);
    // An edit whose write was accepted and never confirmed.
    const auto receipt = change->claim(gate_);
    // Accepting the write and then finishing without a confirmation is what leaves the edit
    // unresolved; the assertion below makes sure of it before the page is involved.
    receipt->acceptWrite();
    receipt->finish();
    ASSERT_TRUE(change->writeIssue() && change->writeIssue()->isUnresolved());
    // The issue is retained under the cloud epoch in force now, read from the running model.
    const UUID epoch = inspect().cloudEpoch;
    onMain([&] { AppModelTestAccess::retainSessionMutationIssue(*model, change, epoch); });
    SettingsAccountPage* page = open();
    ASSERT_TRUE(page->reviewBlock()->isVisible());
    auto* entry = page->reviewBlock()->findChild<QWidget*>(QStringLiteral("reviewEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->findChild<QLabel*>(), nullptr);
    EXPECT_EQ(entry->findChild<QLabel*>()->text(), QStringLiteral("Meeting title"));

    click(entry->findChild<QPushButton*>(QStringLiteral("markReviewed")));
    NimbraAlert* alert = page->openAlert();
    ASSERT_NE(alert, nullptr);
    alertlook::expectAppAlert(alert);
    EXPECT_EQ(alert->heading(), QStringLiteral("Mark this change reviewed?"));
    click(button(alert, QStringLiteral("Cancel")));
    EXPECT_EQ(onMain([&] { return model->sessionMutationIssues().size(); }), 1u) << "Cancel resolves nothing";

    // The entry is still there after Cancel, and its other button leads to the meeting the edit
    // was made for, found by the same id.
    click(entry->findChild<QPushButton*>(QStringLiteral("reviewSession")));
    EXPECT_EQ(onMain([&] { return model->destination(); }), ConsoleDestination::meeting(meeting));
}

TEST_F(SettingsAccountPageTest, ReloadSavedSettingsAsksFirst) {
    ensureModel();
    // A settings write the account refuses as a revision conflict: only a
    // reload helps.
    server().scriptFaults({nimbra::testing::WorkspaceFault::errorReply("put", 409, "conflict")});
    // Changes the setting locally and starts the write that meets the scripted 409. The local
    // value stays true while the account still holds false, which is the difference the reload
    // later settles.
    onMain([&] { model->setShowOverlayOnStart(true); });
    // Both are awaited: the conflict decides which repair is offered, and the notice brings up the
    // block that holds it.
    ASSERT_TRUE(runUntil([&] { return model->cloudPreferences()->requiresReload() && model->cloudWorkspaceNotice(); }));
    SettingsAccountPage* page = open();
    ASSERT_TRUE(page->reloadButton()->isVisible());
    EXPECT_FALSE(page->retrySaveButton()->isVisible()) << "a reload excludes the retry";
    // Counted after the page has opened, so reads made earlier do not matter. With 1 read so far,
    // keeping the changes must leave 1 and reloading must make it 2.
    const std::size_t reads = exchangesOf("get", "preferences");

    click(page->reloadButton());
    NimbraAlert* alert = page->openAlert();
    ASSERT_NE(alert, nullptr);
    alertlook::expectAppAlert(alert);
    EXPECT_EQ(alert->heading(), QStringLiteral("Replace your unsaved settings with the version saved in your account?"));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    ASSERT_NE(button(alert, QStringLiteral("Keep my changes")), nullptr);
    click(button(alert, QStringLiteral("Keep my changes")));
    EXPECT_EQ(page->openAlert(), nullptr);
    main.runUntilIdle();
    EXPECT_EQ(exchangesOf("get", "preferences"), reads) << "kept: nothing reloaded";
    // Keeping the changes leaves the conflict standing and the unsaved value true, so the reload
    // is offered again.
    EXPECT_TRUE(onMain([&] { return model->cloudPreferences()->requiresReload() && model->showOverlayOnStart(); }));
    EXPECT_TRUE(page->reloadButton()->isVisible());

    click(page->reloadButton());
    // The first alert is gone, so the pointer is fetched again for the second one.
    alert = page->openAlert();
    ASSERT_NE(alert, nullptr);
    ASSERT_NE(button(alert, QStringLiteral("Reload saved settings")), nullptr);
    click(button(alert, QStringLiteral("Reload saved settings")));
    ASSERT_TRUE(runUntil([&] { return !model->cloudPreferences()->hasPendingChanges(); }));
    main.runUntilIdle();
    EXPECT_EQ(exchangesOf("get", "preferences"), reads + 1);
    // The refused write never reached the account, so reading it back replaces the local true with
    // false.
    EXPECT_FALSE(onMain([&] { return model->showOverlayOnStart(); })) << "the stored value is back";
    EXPECT_FALSE(page->cloudRecoveryBlock()->isVisible()) << "a reload that worked clears the notice";
}

TEST_F(SettingsAccountPageTest, RetrySettingsSaveLeavesWhileTheRetryWrites) {
    ensureModel();
    // A 503 leaves the preferences failed but not in conflict, so the page offers the retry where
    // a 409 would offer the reload.
    server().scriptFaults({nimbra::testing::WorkspaceFault::errorReply("put", 503, "unavailable")});
    onMain([&] { model->setShowOverlayOnStart(true); });
    ASSERT_TRUE(runUntil([&] { return model->cloudPreferences()->failed() && model->cloudWorkspaceNotice(); }));
    SettingsAccountPage* page = open();
    ASSERT_TRUE(page->retrySaveButton()->isVisible());
    // Kept to compare with the notice while the retry is being written: it has to be the same
    // text, not merely some notice.
    const std::optional<std::string> notice = onMain([&] { return model->cloudWorkspaceNotice(); });

    // The retry's write is held by storage for a while: the notice stays,
    // and the retry may not be offered twice meanwhile.
    server().scriptFaults({nimbra::testing::WorkspaceFault::delayed("put", std::chrono::milliseconds(2000))});
    click(page->retrySaveButton());
    // Catches the write in flight. The 2000 ms hold keeps it there while the next checks run.
    ASSERT_TRUE(runUntil([&] { return model->cloudPreferences()->isWriting(); }));
    main.runUntilIdle();
    EXPECT_EQ(onMain([&] { return model->cloudWorkspaceNotice(); }), notice);
    EXPECT_FALSE(page->retrySaveButton()->isVisible()) << "Retry settings save stayed while the retry wrote";

    // The limit of 10 seconds leaves ample room for the 2000 ms hold.
    ASSERT_TRUE(runUntil([&] { return !model->cloudPreferences()->hasPendingChanges(); }, std::chrono::seconds(10)));
    main.runUntilIdle();
    EXPECT_FALSE(page->cloudRecoveryBlock()->isVisible()) << "a retry that worked clears the notice";
}

TEST_F(SettingsAccountPageTest, TheUpdateRowFollowsTheControllerAndItsButtonChecks) {
    // A controller without an updater: the button shows, disabled.
    json::Object unconfigured = updateBundleInfo();
    // Without its first member the update settings are incomplete, and the controller ends up
    // without an updater, as the disabled button and the status text below show.
    unconfigured.members().erase(unconfigured.members().begin());
    configureUpdates(unconfigured);
    SettingsAccountPage* page = open();
    ASSERT_TRUE(page->updateRow()->isVisible());
    EXPECT_EQ(page->updateButton()->text(), QStringLiteral("Check for Updates\u2026"));
    EXPECT_FALSE(page->updateButton()->isEnabled());
    EXPECT_EQ(page->updateStatusLabel()->text(), QStringLiteral("Updates will be available in the release build."));
    closeSettings();

    // The page is closed before its controller is released and a second one is handed to the same
    // model.
    onMain([&] { updates.reset(); });
    configureUpdates(updateBundleInfo());
    page = open();
    EXPECT_EQ(page->updateButton()->text(), QStringLiteral("Check for Updates\u2026"));
    ASSERT_TRUE(page->updateButton()->isEnabled()) << "an updater, no reservation, not busy";
    EXPECT_EQ(page->updateStatusLabel()->text(), QStringLiteral("Check for a new version of Nimbra."));
    auto* spinner = page->updateRow()->findChild<ActivitySpinner*>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_FALSE(spinner->isVisible());

    // The button checks; work the start-up left running may refuse it once,
    // as it would refuse the user, who presses again.
    ASSERT_TRUE(runUntil([&] {
        // The count is looked at before clicking, so a press that worked is never followed by
        // another. If the first pass clicks and the check starts, the second pass sees 1 and
        // stops, which is why exactly 1 can be expected below. Returning false after a click lets
        // pending work run before the next look.
        if (engine->checks > 0) return true;
        if (page->updateButton()->isEnabled()) QTest::mouseClick(page->updateButton(), Qt::LeftButton);
        return false;
    }));
    main.runUntilIdle();
    EXPECT_EQ(engine->checks, 1);
    EXPECT_EQ(page->updateStatusLabel()->text(), QStringLiteral("Checking for updates\u2026"));
    EXPECT_TRUE(spinner->isVisible()) << "busy";
    EXPECT_FALSE(page->updateButton()->isEnabled()) << "busy, holding a reservation that has not failed";
    EXPECT_EQ(page->updateButton()->text(), QStringLiteral("Check for Updates\u2026"));

    // The engine failed after it began unpacking: the reservation stays.
    onMain([&] {
        // The test speaks for the engine here. Preparation is marked as started before the failed
        // cycle is reported, because a failure after that point is the one that keeps the
        // reservation.
        updates->setNativePreparationStarted(true);
        updates->didFinishUpdateCycle(UpdateCycleError{UpdateCycleError::Code::installation, "x"});
    });
    main.runUntilIdle();
    ASSERT_TRUE(onMain([&] { return updates->hasReservation() && updates->cycleFailed(); }));
    EXPECT_EQ(page->updateButton()->text(), QStringLiteral("Retry Update"));
    EXPECT_TRUE(page->updateButton()->isEnabled());
    EXPECT_FALSE(spinner->isVisible());
    // The status is passed with its length, so it need not end in a null character; the cast is
    // there because QString takes a signed size.
    EXPECT_EQ(page->updateStatusLabel()->text(),
              QString::fromUtf8(SoftwareUpdateController::failedStatus.data(),
                                static_cast<qsizetype>(SoftwareUpdateController::failedStatus.size())));

    // Retry Update checks again on the held reservation.
    click(page->updateButton());
    // The engine's count carries on from the first check, so the retry makes it 2.
    ASSERT_TRUE(runUntil([&] { return engine->checks == 2; }));
    main.runUntilIdle();
    // A new check clears the failed state: the label returns to its usual text and the button is
    // disabled again while the check runs.
    EXPECT_EQ(page->updateButton()->text(), QStringLiteral("Check for Updates\u2026"));
    EXPECT_FALSE(page->updateButton()->isEnabled());
}

TEST_F(SettingsAccountPageTest, ANarrowPageStacksTheActionAndTheUpdateControl) {
    // Configured once for both widths, since the update button is shown only when the model has a
    // controller.
    configureUpdates(updateBundleInfo());
    struct Width {
        int window;
        bool stacked;
    };
    for (const Width width : {Width{1000, false}, Width{480, true}}) {
        SettingsAccountPage* page = open(width.window);
        ASSERT_NE(page, nullptr);
        main.runUntilIdle();
        // Lets pending layout events run, so the positions measured below belong to the new width.
        QApplication::processEvents();
        EXPECT_EQ(page->accountActionStacked(), width.stacked) << width.window;
        EXPECT_EQ(page->updateControlStacked(), width.stacked) << width.window;
        // geometry() is relative to the label's parent, so it is shifted by the parent's offset in
        // the page. With the label at (40, 10) in a parent at (0, 100), mapTo gives (40, 110);
        // less pos() that is (0, 100), and the rectangle lands at (40, 110) in the page.
        const QRect name = page->nameLabel()->geometry().translated(page->nameLabel()->mapTo(page, QPoint(0, 0)) -
                                                                   page->nameLabel()->pos());
        const QPoint action = page->accountButton()->mapTo(page, QPoint(0, 0));
        const QPoint platform = page->platformLabel()->mapTo(page, QPoint(0, 0));
        const QPoint update = page->updateButton()->mapTo(page, QPoint(0, 0));
        if (width.stacked) {
            EXPECT_GT(action.y(), name.bottom()) << "the action below the identity";
            EXPECT_LT(action.x(), name.left()) << "leading-aligned, under the symbol";
            // y plus height less 1 is the label's last pixel row. At y 200 and height 20 that is
            // 219, so the button may start at 220, directly below.
            EXPECT_GT(update.y(), platform.y() + page->platformLabel()->height() - 1) << "below the details";
            EXPECT_EQ(update.x(), 0);
        } else {
            EXPECT_LT(action.y(), name.bottom()) << "beside the identity";
            EXPECT_GT(action.x(), name.right());
            EXPECT_LT(update.y(), platform.y()) << "beside the details, at their top";
            // Measured against the width the text asks for, because the layout may make the label
            // itself wider than its text.
            EXPECT_GT(update.x(), platform.x() + page->platformLabel()->sizeHint().width());
        }
        // Nothing leaves the page on the right.
        for (QWidget* part : {static_cast<QWidget*>(page->accountButton()), static_cast<QWidget*>(page->updateButton()),
                              static_cast<QWidget*>(page->platformLabel())}) {
            // The mapped point lies one past the part's last column, so touching the edge is
            // allowed: a part at x 380 and 100 wide just fits a page 480 wide.
            EXPECT_LE(part->mapTo(page, QPoint(part->width(), 0)).x(), page->width()) << width.window;
        }
    }
}

// Adds nothing to the fixture; the separate name makes the screenshots a suite of their own that
// can be run or filtered out by itself.
class SettingsAccountScreenshots : public SettingsAccountPageTest {};

TEST_F(SettingsAccountScreenshots, UpdateRowRegularAndNarrow) {
    configureUpdates(updateBundleInfo());
    for (const int width : {1000, 480}) {
        SettingsAccountPage* page = open(width);
        ASSERT_NE(page, nullptr);
        QApplication::processEvents();
        // Any limit between the two widths tried would do here: 480 counts as narrow and 1000 does
        // not.
        const bool narrow = width < 820;
        EXPECT_EQ(page->updateControlStacked(), narrow) << width;
        EXPECT_TRUE(page->updateButton()->isVisible()) << width;
        // The height is fitted before the picture is taken, and each width is kept under its own
        // name.
        fitHeightToContent();
        guitest::keepModelScreenshot(*view, narrow ? "settings-account-updates-narrow" : "settings-account-updates");
    }
}

} // namespace
} // namespace nimbra::gui::settingsaccountpagetest
