// The model's small assistant commands: owner titles, the screen-awareness
// switch, the status text of a build without the service, the refusals of
// cancel, retry, key removal and the edited-notes save, deleting a chat,
// and the capture privacy switch that this desktop cannot provide.

#include "appcore/app/AppModelAssistFixture.hpp"

#include "appcore/assistant/AssistantWorkspaceCommand.hpp"
#include "appcore/assistant/GeneratedNotesSaveIntent.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace assistantcommandstest {

class AppModelAssistantCommandsTest : public AppModelAssistTest {};

TEST_F(AppModelAssistantCommandsTest, OwnerTitlesNameWhatTheModelHolds) {
    open();
    const AssistantOwner chat = *target();
    onMain([&] {
        EXPECT_EQ(model->assistantOwnerTitle(chat), AppModel::newConversationTitle);
        EXPECT_EQ(model->assistantOwnerTitle(AssistantOwner::conversation(ConversationID{UUID::random()})),
                  AppModel::conversationUnavailableTitle);
        EXPECT_EQ(model->assistantOwnerTitle(AssistantOwner::meeting(SessionID{UUID::random()})),
                  AppModel::meetingUnavailableTitle);
    });
    // A chat being deleted is unavailable at once.
    onMain([&] {
        ASSERT_TRUE(model->conversations()->beginDeletion(*chat.conversationID()));
        EXPECT_EQ(model->assistantOwnerTitle(chat), AppModel::conversationUnavailableTitle);
    });
}

TEST_F(AppModelAssistantCommandsTest, ScreenAwarenessCancelsAPendingAssistOnlyOnAChange) {
    open(ManagedNativeOptimizationProfile::latencyFlowV8);
    ASSERT_TRUE(guidance_);
    const std::optional<AppModel::OverlayAssistIntent> press =
        onMain([&] { return model->prepareOverlayAssist(std::nullopt); });
    ASSERT_TRUE(press);
    const int clears = guidance_->clears;

    // The same value: the press stays, guidance is untouched.
    onMain([&] { model->setOverlayScreenAwarenessEnabled(false); });
    EXPECT_EQ(inspect().overlayAssistFlightID, press->id);
    // On: the press frozen with "off" is cancelled, guidance stays.
    onMain([&] { model->setOverlayScreenAwarenessEnabled(true); });
    EXPECT_FALSE(flightExists());
    EXPECT_FALSE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(press->id));
    EXPECT_EQ(guidance_->clears, clears);
    // Off: guidance is cleared.
    onMain([&] { model->setOverlayScreenAwarenessEnabled(false); });
    EXPECT_EQ(guidance_->clears, clears + 1);
    EXPECT_FALSE(onMain([&] { return model->overlayScreenAwarenessEnabled(); }));
}

TEST_F(AppModelAssistantCommandsTest, CommandsThatCannotBeReservedShowTheirOwnText) {
    open();
    const AssistantOwner chat = *target();
    const AssistantRequestIdentity unknown(chat, RequestID{UUID::random()});
    struct Row {
        const char* name;
        std::function<void()> dispatch;
    };
    const Row rows[] = {
        {"cancel", [&] { model->dispatchCancelAssistant(unknown); }},
        {"retry", [&] { model->dispatchRetryAssistant(unknown); }},
        {"personal key removal", [&] { model->dispatchPersonalKeyRemoval(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        onMain([&] {
            model->setAssistantNotice(std::nullopt);
            row.dispatch();
            EXPECT_TRUE(model->assistantNotice().has_value());
            EXPECT_FALSE(model->assistantNotice()->empty());
        });
    }
    // The edited-notes save is refused during an account change.
    onMain([&] {
        model->setCloudWorkspaceChanging(true);
        const GeneratedNotesSaveIntent intent{unknown, "Edited notes"};
        EXPECT_THROW((void)model->prepareGeneratedNotesSave(intent), AssistantSubmissionError);
        model->setCloudWorkspaceChanging(false);
    });
}

// A chat is deleted with its assistant state only when the library holds
// it, one deletion at a time, and never once quit has begun.
TEST_F(AppModelAssistantCommandsTest, AChatIsDeletedWhenHeldOneAtATimeAndNotDuringQuit) {
    open();
    const std::optional<ConversationID> first = await([&] { return model->conversations()->create("First"); });
    const std::optional<ConversationID> second = await([&] { return model->conversations()->create("Second"); });
    ASSERT_TRUE(first && second);
    auto held = [&](const ConversationID& id) {
        return onMain([&] {
            for (const ConversationRecord& record : model->conversations()->conversations())
                if (record.id == id) return true;
            return false;
        });
    };
    auto unavailable = [&](const ConversationID& id) {
        return onMain([&] { return model->assistantWorkspace()->unavailable(AssistantOwner::conversation(id)); });
    };
    const std::size_t before = conversationCount();

    // A chat the library does not hold: nothing happens.
    const ConversationID stranger{UUID::random()};
    await([&] { return model->deleteConversation(stranger); });
    EXPECT_EQ(conversationCount(), before);
    EXPECT_FALSE(unavailable(stranger)) << "the assistant was told of a deletion that never was";

    // While the first deletion waits on the store, a second one is refused.
    {
        const auto release = holdActors();
        auto pending = workspacetest::MainThreadHarness::start([&] { return model->deleteConversation(*first); });
        EXPECT_TRUE(unavailable(*first)) << "a chat being deleted takes no more assistant work";
        const auto refused =
            workspacetest::MainThreadHarness::start([&] { return model->deleteConversation(*second); });
        EXPECT_TRUE(refused->done) << "the second deletion waited instead of being refused";
        EXPECT_FALSE(unavailable(*second));
        release->set_value();
        ASSERT_TRUE(runUntil([&] { return refused->done; }));
        ASSERT_TRUE(runUntil([&] { return pending->done; }));
    }
    EXPECT_FALSE(held(*first));
    EXPECT_TRUE(unavailable(*first));
    EXPECT_TRUE(held(*second));

    // Once quit has begun, nothing is deleted.
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    await([&] { return model->deleteConversation(*second); });
    EXPECT_TRUE(held(*second));
    EXPECT_FALSE(unavailable(*second));
}

TEST_F(AppModelAssistantCommandsTest, ABuildWithoutTheServiceSaysSo) {
    build({.signedIn = false, .configured = false, .accountService = false});
    startUp();
    onMain([&] {
        ASSERT_EQ(model->accountWorkspace()->state().kind(), AccountState::Kind::notConfigured);
        EXPECT_EQ(model->assistantStatusDescription(), AppModel::assistantNotInBuildDescription);
    });
}

TEST_F(AppModelAssistantCommandsTest, CapturePrivacyIsNeverClaimedOnThisDesktop) {
    open();
    const std::shared_ptr<WindowCapturePrivacyController> privacy =
        onMain([&] { return model->windowCapturePrivacy(); });
    onMain([&] {
        EXPECT_FALSE(privacy->isAvailable());
        EXPECT_EQ(privacy->unavailableDescription(),
                  "Hiding Nimbra windows from screen capture and screen sharing is not available on this system.");
        model->toggleCapturePrivacy();
        EXPECT_FALSE(privacy->enabled());
        EXPECT_FALSE(model->capturePrivacyEnabled());
        privacy->finish();
        EXPECT_TRUE(privacy->finished());
        privacy->setEnabled(true);
        EXPECT_FALSE(privacy->enabled());
    });
}

} // namespace assistantcommandstest
} // namespace nimbra::appmodeltest
