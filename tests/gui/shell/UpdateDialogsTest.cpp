// The update alerts and the engine's offer as the user answers them: each
// button maps to its response, and a box closed without a choice answers
// none (the offer then counts as dismissed).

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include "foundation/async/MainExecutor.hpp"
#include "gui/look/AlertLook.hpp"
#include "gui/shell/UpdateDialogs.hpp"

namespace nimbra::gui::updatedialogstest {

class UpdateDialogsTest : public ::testing::Test {
protected:
    // Handling Qt events can queue work on the executor and the other way round, so the loop
    // returns only when the executor was idle twice with an event pass between. The limit of 20
    // rounds keeps work that feeds itself from hanging the test.
    void pump() {
        for (int round = 0; round < 20; ++round) {
            QApplication::processEvents();
            if (main.runUntilIdle() == 0) {
                QApplication::processEvents();
                if (main.runUntilIdle() == 0) return;
            }
        }
    }

    // The open update box, if any.
    NimbraAlert* openBox() {
        // The list holds hidden windows too; the visibility check skips a box that has been closed
        // but still exists.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<NimbraAlert*>(widget);
            if (box && box->objectName() == QStringLiteral("updateAlert") && box->isVisible()) return box;
        }
        return nullptr;
    }

    // index counts from 0 and is part of the button's object name. A failed ASSERT returns from
    // this helper only, so callers notice a missing button by the answer that never came. The pump
    // at the end lets the answer reach its callback.
    void press(int index) {
        NimbraAlert* box = openBox();
        ASSERT_TRUE(box);
        auto* button = box->findChild<QAbstractButton*>(QStringLiteral("updateAlertButton%1").arg(index));
        ASSERT_TRUE(button);
        button->click();
        pump();
    }

    ManualMainExecutor main;
};

// The informative text may carry the unsigned feed's words: shown as
// written, never as markup with live links.
TEST_F(UpdateDialogsTest, TheInformativeTextIsPlainText) {
    const UpdateAlertPresenter present = makeUpdateAlertPresenter(main);
    // The tags matter: under QLabel's default automatic format, text like this would be taken for
    // rich text and shown as a link and an image.
    const std::string informative =
        R"(Nimbra <a href="https://evil.example/">1.3.0</a><img src="x"> (130) is available. You have 1.2.0 (120).)";
    present(UpdateAlert{"A new version of Nimbra is available", informative, {"Update Now"}}, [](int) {});
    pump();
    NimbraAlert* box = openBox();
    ASSERT_TRUE(box);
    bool found = false;
    for (QLabel* label : box->findChildren<QLabel*>()) {
        // text() returns the source string even for a rich label, so a match proves only that this
        // is the right label. The format and link checks below are still needed.
        if (label->text() != QString::fromStdString(informative) || !label->isVisible()) continue;
        found = true;
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_FALSE(label->openExternalLinks());
        EXPECT_FALSE(label->textInteractionFlags() & Qt::LinksAccessibleByMouse);
    }
    EXPECT_TRUE(found) << "no label shows the informative text as written";
    // Closes the box so that it is not still open, and found by openBox, in a later test.
    openBox()->reject();
    pump();
}

TEST_F(UpdateDialogsTest, EachButtonAnswersItsResponse) {
    const UpdateAlertPresenter present = makeUpdateAlertPresenter(main);
    for (int index = 0; index < 3; ++index) {
        std::optional<int> answer;
        present(UpdateAlert{"A new version of Nimbra is available", "Nimbra 1.3.0 (130) is available.",
                            {"Update Now", "Remind Me Later", "Skip This Version"}},
                [&](int response) { answer = response; });
        pump();
        NimbraAlert* box = openBox();
        ASSERT_TRUE(box);
        alertlook::expectAppAlert(box);
        EXPECT_EQ(box->heading(), QStringLiteral("A new version of Nimbra is available"));
        press(index);
        // Responses are consecutive from firstButtonResponse: index 2, the last button, answers
        // firstButtonResponse + 2. An optional left empty by a missing callback never equals a
        // number.
        EXPECT_EQ(answer, firstButtonResponse + index);
    }
    std::optional<int> closed;
    present(UpdateAlert{"An update may already be prepared.", "", {"Retry Update", "Quit Nimbra"}},
            [&](int response) { closed = response; });
    pump();
    ASSERT_TRUE(openBox());
    openBox()->reject();
    pump();
    // Closing without a button still calls back, with -1, so a caller is not left waiting.
    EXPECT_EQ(closed, -1);
}

TEST_F(UpdateDialogsTest, TheOfferMapsToInstallSkipAndDismiss) {
    const auto screens = makeStandardUpdateScreens(main);
    UpdateFeedItem item;
    item.versionText = "130";
    item.displayVersion = "1.3.0";
    // Indexed by button position. Skip comes second and dismiss last here, unlike the labels
    // passed in the test above, where the skipping button is last.
    const std::vector<UpdateChoice> expected = {UpdateChoice::install, UpdateChoice::skip, UpdateChoice::dismiss};
    for (int index = 0; index < 3; ++index) {
        std::optional<UpdateChoice> choice;
        screens->showUpdateFound(item, {}, [&](UpdateChoice chosen) { choice = chosen; });
        pump();
        ASSERT_TRUE(openBox());
        // The body joins both fields of the item: displayVersion "1.3.0", then versionText "130"
        // in brackets.
        EXPECT_NE(openBox()->body().indexOf(QStringLiteral("1.3.0 (130)")), -1);
        press(index);
        EXPECT_EQ(choice, expected[static_cast<std::size_t>(index)]);
    }
    std::optional<UpdateChoice> closed;
    screens->showUpdateFound(item, {}, [&](UpdateChoice chosen) { closed = chosen; });
    pump();
    ASSERT_TRUE(openBox());
    openBox()->reject();
    pump();
    // The offer has no separate value for a closed box: the caller gets the same choice as from
    // the third button.
    EXPECT_EQ(closed, UpdateChoice::dismiss);
}

} // namespace nimbra::gui::updatedialogstest
