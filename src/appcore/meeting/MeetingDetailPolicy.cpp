/*
 * Turns a meeting's active flag, the chosen tab, the draft title and the saved notes into values
 * the meeting page can show. The functions share no mutable state and need no call order. They
 * meet in the tab tags: `tabs` offers the transcript only while active, `content` falls back to
 * chat when a stale "Transcript" selection remains, and `tabAfterPhaseChange` moves the selection
 * itself.
 */
#include "appcore/meeting/MeetingDetailPolicy.hpp"

#include <array>

#include "appcore/presentation/DisplayFormats.hpp"
#include "foundation/Text.hpp"

namespace nimbra::MeetingDetailPolicy {

// The result points into `sessions`, so it must not be kept beyond the list's life or a change to
// its rows.
const MeetingPresentation* meetingRow(const MeetingPresentationList& sessions, const SessionID& meeting) {
    for (const MeetingPresentation& row : sessions) {
        if (row.id == meeting) return &row;
    }
    return nullptr;
}

std::vector<TabSegment> tabs(bool active) {
    std::vector<TabSegment> segments;
    if (active) segments.push_back({transcriptTab, "Live transcript"});
    segments.push_back({chatTab, "Chat"});
    segments.push_back({notesTab, "Notes"});
    return segments;
}

int pickerWidth(bool active) { return active ? 360 : 260; }

TabContent content(std::string_view selected, bool active) {
    if (selected == notesTab) return TabContent::notes;
    if (selected == transcriptTab && active) return TabContent::transcript;
    return TabContent::chat;
}

// An active meeting overrides whatever was selected, "Notes" included.
std::string tabOnAppear(std::string_view selected, bool active) {
    return std::string(active ? transcriptTab : selected);
}

std::string tabAfterPhaseChange(std::string_view selected, bool wasActive, bool active) {
    if (wasActive && !active && selected == transcriptTab) return std::string(chatTab);
    return std::string(selected);
}

// The order of the tests matters: a running generation shows progress even while the meeting is
// active. An unsaved title disables the button although `canGenerate` is true.
TitleAccessoryState titleAccessory(bool generating, bool active, bool draftDirty, bool canGenerate) {
    if (generating) return {TitleAccessory::progress, false};
    if (active) return {TitleAccessory::none, false};
    return {TitleAccessory::generateButton, !draftDirty && canGenerate};
}

// Trimming comes before the test, so a dirty "  Plan " gives "Plan" and a title of spaces alone
// gives none.
std::optional<std::string> titleToSubmit(std::string_view value, bool dirty) {
    const std::string_view trimmed = text::trimmedWhitespace(value);
    if (trimmed.empty() || !dirty) return std::nullopt;
    return std::string(trimmed);
}

DeleteButton deleteButton(bool active, bool deleting) {
    return {!active && !deleting, active ? deleteHelpActive : deleteHelp};
}

// The array is static because the returned span only refers to it.
std::span<const ExportItem> exportItems() {
    static constexpr std::array<ExportItem, 4> items{{
        {"Transcript \u00B7 Markdown", true, false, true, false},
        {"Notes \u00B7 Markdown", false, true, true, false},
        {"Transcript and notes \u00B7 Markdown", true, true, true, false},
        {"Transcript and notes \u00B7 Plain text", true, true, false, true},
    }};
    return items;
}

// Whitespace alone counts as no notes. Items that include the transcript stay enabled with an
// empty help text.
ExportItemState exportItemState(const ExportItem& item, std::string_view savedNotes) {
    const bool onlyNotes = item.includeNotes && !item.includeTranscript;
    if (onlyNotes && text::trimmedWhitespace(savedNotes).empty()) return {false, exportNoSavedNotesHelp};
    return {};
}

// An empty `activeSessionID` equals no meeting, so an active meeting then yields `elsewhere`.
CaptureRow captureRow(bool active, const std::optional<SessionID>& activeSessionID, const SessionID& meeting) {
    if (!active) return CaptureRow::none;
    return activeSessionID == meeting ? CaptureRow::controls : CaptureRow::elsewhere;
}

double shownDuration(bool active, double elapsedSeconds, double meetingElapsed) {
    return active ? elapsedSeconds : meetingElapsed;
}

std::string factsDate(Date date, const TitleDateFormat& format) { return formattedDate(date, factsSkeleton, format); }

std::string checkpointDate(Date date, const TitleDateFormat& format) {
    return formattedDate(date, checkpointSkeleton, format);
}

} // namespace nimbra::MeetingDetailPolicy
