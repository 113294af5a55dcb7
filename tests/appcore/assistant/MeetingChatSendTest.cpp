// The meeting chat's send and question field over the signed-in model: a
// question is reserved and runs to its answer in a task of the model's; a
// blank draft, a quit, a workspace change and a work gate that refuses the
// reservation start nothing (the last three say why in the assistant
// notice); a refused edit keeps the draft and shows the draft model's
// sentence as the meeting's notice; "Dismiss" clears both notices.

#include "appcore/assistant/AssistantChatCommands.hpp"

#include "appcore/app/AppModelRecordsFixture.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace meetingchatsendtest {

class MeetingChatSendTest : public AppModelRecordsTest {
protected:
    void SetUp() override {
        provider_->setDefaultStream(testing::StreamScript().started().delta("Here it is.").completed());
        AppModelRecordsTest::SetUp();
        meeting_ = recordMeeting("Weekly sync", {"We agreed on the budget."});
        ASSERT_TRUE(runUntil([&] {
            return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready &&
                   AssistantChatCommands::canAsk(*model, *model, meeting_);
        }));
    }
    AssistantOwner owner() const { return AssistantOwner::meeting(meeting_); }
    std::size_t requests() {
        return onMain([&] { return model->assistantWorkspace()->history(owner()).size(); });
    }
    bool answered() {
        return runUntil([&] {
            const auto history = model->assistantWorkspace()->history(owner());
            return !history.empty() && history.front()->state == AssistantRequestState::completed;
        });
    }

    SessionID meeting_;
};

TEST_F(MeetingChatSendTest, SendStartsARequestOrSaysWhyNot) {
    const std::string cancelled(AssistantSubmissionError::intentCancelledText);
    struct Row {
        const char* name;
        std::string draft;
        std::function<std::shared_ptr<void>()> arrange; // what it returns is held for the send
        bool sent;
        std::optional<std::string> notice;
    };
    const Row rows[] = {
        {"a question is sent", "What did we agree?", [] { return nullptr; }, true, std::nullopt},
        {"a blank draft sends nothing, silently", " \n ", [] { return nullptr; }, false, std::nullopt},
        {"while the workspace changes", "Why?",
         [&]() -> std::shared_ptr<void> {
             model->setCloudWorkspaceChanging(true);
             return std::shared_ptr<void>(nullptr, [&](void*) { model->setCloudWorkspaceChanging(false); });
         },
         false, cancelled},
        {"the work gate is full: the reservation is refused", "Why?",
         [&]() -> std::shared_ptr<void> {
             auto held = std::make_shared<std::vector<ApplicationWorkLease>>();
             try {
                 for (;;) held->push_back(gate_->admitRoot(ApplicationActivity::exportFile));
             } catch (...) {
             }
             return std::shared_ptr<void>(nullptr, [this, held](void*) {
                 for (const auto& lease : *held) gate_->finish(lease);
             });
         },
         false, std::nullopt /* the gate's own sentence */},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = requests();
        onMain([&] {
            model->setAssistantNotice(std::nullopt);
            ASSERT_TRUE(AssistantChatCommands::writeQuestion(*model, owner(), row.draft));
        });
        const bool sent = onMain([&] {
            const std::shared_ptr<void> held = row.arrange();
            return AssistantChatCommands::sendMeetingQuestion(*model, *model, *model, *model, meeting_);
        });
        EXPECT_EQ(sent, row.sent);
        if (row.sent) {
            ASSERT_TRUE(answered());
            EXPECT_EQ(requests(), before + 1);
            EXPECT_EQ(onMain([&] { return model->assistantWorkspace()->history(owner()).front()->outputText; }),
                      "Here it is.");
            EXPECT_EQ(onMain([&] { return model->assistantNotice(); }), std::nullopt);
        } else {
            main.runUntilIdle();
            EXPECT_EQ(requests(), before);
            const std::optional<std::string> notice = onMain([&] { return model->assistantNotice(); });
            const bool blank = row.draft.find_first_not_of(" \n") == std::string::npos;
            EXPECT_EQ(notice.has_value(), !blank) << "only a real refusal says why";
            if (row.notice) {
                EXPECT_EQ(notice, row.notice);
            }
        }
    }
}

TEST_F(MeetingChatSendTest, SendingWhileQuittingStartsNothing) {
    onMain([&] {
        ASSERT_TRUE(AssistantChatCommands::writeQuestion(*model, owner(), "Why?"));
        AppModelTestAccess::beginTermination(*model);
        EXPECT_FALSE(AssistantChatCommands::sendMeetingQuestion(*model, *model, *model, *model, meeting_));
        EXPECT_EQ(model->assistantNotice(), std::optional<std::string>(AssistantSubmissionError::intentCancelledText));
    });
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(onMain([&] { return model->assistantWorkspace()->drafts()->question(owner()); }), "Why?")
        << "the draft stays";
}

TEST_F(MeetingChatSendTest, QuestionEditsAndNotices) {
    onMain([&] {
        ASSERT_TRUE(AssistantChatCommands::writeQuestion(*model, owner(), "Short"));
        // Over the draft model's limit: refused, the draft stays, the
        // meeting's notice says why.
        EXPECT_FALSE(AssistantChatCommands::writeQuestion(*model, owner(), std::string(4097, 'x')));
        const auto& workspace = model->assistantWorkspace();
        EXPECT_EQ(workspace->drafts()->question(owner()), "Short");
        EXPECT_EQ(workspace->notice(owner()),
                  std::optional<std::string>(
                      "Questions can contain at most 4,096 UTF-8 bytes. The previous draft remains available."));
        // No owner: nothing happens.
        EXPECT_FALSE(AssistantChatCommands::writeQuestion(*model, std::nullopt, "x"));
        // Dismiss clears the meeting's notice and the workspace-wide one.
        model->setAssistantNotice("Global");
        AssistantChatCommands::dismissMeetingNotice(*model, meeting_);
        EXPECT_EQ(workspace->notice(owner()), std::nullopt);
        EXPECT_EQ(model->assistantNotice(), std::nullopt);
    });
}

} // namespace meetingchatsendtest
} // namespace nimbra::appmodeltest
