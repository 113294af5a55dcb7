// The AI-notes area's decisions: hints, the pending row, versions and their
// states, the sources-changed test and the review message.

#include <gtest/gtest.h>

#include "application/context/AssistantPortTypes.hpp"

#include <memory>
#include <string>
#include <vector>

#include "appcore/assistant/AssistantNotesArea.hpp"
#include "appcore/reply/GeneratedNotesText.hpp"
#include "domain/AssistantFixtures.hpp"

namespace nimbra::assistantnotesareatest {
namespace {

using namespace assistanttest;
using Kind = AssistantNotesVersionKind;
using Record = std::shared_ptr<const AssistantRequestRecord>;

// A request of the fixture meeting, `n` telling it apart and setting its
// creation time (a larger n is newer).
std::shared_ptr<AssistantRequestRecord> request(unsigned n, AssistantRequestState state, bool withNotes,
                                                AssistantAction action = AssistantAction::generateNotes) {
    // The snapshot is finished before the record is built from it, because the record takes its
    // context at construction. A test that needs another context copies the snapshot, changes the
    // copy and builds a new record.
    AssistantContextSnapshot context = meetingSnapshot(2, false);
    // Small values of n give ids from 0xC01 up, apart from the 0xD00 of the unrecorded pending
    // command and the 0xE01 range of the notes edits.
    context.requestID = RequestID(idNumber(0xC00 + n));
    context.action = action;
    context.createdAt = Date{700000100.5 + 3600.0 * n};
    auto record = std::make_shared<AssistantRequestRecord>(context, modelConfiguration(), std::nullopt, std::nullopt);
    record->state = state;
    if (withNotes) record->generatedNotes = generatedNotes();
    // The record is returned mutable so that a test can still add a failure code, edits or an
    // unconfirmed outcome before handing it to the policy.
    return record;
}

// The fixture meeting, stopped, with the revisions its contexts froze.
AssistantNotesAreaInput stoppedMeeting() {
    AssistantNotesAreaInput input;
    input.meetingID = meetingID;
    input.phase = CapturePhase::completed;
    // Revisions 7 and 3 equal the ones in the fixture's context, so a version made from this input
    // reports unchanged sources. Changing either number here would break the tests that expect
    // sourcesChanged to be false.
    input.transcriptRevision = 7;
    input.notesRevision = 3;
    input.canSubmit = true;
    input.providerReady = true;
    // The status text is filled in although the provider is ready, so a policy that showed it too
    // eagerly would fail the rows that expect no hint or another one.
    input.statusDescription = "Add a personal key in Settings.";
    return input;
}

// The rows fix the order of the decisions. An unfinished capture phase wins over everything, even
// a submittable meeting or a running request. After that a submittable meeting has no hint, and a
// refused one stays silent while notes work is in flight. What remains is the busy hint when the
// provider is ready and the provider's own status text when it is not.
TEST(AssistantNotesAreaHints, AtMostOneHintByMeetingPhaseSubmissionAndWorkInFlight) {
    struct Row {
        const char* name;
        CapturePhase phase;
        bool canSubmit;
        bool providerReady;
        bool activeGeneration;
        bool pendingCommand;
        std::optional<std::string> hint;
    };
    // These two expectations come from the policy's constants and follow any rewording. The
    // provider row spells its sentence out because it has to come back unchanged from the input's
    // statusDescription.
    const std::string busy(AssistantNotesPolicy::temporarilyUnavailableHint);
    const std::string stop(AssistantNotesPolicy::stopMeetingHint);
    const std::vector<Row> rows = {
        {"submittable", CapturePhase::completed, true, true, false, false, std::nullopt},
        {"recording, though submittable", CapturePhase::recording, true, true, false, false, stop},
        {"preparing", CapturePhase::preparing, false, false, false, false, stop},
        {"paused", CapturePhase::paused, false, true, true, false, stop},
        {"stopping", CapturePhase::stopping, false, true, false, true, stop},
        {"refused, provider ready", CapturePhase::completed, false, true, false, false, busy},
        {"refused, provider not ready", CapturePhase::idle, false, false, false, false,
         std::string("Add a personal key in Settings.")},
        {"refused while a notes request runs", CapturePhase::completed, false, true, true, false, std::nullopt},
        {"refused while a notes command is pending", CapturePhase::completed, false, true, false, true, std::nullopt},
    };
    for (const Row& row : rows) {
        AssistantNotesAreaInput input = stoppedMeeting();
        input.phase = row.phase;
        input.canSubmit = row.canSubmit;
        input.providerReady = row.providerReady;
        // A streaming request without notes stands for a generation in progress. It goes into the
        // history, since the policy finds running work there and not in a flag of the input.
        if (row.activeGeneration) input.history.push_back(request(1, AssistantRequestState::streaming, false));
        // No record in the history has this identity, so the command still counts as pending when
        // the area is computed.
        if (row.pendingCommand) input.pendingCommand = AssistantRequestIdentity{AssistantOwner::meeting(meetingID),
                                                                                RequestID(idNumber(0xD00))};
        const AssistantNotesAreaState state = AssistantNotesPolicy::area(input);
        EXPECT_EQ(state.hint, row.hint) << row.name;
        // The button follows canSubmit alone: in the recording row it stays enabled although the
        // stop hint is shown. Hint and button are separate decisions.
        EXPECT_EQ(state.generateEnabled, row.canSubmit) << row.name;
    }
}

// All four combinations are listed, so the hint is proven to need both conditions: unsaved edits
// do not matter while the notes are left out of the context, and an enabled toggle does not matter
// without edits.
TEST(AssistantNotesAreaHints, SaveYourNotesOnlyWithTheToggleOnAndUnsavedEdits) {
    struct Row {
        bool enabled;
        bool dirty;
        bool shown;
    };
    for (const Row row : {Row{true, true, true}, Row{true, false, false}, Row{false, true, false},
                          Row{false, false, false}}) {
        AssistantNotesAreaInput input = stoppedMeeting();
        input.notesContextEnabled = row.enabled;
        input.notesDraftDirty = row.dirty;
        const AssistantNotesAreaState state = AssistantNotesPolicy::area(input);
        EXPECT_EQ(state.showsSaveNotesHint, row.shown) << row.enabled << row.dirty;
        // The toggle's value is passed through as given, whether or not there are unsaved edits.
        EXPECT_EQ(state.notesContextEnabled, row.enabled);
    }
}

TEST(AssistantNotesAreaPending, APendingCommandShowsUntilItsRecordArrives) {
    // The record is a question on purpose: it ends the pending row by its identity but never
    // becomes a version, which separates the two rules in the last row.
    const auto record = request(1, AssistantRequestState::preparing, false, AssistantAction::ask);
    struct Row {
        const char* name;
        bool pending;
        bool recorded;
        bool pendingShown;
        bool emptyLine;
    };
    const std::vector<Row> rows = {
        {"nothing at all", false, false, false, true},
        {"reserved, no record yet", true, false, true, false},
        // Any action's record with that identity counts as arrived; a
        // question is no version, so the empty line is back.
        {"its record exists", true, true, false, true},
    };
    for (const Row& row : rows) {
        AssistantNotesAreaInput input = stoppedMeeting();
        if (row.recorded) input.history.push_back(record);
        // The command takes its identity from the record itself, so the second and third rows
        // differ only in whether that record is in the history.
        if (row.pending) input.pendingCommand = record->identity();
        const AssistantNotesAreaState state = AssistantNotesPolicy::area(input);
        EXPECT_EQ(state.pendingRequest.has_value(), row.pendingShown) << row.name;
        // The empty line gives way to the pending row, so a reserved command never appears
        // together with the sentence for having no notes.
        EXPECT_EQ(state.showsEmptyLine, row.emptyLine) << row.name;
    }
}

TEST(AssistantNotesAreaVersions, OneNotesRequestIsTheCurrentVersionAlone) {
    AssistantNotesAreaInput input = stoppedMeeting();
    const auto notes = request(1, AssistantRequestState::completed, true);
    // Questions of the meeting are not versions.
    input.history = {request(2, AssistantRequestState::completed, false, AssistantAction::ask), notes};
    const AssistantNotesAreaState state = AssistantNotesPolicy::area(input);
    // The question is newer and comes first in the history, yet it takes no place in the list. The
    // assertion stops the test here because the next lines index the first version.
    ASSERT_EQ(state.versions.size(), 1u);
    EXPECT_EQ(state.versions[0].record, notes);
    EXPECT_EQ(state.versions[0].kind, Kind::notes);
    EXPECT_FALSE(state.versions[0].sourcesChanged);
    // Without edits editedText stays empty rather than repeating the generated notes, so a reader
    // of the version can tell edited notes from untouched ones.
    EXPECT_FALSE(state.versions[0].editedText);
    EXPECT_FALSE(state.showsEmptyLine);
}

// The history is handed over newest first and the versions come back in that order. A failed
// newest request still takes the first place; it does not let an older successful one move up.
TEST(AssistantNotesAreaVersions, ThreeRequestsWithTheNewestFailedKeepTheOthersAsEarlierVersionsNewestFirst) {
    AssistantNotesAreaInput input = stoppedMeeting();
    auto failed = request(3, AssistantRequestState::failed, false);
    failed->failureCode = AssistantFailureCode::rateLimited;
    const auto middle = request(2, AssistantRequestState::completed, true);
    auto oldest = request(1, AssistantRequestState::completed, true);
    // List order, revision and date all agree that the second edit is the latest, and that is the
    // one the version must carry.
    oldest->notesEdits = {AssistantNotesEdit{idNumber(0xE01), 1, "First edit", Date{700000200}},
                          AssistantNotesEdit{idNumber(0xE02), 2, "Second edit", Date{700000300}}};
    input.history = {failed, middle, oldest};
    const AssistantNotesAreaState state = AssistantNotesPolicy::area(input);
    ASSERT_EQ(state.versions.size(), 3u);
    EXPECT_EQ(state.versions[0].record, Record(failed));
    EXPECT_EQ(state.versions[0].kind, Kind::failed);
    EXPECT_EQ(state.versions[0].statusText, "AI requests are temporarily limited. Please try again shortly.");
    EXPECT_EQ(state.versions[1].record, middle);
    EXPECT_EQ(state.versions[2].record, Record(oldest));
    EXPECT_EQ(state.versions[2].editedText, std::optional<std::string>("Second edit"));

    // Each earlier version is headed by its creation time in the user's locale and zone.
    const TitleDateFormat us = TitleDateFormat::fixed("en_US", "UTC");
    const TitleDateFormat de = TitleDateFormat::fixed("de_DE", "Europe/Berlin");
    // For n = 2 the creation time is 700000100.5 + 7200 = 700007300.5 seconds after the start of
    // 2001 in UTC, which is 8 March 2023, 22:28:20. The US format puts a narrow no-break space
    // (U+202F) before PM, so an ordinary space would not match.
    EXPECT_EQ(AssistantNotesPolicy::versionTime(middle->context().createdAt, us), "Mar 8, 10:28\u202FPM");
    // Berlin is still on winter time on 8 March, one hour ahead of UTC, so 22:28 becomes 23:28 on
    // the 24-hour clock.
    EXPECT_EQ(AssistantNotesPolicy::versionTime(middle->context().createdAt, de), "8. M\u00E4rz, 23:28");
}

// A failure code decides before the state does: a cancelled request with a code is shown as
// failed, not stopped. A failed request stays failed even if it holds notes. Interrupted and
// completed without notes share one sentence, since neither left a usable result.
TEST(AssistantNotesAreaVersions, ARequestWithoutNotesShowsItsStateAndAnUnconfirmedOutcome) {
    struct Row {
        const char* name;
        AssistantRequestState state;
        std::optional<AssistantFailureCode> failure;
        bool withNotes;
        bool outcomeUnknown;
        Kind kind;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"preparing", AssistantRequestState::preparing, std::nullopt, false, false, Kind::running,
         "Generating notes\u2026"},
        {"streaming, unconfirmed", AssistantRequestState::streaming, std::nullopt, false, true, Kind::running,
         "Generating notes\u2026"},
        {"stopped", AssistantRequestState::cancelled, std::nullopt, false, false, Kind::stopped,
         "Notes generation stopped."},
        {"interrupted", AssistantRequestState::interrupted, std::nullopt, false, true, Kind::incomplete,
         "Notes could not be completed. Try generating them again."},
        {"completed without notes", AssistantRequestState::completed, std::nullopt, false, false, Kind::incomplete,
         "Notes could not be completed. Try generating them again."},
        {"notes but failed", AssistantRequestState::failed, AssistantFailureCode::rateLimited, true, false,
         Kind::failed, "AI requests are temporarily limited. Please try again shortly."},
        {"cancelled with a code", AssistantRequestState::cancelled, AssistantFailureCode::rateLimited, false, false,
         Kind::failed, "AI requests are temporarily limited. Please try again shortly."},
    };
    for (const Row& row : rows) {
        auto record = request(1, row.state, row.withNotes);
        record->failureCode = row.failure;
        record->outcomeUnknown = row.outcomeUnknown;
        // Revisions 7 and 3 match the frozen ones, so changed sources play no part in these rows.
        const AssistantNotesVersion version = AssistantNotesPolicy::version(record, 7, 3);
        EXPECT_EQ(version.kind, row.kind) << row.name;
        EXPECT_EQ(version.statusText, row.text) << row.name;
        // Without a failure code the doubt is copied from the record, also for a request that is
        // still streaming.
        EXPECT_EQ(version.outcomeUnknown, row.outcomeUnknown) << row.name;
    }
    // Refused before any work, a request says so alone: nothing is in doubt.
    // A lost connection may have reached the service: the doubt stays.
    const std::pair<AssistantFailureCode, bool> refusals[] = {{AssistantFailureCode::authentication, false},
                                                              {AssistantFailureCode::dailyLimit, false},
                                                              {AssistantFailureCode::network, true}};
    for (const auto& [code, doubt] : refusals) {
        auto record = request(1, AssistantRequestState::failed, false);
        record->failureCode = code;
        // The doubt is set for every code, so a false result shows that the policy cleared it and
        // not that it was never there.
        record->outcomeUnknown = true;
        const AssistantNotesVersion version = AssistantNotesPolicy::version(record, 7, 3);
        EXPECT_EQ(version.kind, Kind::failed);
        EXPECT_EQ(version.outcomeUnknown, doubt) << userText(code);
    }
}

TEST(AssistantNotesAreaVersions, SourcesChangeWithTheTranscriptTheFrozenNotesOrAConversationScope) {
    const auto meeting = request(1, AssistantRequestState::completed, true);
    auto withoutNotesRevision = request(2, AssistantRequestState::completed, true);
    {
        // The context is changed in a copy and a second record is built from it. The new record
        // keeps the request id but loses the state and the notes set on the first one, which does
        // not matter here because the comparison is about frozen revisions. std::get would throw
        // if the fixture's scope were not a meeting.
        AssistantContextSnapshot context = withoutNotesRevision->context();
        std::get<AssistantMeetingContext>(context.scope.value).noteRevision = std::nullopt;
        withoutNotesRevision = std::make_shared<AssistantRequestRecord>(context, modelConfiguration(), std::nullopt,
                                                                         std::nullopt);
    }
    const AssistantRequestRecord conversation(conversationSnapshot(), modelConfiguration(), std::nullopt,
                                              std::nullopt);
    struct Row {
        const char* name;
        // The rows borrow plain pointers, so heap records and the local conversation record fit in
        // one table. The records are declared before the table and outlive it.
        const AssistantRequestRecord* record;
        std::uint64_t transcript;
        std::uint64_t notes;
        bool changed;
    };
    const std::vector<Row> rows = {
        {"as frozen", meeting.get(), 7, 3, false},
        {"transcript moved on", meeting.get(), 8, 3, true},
        {"notes moved on", meeting.get(), 7, 4, true},
        {"no frozen notes revision, notes moved on", withoutNotesRevision.get(), 7, 9, false},
        {"no frozen notes revision, transcript moved on", withoutNotesRevision.get(), 6, 9, true},
        {"a conversation's context", &conversation, 7, 3, true},
    };
    // A source counts as changed when its revision differs, not only when it grew: transcript 6
    // against the frozen 7 is a change. Without a frozen notes revision the notes are not
    // compared, so notes at 9 change nothing. A conversation has no meeting revisions to match and
    // always reports a change.
    for (const Row& row : rows) {
        EXPECT_EQ(AssistantNotesPolicy::sourcesChanged(*row.record, row.transcript, row.notes), row.changed)
            << row.name;
    }
    // The version carries the test; only a version with notes shows it.
    EXPECT_TRUE(AssistantNotesPolicy::version(meeting, 8, 3).sourcesChanged);
}

TEST(AssistantNotesAreaReview, TheMessageQuotesTheSavedTextUpTo600Characters) {
    const std::string tail =
        "\n\nMarking this change reviewed does not save, undo or discard your current draft.";
    auto record = request(1, AssistantRequestState::completed, true);
    record->revision = 12;
    // The head is built once, before the loop, because the rows change neither the id nor the
    // revision. The id is expected in upper case.
    const std::string head = "Notes request " + record->id().rawValue.uppercaseString() + ", revision 12.\n\n";
    // A character made of two code points counts once.
    std::string long600;
    // Each "e" with its combining accent is 3 bytes and 2 code points, so the text has 1800 bytes,
    // 1200 code points and 600 characters. A limit counted in bytes or code points would cut it
    // too early.
    for (int i = 0; i < 600; ++i) long600 += "e\u0301";
    struct Row {
        const char* name;
        std::vector<AssistantNotesEdit> edits;
        bool withNotes;
        std::string output;
        std::string quoted;
    };
    const std::vector<Row> rows = {
        {"the latest edit, not the notes",
         {AssistantNotesEdit{idNumber(0xE01), 1, "Old", Date{}}, AssistantNotesEdit{idNumber(0xE02), 2, "New", Date{}}},
         true, "{}", "New"},
        {"the notes as text", {}, true, "{}", generatedNotesText(generatedNotes())},
        {"the output without notes", {}, false, "raw output", "raw output"},
        {"a long edit is cut", {AssistantNotesEdit{idNumber(0xE03), 3, long600 + "e\u0301 and more", Date{}}}, true,
         "", long600},
    };
    // One record serves all rows, so each row overwrites all three text sources; a field left over
    // from the row before could otherwise supply the quote.
    for (const Row& row : rows) {
        record->notesEdits = row.edits;
        record->generatedNotes = row.withNotes ? std::optional(generatedNotes()) : std::nullopt;
        record->outputText = row.output;
        // The quote comes from the latest edit, else the generated notes as text, else the raw
        // output. Both edits in the first row have the same default date, so the date cannot be
        // what picks "New". In the long row the 601st character and all after it are dropped, and
        // no ellipsis is added.
        EXPECT_EQ(AssistantNotesPolicy::reviewMessage(record.get()), head + "Saved notes: " + row.quoted + tail)
            << row.name;
    }
    // Without a record there is nothing to quote, so this sentence stands alone, without the head
    // or the closing paragraph.
    EXPECT_EQ(AssistantNotesPolicy::reviewMessage(nullptr), "Current drafts remain unchanged.");
}

} // namespace
} // namespace nimbra::assistantnotesareatest
