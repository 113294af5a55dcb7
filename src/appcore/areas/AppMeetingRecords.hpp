#pragma once

// Saved meeting records: titles (typed and from the AI), transcript
// corrections, deletion, the user's notes drafts and export. What the meeting
// page, its editors and the account page's list of edits awaiting review read
// and call. Its reads also depend on the account and the assistant's
// readiness, so `recordsWillChange()` fires for those too; the two `can…`
// reads of one meeting also depend on that meeting, which the meeting list's
// signal announces (their views show the meeting, so they follow it anyway).
//
//     auto command = records->prepareSessionMutation(id, PreparedSessionMutation::Rename{"Q3 plan"});
//     co_await records->executeSessionMutation(command);
//
// Thread-safety: main executor only.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/session/SessionMutation.hpp"
#include "domain/Identity.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

class ApplicationWorkGate;
class MeetingNotesDraftModel;
class ObjectWillChange;
class PreparedMeetingNotesSave;
class UpdateEditorDraftStore;

// A new title for a saved meeting, from the title editor or the AI.
struct MeetingRenameIntent {
    SessionID owner;
    std::string title;
    PreparedSessionMutation::Change change() const { return PreparedSessionMutation::Rename{title}; }
    bool operator==(const MeetingRenameIntent&) const = default;
};

// A corrected text of one transcript segment of a saved meeting.
struct TranscriptCorrectionSaveIntent {
    SessionID owner;
    SegmentID segmentID;
    std::string text;
    PreparedSessionMutation::Change change() const { return PreparedSessionMutation::Correction{segmentID, text}; }
    bool operator==(const TranscriptCorrectionSaveIntent&) const = default;
};

class AppMeetingRecords {
public:
    virtual ~AppMeetingRecords() = default;

    virtual ObjectWillChange& recordsWillChange() = 0;

    // ---- Titles ----
    virtual const std::unordered_set<SessionID>& meetingTitlesGenerating() const = 0;
    virtual const std::unordered_map<SessionID, std::string>& meetingTitleIssues() const = 0;
    // Whether the AI may be asked for a title of that saved meeting now.
    virtual bool canGenerateMeetingTitle(SessionID id) const = 0;
    // Asks the AI for a title and applies it as a rename; true when the
    // meeting ends up carrying the generated title. A failure leaves its
    // text in `meetingTitleIssues()`. `cancellation`: the calling task's
    // (none from the views); a cancelled request leaves no text.
    virtual boost::asio::awaitable<bool> generateMeetingTitle(SessionID id, bool onlyReplacingAutomaticTitle,
                                                              CancellationToken cancellation = {}) = 0;

    // ---- Record edits ----
    // Admits one edit of a saved meeting: CoordinatorError(busy) while
    // quitting, while the account changes, without a coordinator, with 64
    // edits prepared or for a deleted or deleting meeting; the edit's own
    // and the gate's refusals pass through.
    virtual std::shared_ptr<PreparedSessionMutation> prepareSessionMutation(SessionID owner,
                                                                            PreparedSessionMutation::Change change) = 0;
    // Runs a prepared edit; true when it was stored under the same account.
    virtual boost::asio::awaitable<bool> executeSessionMutation(std::shared_ptr<PreparedSessionMutation> command) = 0;
    // Prepares and runs a rename in one call.
    virtual boost::asio::awaitable<bool> renameSession(MeetingRenameIntent intent) = 0;
    // The retained edits whose write stayed unconfirmed, awaiting review.
    virtual const std::vector<std::shared_ptr<PreparedSessionMutation>>& sessionMutationIssues() const = 0;
    // "Mark reviewed" of such an edit.
    virtual bool resolveSessionMutationIssue(const std::shared_ptr<PreparedSessionMutation>& command) = 0;
    // The drafts of the open record editors (titles, corrections, shortcuts).
    virtual const std::shared_ptr<UpdateEditorDraftStore>& updateEditorDrafts() const = 0;
    virtual const std::shared_ptr<ApplicationWorkGate>& workGate() const = 0;

    // ---- The user's notes ----
    virtual const std::shared_ptr<MeetingNotesDraftModel>& meetingNotesDrafts() const = 0;
    // Whether the user's notes of that meeting may be opened and saved now.
    virtual bool canEditMeetingNotes(SessionID id) const = 0;
    // Opens, or brings up to date, the meeting's notes draft from its saved notes.
    virtual bool openMeetingNotesDraft(SessionID id) = 0;
    // A save of the current draft, or (`retrying`) a repeat of the
    // meeting's unconfirmed save; none when refused.
    virtual std::shared_ptr<PreparedMeetingNotesSave> prepareNotesDraftSave(SessionID id, bool retrying) = 0;
    // Runs a save `prepareNotesDraftSave` returned; true when the notes were
    // stored under the same account. A refused save is withdrawn from the
    // draft model; failures show in the console notice and the draft keeps
    // its text. `cancellation`: the calling task's (none from the views); a
    // save whose caller was cancelled before it reached the coordinator is
    // withdrawn.
    virtual boost::asio::awaitable<bool> saveNotes(std::shared_ptr<PreparedMeetingNotesSave> save,
                                                   CancellationToken cancellation) = 0;

    // ---- Export ----
    // Exports a saved meeting (transcript, notes or both, Markdown or plain
    // text) to a file the user chooses; outcomes appear in the console notice.
    virtual void exportMeeting(SessionID sessionID, bool includeTranscript, bool includeNotes, bool markdown) = 0;
};

} // namespace nimbra
