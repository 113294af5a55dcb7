/*
 * Carries chat view actions to the workspace model and the console's navigation, keeping no state
 * between calls. A send goes through a fixed chain: the checks, an intent captured from the draft,
 * a command prepared from that intent, and the hand-over of the command to run. Unmet
 * preconditions end quietly with false, while anything thrown along the chain ends as the
 * assistant notice.
 */
#include "appcore/assistant/AssistantChatCommands.hpp"

#include <exception>

#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/assistant/AssistantChatPolicy.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "appcore/assistant/AssistantErrorText.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"

namespace nimbra::AssistantChatCommands {

bool writeQuestion(AppAssistantViews& assistant, const std::optional<AssistantOwner>& owner, const std::string& text) {
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistant.assistantWorkspace();
    // The order matters: the owner and the workspace are tested before either is dereferenced.
    // This exit sets no notice, unlike the refused edit below.
    if (!owner || !workspace || workspace->quitting() || workspace->unavailable(*owner)) return false;
    if (workspace->drafts()->updateQuestion(text, *owner)) return true;
    workspace->setOwnerNotice(*owner, workspace->drafts()->notice());
    return false;
}

bool canAsk(const AppAssistantViews& assistant, const AppMeetingRecords& records, SessionID meeting) {
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistant.assistantWorkspace();
    if (!workspace) return false;
    // A title being generated for another meeting does not block this one, because the lookup is
    // by meeting id.
    return AssistantChatPolicy::canAsk(records.meetingTitlesGenerating().contains(meeting),
                                       workspace->canSubmit(AssistantOwner::meeting(meeting), AssistantAction::ask,
                                                            false));
}

bool sendMeetingQuestion(AppAssistantViews& assistant, const AppMeetingRecords& records, const AppAccount& account,
                         const AppPreferences& preferences, SessionID meeting) {
    // Copies the shared pointer, so the workspace outlives every call below even if one of them
    // makes the model release its own.
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistant.assistantWorkspace();
    if (!workspace) return false;
    const AssistantOwner owner = AssistantOwner::meeting(meeting);
    // The send runs the check itself and so does not depend on the caller having asked first.
    if (!canAsk(assistant, records, meeting) || !AssistantChatPolicy::hasQuestion(workspace->drafts()->question(owner))) {
        return false;
    }
    try {
        // Thrown rather than returned, so that the handler below turns this refusal into a notice.
        if (assistant.terminationInProgress() || account.cloudWorkspaceChanging()) throw AssistantSubmissionError();
        // The question is frozen with its context now.
        const AssistantSubmissionIntent intent = workspace->captureIntent(
            owner, AssistantAction::ask, std::nullopt, preferences.notesContextEnabled(), std::nullopt, true, {});
        // Preparing comes before running, and a throw here means nothing was started.
        AssistantWorkspaceCommand command = workspace->prepareSubmission(intent);
        assistant.runAssistantCommand(std::move(command));
        // The caller renews its scroll token.
        return true;
    } catch (...) {
        assistant.setAssistantNotice(assistantErrorText(std::current_exception()));
        return false;
    }
}

void dismissMeetingNotice(AppAssistantViews& assistant, SessionID meeting) {
    // Without a workspace there is no owner notice to clear, but the assistant notice still goes.
    if (const auto& workspace = assistant.assistantWorkspace()) workspace->dismissNotice(AssistantOwner::meeting(meeting));
    assistant.setAssistantNotice(std::nullopt);
}

void openAssistantSettings(AppNavigation& navigation) {
    // Set before the destination, so the move to the settings page already finds the account
    // section chosen.
    navigation.setSettingsSection(SettingsSection::account);
    navigation.setDestination(ConsoleDestination::settings());
    // Calling an empty std::function throws, hence the test; the destination is kept either way.
    if (navigation.openConsoleAction()) navigation.openConsoleAction()();
}

void openModes(AppNavigation& navigation) {
    navigation.setDestination(ConsoleDestination::modes());
    if (navigation.openConsoleAction()) navigation.openConsoleAction()();
}

} // namespace nimbra::AssistantChatCommands
