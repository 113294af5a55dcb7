// The sign-in landing in the console over the real application model,
// signed out under a rollout that uses the landing, with an account service
// whose browser sign-in waits until it is answered or cancelled: focus on
// the button, Return and Space sign in, the busy slot with its Cancel, the
// console taking over once signed in; and Home's own "Signing in…" Cancel
// where the landing is not used.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <QtGui/QFontMetrics>
#include <QtGui/QImage>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/app/AppModelFixture.hpp"
#include "gui/account/LandingGlassButton.hpp"
#include "gui/account/SignInLandingView.hpp"
#include "gui/console/ConsoleSidebar.hpp"
#include "gui/console/ConsoleView.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui::signinlandingviewtest {
namespace {

// Restores, signs out and hands out tokens through `inner`; a sign-in waits
// for the test's answer or its cancellation.
class WaitingSignIn final : public AccountAuthenticating {
public:
    explicit WaitingSignIn(std::shared_ptr<AccountAuthenticating> inner) : inner_(std::move(inner)) {}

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
    std::optional<OneShot<AccountProfile>> pending;

private:
    boost::asio::awaitable<AccountProfile> park(CancellationToken token) {
        ++calls;
        OneShot<AccountProfile> shot(token);
        pending = shot;
        co_return co_await shot.wait();
    }

    std::shared_ptr<AccountAuthenticating> inner_;
};

class SignInLandingViewTest : public appmodeltest::AppModelTest {
protected:
    ~SignInLandingViewTest() override {
        onMain([&] { view.reset(); });
    }

    void openSignedOut(std::optional<ManagedNativeOptimizationProfile> profile) {
        AppModel::Environment e = environment(ModelOptions{.signedIn = false, .profile = profile});
        e.accountService = signIn;
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        onMain([&] {
            view = std::make_unique<ConsoleView>(model->areas(), panes, ConsoleViewOptions{});
            view->resize(1100, 740);
            view->show();
        });
        main.runUntilIdle();
    }

    bool busy() {
        return onMain([&] { return model->accountWorkspace()->isBusy(); });
    }

    std::shared_ptr<WaitingSignIn> signIn = std::make_shared<WaitingSignIn>(account_);
    ConsolePanes panes;
    std::unique_ptr<ConsoleView> view;
};

TEST_F(SignInLandingViewTest, ReturnSignsInAndCancelEndsTheWait) {
    openSignedOut(ManagedNativeOptimizationProfile::latencyFlowV4);
    SignInLandingView* landing = view->landing();
    ASSERT_NE(landing, nullptr);
    EXPECT_TRUE(landing->isVisible());
    EXPECT_FALSE(view->sidebar()->isVisible());
    LandingGlassButton* button = landing->signInButton();
    EXPECT_EQ(view->focusWidget(), button);
    EXPECT_TRUE(button->isEnabled());
    // The accent edge shows as the page appears, before any activation: a
    // pixel of the edge at the capsule's left, halfway down.
    EXPECT_TRUE(button->showsFocus());
    const QColor edge = onMain([&] {
        return button->grab().toImage().pixelColor(2, LandingGlassButton::height / 2);
    });
    const QColor accent = NimbraTheme::accent();
    EXPECT_LT(std::abs(edge.green() - accent.green()) + std::abs(edge.red() - accent.red()), 120)
        << edge.name().toStdString();
    EXPECT_EQ(button->accessibleDescription(), QStringLiteral("Opens Google sign-in for your Nimbra account."));
    const int slotHeight = landing->statusSlot()->height();
    EXPECT_EQ(slotHeight, 36);

    onMain([&] { QTest::keyClick(landing, Qt::Key_Return); });
    main.runUntilIdle();
    EXPECT_EQ(signIn->calls, 1);
    ASSERT_TRUE(busy());
    auto* spinner = landing->findChild<QWidget*>(QStringLiteral("landingSpinner"));
    auto* cancel = landing->findChild<QPushButton*>(QStringLiteral("landingCancel"));
    ASSERT_TRUE(spinner && cancel);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_EQ(spinner->accessibleName(), QStringLiteral("Signing in"));
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->drawnOpacity(), 0.5);
    EXPECT_EQ(landing->statusSlot()->height(), slotHeight);

    // Busy: Return, Space and clicks start nothing more.
    onMain([&] {
        QTest::keyClick(landing, Qt::Key_Return);
        QTest::keyClick(button, Qt::Key_Space);
        QTest::mouseClick(button, Qt::LeftButton);
    });
    main.runUntilIdle();
    EXPECT_EQ(signIn->calls, 1);

    onMain([&] { QTest::mouseClick(cancel, Qt::LeftButton); });
    ASSERT_TRUE(runUntil([&] { return !model->accountWorkspace()->isBusy(); }));
    main.runUntilIdle();
    EXPECT_FALSE(spinner->isVisible());
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(view->landing(), landing) << "still signed out";
    auto* notice = landing->findChild<QLabel*>(QStringLiteral("landingNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisible()) << "a cancelled sign-in shows no notice";
}

TEST_F(SignInLandingViewTest, SpaceOnTheButtonSignsInAndTheConsoleFollowsTheSignIn) {
    openSignedOut(ManagedNativeOptimizationProfile::latencyFlowV4);
    SignInLandingView* landing = view->landing();
    ASSERT_NE(landing, nullptr);
    onMain([&] { QTest::keyClick(landing->signInButton(), Qt::Key_Space); });
    main.runUntilIdle();
    EXPECT_EQ(signIn->calls, 1);
    ASSERT_TRUE(busy());

    // The browser comes back: the account is signed in and the console
    // replaces the landing.
    account_->setToken(clienttest::tokenA, clienttest::accountA);
    signIn->pending->resume(AccountProfile{clienttest::accountA, "ada@example.com", "Ada"});
    ASSERT_TRUE(runUntil([&] { return model->accountWorkspace()->state().isSignedIn(); }));
    main.runUntilIdle();
    EXPECT_EQ(view->landing(), nullptr);
    EXPECT_TRUE(view->sidebar()->isVisible());
}

TEST_F(SignInLandingViewTest, HomeOffersTheSameCancelWithoutTheLanding) {
    openSignedOut(std::nullopt);
    EXPECT_EQ(view->landing(), nullptr);
    auto* section = view->findChild<QWidget*>(QStringLiteral("signInSection"));
    auto* button = view->findChild<QPushButton*>(QStringLiteral("signInButton"));
    auto* signingIn = view->findChild<QWidget*>(QStringLiteral("signingInRow"));
    auto* cancel = view->findChild<QPushButton*>(QStringLiteral("cancelSignIn"));
    ASSERT_TRUE(section && button && signingIn && cancel);
    EXPECT_TRUE(section->isVisible());
    EXPECT_EQ(button->text(), QStringLiteral("Continue with Google"));
    EXPECT_FALSE(signingIn->isVisible());

    onMain([&] { QTest::mouseClick(button, Qt::LeftButton); });
    main.runUntilIdle();
    ASSERT_TRUE(busy());
    EXPECT_TRUE(signingIn->isVisible());
    EXPECT_FALSE(button->isEnabled());
    onMain([&] { QTest::mouseClick(cancel, Qt::LeftButton); });
    ASSERT_TRUE(runUntil([&] { return !model->accountWorkspace()->isBusy(); }));
    main.runUntilIdle();
    EXPECT_FALSE(signingIn->isVisible());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(signIn->calls, 1);
}

// ---- A notice longer than the slot ------------------------------------------------------------

// The landing alone, as the console shows it after a sign-out: every line
// of the notice is drawn, below the slot's 36 pixels too, and nothing
// above the slot moves.
void expectTheWholeNoticeShows(std::string_view text) {
    SCOPED_TRACE(std::string(text));
    SignInLandingView landing(SignInLandingActions{});
    landing.resize(1100, 740);
    landing.show();
    landing.apply(LandingInput{.canSignIn = true,
                               .isBusy = false,
                               .notice = std::nullopt,
                               .identityProvider = ManagedIdentityProvider::google});
    QApplication::processEvents();
    const QRect buttonBefore = landing.signInButton()->geometry();
    landing.apply(LandingInput{.canSignIn = true,
                               .isBusy = false,
                               .notice = std::string(text),
                               .identityProvider = ManagedIdentityProvider::google});
    QApplication::processEvents();

    auto* notice = landing.findChild<QLabel*>(QStringLiteral("landingNotice"));
    ASSERT_NE(notice, nullptr);
    ASSERT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text().toStdString(), text);
    EXPECT_EQ(landing.statusSlot()->height(), SignInLandingPolicy::statusHeight);
    EXPECT_EQ(landing.signInButton()->geometry(), buttonBefore) << "the button moved";
    // Wrapped at the notice's width, and not cut by anything around it.
    EXPECT_LE(notice->width(), SignInLandingPolicy::noticeMaximumWidth);
    const int needed = notice->heightForWidth(notice->width());
    EXPECT_GE(notice->height(), needed);
    const QRect shown = notice->visibleRegion().boundingRect();
    EXPECT_GE(shown.height(), needed) << "the notice is cut after " << shown.height() << " of " << needed << " pixels";

    // What is drawn: the last line's text, lighter than the backdrop, lies
    // where the label puts it, in the window's own picture.
    const QFontMetrics metrics(notice->font());
    const QRect slot = landing.statusSlot()->geometry();
    const QRect lastLine(slot.x(), slot.y() + needed - metrics.lineSpacing(), slot.width(), metrics.lineSpacing());
    ASSERT_GT(lastLine.bottom(), slot.bottom()) << "the notice fits the slot: pick a longer one";
    const QImage picture = landing.grab().toImage();
    const double scale = picture.devicePixelRatio();
    int light = 0;
    for (int y = int(lastLine.top() * scale); y <= int(lastLine.bottom() * scale); ++y) {
        for (int x = int(lastLine.left() * scale); x <= int(lastLine.right() * scale); ++x) {
            if (qGray(picture.pixel(x, y)) > 110) ++light;
        }
    }
    EXPECT_GT(light, 20) << "nothing of the notice's last line is drawn";
}

TEST(SignInLandingNoticeTest, ANoticeOfSeveralLinesShowsWholeBelowTheSlot) {
    expectTheWholeNoticeShows(AccountWorkspaceModel::unconfirmedSignOutNotice);
}

// The same at 200 % (the scaled entry sets Qt's scale factor to 2).
TEST(X11ScaledConsoleLandingTest, ANoticeOfSeveralLinesShowsWholeAtTwiceTheScale) {
    if (const char* scale = std::getenv("NIMBRA_EXPECT_SCALE")) {
        ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), std::atof(scale));
    }
    expectTheWholeNoticeShows(AccountWorkspaceModel::unconfirmedSignOutNotice);
}

} // namespace
} // namespace nimbra::gui::signinlandingviewtest
