#include "appcore/assistant/AssistantNotesCommands.hpp"

#include <exception>
#include <string>
#include <utility>

#include "appcore/app/AppModel.hpp"
#include "appcore/assistant/AssistantErrorText.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra::AssistantNotesCommands {

namespace {

// Runs a reserved command in a task the model keeps; `finished` (optional)
// gets the result on the main executor.
void runKept(AppModel& model, std::shared_ptr<AssistantWorkspaceModel> workspace, AssistantWorkspaceCommand command,
             SaveFinished finished) {
    auto body = [workspace = std::move(workspace), command = std::move(command),
                 finished = std::move(finished)](CancellationToken) -> boost::asio::awaitable<void> {
        const std::optional<AssistantRequestIdentity> result = co_await workspace->execute(command);
        if (finished) finished(result);
    };
    model.keepAssistantViewTask(spawnTask(model.mainExecutorForViews().executor(), CancellationToken(), std::move(body)));
}

} // namespace

bool generateNotes(AppModel& model, SessionID meeting) {
    try {
        // 1. No intent is frozen while the application quits or its cloud
        // workspace changes hands.
        if (model.terminationInProgress() || model.cloudWorkspaceChanging()) throw AssistantSubmissionError();
        // The workspace is read again at each step: an account change replaces it.
        std::shared_ptr<AssistantWorkspaceModel> workspace = model.assistantWorkspace();
        // 2. An empty question (not the owner's draft), no mode, no live lines.
        const AssistantSubmissionIntent intent =
            workspace->captureIntent(AssistantOwner::meeting(meeting), AssistantAction::generateNotes, std::string(),
                                     model.notesContextEnabled(), std::nullopt, true, {});
        // 3.
        AssistantWorkspaceCommand command = workspace->prepareSubmission(intent);
        // 4.
        runKept(model, std::move(workspace), std::move(command), {});
        return true;
    } catch (...) {
        // 5.
        model.setAssistantNotice(assistantErrorText(std::current_exception()));
        return false;
    }
}

bool repair(AppModel& model, const std::shared_ptr<AssistantWriteIssue>& issue) {
    std::shared_ptr<AssistantWorkspaceModel> workspace = model.assistantWorkspace();
    try {
        AssistantWorkspaceCommand command = workspace->prepareRepair(issue);
        runKept(model, std::move(workspace), std::move(command), {});
        return true;
    } catch (...) {
        model.setAssistantNotice(assistantErrorText(std::current_exception()));
        return false;
    }
}

bool saveEdit(AppModel& model, const AssistantRequestIdentity& identity, SaveFinished finished) {
    std::shared_ptr<AssistantWorkspaceModel> workspace = model.assistantWorkspace();
    try {
        // The text saved is the draft's, never a copy the view holds.
        const GeneratedNotesSaveIntent intent{identity, workspace->drafts()->generatedText(identity).value_or("")};
        AssistantWorkspaceCommand command = model.prepareGeneratedNotesSave(intent);
        runKept(model, std::move(workspace), std::move(command), std::move(finished));
        return true;
    } catch (...) {
        model.setAssistantNotice(assistantErrorText(std::current_exception()));
        return false;
    }
}

} // namespace nimbra::AssistantNotesCommands
