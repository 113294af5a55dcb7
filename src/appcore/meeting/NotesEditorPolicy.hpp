#pragma once

// What the editor of the user's own notes shows for the state of the
// meeting's draft: the status, the header buttons and whether they may be
// pressed, whether the editor takes input, the saving line, the notice and
// the row of an unconfirmed earlier save; and the message of the "Mark
// reviewed" confirmation.
//
//     const NotesEditorState state = NotesEditorPolicy::state(NotesEditorInput::of(*records, *capture, meeting));
//
// Thread-safety: pure functions; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "appcore/meeting/MeetingNotesIssueResolutionIntent.hpp"

namespace nimbra {

class AppCapture;
class AppMeetingRecords;
struct MeetingPresentation;

struct NotesEditorInput {
    bool hasDraft = false;
    bool dirty = false;
    bool saving = false;
    bool canEdit = false;
    bool isBusy = false;
    bool hasUnresolvedIssues = false;
    // The draft's notice, or the model-wide admission notice without a draft.
    std::optional<std::string> notice;

    static NotesEditorInput of(const AppMeetingRecords& records, const AppCapture& capture,
                               const MeetingPresentation& meeting);
};

struct NotesEditorState {
    // "Saved" or "Unsaved changes"; none without a draft.
    std::optional<std::string_view> status;
    bool showsButtons = false;
    bool discardEnabled = false;
    bool saveEnabled = false;
    bool editorEnabled = false;
    bool showsSaving = false;
    std::optional<std::string> notice;
    bool showsUnconfirmed = false;
    bool retryEnabled = false;
    bool resolveEnabled = false;
    bool operator==(const NotesEditorState&) const = default;
};

namespace NotesEditorPolicy {

inline constexpr std::string_view heading = "Your notes";
inline constexpr std::string_view saved = "Saved";
inline constexpr std::string_view unsaved = "Unsaved changes";
inline constexpr std::string_view discard = "Discard draft";
inline constexpr std::string_view save = "Save notes";
inline constexpr std::string_view editorLabel = "Meeting notes";
inline constexpr std::string_view saving = "Saving the selected notes\u2026";
inline constexpr std::string_view unconfirmed = "We couldn\u2019t confirm an earlier save.";
inline constexpr std::string_view retry = "Retry earlier save";
inline constexpr std::string_view resolve = "Resolve this pending change";
inline constexpr std::string_view retryExplanation =
    "Retry uses the earlier value. A newer draft stays unsaved and editable.";
inline constexpr std::string_view resolutionTitle = "Resolve this pending change?";
inline constexpr std::string_view markReviewed = "Mark reviewed";

NotesEditorState state(const NotesEditorInput& input);

// The confirmation's message: the meeting title, " · note revision ", the
// revision, a line break, the preview, then the explanation.
std::string resolutionMessage(std::string_view meetingTitle, const MeetingNotesIssueResolutionIntent& intent);

} // namespace NotesEditorPolicy

} // namespace nimbra
