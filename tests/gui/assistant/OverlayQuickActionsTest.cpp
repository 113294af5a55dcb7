// The overlay's quick actions over the real model with a recorded meeting as
// the overlay's target: "Chat options" lists them after the meeting entries,
// each marked " · text only"; triggering one sends that action about the
// meeting, opens the chat once and streams into its card.

#include <gtest/gtest.h>

#include <QtWidgets/QMenu>

#include "appcore/app/AppModelRecordsFixture.hpp"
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
            view_ = std::make_unique<OverlayView>(model, nullptr, &frames_);
            view_->setPanelExpander([this](bool expanded) { panelCalls_.push_back(expanded); });
            view_->resize(720, 520);
            view_->show();
        });
    }
    void TearDown() override {
        onMain([&] { view_.reset(); });
    }

    bool pump(const std::function<bool()>& done) {
        return pumpUntil(frames_, [this](auto step) { return onMain(step); }, done);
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

} // namespace
} // namespace nimbra::gui::overlayquickactionstest
