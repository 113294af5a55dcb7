// Between the overlay panel and the assistant models: toggling the panel,
// sending what the user typed in the overlay composer (as a question, as a
// typed Assist that looks at the screen first, or as the word that advances
// a walkthrough), and starting a fresh temporary chat for the overlay.
// Work that outlives a call holds the model weakly and is dropped when the
// overlay's target, its visibility or the shortcut configuration changed
// meanwhile.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <utility>

#include "adapters/guidance/ScreenPointerWalkthrough.hpp"
#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "appcore/assistant/AssistantWorkspaceCommand.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"

namespace nimbra {

void AppModel::toggleOverlay() {
    if (terminationInProgress_) return;
    if (!overlayController_) {
        showOverlay();
        return;
    }
    overlayVisibilityEpoch_ = UUID::random();
    if (overlayController_->isVisible()) {
        overlayController_->hide();
    } else {
        overlayController_->show();
    }
}

bool AppModel::dispatchOverlaySubmission(AssistantAction action) {
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    const std::optional<AssistantOwner> target = workspace->overlayTarget();
    // During a walkthrough a continue word advances it and is not sent.
    if (action == AssistantAction::ask && screenPointerEnabled_.get() && target && screenPointer_ &&
        ScreenPointerWalkthrough::isContinueWord(workspace->drafts()->question(*target)) &&
        screenPointer_->manualNext()) {
        if (!workspace->quitting() && !workspace->unavailable(*target) &&
            !workspace->drafts()->updateQuestion("", *target)) {
            workspace->setOwnerNotice(*target, workspace->drafts()->notice());
        }
        return true;
    }
    if (!target || !workspace->canSubmit(*target, action, false)) return false;
    // A question that should look at the screen, with no image of its own.
    if (action == AssistantAction::ask &&
        appmodel::rolloutUses(cloudConfiguration_, &ManagedOptimizationSwitches::usesScreenFollowUp) &&
        overlayScreenAwarenessEnabled_.get() && !screenContext_.get()->attachmentID(*target)) {
        std::optional<OverlayAssistIntent> intent = prepareOverlayAssist(target);
        if (!intent) return false;
        startOverlayAssistTask(std::move(*intent));
        return true;
    }
    // An ordinary question.
    try {
        if (terminationInProgress_ || cloudWorkspaceChanging_.get()) throw AssistantSubmissionError();
        const AssistantSubmissionIntent submission = workspace->captureIntent(
            *target, action, std::nullopt, storedNotesContextEnabled_.get(), std::nullopt, true, {});
        AssistantWorkspaceCommand command = workspace->prepareSubmission(submission);
        auto body = [self = shared_from_this(), workspace,
                     command = std::move(command)](CancellationToken) -> boost::asio::awaitable<void> {
            (void)co_await workspace->execute(command);
        };
        keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
        return true;
    } catch (...) {
        setAssistantNotice(appmodel::userText(std::current_exception()));
        return false;
    }
}

void AppModel::newChat() {
    // A new chat ends everything tied to the current one: a press being prepared, screen text, the pointer.
    if (terminationInProgress_) return;
    overlayRecordingSelectionEpoch_ = UUID::random();
    cancelOverlayAssistPreparation(std::nullopt);
    discardOverlayScreenTextHistory();
    if (screenPointer_) screenPointer_->clear();
    // The chat is created only while the overlay and its target stay as they are now.
    const UUID targetEpoch = assistantWorkspace_.get()->targetEpoch();
    const UUID visibilityEpoch = overlayVisibilityEpoch_;
    auto body = [weak = weak_from_this(), targetEpoch, visibilityEpoch](CancellationToken) -> boost::asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->startOverlayChat(targetEpoch, visibilityEpoch, std::nullopt);
    };
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

boost::asio::awaitable<void> AppModel::startOverlayChat(UUID targetEpoch, UUID visibilityEpoch,
                                                        std::optional<UUID> configurationID) {
    auto self = shared_from_this();
    auto isCurrent = [&] {
        return !terminationInProgress_ && !cloudWorkspaceChanging_.get() &&
               assistantWorkspace_.get()->targetEpoch() == targetEpoch && overlayVisibilityEpoch_ == visibilityEpoch &&
               (!configurationID || *configurationID == shortcutConfigurationID_.get());
    };
    // One start at a time.
    if (!isCurrent() || overlayConversationPreparing_.get()) co_return;
    const std::shared_ptr<ConversationLibraryModel> library = conversations_.get();
    if (!library->canMutate()) {
        setAssistantNotice(library->notice().value_or(std::string(newChatUnavailableNotice)));
        co_return;
    }
    overlayConversationPreparing_.set(true);
    discardOverlayScreenTextHistory();
    std::optional<ConversationID> created;
    try {
        created = co_await library->create(std::string(newConversationTitle));
    } catch (...) {
        created.reset();
    }
    if (!created) {
        if (isCurrent()) setAssistantNotice(library->notice().value_or(std::string(newChatFailedNotice)));
        overlayConversationPreparing_.set(false);
        co_return;
    }
    if (isCurrent()) {
        // The overlay takes the new chat; other empty chats are discarded.
        overlayAskIntentID_.reset();
        useInOverlay(AssistantOwner::conversation(*created));
        co_await discardOtherTemporaryChats(*created);
    } else {
        // No orphan chat stays behind.
        co_await deleteConversation(*created);
    }
    overlayConversationPreparing_.set(false);
}

void AppModel::discardOverlayScreenTextHistory() {
    const std::optional<AssistantOwner> target = assistantWorkspace_.get()->overlayTarget();
    if (target && target->conversationID() && testingScreenTextHistory_) testingScreenTextHistory_->discard(*target);
}

} // namespace nimbra
