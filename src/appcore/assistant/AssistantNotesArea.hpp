#pragma once

// What the AI-notes area of one meeting shows, decided from the models: the
// header's enabled state, the hints, the pending row, the notices, the
// unconfirmed notes changes and every notes request of the meeting as a
// version (the newest first: the current one, the others "Earlier
// versions"). The area widget reads the models into an
// `AssistantNotesAreaInput`, asks `AssistantNotesPolicy::area` and shows the
// result; pictures and tests build the input themselves.
//
//     AssistantNotesAreaState state =
//         AssistantNotesPolicy::area(AssistantNotesAreaInput::read(*assistant, *preferences, *records, meeting));
//     generate->setEnabled(state.generateEnabled);
//
// Thread-safety: `read` on the main executor (it reads the models); the
// policy functions are pure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "application/assistant/AssistantWriteIssue.hpp"
#include "application/notes/MeetingTitleSuggestion.hpp"
#include "domain/AssistantRuntime.hpp"

namespace nimbra {

class AppAssistantViews;
class AppMeetingRecords;
class AppPreferences;

// The models' state one showing of the area depends on.
struct AssistantNotesAreaInput {
    SessionID meetingID;
    CapturePhase phase = CapturePhase::idle;
    std::uint64_t transcriptRevision = 0;
    std::uint64_t notesRevision = 0;
    // The meeting's request records, newest first (every action).
    std::vector<std::shared_ptr<const AssistantRequestRecord>> history{};
    // The first reserved or executing notes command of the meeting.
    std::optional<AssistantRequestIdentity> pendingCommand{};
    bool canSubmit = false;
    bool providerReady = false;
    std::string statusDescription{};
    bool notesContextEnabled = false;
    bool notesDraftDirty = false;
    std::optional<std::string> ownerNotice{};
    std::optional<std::string> globalNotice{};
    std::vector<std::shared_ptr<AssistantWriteIssue>> issues{};

    static AssistantNotesAreaInput read(const AppAssistantViews& assistant, const AppPreferences& preferences,
                                        const AppMeetingRecords& records, const MeetingPresentation& meeting);
};

// How one version shows: its notes, or the state of a request without them.
enum class AssistantNotesVersionKind {
    notes,      // completed with generated notes
    running,    // preparing, submitted or streaming
    stopped,    // cancelled without a failure code
    incomplete, // any other end without notes and without a code
    failed,     // ended with a failure code
};

struct AssistantNotesVersion {
    std::shared_ptr<const AssistantRequestRecord> record;
    AssistantNotesVersionKind kind = AssistantNotesVersionKind::notes;
    // The line of a request without notes ("Generating notes…", the
    // failure's user text, …); empty for notes.
    std::string statusText{};
    // "Completion could not be confirmed." goes below the status.
    bool outcomeUnknown = false;
    // Notes only: the frozen sources differ from the meeting's.
    bool sourcesChanged = false;
    // Notes only: the text of the latest edit, when there is one.
    std::optional<std::string> editedText{};
};

// One unconfirmed save of edited notes. `issue` is what the repair and the
// review act on (absent only in pictures).
struct AssistantNotesChange {
    std::string key;
    std::shared_ptr<AssistantWriteIssue> issue{};
};

struct AssistantNotesAreaState {
    bool generateEnabled = false;
    bool notesContextEnabled = false;
    // "Save your notes to include your latest edits."
    bool showsSaveNotesHint = false;
    std::optional<std::string> hint{};
    std::optional<AssistantRequestIdentity> pendingRequest{};
    std::optional<std::string> ownerNotice{};
    std::optional<std::string> globalNotice{};
    std::vector<AssistantNotesChange> changes{};
    // The current version first, then the earlier ones, newest first.
    std::vector<AssistantNotesVersion> versions{};
    // "Generate a summary, decisions and action items from this meeting."
    bool showsEmptyLine = false;
};

namespace AssistantNotesPolicy {

inline constexpr std::string_view title = "AI notes";
inline constexpr std::string_view generateTitle = "Generate notes";
inline constexpr std::string_view includeNotesTitle = "Include my saved notes";
inline constexpr std::string_view saveNotesHint = "Save your notes to include your latest edits.";
inline constexpr std::string_view stopMeetingHint = "Stop the meeting before generating notes.";
inline constexpr std::string_view temporarilyUnavailableHint =
    "Notes generation is temporarily unavailable. Try again when the current AI request finishes.";
inline constexpr std::string_view preparingLine = "Preparing notes\u2026";
inline constexpr std::string_view generatingLine = "Generating notes\u2026";
inline constexpr std::string_view cancelTitle = "Cancel";
inline constexpr std::string_view dismissTitle = "Dismiss";
inline constexpr std::string_view unconfirmedChangeLine = "A previous notes save could not be confirmed.";
inline constexpr std::string_view repairTitle = "Save that change again";
inline constexpr std::string_view markReviewedTitle = "Mark reviewed";
inline constexpr std::string_view earlierVersionsTitle = "Earlier versions";
inline constexpr std::string_view emptyLine = "Generate a summary, decisions and action items from this meeting.";
inline constexpr std::string_view editedNotesLabel = "Your edited notes";
inline constexpr std::string_view exportTitle = "Export";
inline constexpr std::string_view exportAccessibleName = "Export AI notes and their source evidence";
inline constexpr std::string_view markdownTitle = "Markdown";
inline constexpr std::string_view plainTextTitle = "Plain text";
inline constexpr std::string_view editNotesTitle = "Edit notes";
inline constexpr std::string_view sourcesChangedLine = "Sources have changed. These notes keep their original evidence.";
inline constexpr std::string_view originalNotesTitle = "Original notes and evidence";
inline constexpr std::string_view stoppedLine = "Notes generation stopped.";
inline constexpr std::string_view incompleteLine = "Notes could not be completed. Try generating them again.";
inline constexpr std::string_view unconfirmedOutcomeLine = "Completion could not be confirmed.";
inline constexpr std::string_view reviewTitle = "Mark this earlier notes change reviewed?";
inline constexpr std::string_view reviewWithoutIssue = "Current drafts remain unchanged.";
// How much of the saved text the review quotes, in user-perceived characters.
inline constexpr std::size_t reviewQuoteCharacters = 600;

AssistantNotesAreaState area(const AssistantNotesAreaInput& input);

// A completed version's frozen sources differ from the meeting's now: a
// conversation scope, another transcript revision, or a frozen notes
// revision other than the meeting's (a context that froze none never
// counts on account of notes).
bool sourcesChanged(const AssistantRequestRecord& record, std::uint64_t transcriptRevision,
                    std::uint64_t notesRevision);

AssistantNotesVersion version(std::shared_ptr<const AssistantRequestRecord> record, std::uint64_t transcriptRevision,
                              std::uint64_t notesRevision);

// The message of the review alert for the record an unconfirmed change
// carries; nullptr while no change is held.
std::string reviewMessage(const AssistantRequestRecord* record);

// The creation time above an earlier version: abbreviated month, day,
// hour (with the locale's marker) and minute.
std::string versionTime(Date createdAt, const TitleDateFormat& format = {});

} // namespace AssistantNotesPolicy

} // namespace nimbra
