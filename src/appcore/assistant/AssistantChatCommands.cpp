#include "appcore/assistant/AssistantChatCommands.hpp"

#include <exception>

#include "appcore/app/AppModel.hpp"
#include "appcore/assistant/AssistantChatPolicy.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "appcore/assistant/AssistantErrorText.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"

namespace nimbra::AssistantChatCommands {

bool writeQuestion(AppModel& model, const std::optional<AssistantOwner>& owner, const std::string& text) {
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = model.assistantWorkspace();
    if (!owner || !workspace || workspace->quitting() || workspace->unavailable(*owner)) return false;
    if (workspace->drafts()->updateQuestion(text, *owner)) return true;
    workspace->setOwnerNotice(*owner, workspace->drafts()->notice());
    return false;
}

bool canAsk(const AppModel& model, SessionID meeting) {
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = model.assistantWorkspace();
    if (!workspace) return false;
    return AssistantChatPolicy::canAsk(model.meetingTitlesGenerating().contains(meeting),
                                       workspace->canSubmit(AssistantOwner::meeting(meeting), AssistantAction::ask,
                                                            false));
}

bool sendMeetingQuestion(AppModel& model, SessionID meeting) {
    const std::shared_ptr<AssistantWorkspaceModel> workspace = model.assistantWorkspace();
    if (!workspace) return false;
    const AssistantOwner owner = AssistantOwner::meeting(meeting);
    // 1.
    if (!canAsk(model, meeting) || !AssistantChatPolicy::hasQuestion(workspace->drafts()->question(owner))) {
        return false;
    }
    try {
        // 2.
        if (model.terminationInProgress() || model.cloudWorkspaceChanging()) throw AssistantSubmissionError();
        // 3., 4.
        const AssistantSubmissionIntent intent = workspace->captureIntent(
            owner, AssistantAction::ask, std::nullopt, model.notesContextEnabled(), std::nullopt, true, {});
        AssistantWorkspaceCommand command = workspace->prepareSubmission(intent);
        // 5.
        model.runAssistantCommand(std::move(command));
        // 6. The caller renews its scroll token.
        return true;
    } catch (...) {
        // 7.
        model.setAssistantNotice(assistantErrorText(std::current_exception()));
        return false;
    }
}

void dismissMeetingNotice(AppModel& model, SessionID meeting) {
    if (const auto& workspace = model.assistantWorkspace()) workspace->dismissNotice(AssistantOwner::meeting(meeting));
    model.setAssistantNotice(std::nullopt);
}

void openAssistantSettings(AppModel& model) {
    model.setSettingsSection(SettingsSection::account);
    model.setDestination(ConsoleDestination::settings());
    if (model.openConsoleAction()) model.openConsoleAction()();
}

void openModes(AppModel& model) {
    model.setDestination(ConsoleDestination::modes());
    if (model.openConsoleAction()) model.openConsoleAction()();
}

} // namespace nimbra::AssistantChatCommands
