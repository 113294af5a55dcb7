// The account page over the real model: who is signed in and the one
// account action, Cancel beside the spinner of a running sign-in, the
// version and platform lines, the cloud workspace notice with its repairs,
// and the review of an unconfirmed meeting edit behind its confirmation.

#include <QtWidgets/QLabel>

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "gui/console/ActivitySpinner.hpp"
#include "gui/settings/SettingsPieces.hpp"
#include "SettingsPageFixture.hpp"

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
    boost::asio::awaitable<AccountProfile> signIn(CancellationToken token) override { return park(token); }
    boost::asio::awaitable<AccountProfile> signInWithGoogle(CancellationToken token) override { return park(token); }
    boost::asio::awaitable<AccountSignOutResult> signOut(CancellationToken token) override {
        co_return co_await inner_->signOut(token);
    }
    boost::asio::awaitable<AccountAccessToken> freshAccessToken(CancellationToken token) override {
        co_return co_await inner_->freshAccessToken(token);
    }
    int calls = 0;

private:
    boost::asio::awaitable<AccountProfile> park(CancellationToken token) {
        ++calls;
        OneShot<AccountProfile> shot(token);
        pending_ = shot;
        co_return co_await shot.wait();
    }
    std::shared_ptr<AccountAuthenticating> inner_;
    std::optional<OneShot<AccountProfile>> pending_;
};

class SettingsAccountPageTest : public SettingsPageTest {
protected:
    SettingsAccountPage* open() {
        openSettings(SettingsSection::account);
        return pageAs<SettingsAccountPage>();
    }
};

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
    EXPECT_TRUE(
        page->platformLabel()->text().startsWith(QStringLiteral("Debian 12 or later \u00B7 X11 session \u00B7 ")));
    EXPECT_FALSE(page->cloudRecoveryBlock()->isVisible());
    EXPECT_FALSE(page->reviewBlock()->isVisible());
    EXPECT_FALSE(page->updateButton()->isVisible()) << "no update controller handed over";
}

TEST_F(SettingsAccountPageTest, CancelBesideTheSpinnerEndsASignIn) {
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
    EXPECT_EQ(parked->calls, 1);
    ASSERT_TRUE(onMain([&] { return model->accountWorkspace()->isBusy(); }));
    EXPECT_TRUE(page->spinner()->isVisible());
    EXPECT_TRUE(page->cancelSignInButton()->isVisible());
    EXPECT_FALSE(page->accountButton()->isEnabled());

    click(page->cancelSignInButton());
    ASSERT_TRUE(runUntil([&] { return !model->accountWorkspace()->isBusy(); }));
    main.runUntilIdle();
    EXPECT_FALSE(page->spinner()->isVisible());
    EXPECT_FALSE(page->cancelSignInButton()->isVisible());
    EXPECT_TRUE(page->accountButton()->isEnabled());
    EXPECT_FALSE(page->accountNoticeLabel()->isVisible()) << "a cancelled sign-in shows no notice";
}

TEST_F(SettingsAccountPageTest, CloudNoticeShowsHereWithItsRepairs) {
    SettingsAccountPage* page = open();
    onMain([&] { model->setCloudWorkspaceNoticeForTesting(std::string("Saved settings could not be written.")); });
    main.runUntilIdle();
    EXPECT_TRUE(page->cloudRecoveryBlock()->isVisible());
    EXPECT_FALSE(view->noticeBlock()->isVisible()) << "the frame leaves the notice to this page";
    EXPECT_FALSE(page->retryConnectionButton()->isVisible()) << "storage is ready";
    EXPECT_FALSE(page->retrySaveButton()->isVisible()) << "the preferences have not failed";
    EXPECT_FALSE(page->reloadButton()->isVisible());
}

TEST_F(SettingsAccountPageTest, MarkReviewedAsksFirst) {
    ensureModel();
    const SessionID meeting{UUID::random()};
    const auto change = PreparedSessionMutation::make(meeting, PreparedSessionMutation::Rename{"Title"}, gate_);
    // An edit whose write was accepted and never confirmed.
    const auto receipt = change->claim(gate_);
    receipt->acceptWrite();
    receipt->finish();
    ASSERT_TRUE(change->writeIssue() && change->writeIssue()->isUnresolved());
    const UUID epoch = inspect().cloudEpoch;
    onMain([&] { model->retainSessionMutationIssueForTesting(change, epoch); });
    SettingsAccountPage* page = open();
    ASSERT_TRUE(page->reviewBlock()->isVisible());
    auto* entry = page->reviewBlock()->findChild<QWidget*>(QStringLiteral("reviewEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->findChild<QLabel*>(), nullptr);
    EXPECT_EQ(entry->findChild<QLabel*>()->text(), QStringLiteral("Meeting title"));

    click(entry->findChild<QPushButton*>(QStringLiteral("markReviewed")));
    QMessageBox* alert = page->openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Mark this change reviewed?"));
    click(button(alert, QStringLiteral("Cancel")));
    EXPECT_EQ(onMain([&] { return model->sessionMutationIssues().size(); }), 1u) << "Cancel resolves nothing";

    click(entry->findChild<QPushButton*>(QStringLiteral("reviewSession")));
    EXPECT_EQ(onMain([&] { return model->destination(); }), ConsoleDestination::meeting(meeting));
}

} // namespace
} // namespace nimbra::gui::settingsaccountpagetest
