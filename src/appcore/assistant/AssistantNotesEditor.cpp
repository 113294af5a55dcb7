#include "appcore/assistant/AssistantNotesEditor.hpp"

#include "appcore/app/AppModel.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"

namespace nimbra::AssistantNotesEditorPolicy {

AssistantNotesEditorState read(const AppModel& model, const AssistantRequestIdentity& identity) {
    AssistantNotesEditorState state;
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = model.assistantWorkspace();
    if (!workspace) return state;
    state.recordAvailable = workspace->record(identity) != nullptr;
    state.draftText = workspace->drafts()->generatedText(identity);
    state.draftNotice = workspace->drafts()->notice();
    state.globalNotice = workspace->globalNotice();
    return state;
}

bool meetingGone(const AppModel& model, SessionID meeting) {
    return model.deletingSessionIDs().contains(meeting) || model.locallyDeletedSessions().contains(meeting);
}

bool cancel(AppModel& model, const AssistantRequestIdentity& identity) {
    const std::shared_ptr<AssistantDraftModel>& drafts = model.assistantWorkspace()->drafts();
    if (!drafts->generatedText(identity)) return true;
    return drafts->discardGenerated(identity);
}

} // namespace nimbra::AssistantNotesEditorPolicy
