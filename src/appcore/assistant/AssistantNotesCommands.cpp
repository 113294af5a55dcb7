#include "appcore/assistant/AssistantNotesCommands.hpp"

#include <exception>
#include <string>
#include <utility>

#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/assistant/AssistantErrorText.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra::AssistantNotesCommands {

namespace {

// Runs a reserved command in a task the model keeps; `finished` (optional)
// gets the result on the main executor.
void runKept(AppAssistantViews& assistant, std::shared_ptr<AssistantWorkspaceModel> workspace, AssistantWorkspaceCommand command,
             SaveFinished finished) {
    auto body = [workspace = std::move(workspace), command = std::move(command),
                 finished = std::move(finished)](CancellationToken) -> boost::asio::awaitable<void> {
        const std::optional<AssistantRequestIdentity> result = co_await workspace->execute(command);
        if (finished) finished(result);
    };
    assistant.keepAssistantViewTask(
        spawnTask(assistant.mainExecutorForViews().executor(), CancellationToken(), std::move(body)));
}

} // namespace

bool generateNotes(AppAssistantViews& assistant, const AppAccount& account, const AppPreferences& preferences,
                   SessionID meeting) {
    try {
        // No intent is frozen while the application quits or its cloud
        // workspace changes hands.
        if (assistant.terminationInProgress() || account.cloudWorkspaceChanging()) throw AssistantSubmissionError();
        // The workspace is read again at each step: an account change replaces it.
        std::shared_ptr<AssistantWorkspaceModel> workspace = assistant.assistantWorkspace();
        // An empty question (not the owner's draft), no mode, no live lines.
        const AssistantSubmissionIntent intent =
            workspace->captureIntent(AssistantOwner::meeting(meeting), AssistantAction::generateNotes, std::string(),
                                     preferences.notesContextEnabled(), std::nullopt, true, {});
        AssistantWorkspaceCommand command = workspace->prepareSubmission(intent);
        // The command runs on, kept by the model, after this call returns.
        runKept(assistant, std::move(workspace), std::move(command), {});
        return true;
    } catch (...) {
        assistant.setAssistantNotice(assistantErrorText(std::current_exception()));
        return false;
    }
}

bool repair(AppAssistantViews& assistant, const std::shared_ptr<AssistantWriteIssue>& issue) {
    std::shared_ptr<AssistantWorkspaceModel> workspace = assistant.assistantWorkspace();
    try {
        AssistantWorkspaceCommand command = workspace->prepareRepair(issue);
        runKept(assistant, std::move(workspace), std::move(command), {});
        return true;
    } catch (...) {
        assistant.setAssistantNotice(assistantErrorText(std::current_exception()));
        return false;
    }
}

bool saveEdit(AppAssistantViews& assistant, const AssistantRequestIdentity& identity, SaveFinished finished) {
    std::shared_ptr<AssistantWorkspaceModel> workspace = assistant.assistantWorkspace();
    try {
        // The text saved is the draft's, never a copy the view holds.
        const GeneratedNotesSaveIntent intent{identity, workspace->drafts()->generatedText(identity).value_or("")};
        AssistantWorkspaceCommand command = assistant.prepareGeneratedNotesSave(intent);
        runKept(assistant, std::move(workspace), std::move(command), std::move(finished));
        return true;
    } catch (...) {
        assistant.setAssistantNotice(assistantErrorText(std::current_exception()));
        return false;
    }
}

} // namespace nimbra::AssistantNotesCommands
