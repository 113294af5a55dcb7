// Overlay target bookkeeping: the automatic overlay chat (only for a visible
// overlay without a target, once per presentation and target, deleted again
// when it comes too late), cancelling a keyboard Assist still being
// prepared, and hiding the overlay.

#include "appcore/app/AppModelFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace {

class AppModelOverlayBookkeepingTest : public AppModelTest {
protected:
    // Signed in, with the launch overlay shown and its first automatic chat
    // adopted.
    void openWithOverlay() {
        build();
        startUp();
        ASSERT_TRUE(runUntil([&] {
            return model->assistantWorkspace()->overlayTarget().has_value() && !model->overlayConversationPreparing();
        }));
    }

    std::size_t conversationCount() {
        return onMain([&] { return model->conversations()->conversations().size(); });
    }

    bool settled() {
        return runUntil([&] { return !model->overlayConversationPreparing(); });
    }
};

TEST_F(AppModelOverlayBookkeepingTest, AChatIsMadeOnlyForAVisibleOverlayWithoutATarget) {
    openWithOverlay();
    const std::size_t initial = conversationCount();
    EXPECT_EQ(initial, 1u) << "the launch overlay got one chat";

    // A target is set: nothing is made.
    onMain([&] { model->prepareOverlayConversationIfNeeded(); });
    EXPECT_TRUE(settled());
    EXPECT_EQ(conversationCount(), initial);

    // Hidden, without a target: nothing either.
    onMain([&] {
        model->hideOverlay();
        model->useInOverlay(std::nullopt);
        EXPECT_FALSE(model->overlayIsVisible());
        model->prepareOverlayConversationIfNeeded();
        EXPECT_FALSE(model->overlayConversationPreparing());
    });
    EXPECT_EQ(conversationCount(), initial);

    // Shown again without a target: two calls in one presentation make one
    // chat, which becomes the target; the earlier temporary chat goes.
    onMain([&] {
        model->showOverlay();
        model->prepareOverlayConversationIfNeeded();
        model->prepareOverlayConversationIfNeeded();
    });
    ASSERT_TRUE(settled());
    const std::optional<AssistantOwner> target = onMain([&] { return model->assistantWorkspace()->overlayTarget(); });
    ASSERT_TRUE(target);
    ASSERT_EQ(target->kind(), AssistantOwnerKind::conversation);
    onMain([&] {
        const std::vector<ConversationRecord> all = model->conversations()->conversations();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(AssistantOwner::conversation(all.front().id), *target);
        EXPECT_EQ(all.front().title, AppModel::newConversationTitle);
    });
}

TEST_F(AppModelOverlayBookkeepingTest, AChatThatComesTooLateIsDeletedAgain) {
    openWithOverlay();
    // The user's own chat, to turn to while the automatic one is being made.
    const std::shared_ptr<ConversationLibraryModel> library = onMain([&] { return model->conversations(); });
    const std::optional<ConversationID> planning = await([&] { return library->create("Planning"); });
    ASSERT_TRUE(planning);

    struct Row {
        const char* name;
        std::function<void()> moveOn; // runs in the turn that starts the creation
        bool visibleAfter;
        std::optional<AssistantOwner> targetAfter;
    };
    const Row rows[] = {
        {"the overlay is hidden", [&] { model->hideOverlay(); }, false, std::nullopt},
        {"another target is chosen", [&] { model->useInOverlay(AssistantOwner::conversation(*planning)); }, true,
         AssistantOwner::conversation(*planning)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        onMain([&] {
            if (!model->overlayIsVisible()) model->showOverlay();
            model->useInOverlay(std::nullopt);
        });
        const std::vector<ConversationRecord> before =
            onMain([&] { return model->conversations()->conversations(); });
        onMain([&] {
            model->prepareOverlayConversationIfNeeded();
            ASSERT_TRUE(model->overlayConversationPreparing());
            row.moveOn();
        });
        ASSERT_TRUE(settled());
        onMain([&] {
            EXPECT_EQ(model->overlayIsVisible(), row.visibleAfter);
            EXPECT_EQ(model->assistantWorkspace()->overlayTarget(), row.targetAfter);
            // No empty temporary chat is left behind.
            const std::vector<ConversationRecord> after = model->conversations()->conversations();
            ASSERT_EQ(after.size(), before.size());
            for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
        });
    }
}

TEST_F(AppModelOverlayBookkeepingTest, AnAssistBeingPreparedIsCancelledOnlyWhenItIsStillTheModelsToCancel) {
    openWithOverlay();

    // Another press's identity leaves the flight alone.
    const AppModel::OverlayAssistIntent press = assistIntent();
    beginAssist(press, false);
    const AppModelTestAccess::Inspection before = inspect();
    onMain([&] { AppModelTestAccess::cancelOverlayAssistPreparation(*model, ApplicationCommandID{UUID::random()}); });
    AppModelTestAccess::Inspection after = inspect();
    EXPECT_EQ(after.overlayAssistFlightID, press.id);
    EXPECT_EQ(after.overlayAssistEpoch, before.overlayAssistEpoch);
    EXPECT_TRUE(onMain([&] { return model->overlayAssistPreparing(); }));
    EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(press.id));

    // Hiding the overlay cancels it: a new Assist epoch, the admission
    // withdrawn, the flight gone.
    onMain([&] { model->hideOverlay(); });
    after = inspect();
    EXPECT_FALSE(after.overlayAssistFlightID);
    EXPECT_NE(after.overlayAssistEpoch, before.overlayAssistEpoch);
    EXPECT_FALSE(onMain([&] { return model->overlayAssistPreparing(); }));
    EXPECT_FALSE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(press.id));

    // A press already submitting is the assistant workspace's to cancel.
    onMain([&] { model->showOverlay(); });
    const AppModel::OverlayAssistIntent submitting = assistIntent();
    beginAssist(submitting, true);
    onMain([&] { model->hideOverlay(); });
    EXPECT_EQ(inspect().overlayAssistFlightID, submitting.id);
    EXPECT_TRUE(onMain([&] { return model->overlayAssistPreparing(); }));
    EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(submitting.id));
    (void)gate_->revokeUnclaimedPrimary(submitting.admission);

    // A press whose admission was claimed meanwhile stays recorded, though
    // its epoch moved on.
    const AppModel::OverlayAssistIntent claimed = assistIntent();
    beginAssist(claimed, false);
    const ApplicationWorkLease lease = gate_->claimPrimary(claimed.admission, ApplicationActivity::assistant, claimed.id);
    const UUID epoch = inspect().overlayAssistEpoch;
    onMain([&] { AppModelTestAccess::cancelOverlayAssistPreparation(*model, std::nullopt); });
    after = inspect();
    EXPECT_EQ(after.overlayAssistFlightID, claimed.id);
    EXPECT_NE(after.overlayAssistEpoch, epoch);
    EXPECT_TRUE(onMain([&] { return model->overlayAssistPreparing(); }));
    gate_->finish(lease);
}

TEST_F(AppModelOverlayBookkeepingTest, HidingWithoutAPanelStillRenewsThePresentation) {
    build({.signedIn = false});
    startUp();
    const AppModelTestAccess::Inspection before = inspect();
    ASSERT_FALSE(before.overlayController) << "signed out: no launch overlay";
    onMain([&] { model->hideOverlay(); });
    const AppModelTestAccess::Inspection after = inspect();
    EXPECT_NE(after.overlayVisibilityEpoch, before.overlayVisibilityEpoch);
    EXPECT_FALSE(after.overlayController);
    EXPECT_FALSE(overlay_);
}

} // namespace
} // namespace nimbra::appmodeltest
