#pragma once

// The meeting page's decisions, apart from its widgets: which tabs exist and
// which content a selection shows, how the selection follows the meeting's
// phase, the AI-title control, the delete button, the capture row, the four
// export items, the title a save submits and the dates the page writes.
//
//     const auto tabs = MeetingDetailPolicy::tabs(isActive(meeting.phase));
//     if (auto title = MeetingDetailPolicy::titleToSubmit(draft.value(), draft.isDirty())) save(*title);
//
// Thread-safety: pure functions; callable from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/presentation/MeetingPresentationProjection.hpp"
#include "application/notes/MeetingTitleSuggestion.hpp"
#include "domain/Identity.hpp"
#include "foundation/Date.hpp"

namespace nimbra::MeetingDetailPolicy {

// The first row of `sessions` with the id `meeting`, looked up afresh on every
// use; none when the list has no such row.
const MeetingPresentation* meetingRow(const MeetingPresentationList& sessions, const SessionID& meeting);

// ---- Texts ----
inline constexpr std::string_view unavailableTitle = "Meeting unavailable";
inline constexpr std::string_view unavailableDetail = "Choose another session from the library.";
inline constexpr std::string_view titlePlaceholder = "Meeting title";
inline constexpr std::string_view generatingHelp = "Naming this meeting from its transcript\u2026";
inline constexpr std::string_view generateHelp = "Name this meeting from its transcript with AI";
inline constexpr std::string_view generateLabel = "Generate title with AI";
inline constexpr std::string_view useInOverlay = "Use in overlay";
inline constexpr std::string_view exportTitle = "Export";
inline constexpr std::string_view deleteLabel = "Delete meeting";
inline constexpr std::string_view deleteHelpActive = "Stop this session before deleting it.";
inline constexpr std::string_view deleteHelp = "Delete this meeting from your account.";
inline constexpr std::string_view deleteAlertTitle = "Delete this meeting?";
inline constexpr std::string_view deleteAlertMessage =
    "This deletes the meeting, transcript, notes and saved AI replies from your cloud account. Exported files and "
    "data already sent to a provider have separate lifetimes.";
inline constexpr std::string_view deleteRefusedNotice = "This meeting cannot be deleted right now.";
inline constexpr std::string_view titleWaitingNotice = "The title is still waiting to be saved.";
inline constexpr std::string_view titleFailedNotice =
    "Nimbra couldn't come up with a title for this meeting. You can still type one.";
inline constexpr std::string_view savingTranscript = "Saving transcript\u2026";
inline constexpr std::string_view savingTranscriptHelp =
    "New speech remains available while finalized passages save to your account.";
inline constexpr std::string_view activeElsewhere = "Active on another device";
// The look's symbols beside those two lines.
inline constexpr std::string_view savingTranscriptSymbol = "icloud.and.arrow.up";
inline constexpr std::string_view activeElsewhereSymbol = "laptopcomputer";
inline constexpr std::string_view sectionLabel = "Meeting section";

// ---- Tabs ----
inline constexpr std::string_view transcriptTab = "Transcript";
inline constexpr std::string_view chatTab = "Chat";
inline constexpr std::string_view notesTab = "Notes";

struct TabSegment {
    std::string_view tag;
    std::string_view title;
    bool operator==(const TabSegment&) const = default;
};

// "Live transcript" only while the meeting is active, then "Chat", "Notes".
std::vector<TabSegment> tabs(bool active);
// 360 while active, 260 otherwise.
int pickerWidth(bool active);
// Between two segments of the picker.
inline constexpr int tabSpacing = 6;

enum class TabContent { transcript, chat, notes };
// "Transcript" shows the transcript only while active; any other selection
// but "Notes" shows the chat.
TabContent content(std::string_view selected, bool active);
// The selection when the page comes on screen.
std::string tabOnAppear(std::string_view selected, bool active);
// The selection after the meeting's active state went from `wasActive` to
// `active`: only a stop moves "Transcript" to "Chat".
std::string tabAfterPhaseChange(std::string_view selected, bool wasActive, bool active);

// ---- Title ----
enum class TitleAccessory { progress, none, generateButton };
struct TitleAccessoryState {
    TitleAccessory kind = TitleAccessory::none;
    bool enabled = false;
    bool operator==(const TitleAccessoryState&) const = default;
};
TitleAccessoryState titleAccessory(bool generating, bool active, bool draftDirty, bool canGenerate);

// The trimmed title a save submits; none when it is empty or nothing is
// unsaved (an emptied title is never submitted).
std::optional<std::string> titleToSubmit(std::string_view value, bool dirty);

// ---- Header actions ----
struct DeleteButton {
    bool enabled = false;
    std::string_view help;
    bool operator==(const DeleteButton&) const = default;
};
DeleteButton deleteButton(bool active, bool deleting);

struct ExportItem {
    std::string_view title;
    bool includeTranscript = false;
    bool includeNotes = false;
    bool markdown = false;
    // A divider goes above this item.
    bool dividerBefore = false;
};
std::span<const ExportItem> exportItems();

// An item that would export only the user's own notes while none are saved
// would write an empty file: it is off, and says where the AI notes go.
inline constexpr std::string_view exportNoSavedNotesHelp =
    "No notes of your own are saved for this meeting. AI notes have their own Export, in the Notes tab.";
struct ExportItemState {
    bool enabled = true;
    std::string_view help;
    bool operator==(const ExportItemState&) const = default;
};
ExportItemState exportItemState(const ExportItem& item, std::string_view savedNotes);

// ---- Capture row ----
enum class CaptureRow { none, controls, elsewhere };
CaptureRow captureRow(bool active, const std::optional<SessionID>& activeSessionID, const SessionID& meeting);

// The duration the facts row shows.
double shownDuration(bool active, double elapsedSeconds, double meetingElapsed);

// ---- Dates ----
inline constexpr std::string_view factsSkeleton = "yMMMdjmm";
inline constexpr std::string_view checkpointSkeleton = "MMMdjmmss";
// The creation time in the facts row: month, day, year, hour and minute.
std::string factsDate(Date date, const TitleDateFormat& format);
// A checkpoint: month, day, hour, minute and second; no year.
std::string checkpointDate(Date date, const TitleDateFormat& format);

} // namespace nimbra::MeetingDetailPolicy
