/*
 * Answers the notes editor sheet from the assistant and meeting models afresh on each call and
 * keeps nothing between calls; only the cancel step can change a draft.
 */
#include "appcore/assistant/AssistantNotesEditor.hpp"

#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"

namespace nimbra::AssistantNotesEditorPolicy {

AssistantNotesEditorState read(const AppAssistantViews& assistant, const AssistantRequestIdentity& identity) {
    AssistantNotesEditorState state;
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistant.assistantWorkspace();
    // Without a workspace the defaults stand: no record and no draft text, so the sheet falls back
    // to its unavailable line.
    if (!workspace) return state;
    state.recordAvailable = workspace->record(identity) != nullptr;
    state.draftText = workspace->drafts()->generatedText(identity);
    state.draftNotice = workspace->drafts()->notice();
    state.globalNotice = workspace->globalNotice();
    return state;
}

bool meetingGone(const AppMeetingList& meetings, SessionID meeting) {
    // Membership in either set is enough, so a deletion still under way already counts as gone.
    return meetings.deletingSessionIDs().contains(meeting) || meetings.locallyDeletedSessions().contains(meeting);
}

bool cancel(AppAssistantViews& assistant, const AssistantRequestIdentity& identity) {
    const std::shared_ptr<AssistantDraftModel>& drafts = assistant.assistantWorkspace()->drafts();
    // This tests for an open draft, not for text: a draft holding an empty string still has a
    // value and goes on to the discard.
    if (!drafts->generatedText(identity)) return true;
    return drafts->discardGenerated(identity);
}

} // namespace nimbra::AssistantNotesEditorPolicy
