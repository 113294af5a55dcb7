/*
 * Works in two steps: the first reads the records, capture and draft models into flat flags, the
 * second derives the editor's state from those flags alone. The display rules therefore never
 * touch a model. The confirmation message is built apart from both, from the captured intent.
 */
#include "appcore/meeting/NotesEditorPolicy.hpp"

#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"

namespace nimbra {

NotesEditorInput NotesEditorInput::of(const AppMeetingRecords& model, const AppCapture& capture,
                                      const MeetingPresentation& meeting) {
    NotesEditorInput input;
    input.canEdit = model.canEditMeetingNotes(meeting.id);
    input.isBusy = capture.isBusy();
    const auto& drafts = model.meetingNotesDrafts();
    // Without a draft model only canEdit and isBusy are filled in; the rest keeps its defaults, so
    // the editor is disabled and shows no status.
    if (!drafts) return input;
    input.hasDraft = drafts->text(meeting.id) != nullptr;
    input.dirty = drafts->isDirty(meeting.id);
    input.saving = drafts->isSaving(meeting.id);
    input.hasUnresolvedIssues = !drafts->unresolvedIssues(meeting.id).empty();
    input.notice = input.hasDraft ? drafts->notice(meeting.id) : drafts->admissionNotice();
    return input;
}

namespace NotesEditorPolicy {

NotesEditorState state(const NotesEditorInput& input) {
    NotesEditorState state;
    if (input.hasDraft) state.status = input.dirty ? unsaved : saved;
    // A running save keeps the buttons visible even when the draft is no longer dirty; both are
    // then disabled.
    state.showsButtons = input.hasDraft && (input.dirty || input.saving);
    state.discardEnabled = state.showsButtons && input.dirty && !input.saving;
    // Saving also needs an idle capture and the right to edit, so a dirty draft can be discardable
    // while it is not saveable.
    state.saveEnabled = state.showsButtons && input.dirty && !input.saving && !input.isBusy && input.canEdit;
    state.editorEnabled = input.hasDraft && input.canEdit;
    state.showsSaving = input.hasDraft && input.saving;
    state.notice = input.notice;
    state.showsUnconfirmed = input.hasUnresolvedIssues;
    state.retryEnabled = input.hasUnresolvedIssues && !input.saving && input.canEdit;
    // Unlike retry, resolving does not need canEdit, and neither needs a draft.
    state.resolveEnabled = input.hasUnresolvedIssues && !input.saving;
    return state;
}

std::string resolutionMessage(std::string_view meetingTitle, const MeetingNotesIssueResolutionIntent& intent) {
    std::string message(meetingTitle);
    message += " \u00B7 note revision ";
    message += std::to_string(intent.revision);
    message += '\n';
    message += intent.preview();
    message +=
        "\n\nThis marks this earlier save as reviewed. It does not save or discard your current draft, or undo a "
        "write that may already have reached storage.";
    return message;
}

} // namespace NotesEditorPolicy

} // namespace nimbra
