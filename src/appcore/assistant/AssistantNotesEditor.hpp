#pragma once

// What the editor sheet of generated notes shows and what its Cancel does.
// The text lives in the notes draft of the request (the workspace's draft
// model); the sheet shows what the draft model accepted and keeps no copy.
//
//     AssistantNotesEditorState state = AssistantNotesEditorPolicy::read(*assistant, identity);
//     editor->setEnabled(state.draftText.has_value());
//     if (AssistantNotesEditorPolicy::cancel(*assistant, identity)) sheet->close();
//
// Thread-safety: main executor only (it reads and changes the models).

#include <optional>
#include <string>
#include <string_view>

#include "domain/AssistantRuntime.hpp"

namespace nimbra {

class AppAssistantViews;
class AppMeetingList;

struct AssistantNotesEditorState {
    // The request record is still held; without it the sheet shows only
    // the unavailable line and "Close".
    bool recordAvailable = false;
    // The draft's text; none while no draft is open (the editor is off).
    std::optional<std::string> draftText{};
    std::optional<std::string> draftNotice{};
    std::optional<std::string> globalNotice{};
};

namespace AssistantNotesEditorPolicy {

inline constexpr std::string_view title = "Edit generated notes";
inline constexpr std::string_view explanation =
    "Your edit is saved as a separate revision. The original generation and its evidence remain available.";
inline constexpr std::string_view unavailableLine =
    "The originating request is unavailable. Any pending draft remains owned until the operation finishes.";
inline constexpr std::string_view closeTitle = "Close";
inline constexpr std::string_view editorAccessibleName = "Edited generated notes";
inline constexpr std::string_view cancelTitle = "Cancel";
inline constexpr std::string_view saveTitle = "Save edit";

AssistantNotesEditorState read(const AppAssistantViews& assistant, const AssistantRequestIdentity& identity);

// The meeting entered deletion or vanished from this run: the sheet closes
// and leaves the draft alone.
bool meetingGone(const AppMeetingList& meetings, SessionID meeting);

// Cancel: discards the open draft and answers whether the sheet closes.
// With no draft open for the identity (opening it was refused) there is
// nothing to discard, and the sheet closes without touching anything;
// a draft whose discard is refused (a save still pending, the gate
// refusing) keeps the sheet open.
bool cancel(AppAssistantViews& assistant, const AssistantRequestIdentity& identity);

} // namespace AssistantNotesEditorPolicy

} // namespace nimbra
