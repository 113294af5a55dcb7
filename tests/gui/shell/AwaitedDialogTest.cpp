// Dialogs awaited from a coroutine on the main executor: the user's answer,
// and none when the parent goes or the quit drain starts, before or while
// the dialog is open. The coroutine runs on a manual main executor pumped
// together with Qt's event loop, as the application's main executor runs
// inside it.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <QtCore/QElapsedTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "foundation/async/MainExecutor.hpp"
#include "gui/shell/AwaitedDialog.hpp"

namespace nimbra::gui::awaiteddialogtest {

// One awaited dialog: spawned on the main executor, its answer kept.
struct Awaiting {
    bool done = false;
    std::optional<int> answer;
};

class AwaitedDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent = new QWidget();
        parent->setAttribute(Qt::WA_DontShowOnScreen);
        parent->show();
    }
    void TearDown() override { delete parent.data(); }

    std::shared_ptr<Awaiting> await(QDialog* dialog) {
        auto state = std::make_shared<Awaiting>();
        boost::asio::co_spawn(
            main.executor(),
            [](QDialog* shown, DialogTermination& quit, std::shared_ptr<Awaiting> into) -> boost::asio::awaitable<void> {
                into->answer = co_await awaitDialog(shown, quit);
                into->done = true;
            }(dialog, termination, state),
            boost::asio::detached);
        pump();
        return state;
    }

    // Runs both loops until neither has work left.
    void pump() {
        for (int round = 0; round < 20; ++round) {
            QApplication::processEvents();
            if (main.runUntilIdle() == 0) {
                QApplication::processEvents();
                if (main.runUntilIdle() == 0) return;
            }
        }
    }

    ManualMainExecutor main;
    DialogTermination termination;
    QPointer<QWidget> parent;
};

TEST_F(AwaitedDialogTest, AcceptAndRejectAreTheAnswers) {
    struct Case {
        std::function<void(QDialog&)> answer;
        int expected;
    };
    const Case cases[] = {
        {[](QDialog& dialog) { dialog.accept(); }, QDialog::Accepted},
        {[](QDialog& dialog) { dialog.reject(); }, QDialog::Rejected},
        {[](QDialog& dialog) { dialog.close(); }, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        auto* dialog = new QDialog(parent);
        auto state = await(dialog);
        // Shown without a nested loop: the coroutine waits, the test goes on.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_FALSE(state->done);
        c.answer(*dialog);
        pump();
        ASSERT_TRUE(state->done);
        EXPECT_EQ(state->answer, c.expected);
        delete dialog;
    }
}

TEST_F(AwaitedDialogTest, AMessageBoxAnswersWithTheButtonChosen) {
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Quit"), QStringLiteral("Quit now?"),
                                QMessageBox::Yes | QMessageBox::No, parent);
    auto state = await(box);
    box->button(QMessageBox::No)->click();
    pump();
    ASSERT_TRUE(state->done);
    EXPECT_EQ(state->answer, QMessageBox::No);
}

TEST_F(AwaitedDialogTest, TheParentGoingWhileOpenAnswersNone) {
    auto* chooser = new QFileDialog(parent, QStringLiteral("Export"));
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    QPointer<QFileDialog> watched(chooser);
    auto state = await(chooser);
    EXPECT_TRUE(chooser->isVisible());
    delete parent.data();
    pump();
    EXPECT_TRUE(watched.isNull());
    ASSERT_TRUE(state->done);
    EXPECT_EQ(state->answer, std::nullopt);
}

TEST_F(AwaitedDialogTest, TheQuitDrainStartingWhileOpenClosesItAndAnswersNone) {
    auto* first = new QDialog(parent);
    auto* second = new QDialog(parent);
    auto one = await(first);
    auto two = await(second);
    ASSERT_TRUE(first->isVisible() && second->isVisible());
    termination.announce();
    termination.announce();
    pump();
    for (const auto& state : {one, two}) {
        ASSERT_TRUE(state->done);
        // None, not the rejection that closing it also reports.
        EXPECT_EQ(state->answer, std::nullopt);
    }
    EXPECT_FALSE(first->isVisible());
    EXPECT_FALSE(second->isVisible());
}

TEST_F(AwaitedDialogTest, AfterTheQuitDrainStartedDialogsAnswerNoneWithoutShowing) {
    termination.announce();
    auto* dialog = new QDialog(parent);
    auto state = await(dialog);
    ASSERT_TRUE(state->done);
    EXPECT_EQ(state->answer, std::nullopt);
    EXPECT_FALSE(dialog->isVisible());
    // Null dialogs answer none too.
    DialogTermination running;
    auto nothing = std::make_shared<Awaiting>();
    boost::asio::co_spawn(
        main.executor(),
        [](DialogTermination& quit, std::shared_ptr<Awaiting> into) -> boost::asio::awaitable<void> {
            into->answer = co_await awaitDialog(nullptr, quit);
            into->done = true;
        }(running, nothing),
        boost::asio::detached);
    pump();
    ASSERT_TRUE(nothing->done);
    EXPECT_EQ(nothing->answer, std::nullopt);
}

} // namespace nimbra::gui::awaiteddialogtest
