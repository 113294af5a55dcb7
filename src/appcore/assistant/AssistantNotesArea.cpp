/*
 * Decides what the AI-notes area shows in two steps: read copies the state of several models into
 * one plain input, and area computes the display state from that input alone. area passes each
 * notes request in the history through version, which picks its kind and status line and asks
 * sourcesChanged whether the notes still match the meeting. The pending row, the hint and the
 * empty line are settled after the versions, since they depend on them. reviewMessage and
 * versionTime build text separately from that path.
 */
#include "appcore/assistant/AssistantNotesArea.hpp"

#include <algorithm>
#include <utility>

#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/assistant/AssistantRequestCardPolicy.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "appcore/presentation/DisplayFormats.hpp"
#include "appcore/reply/GeneratedNotesText.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

AssistantNotesAreaInput AssistantNotesAreaInput::read(const AppAssistantViews& assistant, const AppPreferences& preferences,
                                                      const AppMeetingRecords& records,
                                                      const MeetingPresentation& meeting) {
    AssistantNotesAreaInput input;
    input.meetingID = meeting.id;
    input.phase = meeting.phase;
    input.transcriptRevision = meeting.transcriptRevision;
    input.notesRevision = meeting.notesRevision;
    input.canSubmit = assistant.canSubmitAssistant(meeting.id, AssistantAction::generateNotes, false);
    input.statusDescription = assistant.assistantStatusDescription();
    input.notesContextEnabled = preferences.notesContextEnabled();
    if (const auto& drafts = records.meetingNotesDrafts()) input.notesDraftDirty = drafts->isDirty(meeting.id);
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistant.assistantWorkspace();
    // Without a workspace the history, notices and issues stay empty and the provider counts as
    // not ready. The submit state and status description are already set, so area can still give a
    // reason for a disabled button.
    if (!workspace) return input;
    const AssistantOwner owner = AssistantOwner::meeting(meeting.id);
    input.history = workspace->history(owner);
    input.pendingCommand = workspace->pendingRequest(owner, AssistantAction::generateNotes);
    input.providerReady = workspace->readiness() == AssistantProviderReadiness::ready;
    input.ownerNotice = workspace->notice(owner);
    input.globalNotice = workspace->globalNotice();
    input.issues = workspace->unresolvedIssues(owner);
    return input;
}

namespace AssistantNotesPolicy {

bool sourcesChanged(const AssistantRequestRecord& record, std::uint64_t transcriptRevision,
                    std::uint64_t notesRevision) {
    const AssistantMeetingContext* meeting = record.context().meeting();
    if (!meeting) return true;
    if (meeting->transcriptRevision != transcriptRevision) return true;
    // The check for a frozen revision has to come before the dereference. A frozen 3 against a
    // current 4 gives true; no frozen revision gives false.
    return meeting->noteRevision && *meeting->noteRevision != notesRevision;
}

AssistantNotesVersion version(std::shared_ptr<const AssistantRequestRecord> record, std::uint64_t transcriptRevision,
                              std::uint64_t notesRevision) {
    AssistantNotesVersion shown;
    // The record must not be null; it is dereferenced here without a check.
    const AssistantRequestRecord& r = *record;
    shown.outcomeUnknown = r.outcomeUnknown;
    // The order of the branches decides mixed cases. A completed record with generated notes shows
    // them even if it has a failure code, a cancelled one with a code shows as failed, not
    // stopped, and a completed one with neither notes nor a code falls through to incomplete.
    if (r.generatedNotes && r.state == AssistantRequestState::completed) {
        shown.kind = AssistantNotesVersionKind::notes;
        // Only a version with notes is shown with its sources and edits.
        shown.outcomeUnknown = false;
        shown.sourcesChanged = sourcesChanged(r, transcriptRevision, notesRevision);
        // The last entry counts as the latest edit; the generated notes stay available through the
        // record.
        if (!r.notesEdits.empty()) shown.editedText = r.notesEdits.back().text;
    } else if (isActive(r.state)) {
        shown.kind = AssistantNotesVersionKind::running;
        shown.statusText = std::string(generatingLine);
    } else if (r.failureCode) {
        shown.kind = AssistantNotesVersionKind::failed;
        shown.statusText = AssistantProviderFailure(*r.failureCode).description();
        // Refused before any work: nothing is in doubt.
        if (AssistantRequestCardPolicy::refusedBeforeWork(r)) shown.outcomeUnknown = false;
    } else if (r.state == AssistantRequestState::cancelled) {
        shown.kind = AssistantNotesVersionKind::stopped;
        shown.statusText = std::string(stoppedLine);
    } else {
        shown.kind = AssistantNotesVersionKind::incomplete;
        shown.statusText = std::string(incompleteLine);
    }
    shown.record = std::move(record);
    return shown;
}

AssistantNotesAreaState area(const AssistantNotesAreaInput& input) {
    AssistantNotesAreaState state;
    state.generateEnabled = input.canSubmit;
    state.notesContextEnabled = input.notesContextEnabled;
    state.showsSaveNotesHint = input.notesContextEnabled && input.notesDraftDirty;
    state.ownerNotice = input.ownerNotice;
    state.globalNotice = input.globalNotice;

    bool hasActiveGeneration = false;
    // Versions keep the order of the history, so the newest comes first only because the input
    // lists it first. Records of other actions are skipped here.
    for (const auto& record : input.history) {
        if (record->context().action != AssistantAction::generateNotes) continue;
        if (isActive(record->state)) hasActiveGeneration = true;
        state.versions.push_back(version(record, input.transcriptRevision, input.notesRevision));
    }
    // A command whose durable record exists already shows as that version.
    if (input.pendingCommand) {
        const bool recorded = std::any_of(input.history.begin(), input.history.end(), [&](const auto& record) {
            return record->identity() == *input.pendingCommand;
        });
        // Left empty for a recorded command, so the same request does not appear both as a pending
        // row and as a version.
        if (!recorded) state.pendingRequest = input.pendingCommand;
    }

    // A meeting in an active phase outranks the other hints. Otherwise a hint appears only when
    // submitting is blocked and no running or pending notes request here already explains it. A
    // ready provider then gets the temporary line, and one that is not ready gets its own status
    // description.
    if (isActive(input.phase)) {
        state.hint = std::string(stopMeetingHint);
    } else if (!input.canSubmit && !hasActiveGeneration && !state.pendingRequest) {
        state.hint = input.providerReady ? std::string(temporarilyUnavailableHint) : input.statusDescription;
    }

    for (const auto& issue : input.issues) {
        // Null issues, issues without a record and those of other actions are dropped, so each
        // change listed has an issue to act on.
        const AssistantRequestRecord* record = issue ? issue->record() : nullptr;
        if (!record || record->context().action != AssistantAction::generateNotes) continue;
        state.changes.push_back(AssistantNotesChange{issue->id().rawValue.uppercaseString(), issue});
    }
    // Unconfirmed changes do not count as content, so the empty line can appear together with
    // them.
    state.showsEmptyLine = state.versions.empty() && !state.pendingRequest;
    return state;
}

std::string reviewMessage(const AssistantRequestRecord* record) {
    if (!record) return std::string(reviewWithoutIssue);
    std::string saved;
    // The latest edit wins over the generated notes, and the raw output text is quoted only when
    // the record has neither.
    if (!record->notesEdits.empty()) {
        saved = record->notesEdits.back().text;
    } else if (record->generatedNotes) {
        saved = generatedNotesText(*record->generatedNotes);
    } else {
        saved = record->outputText;
    }
    return "Notes request " + record->id().rawValue.uppercaseString() + ", revision " +
           std::to_string(record->revision) + ".\n\nSaved notes: " +
           text::prefixGraphemeClusters(saved, reviewQuoteCharacters) +
           "\n\nMarking this change reviewed does not save, undo or discard your current draft.";
}

std::string versionTime(Date createdAt, const TitleDateFormat& format) {
    return formattedDate(createdAt, "MMMdjmm", format);
}

} // namespace AssistantNotesPolicy

} // namespace nimbra
