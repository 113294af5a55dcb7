// The overlay's quick actions over the real model with a recorded meeting as
// the overlay's target: "Chat options" lists them after the meeting entries,
// each marked " · text only"; triggering one sends that action about the
// meeting, opens the chat once and streams into its card. The entries turn
// off while the model refuses them (a question of the meeting running, two
// requests in flight in the application) and on again when that ends; a
// second quick action while one streams is refused and changes nothing.

#include <gtest/gtest.h>

#include <QtWidgets/QMenu>

#include "appcore/app/AppModelRecordsFixture.hpp"
#include "appcore/assistant/AssistantChatCommands.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"
#include "gui/assistant/OverlayChatView.hpp"
#include "gui/assistant/OverlayView.hpp"
#include "AssistantViewsFixture.hpp"

namespace nimbra::gui::overlayquickactionstest {
namespace {

using namespace assistantviewstest;
using testing::ScriptedHold;
using testing::StreamScript;

class OverlayQuickActionsTest : public appmodeltest::AppModelRecordsTest {
protected:
    void SetUp() override {
        provider_->setDefaultStream(StreamScript().started().delta("A short recap.").completed());
        AppModelRecordsTest::SetUp();
        meeting_ = recordMeeting("Weekly sync", {"We agreed on the budget."});
        ASSERT_TRUE(runUntil([&] {
            return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready;
        }));
        onMain([&] {
            model->useInOverlay(AssistantOwner::meeting(meeting_));
            view_ = std::make_unique<OverlayView>(model->areas(), nullptr, &frames_);
            view_->setPanelExpander([this](bool expanded) { panelCalls_.push_back(expanded); });
            view_->resize(720, 520);
            view_->show();
        });
    }
    void TearDown() override {
        onMain([&] { view_.reset(); });
    }

    bool pump(const std::function<bool()>& done, int milliseconds = 20000) {
        return pumpUntil(frames_, [this](auto step) { return onMain(step); }, done, milliseconds);
    }
    template <class F>
    auto ui(F step) {
        return onMain(step);
    }
    std::vector<std::shared_ptr<const AssistantRequestRecord>> history() {
        return model->assistantWorkspace()->history(AssistantOwner::meeting(meeting_));
    }
    // The "Chat options" submenu as the menu holds it now.
    QMenu* chatOptions() const { return view_->modesMenu()->actions().back()->menu(); }
    QAction* quickAction(AssistantAction action) const {
        for (QAction* entry : chatOptions()->actions()) {
            if (entry->objectName() == QString::fromUtf8(rawValue(action).data())) return entry;
        }
        return nullptr;
    }
    std::vector<bool> quickActionsEnabled() const {
        std::vector<bool> enabled;
        for (AssistantAction action : OverlayViewPolicy::quickActions) {
            QAction* entry = quickAction(action);
            enabled.push_back(entry != nullptr && entry->isEnabled());
        }
        return enabled;
    }

    SessionID meeting_;
    ReplyFrameTimer frames_{ReplyFrameTimer::Mode::manual};
    std::unique_ptr<OverlayView> view_;
    std::vector<bool> panelCalls_;
};

TEST_F(OverlayQuickActionsTest, ChatOptionsOfAMeetingListTheQuickActionsAfterItsContext) {
    ui([&] {
        QStringList titles;
        for (QAction* entry : chatOptions()->actions()) {
            titles << (entry->isSeparator() ? QStringLiteral("-") : entry->text());
        }
        EXPECT_EQ(titles, (QStringList{"New question", "New chat", "Context", "-", "Assist · text only",
                                       "Suggest a response · text only", "Follow-up questions · text only",
                                       "Recap · text only", "Include saved My notes"}));
        QMenu* context = chatOptions()->actions()[2]->menu();
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(context->actions().size(), 1);
        EXPECT_EQ(context->actions()[0]->text(), QStringLiteral("Meeting · Weekly sync"));
        EXPECT_EQ(quickActionsEnabled(), std::vector<bool>(4, true));
    });
}

TEST_F(OverlayQuickActionsTest, AQuickActionAsksAboutTheMeetingAndOpensTheChatOnce) {
    auto hold = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript().started().delta("Open items: ").pause(hold).delta("none.").completed());
    ui([&] { quickAction(AssistantAction::recap)->trigger(); });
    ASSERT_TRUE(pump([&] { return history().size() == 1 && !history().back()->outputText.empty(); }));
    const AssistantRequestIdentity first = ui([&] { return history().back()->identity(); });
    ui([&] {
        EXPECT_EQ(history().back()->context().action, AssistantAction::recap);
        EXPECT_EQ(panelCalls_, std::vector<bool>{true});
        ASSERT_NE(view_->chat(), nullptr);
    });
    ASSERT_TRUE(pump([&] { return view_->chat()->list()->rowFor(first) != nullptr; }));

    hold->release();
    ASSERT_TRUE(pump([&] { return !isActive(history().back()->state); }));
    EXPECT_EQ(panelCalls_, std::vector<bool>{true}) << "the chat opened once";
    const std::string whole = ui([&] {
        for (const auto& record : history()) {
            if (record->identity() == first) return record->outputText;
        }
        return std::string();
    });
    EXPECT_EQ(whole, "Open items: none.");
    ASSERT_TRUE(pump([&] {
        auto* card = qobject_cast<AssistantRequestCard*>(view_->chat()->list()->rowFor(first));
        return card && card->replyView() && shownBlocks(*card->replyView()) == freshRender(whole);
    }));
}

TEST_F(OverlayQuickActionsTest, WhileOneStreamsTheQuickActionsAreOffAndASecondOneChangesNothing) {
    auto hold = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript().started().delta("Open items: ").pause(hold).delta("none.").completed());
    ui([&] { quickAction(AssistantAction::recap)->trigger(); });
    ASSERT_TRUE(pump([&] { return history().size() == 1 && !history().back()->outputText.empty(); }));
    // One question of a meeting at a time: the menu follows the model.
    ASSERT_TRUE(pump([&] { return quickActionsEnabled() == std::vector<bool>(4, false); }));
    const UUID token = ui([&] { return view_->state().scrollToLatest(); });

    // A second quick action: its entry does nothing, and the model refuses
    // the same submission, without a notice.
    ui([&] {
        quickAction(AssistantAction::assist)->trigger();
        EXPECT_FALSE(model->dispatchOverlaySubmission(AssistantAction::assist));
    });
    EXPECT_FALSE(pump([&] { return history().size() != 1; }, 300)) << "a second request started";
    ui([&] {
        EXPECT_EQ(history().back()->context().action, AssistantAction::recap);
        EXPECT_TRUE(isActive(history().back()->state));
        EXPECT_EQ(view_->state().scrollToLatest(), token) << "no scroll request";
        EXPECT_EQ(panelCalls_, std::vector<bool>{true}) << "the chat opened once";
        EXPECT_TRUE(view_->state().showResponse());
        EXPECT_EQ(model->assistantNotice(), std::nullopt);
    });

    hold->release();
    ASSERT_TRUE(pump([&] { return !isActive(history().back()->state); }));
    EXPECT_TRUE(pump([&] { return quickActionsEnabled() == std::vector<bool>(4, true); }))
        << "the quick actions stay off after the request ended";
    // The menu was rebuilt at each of these changes; it holds only its
    // current submenus ("Chat options" and its "Context").
    ui([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(view_->modesMenu()->findChildren<QMenu*>().size(), 2);
    });
}

TEST_F(OverlayQuickActionsTest, TheQuickActionsAreOffWhileTwoRequestsRunElsewhereAndOnWhenOneEnds) {
    const SessionID second = recordMeeting("Design review", {"The colours stay."});
    const SessionID third = recordMeeting("Hiring plan", {"Two roles open."});
    ASSERT_TRUE(pump([&] { return quickActionsEnabled() == std::vector<bool>(4, true); }));
    auto secondHold = std::make_shared<ScriptedHold>();
    auto thirdHold = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript().started().delta("First ").pause(secondHold).delta("answer.").completed());
    provider_->scriptStream(StreamScript().started().delta("Second ").pause(thirdHold).delta("answer.").completed());
    const auto streaming = [&](SessionID meeting) {
        const auto records = model->assistantWorkspace()->history(AssistantOwner::meeting(meeting));
        return records.size() == 1 && records.back()->state == AssistantRequestState::streaming;
    };
    const auto ask = [&](SessionID meeting) {
        return ui([&] {
            return AssistantChatCommands::writeQuestion(*model, AssistantOwner::meeting(meeting), "What was decided?") &&
                   AssistantChatCommands::sendMeetingQuestion(*model, *model, *model, *model, meeting);
        });
    };

    // Two questions of other meetings in flight: the application's limit
    // turns this meeting's quick actions off, live.
    ASSERT_TRUE(ask(second));
    ASSERT_TRUE(pump([&] { return streaming(second); }));
    EXPECT_EQ(ui([&] { return quickActionsEnabled(); }), std::vector<bool>(4, true)) << "one request leaves room";
    ASSERT_TRUE(ask(third));
    ASSERT_TRUE(pump([&] { return streaming(third); }));
    EXPECT_TRUE(pump([&] { return quickActionsEnabled() == std::vector<bool>(4, false); }));
    ui([&] { EXPECT_TRUE(history().empty()); });

    // Either one ending frees the limit, and the entries turn on.
    secondHold->release();
    ASSERT_TRUE(pump([&] { return !streaming(second); }));
    EXPECT_TRUE(pump([&] { return quickActionsEnabled() == std::vector<bool>(4, true); }))
        << "the quick actions stay off after the limit freed";
    thirdHold->release();
    ASSERT_TRUE(pump([&] { return !streaming(third); }));
}

} // namespace
} // namespace nimbra::gui::overlayquickactionstest
