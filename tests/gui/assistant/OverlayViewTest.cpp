// The overlay's content over the real model: a question sent with Return
// expands the chat (the panel grows once) and streams into one card whose
// final reply reads like a fresh render, the earlier card untouched; the
// expand button makes and destroys the chat; a new chat replaces it and
// collapses the panel; no button takes the focus; capture privacy shows
// itself unavailable on this display system; the AI modes menu's sections;
// Escape hides the panel; the focus hot key focuses the question field one
// turn later unless the panel went meanwhile; "Open Settings to use Nimbra
// AI" opens the account settings in the console and brings it forward.

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "support/assistant/ScriptedAssistantProvider.hpp"

#include "appcore/app/AppModelAssistFixture.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"
#include "gui/assistant/OverlayChatView.hpp"
#include "gui/assistant/OverlayView.hpp"
#include "AssistantViewsFixture.hpp"

namespace nimbra::gui::overlayviewtest {
namespace {

using namespace assistantviewstest;
using testing::ScriptedHold;
using testing::StreamScript;

class OverlayViewTest : public appmodeltest::AppModelAssistTest {
protected:
    void SetUp() override {
        open(std::nullopt);
        onMain([&] {
            view_ = std::make_unique<OverlayView>(model->areas(), nullptr, &frames_);
            view_->setPanelExpander([this](bool expanded) { panelCalls_.push_back(expanded); });
            view_->resize(720, 520);
            view_->show();
        });
        ASSERT_TRUE(pump([&] { return view_->questionField()->isEnabled(); }));
    }
    void TearDown() override {
        onMain([&] { view_.reset(); });
    }

    // Widgets and the model are touched only on the main executor.
    bool pump(const std::function<bool()>& done) {
        return pumpUntil(frames_, [this](auto step) { return onMain(step); }, done);
    }
    template <class F>
    auto ui(F step) {
        return onMain(step);
    }
    std::vector<std::shared_ptr<const AssistantRequestRecord>> history() {
        return model->assistantWorkspace()->history(*model->assistantWorkspace()->overlayTarget());
    }
    AssistantRequestCard* cardOf(const AssistantRequestIdentity& identity) {
        return view_->chat() ? qobject_cast<AssistantRequestCard*>(view_->chat()->list()->rowFor(identity)) : nullptr;
    }
    void ask(const QString& question) {
        onMain([&] {
            view_->questionField()->setFocus();
            QTest::keyClicks(view_->questionField(), question);
            QTest::keyClick(view_->questionField(), Qt::Key_Return);
        });
    }

    ReplyFrameTimer frames_{ReplyFrameTimer::Mode::manual};
    std::unique_ptr<OverlayView> view_;
    std::vector<bool> panelCalls_;
};

TEST_F(OverlayViewTest, AQuestionSentWithReturnOpensTheChatAndStreamsIntoOneCard) {
    EXPECT_EQ(ui([&] { return view_->chat(); }), nullptr) << "collapsed at first";
    ask(QStringLiteral("What is this?"));
    ASSERT_TRUE(pump([&] { return history().size() == 1 && history().back()->state == AssistantRequestState::completed; }));
    ui([&] {
        EXPECT_TRUE(view_->state().showResponse());
        EXPECT_EQ(panelCalls_, std::vector<bool>{true});
        EXPECT_NE(view_->chat(), nullptr);
    });
    const AssistantRequestIdentity first = ui([&] { return history().back()->identity(); });
    ASSERT_TRUE(pump([&] { return cardOf(first) && cardOf(first)->replyView(); }));
    AssistantRequestCard* firstCard = ui([&] { return cardOf(first); });
    ASSERT_TRUE(pump([&] { return shownBlocks(*firstCard->replyView()) == freshRender("Here it is."); }));
    ui([&] { EXPECT_EQ(firstCard->content().question, (RequestCardQuestion{"What is this?", false})); });
    const std::size_t firstEvaluations = ui([&] { return firstCard->replyView()->evaluationCount(); });

    auto hold = std::make_shared<ScriptedHold>();
    provider_->scriptStream(
        StreamScript().started().delta("| A | B |\n|---|---|\n| 1 ").pause(hold).delta("| 2 |\n\nDone.").completed());
    ask(QStringLiteral("And a table?"));
    ASSERT_TRUE(pump([&] { return history().size() == 2 && !history().back()->outputText.empty(); }));
    const AssistantRequestIdentity second = ui([&] { return history().back()->identity(); });
    ASSERT_TRUE(pump([&] { return cardOf(second) != nullptr; }));
    hold->release();
    ASSERT_TRUE(pump([&] { return history().back()->state == AssistantRequestState::completed; }));
    const std::string whole = ui([&] { return history().back()->outputText; });
    ASSERT_TRUE(pump([&] {
        return cardOf(second)->replyView() && shownBlocks(*cardOf(second)->replyView()) == freshRender(whole);
    }));
    ui([&] {
        // The panel grew once; the first card's reply was never evaluated again.
        EXPECT_EQ(panelCalls_, std::vector<bool>{true});
        EXPECT_EQ(cardOf(first), firstCard);
        EXPECT_EQ(firstCard->replyView()->evaluationCount(), firstEvaluations);
        EXPECT_EQ(view_->chat()->list()->recordCount(), 2u);
    });
}

// The panel is told how tall the whole content is as the chat fills: a
// one-line answer asks for little more than the two rows (the panel no
// longer opens at a fixed height with an empty band below), a long answer
// for more than the tallest panel, which then scrolls.
TEST_F(OverlayViewTest, ThePanelIsToldTheContentsHeightAsTheAnswerArrives) {
    std::vector<int> heights;
    ui([&] { view_->setWantedHeightFollower([&](int height) { heights.push_back(height); }); });
    const int rows = ui([&] { return view_->wantedHeight(); });
    ASSERT_FALSE(heights.empty());
    EXPECT_EQ(heights.back(), rows) << "collapsed: the two rows";

    ask(QStringLiteral("What is this?"));
    ASSERT_TRUE(pump([&] { return history().size() == 1 && history().back()->state == AssistantRequestState::completed; }));
    const AssistantRequestIdentity first = ui([&] { return history().back()->identity(); });
    ASSERT_TRUE(pump([&] { return cardOf(first) && cardOf(first)->replyView() &&
                                  shownBlocks(*cardOf(first)->replyView()) == freshRender("Here it is."); }));
    ASSERT_TRUE(pump([&] { return heights.back() == view_->wantedHeight(); }));
    const int oneLine = heights.back();
    EXPECT_GT(oneLine, rows) << "the chat's card counts";
    EXPECT_LT(oneLine, rows + 160) << "a one-line answer asks for " << oneLine - rows << " pixels under the rows";

    std::string tall;
    for (int line = 1; line <= 40; ++line) tall += "Line " + std::to_string(line) + " of a long answer.\n\n";
    provider_->scriptStream(StreamScript().started().delta(tall).completed());
    ask(QStringLiteral("And a long one?"));
    ASSERT_TRUE(pump([&] { return history().size() == 2 && history().back()->state == AssistantRequestState::completed; }));
    ASSERT_TRUE(pump([&] { return heights.back() > 700 && heights.back() == view_->wantedHeight(); }))
        << "a long answer asks for " << heights.back();
}

TEST_F(OverlayViewTest, TheChatIsMadeOnExpandDestroyedOnCollapseAndReplacedForANewTarget) {
    QPointer<OverlayChatView> chat;
    ui([&] {
        view_->expandButton()->click();
        ASSERT_NE(view_->chat(), nullptr);
        EXPECT_EQ(view_->expandButton()->accessibleName(), QStringLiteral("Collapse chat"));
        EXPECT_EQ(view_->chat()->statusLabel()->text(), QStringLiteral("Ask a question to get started."));
        chat = view_->chat();
        view_->expandButton()->click();
    });
    EXPECT_TRUE(chat.isNull()) << "collapsing destroys the chat";
    EXPECT_EQ(panelCalls_, (std::vector<bool>{true, false}));

    ui([&] {
        view_->expandButton()->click();
        chat = view_->chat();
    });
    ASSERT_FALSE(chat.isNull());
    const std::optional<AssistantOwner> before = target();
    onMain([&] { model->newChat(); });
    ASSERT_TRUE(pump([&] {
        return model->assistantWorkspace()->overlayTarget() != before && !model->overlayConversationPreparing();
    }));
    ASSERT_TRUE(pump([&] { return chat.isNull(); })) << "a new target discards the chat";
    ui([&] { EXPECT_FALSE(view_->state().showResponse()); });
    EXPECT_EQ(panelCalls_.back(), false);
}

TEST_F(OverlayViewTest, ButtonsNeverTakeTheFocusAndCapturePrivacyIsUnavailableHere) {
    ui([&] {
        for (QToolButton* button : view_->findChildren<QToolButton*>()) {
            EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->objectName().toStdString();
        }
        for (QPushButton* button : view_->findChildren<QPushButton*>()) {
            EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->objectName().toStdString();
        }
        EXPECT_EQ(view_->questionField()->focusPolicy(), Qt::StrongFocus);
        QToolButton* privacy = view_->privacyButton();
        EXPECT_FALSE(privacy->isEnabled());
        EXPECT_EQ(privacy->accessibleDescription(), QStringLiteral("Unavailable"));
        EXPECT_EQ(privacy->toolTip(), QString::fromUtf8(UnavailableWindowCapturePrivacy::unavailableText.data()));
        EXPECT_EQ(view_->screenButton()->accessibleDescription(), QStringLiteral("Off"));
        EXPECT_EQ(view_->screenButton()->toolTip(),
                  QStringLiteral("Screen awareness off. Ctrl+Alt+Enter does not include screen context."));

        // The AI modes menu of a chat target: the picker, then the entries.
        QMenu* menu = view_->modesMenu();
        QStringList titles;
        for (QAction* action : menu->actions()) {
            titles << (action->isSeparator() && action->text().isEmpty() ? QStringLiteral("-") : action->text());
        }
        // The library's saved modes sit between General and "Manage modes…".
        ASSERT_GE(titles.size(), 5);
        EXPECT_EQ(titles.mid(0, 2), (QStringList{"AI mode", "General"}));
        EXPECT_EQ(titles.mid(titles.size() - 3), (QStringList{"Manage modes…", "-", "Chat options"}));
        EXPECT_TRUE(menu->actions()[1]->isChecked());
        int checked = 0;
        for (QAction* action : menu->actions()) checked += action->isCheckable() && action->isChecked() ? 1 : 0;
        EXPECT_EQ(checked, 1) << "the picker is one exclusive choice";
        QMenu* options = menu->actions().back()->menu();
        ASSERT_NE(options, nullptr);
        QStringList optionTitles;
        for (QAction* action : options->actions()) {
            if (!action->isSeparator()) optionTitles << action->text();
        }
        EXPECT_EQ(optionTitles,
                  (QStringList{"New question", "New chat", "Context", "Include prior completed exchanges"}));

        // A blank question leaves the send button disabled.
        QTest::keyClicks(view_->questionField(), QStringLiteral("   "));
    });
    ASSERT_TRUE(pump([&] { return model->assistantWorkspace()->drafts()->question(*model->assistantWorkspace()->overlayTarget()) == "   "; }));
    ui([&] {
        EXPECT_FALSE(view_->sendButton()->isEnabled());
        // Return is not gated by the button: the model decides, and the
        // chat opens exactly when it accepted.
        QTest::keyClick(view_->questionField(), Qt::Key_Return);
        EXPECT_EQ(view_->state().showResponse(), !history().empty() || model->assistantWorkspace()->pendingRequest(
                                                                          *model->assistantWorkspace()->overlayTarget(),
                                                                          std::nullopt).has_value());
    });
}

TEST_F(OverlayViewTest, EscapeWithoutModifiersHidesThePanel) {
    ui([&] {
        view_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));
        view_->questionField()->setFocus();
    });
    struct Row {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        bool hides;
    };
    const Row rows[] = {
        {"Shift+Escape is not the close shortcut", Qt::ShiftModifier, false},
        {"Ctrl+Escape is not the close shortcut", Qt::ControlModifier, false},
        {"Escape closes", Qt::NoModifier, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int hides = overlay_->hides;
        ui([&] { QTest::keyClick(view_->questionField(), Qt::Key_Escape, row.modifiers); });
        ASSERT_TRUE(pump([] { return true; }));
        EXPECT_EQ(overlay_->hides - hides, row.hides ? 1 : 0);
        EXPECT_EQ(ui([&] { return model->overlayIsVisible(); }), !row.hides);
    }
}

TEST_F(OverlayViewTest, TheFocusHotKeyFocusesTheFieldOneTurnLaterUnlessThePanelWentMeanwhile) {
    QLineEdit* field = ui([&] { return view_->questionField(); });
    const auto focused = [&] { return ui([&] { return view_->focusWidget() == field; }); };
    // Turns the model's executor only: Qt's queued turn has not run yet.
    const auto pressed = [&] {
        ui([&] { overlay_->pressFocusShortcut(); });
        return runUntil([&] { return view_->state().focusRunPending(); });
    };

    // 1. The field loses the focus at once and takes it on the next turn.
    ui([&] { field->setFocus(); });
    ASSERT_TRUE(pressed());
    EXPECT_FALSE(focused()) << "the run clears the focus before it yields";
    ASSERT_TRUE(pump([&] { return !view_->state().focusRunPending(); }));
    EXPECT_TRUE(focused());

    // 2. Two presses before the turn: one run is left, and it focuses.
    ASSERT_TRUE(pressed());
    ASSERT_TRUE(pressed());
    ASSERT_TRUE(pump([&] { return !view_->state().focusRunPending(); }));
    EXPECT_TRUE(focused());

    // 3. The panel hides while the run waits: the focus is not given.
    ASSERT_TRUE(pressed());
    ui([&] { model->hideOverlay(); });
    ASSERT_TRUE(pump([&] { return !view_->state().focusRunPending(); }));
    ui([&] { QCoreApplication::processEvents(); });
    EXPECT_FALSE(focused()) << "a run of an earlier showing does nothing";
}

TEST_F(OverlayViewTest, OpenSettingsShowsTheAccountSettingsAndBringsTheConsoleForward) {
    QWidget console;
    console.setObjectName(QStringLiteral("consoleWindow"));
    int opened = 0;
    ui([&] {
        console.resize(300, 200);
        console.show();
        view_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));
        model->setOpenConsoleAction([&] { ++opened; });
        model->setSettingsSection(SettingsSection::audio);
        EXPECT_FALSE(view_->settingsButton()->isVisible()) << "the provider is ready";
    });
    // The provider stops being ready.
    provider_->setDefaultReadiness(testing::ReadinessScript{.answer = AssistantProviderReadiness::notConfigured});
    ui([&] { model->assistantWorkspace()->setModelIdentifier("another-model"); });
    ASSERT_TRUE(pump([&] { return view_->settingsButton()->isVisible(); }));
    ui([&] {
        EXPECT_EQ(view_->settingsButton()->text(), QStringLiteral("Open Settings to use Nimbra AI"));
        EXPECT_EQ(view_->settingsButton()->focusPolicy(), Qt::NoFocus);
        QTest::mouseClick(view_->settingsButton(), Qt::LeftButton);
        EXPECT_EQ(model->settingsSection(), SettingsSection::account);
        EXPECT_EQ(model->destination(), ConsoleDestination::settings());
        EXPECT_EQ(opened, 1);
    });
    EXPECT_TRUE(QTest::qWaitForWindowActive(&console)) << "the console window is asked to come forward";
}

} // namespace
} // namespace nimbra::gui::overlayviewtest
