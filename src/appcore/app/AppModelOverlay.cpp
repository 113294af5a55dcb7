// The overlay members the model core relies on: showing and hiding the
// panel, its visibility, the focus shortcut rules, the overlay target, the
// automatic overlay chat, and cancelling a keyboard Assist still being
// prepared.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <utility>

#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/screen/ScreenContextModel.hpp"

namespace nimbra {

// ---- The panel --------------------------------------------------------------------

void AppModel::showOverlay() {
    if (terminationInProgress_) return;
    overlayVisibilityEpoch_ = UUID::random();
    if (!overlayController_ && makeOverlayWindow_) {
        OverlayWindowCallbacks callbacks;
        callbacks.onFocusComposer = [weak = weak_from_this()] {
            auto self = weak.lock();
            if (self && self->canFocusOverlayComposer()) self->overlayComposerFocusRequest_.set(UUID::random());
        };
        callbacks.onVisibilityChanged = [weak = weak_from_this()](bool visible) {
            if (auto self = weak.lock()) self->overlayVisibilityChanged(visible);
        };
        overlayController_ = makeOverlayWindow_(std::move(callbacks));
    }
    if (overlayController_) overlayController_->show();
}

void AppModel::hideOverlay() {
    // A keyboard Assist still being prepared ends first.
    cancelOverlayAssistPreparation(std::nullopt);
    // The guidance panel goes with the overlay.
    if (screenPointer_) screenPointer_->clear();
    // Whatever was computed for this presentation is dropped.
    overlayVisibilityEpoch_ = UUID::random();
    // The panel reports the hidden state through its visibility callback.
    if (overlayController_) overlayController_->hide();
}

void AppModel::overlayVisibilityChanged(bool visible) {
    if (visible == overlayIsVisible_.get()) return;
    if (!visible) {
        cancelOverlayAssistPreparation(std::nullopt);
        if (screenPointer_ && !screenPointer_->hideWithOverlay()) screenPointer_->clear();
    } else if (screenPointer_) {
        screenPointer_->showWithOverlay();
    }
    overlayIsVisible_.set(visible);
    overlayVisibilityEpoch_ = UUID::random();
    configureCurrentShortcuts();
}

bool AppModel::overlayFocusShortcutAllowed() const {
    return overlayIsVisible_.get() && !terminationInProgress_ && !shortcutRecordingActive_.get() &&
           !cloudWorkspaceChanging_.get() && !softwareUpdatePreparing_.get() && !workGate_->snapshot().updateOperation;
}

bool AppModel::canFocusOverlayComposer() const {
    overlayWillChange_.noteRead();
    return overlayFocusShortcutAllowed() && assistantWorkspace_.get()->overlayTarget() && overlayController_ &&
           overlayController_->canFocusComposer();
}

// ---- The overlay target -----------------------------------------------------------------

void AppModel::useInOverlay(const std::optional<AssistantOwner>& owner) {
    overlayRecordingSelectionEpoch_ = UUID::random();
    if (owner != assistantWorkspace_.get()->overlayTarget()) cancelOverlayAssistPreparation(std::nullopt);
    assistantWorkspace_.get()->selectOverlayTarget(owner);
}

void AppModel::prepareOverlayConversationIfNeeded() {
    // Only a visible overlay without a target, outside a quit or a workspace change, prepares a chat.
    if (!overlayIsVisible_.get()) return;
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    if (workspace->overlayTarget()) return;
    if (terminationInProgress_ || cloudWorkspaceChanging_.get() || overlayConversationPreparing_.get() ||
        !conversations_.get()->canMutate()) {
        return;
    }
    // One attempt per presentation and target.
    const UUID presentation = overlayVisibilityEpoch_;
    const UUID target = workspace->targetEpoch();
    if (overlayConversationAttempt_ == std::pair(presentation, target)) return;
    // The same presentation and target are tried once.
    overlayConversationAttempt_ = std::pair(presentation, target);
    overlayConversationPreparing_.set(true);
    // The task holds the model weakly and acts only while both epochs
    // still match.
    auto body = [weak = weak_from_this(), library = conversations_.get(), presentation,
                 target](CancellationToken) -> boost::asio::awaitable<void> {
        const std::string title(newConversationTitle);
        const std::optional<ConversationID> created = co_await library->create(title);
        auto self = weak.lock();
        if (!self) co_return;
        if (!created) {
            self->overlayConversationPreparing_.set(false);
            co_return;
        }
        const std::shared_ptr<AssistantWorkspaceModel> current = self->assistantWorkspace_.get();
        if (!self->terminationInProgress_ && self->overlayIsVisible_.get() &&
            self->overlayVisibilityEpoch_ == presentation && current->targetEpoch() == target &&
            !current->overlayTarget()) {
            self->useInOverlay(AssistantOwner::conversation(*created));
            co_await self->discardOtherTemporaryChats(*created);
        } else {
            // Came too late: no empty temporary chat is left behind.
            co_await self->deleteConversation(*created);
        }
        self->overlayConversationPreparing_.set(false);
    };
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

boost::asio::awaitable<void> AppModel::deleteConversation(ConversationID id) {
    auto self = shared_from_this();
    // No deletion during a quit; the library refuses a chat being deleted already.
    if (terminationInProgress_) co_return;
    const std::shared_ptr<ConversationLibraryModel> library = conversations_.get();
    const std::optional<std::uint64_t> revision = library->beginDeletion(id);
    if (!revision) co_return;
    // Everything held for the chat lets it go before the store deletes it.
    const AssistantOwner owner = AssistantOwner::conversation(id);
    if (testingScreenTextHistory_) testingScreenTextHistory_->discard(owner);
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    co_await workspace->beginDeletion(owner);
    const bool deleted = co_await library->deleteConversation(id, *revision);
    co_await workspace->endDeletion(owner, deleted);
    // A failed deletion reads the chat again from the store.
    if (!deleted) co_await library->refreshAndWait(id);
}

boost::asio::awaitable<void> AppModel::discardOtherTemporaryChats(ConversationID keeping) {
    auto self = shared_from_this();
    const std::vector<ConversationRecord> others = conversations_.get()->conversations();
    for (const ConversationRecord& conversation : others) {
        if (conversation.id == keeping) continue;
        co_await deleteConversation(conversation.id);
    }
}

// ---- Keyboard Assist preparation ------------------------------------------------------

void AppModel::cancelOverlayAssistPreparation(std::optional<ApplicationCommandID> id) {
    // Only this press, and only while it is not yet submitting.
    if (!overlayAssistFlight_) return;
    if (id && *id != overlayAssistFlight_->intent.id) return;
    if (overlayAssistFlight_->submitting) return;
    // A new epoch makes the press stale; its worker, screen read and admission end.
    overlayAssistEpoch_ = UUID::random();
    if (overlayAssistFlight_->worker) overlayAssistFlight_->worker->cancel();
    screenContext_.get()->cancelAutomaticCapture();
    if (workGate_->revokeUnclaimedPrimary(overlayAssistFlight_->intent.admission) == PrimaryAdmissionRevocation::revoked) {
        // The worker (cancelled) is still joined at shutdown.
        if (overlayAssistFlight_->worker) keepBackgroundTask(*overlayAssistFlight_->worker);
        overlayAssistFlight_.reset();
        overlayAssistPreparing_.set(false);
    }
}

} // namespace nimbra
