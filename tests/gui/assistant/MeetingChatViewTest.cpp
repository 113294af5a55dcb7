// The meeting chat over the real model and the scripted provider: a question
// sent with Return streams into one new card whose final reply reads like a
// fresh render of the whole text, while the earlier card's widgets are left
// alone; Shift+Return breaks the line; a starter chip asks its question;
// Copy leaves one plain string on the clipboard; Cancel stops a running
// request through the model.

#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtCore/QMimeData>
#include <QtGui/QActionGroup>
#include <QtGui/QClipboard>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "AssistantViewsFixture.hpp"
#include "appcore/app/AppModelRecordsFixture.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"
#include "gui/assistant/AssistantWidgets.hpp"
#include "gui/assistant/FlowingSuggestions.hpp"
#include "gui/assistant/MeetingChatView.hpp"

namespace nimbra::gui::meetingchatviewtest {
namespace {

using namespace assistantviewstest;
using testing::ScriptedHold;
using testing::StreamScript;

// Runs a MeetingChatView over a real model that holds one recorded meeting, with replies coming
// from a scripted provider. A question typed with ask() or a clicked chip becomes a request
// record, the provider's deltas fill its text, and the view draws them into a card as pump()
// advances the manual frame timer. The record and its card change at different moments, so tests
// wait for the model first and then for the widget. SetUp must see the provider ready before the
// view is made. Steps that touch widgets or the model go through ui() or pump().
class MeetingChatViewTest : public appmodeltest::AppModelRecordsTest {
protected:
    void SetUp() override {
        // Answers requests for which a test scripts no stream of its own, such as the first
        // question in the tests below.
        provider_->setDefaultStream(StreamScript().started().delta("First answer.").completed());
        AppModelRecordsTest::SetUp();
        meeting_ = recordMeeting("Weekly sync", {"We agreed on the budget."});
        ASSERT_TRUE(runUntil([&] {
            return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready;
        }));
        onMain([&] {
            MeetingPresentation shown;
            for (const MeetingPresentation& meeting : model->sessions()) {
                // Without a match `shown` stays default-constructed, and the view would be made
                // for no recorded meeting.
                if (meeting.id == meeting_) shown = meeting;
            }
            view_ = std::make_unique<MeetingChatView>(model->areas(), shown, nullptr, &frames_);
            view_->resize(900, 700);
            view_->show();
        });
    }
    void TearDown() override {
        // Destroys the view on the main executor. Left to the member's destructor, it would go
        // wherever the fixture is destroyed.
        onMain([&] { view_.reset(); });
    }

    // Widgets and the model are touched only on the main executor.
    bool pump(const std::function<bool()>& done) {
        // The frame timer is in manual mode, so a wait that only polled would never see streamed
        // text drawn. The generic lambda lets pumpUntil run its own steps on the main executor.
        return pumpUntil(frames_, [this](auto step) { return onMain(step); }, done);
    }
    AssistantOwner owner() const { return AssistantOwner::meeting(meeting_); }
    // Does not switch to the main executor itself, so call it inside ui() or pump(). The newest
    // request comes first.
    std::vector<std::shared_ptr<const AssistantRequestRecord>> history() {
        return model->assistantWorkspace()->history(owner());
    }
    AssistantRequestCard* cardOf(const AssistantRequestIdentity& identity) {
        // qobject_cast passes a null row through, so this can be polled before the row exists.
        auto* turn = qobject_cast<MeetingChatTurn*>(view_->list()->rowFor(identity));
        return turn ? turn->card() : nullptr;
    }
    // Sends `question` from the field with Return.
    void ask(const QString& question) {
        onMain([&] {
            // Real key events test the field's own handling of Return, which a direct call to send
            // would skip.
            view_->questionField()->setFocus();
            QTest::keyClicks(view_->questionField(), question);
            QTest::keyClick(view_->questionField(), Qt::Key_Return);
        });
    }
    // Runs `step` on the main executor.
    template <class F>
    auto ui(F step) {
        return onMain(step);
    }
    // Waits until there are `turns` requests and the newest has ended in whatever way, cancelled
    // or failed included. `turns` must be at least 1: with 0, an empty history would reach
    // front().
    bool completed(std::size_t turns) {
        return pump([&] {
            const auto all = history();
            return all.size() == turns && !isActive(all.front()->state);
        });
    }

    SessionID meeting_;
    // Declared before view_, which holds its address: members are destroyed in reverse order, so
    // the timer outlives the view.
    ReplyFrameTimer frames_{ReplyFrameTimer::Mode::manual};
    std::unique_ptr<MeetingChatView> view_;
};

// The composer's field is one line high and its controls share its middle,
// whether the view was given its values before it was first shown (the
// meeting page made again as a meeting stops) or after.
TEST(MeetingChatComposer, OneLineHighAndAlignedWhetherFilledBeforeOrAfterShowing) {
    MeetingPresentation meeting;
    meeting.id = SessionID(UUID::random());
    MeetingChatShown shown;
    shown.canAsk = true;
    shown.modeName = "General";
    // Returns the field's height and each control's vertical distance from the field's middle.
    // `before` chooses whether the values are applied before or after the first show.
    const auto measure = [&](bool before) {
        MeetingChatView view(AppAreas{}, meeting);
        // Lets show() run the normal layout without putting a window on the screen.
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.resize(800, 600);
        if (before) view.apply(shown);
        view.show();
        // Finishes the first layout before the late apply. Without it, both orders could end up in
        // one layout pass and the comparison would prove little.
        QApplication::processEvents();
        if (!before) view.apply(shown);
        QApplication::processEvents();
        QPlainTextEdit* field = view.questionField();
        // The visible area needs a full line plus 8 pixels; a line spacing of 16, for example,
        // needs a height of at least 24.
        EXPECT_GE(field->viewport()->height(), field->fontMetrics().lineSpacing() + 8) << "the line is cut";
        // Maps to the view's coordinates, since the field and the controls each measure from their
        // own corner.
        const int fieldMiddle = field->mapTo(&view, field->rect().center()).y();
        std::vector<int> offsets;
        for (QWidget* control : {static_cast<QWidget*>(view.findChild<QToolButton*>(QStringLiteral("modeMenu"))),
                                 static_cast<QWidget*>(view.findChild<QToolButton*>(QStringLiteral("send")))}) {
            // An ASSERT cannot be used in a lambda that returns a value, hence the plain EXPECT
            // and the guard on the next line.
            EXPECT_NE(control, nullptr);
            if (control) offsets.push_back(control->mapTo(&view, control->rect().center()).y() - fieldMiddle);
        }
        return std::pair(field->height(), offsets);
    };
    const auto [afterHeight, afterOffsets] = measure(false);
    const auto [beforeHeight, beforeOffsets] = measure(true);
    EXPECT_EQ(beforeHeight, afterHeight) << "filled before it was shown";
    EXPECT_LT(afterHeight, 40) << "one line";
    // One pixel is allowed for rounding: with the field's middle at 560, a control at 561 passes
    // and one at 562 fails.
    for (const int offset : afterOffsets) EXPECT_LE(std::abs(offset), 1) << "a control off the field's middle";
    for (const int offset : beforeOffsets) EXPECT_LE(std::abs(offset), 1) << "a control off the field's middle";
}

TEST_F(MeetingChatViewTest, AQuestionSentWithReturnStreamsIntoItsOwnCard) {
    // The empty state offers the starter questions.
    ui([&] {
        EXPECT_FALSE(view_->suggestions()->isHidden());
        EXPECT_EQ(view_->suggestions()->items().size(), 4u);
    });

    ask(QStringLiteral("What did we agree?"));
    ASSERT_TRUE(completed(1));
    const AssistantRequestIdentity first = ui([&] { return history().front()->identity(); });
    // The record can end before its card and reply view are built, so they get a wait of their
    // own.
    ASSERT_TRUE(pump([&] { return cardOf(first) && cardOf(first)->replyView(); }));
    AssistantRequestCard* firstCard = ui([&] { return cardOf(first); });
    AssistantResponseView* firstReply = ui([&] { return firstCard->replyView(); });
    ASSERT_TRUE(pump([&] { return shownBlocks(*firstReply) == freshRender("First answer."); }));
    ASSERT_TRUE(pump([&] { return !view_->suggestions()->isVisible(); })) << "the empty state goes with the first turn";
    // Taken only once the reply has settled. Earlier, evaluations still due for the first answer
    // would be counted against the second turn.
    const std::size_t firstEvaluations = ui([&] { return firstReply->evaluationCount(); });
    QWidget* firstBlock = ui([&] { return firstReply->blockWidget(0); });

    // Shift+Return breaks the line and sends nothing.
    ui([&] {
        view_->questionField()->setFocus();
        QTest::keyClicks(view_->questionField(), QStringLiteral("Which"));
        QTest::keyClick(view_->questionField(), Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(view_->questionField(), QStringLiteral("steps?"));
    });
    // The newline in the stored draft shows that the key reached the text; the unchanged history
    // below shows that it sent nothing.
    ASSERT_TRUE(pump([&] { return model->assistantWorkspace()->drafts()->question(owner()) == "Which\nsteps?"; }));
    EXPECT_EQ(ui([&] { return history().size(); }), 1u);

    // A structured reply in three parts, held between them.
    const std::string parts[] = {"## Next steps\n\nShip the bud", "get by Friday.\n\n```python\nprint(\"ok\")\n",
                                 "```\n\nThen review."};
    // The cuts fall in awkward places: the first splits "budget" in two, and the second leaves a
    // code fence open until the last part closes it. Each hold stops the stream there until it is
    // released.
    auto afterFirst = std::make_shared<ScriptedHold>();
    auto afterSecond = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript()
                                .started()
                                .delta(parts[0])
                                .pause(afterFirst)
                                .delta(parts[1])
                                .pause(afterSecond)
                                .delta(parts[2])
                                .completed());
    ui([&] { QTest::keyClick(view_->questionField(), Qt::Key_Return); });
    // The hold keeps the text at exactly the first part, so this equality can't be missed by a
    // fast stream.
    ASSERT_TRUE(pump([&] { return history().size() == 2 && history().front()->outputText == parts[0]; }));
    const AssistantRequestIdentity second = ui([&] { return history().front()->identity(); });
    ASSERT_NE(second, first);
    ASSERT_TRUE(pump([&] { return cardOf(second) && cardOf(second)->content().streamingRow; }));
    AssistantRequestCard* secondCard = ui([&] { return cardOf(second); });
    ui([&] {
        EXPECT_EQ(qobject_cast<MeetingChatTurn*>(view_->list()->rowFor(second))->bubble()->text(),
                  QStringLiteral("Which\nsteps?"));
    });
    afterFirst->release();
    // Waits for the second part before letting the third go, so the reply really grows in separate
    // steps.
    ASSERT_TRUE(pump([&] { return history().front()->outputText == parts[0] + parts[1]; }));
    afterSecond->release();
    ASSERT_TRUE(completed(2));
    const std::string whole = parts[0] + parts[1] + parts[2];
    ASSERT_EQ(ui([&] { return history().front()->outputText; }), whole);
    ASSERT_TRUE(pump([&] { return shownBlocks(*secondCard->replyView()) == freshRender(whole); }))
        << "the streamed reply ends as a fresh render of the whole text";
    ui([&] {
        EXPECT_FALSE(secondCard->content().streamingRow);
        // isVisibleTo asks about the button within its card, so the answer doesn't depend on
        // whether the card's own parents are shown.
        EXPECT_FALSE(secondCard->cancelButton()->isVisibleTo(secondCard));
        // One new turn; the first turn's widgets were never touched.
        EXPECT_EQ(view_->list()->recordCount(), 2u);
        EXPECT_EQ(cardOf(first), firstCard);
        EXPECT_EQ(firstCard->replyView(), firstReply);
        // The same widget could still have drawn its text again; an unchanged count rules that
        // out.
        EXPECT_EQ(firstReply->evaluationCount(), firstEvaluations);
        EXPECT_EQ(firstReply->blockWidget(0), firstBlock);
    });
    // The list followed the stream to its end.
    ASSERT_TRUE(pump([&] {
        QScrollBar* bar = view_->list()->verticalScrollBar();
        return bar->value() == bar->maximum();
    }));
}

TEST_F(MeetingChatViewTest, AStarterChipAsksItsQuestion) {
    ui([&] {
        QPushButton* chip = view_->suggestions()->chip("What decisions were made?");
        // A failed ASSERT leaves the lambda here, before the null chip is used.
        ASSERT_NE(chip, nullptr);
        ASSERT_TRUE(chip->isEnabled());
        chip->click();
    });
    ASSERT_TRUE(completed(1));
    EXPECT_EQ(ui([&] { return history().front()->context().question.text; }), "What decisions were made?");
    // The card is built after the record exists, and rowFor below needs the built row.
    ASSERT_TRUE(pump([&] { return view_->list()->builtCount() == 1; }));
    ui([&] {
        auto* turn = qobject_cast<MeetingChatTurn*>(view_->list()->rowFor(history().front()->identity()));
        ASSERT_NE(turn, nullptr);
        EXPECT_EQ(turn->bubble()->text(), QStringLiteral("What decisions were made?"));
    });
}

TEST_F(MeetingChatViewTest, CopyLeavesOnePlainStringAndCancelStopsTheRequest) {
    ask(QStringLiteral("Summary?"));
    ASSERT_TRUE(completed(1));
    const AssistantRequestIdentity first = ui([&] { return history().front()->identity(); });
    ASSERT_TRUE(pump([&] { return cardOf(first) && cardOf(first)->copyButton()->isVisibleTo(cardOf(first)); }));
    ui([&] {
        // Fills the clipboard with HTML and text first, so a copy that only replaced the text
        // would leave a second format behind. The clipboard takes ownership of `rich`, so it is
        // not deleted here.
        auto* rich = new QMimeData;
        rich->setHtml(QStringLiteral("<b>old</b>"));
        rich->setText(QStringLiteral("old"));
        QGuiApplication::clipboard()->setMimeData(rich);
        cardOf(first)->copyButton()->click();
        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        ASSERT_NE(copied, nullptr);
        EXPECT_EQ(copied->formats(), QStringList{QStringLiteral("text/plain")});
        EXPECT_EQ(copied->text(), QStringLiteral("First answer."));
    });

    // A request that keeps streaming until it is cancelled.
    provider_->scriptStream(StreamScript().started().delta("Working on").stayOpen());
    ask(QStringLiteral("Long one?"));
    // Waits for the first text, so that Cancel meets a request that is really streaming.
    ASSERT_TRUE(pump([&] { return history().size() == 2 && history().front()->outputText == "Working on"; }));
    const AssistantRequestIdentity second = ui([&] { return history().front()->identity(); });
    ASSERT_TRUE(pump([&] { return cardOf(second) && cardOf(second)->cancelButton()->isVisibleTo(cardOf(second)); }));
    ui([&] { cardOf(second)->cancelButton()->click(); });
    ASSERT_TRUE(pump([&] { return history().front()->state == AssistantRequestState::cancelled; }));
    // The card follows the model's state on a later frame, so its content is read only after its
    // cancel entry is gone.
    ASSERT_TRUE(pump([&] { return !cardOf(second)->content().cancel; }));
    ui([&] {
        // A stopped request says so, or names why it stopped.
        const RequestCardContent& shown = cardOf(second)->content();
        const std::optional<AssistantFailureCode> code = history().front()->failureCode;
        // The two endings exclude each other: with a failure code the card shows that code's text
        // and no end note, and without one it shows the fixed sentence.
        if (code) {
            EXPECT_EQ(shown.failure, std::optional<std::string>(userText(*code)));
            EXPECT_EQ(shown.endNote, std::nullopt);
        } else {
            EXPECT_EQ(shown.endNote, std::optional<std::string>("Response stopped."));
        }
    });
}


// Every change of the modes rebuilds the menu's entries; the menu keeps one
// exclusive group for them (no group left behind per rebuild), and the
// checked entry follows the checked mode.
TEST_F(MeetingChatViewTest, RebuildingTheModeMenuKeepsOneGroupAndFollowsTheCheckedMode) {
    ui([&] {
        const std::vector<std::string> names{"Default", "Sales", "R&D"};
        QMenu* menu = view_->modeButton()->menu();
        ASSERT_NE(menu, nullptr);
        // Six rounds over three names check each mode twice: round 4 gives 4 % 3 = 1, which is
        // "Sales". The later rounds also return to modes that were checked before.
        for (std::size_t round = 0; round < 6; ++round) {
            MeetingChatShown shown;
            shown.modeName = names[round % names.size()];
            shown.modesEnabled = true;
            for (std::size_t i = 0; i < names.size(); ++i) {
                // New random ids make each round's options differ from the last, even though the
                // names repeat.
                shown.modeOptions.push_back(ModePickerOption{UUID::random(), names[i], i == round % names.size()});
            }
            view_->apply(shown);
            SCOPED_TRACE(round);
            // Counted right after apply, with no events processed between, so an old group merely
            // waiting for deletion would still be found. One group left per rebuild would raise
            // the count with each round.
            const QList<QActionGroup*> groups = menu->findChildren<QActionGroup*>();
            ASSERT_EQ(groups.size(), 1);
            const QList<QAction*> grouped = groups.front()->actions();
            ASSERT_EQ(grouped.size(), static_cast<qsizetype>(names.size()));
            ASSERT_NE(groups.front()->checkedAction(), nullptr);
            // An ampersand in a Qt menu text marks a shortcut letter, so names such as "R&D" are
            // compared in the form menuTitle gives them.
            EXPECT_EQ(groups.front()->checkedAction()->text(), menuTitle(names[round % names.size()]));
        }
    });
}

} // namespace
} // namespace nimbra::gui::meetingchatviewtest
