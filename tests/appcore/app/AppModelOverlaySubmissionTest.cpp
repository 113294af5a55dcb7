// The overlay composer's send routes (a continue word for a walkthrough, a
// typed Assist that looks at the screen, an ordinary question, nothing),
// when the focus hot key and the composer may take focus, toggling the
// panel, and new overlay chats (one for two quick requests, none left
// behind when the overlay goes away meanwhile).

#include "appcore/app/AppModelAssistFixture.hpp"

namespace nimbra::appmodeltest {
namespace overlaysubmissiontest {

// The tests change the model inside onMain turns and then wait with settled or runUntil before
// they read counts, because making a chat and sending a question both finish in later turns. A
// count read right after the call would miss that work.
class AppModelOverlaySubmissionTest : public AppModelAssistTest {
protected:
    // Counts the history entries recorded for one owner, so a draft that advances a walkthrough or
    // is not sent adds nothing here.
    std::size_t requestsOf(const AssistantOwner& owner) {
        return onMain([&] { return model->assistantWorkspace()->history(owner).size(); });
    }
    std::string draftOf(const AssistantOwner& owner) {
        return onMain([&] { return model->assistantWorkspace()->drafts()->question(owner); });
    }
};

TEST_F(AppModelOverlaySubmissionTest, EachSubmissionTakesItsRoute) {
    // The guidance profile: screen follow-up, a pointer overlay.
    open(ManagedNativeOptimizationProfile::latencyFlowV8);
    ASSERT_TRUE(guidance_);
    // Kept so that each row can prove its new chat really replaced this one as the target.
    const AssistantOwner chat = *target();

    struct Row {
        const char* name;
        std::string draft;
        AssistantAction action;
        bool screen;         // screen awareness
        bool canAdvance;     // a walkthrough step can be advanced
        bool taken;          // the result
        int captures;        // screen captures started
        std::size_t requests; // requests asked in the chat
        // An absent value means the draft is not checked; an empty string means it must have been
        // cleared.
        std::optional<std::string> draftAfter;
    };
    // The first two rows send the same word, so the text alone does not pick the route. In the
    // first row screen awareness is on and still no capture starts: advancing the walkthrough goes
    // before looking at the screen.
    const Row rows[] = {
        {"a continue word advances the walkthrough", "next", AssistantAction::ask, true, true, true, 0, 0, std::string()},
        {"with nothing to advance it is a question", "next", AssistantAction::ask, false, false, true, 0, 1, std::nullopt},
        {"a question with screen awareness captures first", "What is this?", AssistantAction::ask, true, false, true,
         1, 1, std::nullopt},
        {"an empty draft sends nothing", "", AssistantAction::ask, false, false, false, 0, 0, std::nullopt},
    };
    for (const Row& row : rows) {
        // A new chat starts with an empty history, so the expected requests are absolute numbers.
        // The capture counter runs on across the rows and is therefore compared as a difference.
        SCOPED_TRACE(row.name);
        // A fresh chat per row.
        onMain([&] { model->newChat(); });
        ASSERT_TRUE(settled());
        const AssistantOwner owner = *target();
        ASSERT_NE(owner, chat);
        onMain([&] {
            model->setOverlayScreenAwarenessEnabled(row.screen);
            guidance_->canAdvance = row.canAdvance;
            // The dispatch gets an action but no text, so the draft has to be stored under the
            // current target first.
            ASSERT_TRUE(model->assistantWorkspace()->drafts()->updateQuestion(row.draft, owner));
        });
        const int capturesBefore = screen_->calls;
        // Clears what an earlier step may have left, so a notice seen after the dispatch belongs
        // to this row.
        onMain([&] { model->setAssistantNotice(std::nullopt); });
        EXPECT_EQ(onMain([&] { return model->dispatchOverlaySubmission(row.action); }), row.taken);
        // Only a question that could not be reserved says why.
        EXPECT_EQ(notice().has_value(), !row.taken);
        // The question waits for its capture. The test must see the capture start before it can
        // answer it, and the history grows after that.
        if (row.captures > 0) {
            ASSERT_TRUE(capturing(capturesBefore + row.captures));
            answerCapture(owner);
        }
        ASSERT_TRUE(settled());
        // For rows that expect no request this wait passes at once. It sets a lower bound; the
        // exact count is checked below, so one request too many still fails.
        ASSERT_TRUE(runUntil([&] { return model->assistantWorkspace()->history(owner).size() >= row.requests; }));
        EXPECT_EQ(screen_->calls - capturesBefore, row.captures);
        EXPECT_EQ(requestsOf(owner), row.requests);
        if (row.captures > 0) {
            EXPECT_EQ(lastReason(), 0);
        }
        if (row.draftAfter) {
            EXPECT_EQ(draftOf(owner), *row.draftAfter);
        }
        // Drops the capture of this row so that it cannot be taken for one of the next row.
        screen_->pending.reset();
    }
}

// A missing target is refused silently, unlike the empty draft above, which is refused with a
// notice.
TEST_F(AppModelOverlaySubmissionTest, WithoutATargetNothingIsSent) {
    open();
    onMain([&] {
        model->useInOverlay(std::nullopt);
        EXPECT_FALSE(model->dispatchOverlaySubmission(AssistantAction::ask));
        EXPECT_FALSE(model->canFocusOverlayComposer());
    });
    EXPECT_EQ(notice(), std::nullopt);
}

// Each row sets one obstacle and removes it in the same turn, so the next row starts from the
// allowed state. Checking within that turn also means the model's answers and the panel's flag
// must follow at once, not in a later turn.
TEST_F(AppModelOverlaySubmissionTest, FocusIsAllowedOnlyWhileNothingSuspendsTheOverlay) {
    open();
    struct Row {
        const char* name;
        std::function<void()> set;
        std::function<void()> unset;
    };
    const Row rows[] = {
        {"the overlay is hidden", [&] { model->hideOverlay(); }, [&] { model->showOverlay(); }},
        {"a shortcut is being recorded", [&] { model->setShortcutRecording(true); },
         [&] { model->setShortcutRecording(false); }},
        {"the cloud workspace is changing", [&] { model->setCloudWorkspaceChanging(true); },
         [&] { model->setCloudWorkspaceChanging(false); }},
        {"a software update is being prepared", [&] { model->setSoftwareUpdatePreparing(true); },
         [&] { model->setSoftwareUpdatePreparing(false); }},
    };
    onMain([&] {
        EXPECT_TRUE(model->overlayFocusShortcutAllowed());
        EXPECT_TRUE(model->canFocusOverlayComposer());
        EXPECT_TRUE(overlay_->allowed) << "the panel's focus key follows";
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        onMain([&] {
            row.set();
            EXPECT_FALSE(model->overlayFocusShortcutAllowed());
            EXPECT_FALSE(model->canFocusOverlayComposer());
            EXPECT_FALSE(overlay_->allowed);
            row.unset();
            EXPECT_TRUE(model->overlayFocusShortcutAllowed());
            EXPECT_TRUE(overlay_->allowed);
        });
    }
}

// Each toggle must change the visibility epoch, whether it hides or shows. Two toggles give one
// hide on the panel, so showing must not pass through another hide.
TEST_F(AppModelOverlaySubmissionTest, ToggleHidesAndShowsWithANewPresentationEachTime) {
    open();
    const UUID first = inspect().overlayVisibilityEpoch;
    onMain([&] { model->toggleOverlay(); });
    EXPECT_FALSE(onMain([&] { return model->overlayIsVisible(); }));
    const UUID second = inspect().overlayVisibilityEpoch;
    EXPECT_NE(second, first);
    onMain([&] { model->toggleOverlay(); });
    EXPECT_TRUE(onMain([&] { return model->overlayIsVisible(); }));
    EXPECT_NE(inspect().overlayVisibilityEpoch, second);
    EXPECT_EQ(overlay_->hides, 1);
}

// Both requests are made in one turn, so the second arrives while the first chat is still being
// prepared.
TEST_F(AppModelOverlaySubmissionTest, TwoQuickNewChatsMakeOneChat) {
    open();
    const AssistantOwner before = *target();
    onMain([&] {
        model->newChat();
        model->newChat();
    });
    ASSERT_TRUE(settled());
    const std::optional<AssistantOwner> now = target();
    ASSERT_TRUE(now && now->conversationID());
    EXPECT_NE(*now, before);
    onMain([&] {
        const std::vector<ConversationRecord> all = model->conversations()->conversations();
        // One chat at the start, one made and the earlier one removed leaves one. A second
        // creation would leave two or put a different chat in the target.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(AssistantOwner::conversation(all.front().id), *now);
    });
}

TEST_F(AppModelOverlaySubmissionTest, ANewChatThatComesTooLateIsDeletedAndTheTargetStays) {
    open();
    const AssistantOwner before = *target();
    const std::size_t count = conversationCount();
    // Holding the actors keeps the creation unfinished until the release. Without it the chat
    // could be ready before the overlay is hidden, and the late case would not be tested.
    const auto release = holdActors();
    onMain([&] { model->newChat(); });
    ASSERT_TRUE(onMain([&] { return model->overlayConversationPreparing(); }));
    onMain([&] { model->hideOverlay(); });
    release->set_value();
    ASSERT_TRUE(settled());
    // The old target is given up when the new chat is adopted, not when it is requested, so a
    // dropped creation leaves target and count as they were and shows no notice.
    EXPECT_EQ(target(), before);
    EXPECT_EQ(conversationCount(), count);
    EXPECT_EQ(notice(), std::nullopt);
}

} // namespace overlaysubmissiontest
} // namespace nimbra::appmodeltest
