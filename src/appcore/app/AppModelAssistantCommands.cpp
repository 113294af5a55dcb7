// The model's small assistant commands: the title of an owner, the
// overlay's screen-awareness switch, the status text, the submit check, and
// the dispatch of cancel, retry, edited-notes save and personal-key removal.
// Each is a thin step in front of the assistant workspace model or the
// conversation library, read afresh on every call so that after an account
// change it talks to the current ones. The capture-privacy button lives
// here too.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <utility>

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceCommand.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/assistant/GeneratedNotesSaveIntent.hpp"

namespace nimbra {

std::string AppModel::assistantOwnerTitle(const AssistantOwner& owner) const {
    if (const std::optional<ConversationID> conversation = owner.conversationID()) {
        const ConversationSnapshot* snapshot = conversations_.get()->snapshot(*conversation);
        return snapshot ? snapshot->conversation.title : std::string(conversationUnavailableTitle);
    }
    const std::optional<SessionID> meeting = owner.sessionID();
    for (const MeetingPresentation& presentation : sessions_.get()) {
        if (meeting && presentation.id == *meeting) return presentation.title;
    }
    return std::string(meetingUnavailableTitle);
}

void AppModel::setOverlayScreenAwarenessEnabled(bool enabled) {
    // A switch to the state it already has changes nothing.
    if (enabled == overlayScreenAwarenessEnabled_.get()) return;
    if (terminationInProgress_ || cloudWorkspaceChanging_.get()) {
        // Refused: the button that asked reads the kept state again.
        overlayScreenAwarenessEnabled_.announceUnchanged();
        return;
    }
    // A pending Assist was frozen with the old choice.
    cancelOverlayAssistPreparation(std::nullopt);
    // Guidance needs the screen.
    if (!enabled && screenPointer_) screenPointer_->clear();
    overlayScreenAwarenessEnabled_.set(enabled);
}

std::string AppModel::assistantStatusDescription() const {
    if (accountWorkspace()->state().kind() == AccountState::Kind::notConfigured) {
        return std::string(assistantNotInBuildDescription);
    }
    return assistantWorkspace_.get()->statusDescription();
}

bool AppModel::canSubmitAssistant(std::optional<SessionID> sessionID, AssistantAction action,
                                  bool usingFrozenMode) const {
    const std::optional<AssistantOwner> owner =
        sessionID ? std::optional(AssistantOwner::meeting(*sessionID)) : std::nullopt;
    return assistantWorkspace_.get()->canSubmit(owner, action, usingFrozenMode);
}

namespace {

// Runs a reserved command in a task of its own; its result reaches the views
// through the workspace model.
Task<void> executeLater(const MainExecutor& main, std::shared_ptr<AssistantWorkspaceModel> workspace,
                        AssistantWorkspaceCommand command) {
    auto body = [workspace = std::move(workspace),
                 command = std::move(command)](CancellationToken) -> boost::asio::awaitable<void> {
        (void)co_await workspace->execute(command);
    };
    return spawnTask(main.executor(), CancellationToken(), std::move(body));
}

} // namespace

void AppModel::dispatchCancelAssistant(const AssistantRequestIdentity& identity) {
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    // Cancelled before its command was claimed: nothing to run.
    if (workspace->cancelUnclaimed(identity)) return;
    // Otherwise the cancel goes to the running request.
    try {
        keepBackgroundTask(executeLater(main_, workspace, workspace->prepareCancel(identity)));
    } catch (...) {
        setAssistantNotice(appmodel::userText(std::current_exception()));
    }
}

void AppModel::dispatchRetryAssistant(const AssistantRequestIdentity& identity) {
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    try {
        keepBackgroundTask(executeLater(main_, workspace, workspace->prepareRetry(identity)));
    } catch (...) {
        setAssistantNotice(appmodel::userText(std::current_exception()));
    }
}

AssistantWorkspaceCommand AppModel::prepareGeneratedNotesSave(const GeneratedNotesSaveIntent& intent) {
    if (terminationInProgress_ || cloudWorkspaceChanging_.get()) throw AssistantSubmissionError();
    return assistantWorkspace_.get()->prepareGeneratedEdit(intent);
}

void AppModel::dispatchPersonalKeyRemoval() {
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    try {
        PreparedAssistantCredentialCommand::Pointer command = workspace->prepareCredentialRemove();
        auto body = [workspace, command = std::move(command)](CancellationToken) -> boost::asio::awaitable<void> {
            (void)co_await workspace->executeCredential(command);
        };
        keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
    } catch (...) {
        setAssistantNotice(appmodel::userText(std::current_exception()));
    }
}

void AppModel::toggleCapturePrivacy() {
    if (terminationInProgress_) return;
    windowCapturePrivacy_->setEnabled(!capturePrivacyEnabled_.get());
    capturePrivacyEnabled_.set(windowCapturePrivacy_->enabled());
}

} // namespace nimbra
