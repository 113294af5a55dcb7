// The meeting page's decisions as tables: tabs and their content, the
// selection through a meeting's phases, the AI-title control, the title a
// save submits, the delete button, the export items, the capture row, the
// capture bar's items, the notes editor per draft state, the recovery
// reasons, source line, currency test and links, and the dates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appcore/meeting/CaptureControlsPolicy.hpp"
#include "appcore/meeting/MeetingDetailPolicy.hpp"
#include "appcore/meeting/MeetingRecoveryPolicy.hpp"
#include "appcore/meeting/NotesEditorPolicy.hpp"

namespace nimbra::meetingpagepoliciestest {
namespace {

namespace Detail = MeetingDetailPolicy;
using Detail::TabContent;
using Detail::TitleAccessory;

// Feeds fixed inputs to the policy functions behind the meeting page and compares the answers with
// literal values, without a view, a store or an executor. Where a decision depends on several
// inputs, a local table lists the cases and one loop checks them, usually with a label in the
// failure message. No state passes from one test to the next. The exact wording shown to the user
// is part of the expected values, so a change of text has to be made here as well.
TEST(MeetingDetailPolicyTest, TabsAndTheirContent) {
    // The first string of a segment is the value used as the selection, the second the text that
    // goes with it: content() below is asked about "Transcript", not "Live transcript".
    EXPECT_EQ(Detail::tabs(true), (std::vector<Detail::TabSegment>{
                                      {"Transcript", "Live transcript"}, {"Chat", "Chat"}, {"Notes", "Notes"}}));
    EXPECT_EQ(Detail::tabs(false), (std::vector<Detail::TabSegment>{{"Chat", "Chat"}, {"Notes", "Notes"}}));
    EXPECT_EQ(Detail::pickerWidth(true), 360);
    EXPECT_EQ(Detail::pickerWidth(false), 260);

    struct Case {
        const char* selected;
        bool active;
        TabContent content;
    };
    // A selection without a tab falls back to chat. That covers "Transcript" once the meeting is
    // inactive, when its segment is gone, and an unknown name such as "Something".
    for (const Case& c : std::vector<Case>{{"Transcript", true, TabContent::transcript},
                                           {"Transcript", false, TabContent::chat},
                                           {"Notes", true, TabContent::notes},
                                           {"Notes", false, TabContent::notes},
                                           {"Chat", true, TabContent::chat},
                                           {"Something", false, TabContent::chat}}) {
        EXPECT_EQ(Detail::content(c.selected, c.active), c.content) << c.selected << " " << c.active;
    }
}

TEST(MeetingDetailPolicyTest, TheSelectionFollowsThePhaseOnlyWhereItMust) {
    struct Case {
        const char* what;
        const char* selected;
        bool wasActive;
        bool active;
        const char* expected;
    };
    // Only a selection whose tab disappears is moved: "Transcript" becomes "Chat" when active goes
    // from true to false. Notes has a tab in both states and is kept, and becoming active does not
    // pull the user away from Chat.
    for (const Case& c : std::vector<Case>{
             {"a stop moves Transcript to Chat", "Transcript", true, false, "Chat"},
             {"a stop keeps Notes", "Notes", true, false, "Notes"},
             {"becoming active keeps Chat", "Chat", false, true, "Chat"},
             {"staying active keeps Transcript", "Transcript", true, true, "Transcript"},
         }) {
        EXPECT_EQ(Detail::tabAfterPhaseChange(c.selected, c.wasActive, c.active), c.expected) << c.what;
    }
    // Appearing differs from a phase change: an active meeting opens on Transcript even with Chat
    // selected, whereas the table above keeps Chat when the meeting becomes active under the user.
    EXPECT_EQ(Detail::tabOnAppear("Chat", true), "Transcript");
    EXPECT_EQ(Detail::tabOnAppear("Chat", false), "Chat");
}

TEST(MeetingDetailPolicyTest, TheTitleAccessory) {
    struct Case {
        // Same order as the arguments of titleAccessory; the rows below are filled by position, so
        // the two have to change together.
        bool generating, active, dirty, canGenerate;
        Detail::TitleAccessoryState expected;
    };
    // The inputs rank from left to right. Generating shows progress even when the meeting is
    // active and the title dirty; next, an active meeting shows nothing; otherwise the button
    // appears, enabled only with a clean title and canGenerate set. So {false, false, true, true}
    // gives a disabled button because of the unsaved title.
    for (const Case& c : std::vector<Case>{
             {true, true, true, false, {TitleAccessory::progress, false}},
             {false, true, false, true, {TitleAccessory::none, false}},
             {false, false, false, true, {TitleAccessory::generateButton, true}},
             {false, false, true, true, {TitleAccessory::generateButton, false}},
             {false, false, false, false, {TitleAccessory::generateButton, false}},
         }) {
        EXPECT_EQ(Detail::titleAccessory(c.generating, c.active, c.dirty, c.canGenerate), c.expected);
    }
}

TEST(MeetingDetailPolicyTest, TheTitleASaveSubmits) {
    struct Case {
        const char* value;
        bool dirty;
        // Empty means that there is no title to submit, which is not the same as submitting an
        // empty one.
        std::optional<std::string> expected;
    };
    // An unedited title is not submitted, nor is one that trims down to nothing. Trimming goes
    // beyond ASCII: the no-break space U+00A0 before "Café" and the ideographic space U+3000 after
    // it are both removed.
    for (const Case& c : std::vector<Case>{
             {"  Weekly sync \n", true, "Weekly sync"},
             {"Weekly sync", false, std::nullopt},
             {"   \n\t", true, std::nullopt},
             {"", true, std::nullopt},
             {"\u00A0Caf\u00E9\u3000", true, "Caf\u00E9"},
         }) {
        EXPECT_EQ(Detail::titleToSubmit(c.value, c.dirty), c.expected) << c.value;
    }
}

TEST(MeetingDetailPolicyTest, DeleteExportAndCaptureRow) {
    // Either flag on its own disables the button, but only the first one changes the help text.
    // With just the second set, the button is off and keeps its usual description.
    EXPECT_EQ(Detail::deleteButton(true, false), (Detail::DeleteButton{false, "Stop this session before deleting it."}));
    EXPECT_EQ(Detail::deleteButton(false, true), (Detail::DeleteButton{false, "Delete this meeting from your account."}));
    EXPECT_EQ(Detail::deleteButton(false, false), (Detail::DeleteButton{true, "Delete this meeting from your account."}));

    // A local copy of the fields under test, so that each can be compared separately and a failure
    // names the item's title.
    struct Item {
        std::string title;
        bool transcript, notes, markdown, divider;
    };
    std::vector<Item> items;
    for (const auto& item : Detail::exportItems()) {
        items.push_back({std::string(item.title), item.includeTranscript, item.includeNotes, item.markdown,
                         item.dividerBefore});
    }
    const std::vector<Item> expected = {
        {"Transcript \u00B7 Markdown", true, false, true, false},
        {"Notes \u00B7 Markdown", false, true, true, false},
        {"Transcript and notes \u00B7 Markdown", true, true, true, false},
        {"Transcript and notes \u00B7 Plain text", true, true, false, true},
    };
    // Has to stop the test on a mismatch, because the loop indexes both vectors by the size of the
    // first.
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t index = 0; index < items.size(); ++index) {
        EXPECT_EQ(items[index].title, expected[index].title);
        EXPECT_EQ(items[index].transcript, expected[index].transcript) << expected[index].title;
        EXPECT_EQ(items[index].notes, expected[index].notes) << expected[index].title;
        EXPECT_EQ(items[index].markdown, expected[index].markdown) << expected[index].title;
        EXPECT_EQ(items[index].divider, expected[index].divider) << expected[index].title;
    }
    // Only the notes-alone item depends on saved notes: without any (blank
    // counts as none) it is off and says where the AI notes are exported.
    const auto items4 = Detail::exportItems();
    // The reverse of a default ExportItemState, which stands for an item that is available and has
    // nothing to explain.
    const Detail::ExportItemState off{false, Detail::exportNoSavedNotesHelp};
    // The items are addressed by position in the order checked above: index 1 is notes alone.
    // Index 2 and 3 include notes too, but they also carry the transcript and so remain available.
    for (const std::string_view notes : {std::string_view(""), std::string_view("  \n\t ")}) {
        EXPECT_EQ(Detail::exportItemState(items4[0], notes), Detail::ExportItemState{});
        EXPECT_EQ(Detail::exportItemState(items4[1], notes), off);
        EXPECT_EQ(Detail::exportItemState(items4[2], notes), Detail::ExportItemState{});
        EXPECT_EQ(Detail::exportItemState(items4[3], notes), Detail::ExportItemState{});
    }
    for (const auto& item : items4) EXPECT_EQ(Detail::exportItemState(item, "Call Maya."), Detail::ExportItemState{});

    const SessionID mine{UUID::random()};
    const SessionID other{UUID::random()};
    // Without a capture there is no row, even though the two ids match.
    EXPECT_EQ(Detail::captureRow(false, mine, mine), Detail::CaptureRow::none);
    EXPECT_EQ(Detail::captureRow(true, mine, mine), Detail::CaptureRow::controls);
    EXPECT_EQ(Detail::captureRow(true, other, mine), Detail::CaptureRow::elsewhere);
    // A capture whose session is not known counts as running elsewhere, so this meeting does not
    // offer controls for a capture it cannot match to itself.
    EXPECT_EQ(Detail::captureRow(true, std::nullopt, mine), Detail::CaptureRow::elsewhere);
    // The flag selects one of the two numbers; they are not added or compared. The first call
    // returns the smaller-than-sum 75, the second the 10.
    EXPECT_EQ(Detail::shownDuration(true, 75, 10), 75);
    EXPECT_EQ(Detail::shownDuration(false, 75, 10), 10);
}

TEST(MeetingDetailPolicyTest, DatesUseTheInjectedLocaleAndZone) {
    // 2026-12-15 14:05:09 UTC.
    const Date date{Date::fromUnixSeconds(1797343509)};
    // Locale and zone are fixed so that the expected strings do not depend on the settings of the
    // machine running the test.
    const auto us = TitleDateFormat::fixed("en_US", "UTC");
    const auto berlin = TitleDateFormat::fixed("de_DE", "Europe/Berlin");
    // U+202F is the narrow no-break space between the time and PM. It looks like an ordinary space
    // in a failure message, but does not compare equal to one.
    EXPECT_EQ(Detail::factsDate(date, us), "Dec 15, 2026, 2:05\u202FPM");
    EXPECT_EQ(Detail::checkpointDate(date, us), "Dec 15, 2:05:09\u202FPM");
    // Berlin is one hour ahead of UTC in December, so 14:05:09 becomes 15:05:09. The German form
    // also puts the day first and uses the 24-hour clock.
    EXPECT_EQ(Detail::checkpointDate(date, berlin), "15. Dez., 15:05:09");
    // A date that is not a number gives an empty text, not a formatted nonsense date.
    EXPECT_EQ(Detail::factsDate(Date{std::numeric_limits<double>::quiet_NaN()}, us), "");
}

// ---- Capture controls ----------------------------------------------------------

TEST(CaptureControlsPolicyTest, ItemsPerPhase) {
    using Op = CoordinatorOperation;
    struct Case {
        const char* what;
        CaptureControlsInput input;
        // Empty means the button is absent, as while preparing or stopping. A button that is shown
        // but cannot be used has false as its last field instead.
        std::optional<CaptureControlsButton> pause;
        CaptureControlsButton stop;
        bool busy;
    };
    // The phase picks the buttons and their labels, the flags their state: in each row the first
    // flag equals busy, the second the enabled state of pause and the third that of stop. While
    // pausing, the phase is still recording, so the button keeps the label "Pause" and is merely
    // disabled.
    const std::vector<Case> cases = {
        {"recording", {CapturePhase::recording, false, Op::idle, true, true}, CaptureControlsButton{"Pause", "pause", true},
         {"Stop session", "stop.fill", true}, false},
        {"paused", {CapturePhase::paused, false, Op::idle, true, true}, CaptureControlsButton{"Resume", "play", true},
         {"Stop session", "stop.fill", true}, false},
        {"preparing", {CapturePhase::preparing, true, Op::preparing, false, true}, std::nullopt,
         {"Cancel preparation", "stop.fill", true}, true},
        {"cancelling a preparation", {CapturePhase::preparing, true, Op::preparing, false, false}, std::nullopt,
         {"Cancel preparation", "stop.fill", false}, true},
        {"stopping", {CapturePhase::stopping, true, Op::stopping, false, false}, std::nullopt,
         {"Stop session", "stop.fill", false}, true},
        {"pausing", {CapturePhase::recording, true, Op::pausing, false, false}, CaptureControlsButton{"Pause", "pause", false},
         {"Stop session", "stop.fill", false}, true},
    };
    for (const Case& c : cases) {
        const CaptureControlsItems items = CaptureControlsPolicy::items(c.input);
        EXPECT_EQ(items.pauseResume, c.pause) << c.what;
        EXPECT_EQ(items.stop, c.stop) << c.what;
        EXPECT_EQ(items.busy, c.busy) << c.what;
        // Checked outside the table because the overlay button is expected to be the same and
        // enabled in each row, busy or not.
        EXPECT_EQ(items.showOverlay, (CaptureControlsButton{"Show overlay", "rectangle.on.rectangle", true})) << c.what;
    }
}

// ---- Notes editor --------------------------------------------------------------

TEST(NotesEditorPolicyTest, WhatEachDraftStateShows) {
    struct Case {
        const char* what;
        // Filled by position. Judging by the rows: a draft exists, it is dirty, it is being saved,
        // editing is allowed, other work is busy, there are unconfirmed writes, and last the
        // notice.
        NotesEditorInput input;
        std::optional<std::string_view> status;
        bool buttons, discard, save, editor, saving, unconfirmed, retry, resolve;
    };
    const std::optional<std::string> none;
    // Save needs a dirty draft, editing allowed, and neither a save nor other work under way;
    // discard needs only a dirty draft that is not being saved. The editor stays usable during a
    // save, so typing can go on. For unconfirmed writes, refused editing turns off retry but not
    // resolve, while a running save turns off both.
    const std::vector<Case> cases = {
        {"no draft", {false, false, false, true, false, false, std::string("The saved notes exceed the supported editor limit.")},
         std::nullopt, false, false, false, false, false, false, false, false},
        {"clean", {true, false, false, true, false, false, none}, "Saved", false, false, false, true, false, false, false,
         false},
        {"dirty", {true, true, false, true, false, false, none}, "Unsaved changes", true, true, true, true, false, false,
         false, false},
        {"dirty while busy", {true, true, false, true, true, false, none}, "Unsaved changes", true, true, false, true,
         false, false, false, false},
        {"dirty, editing refused", {true, true, false, false, false, false, none}, "Unsaved changes", true, true, false,
         false, false, false, false, false},
        {"saving a dirty draft", {true, true, true, true, false, false, none}, "Unsaved changes", true, false, false,
         true, true, false, false, false},
        {"saving, clean", {true, false, true, true, false, false, none}, "Saved", true, false, false, true, true, false,
         false, false},
        {"unconfirmed writes", {true, false, false, true, false, true, none}, "Saved", false, false, false, true, false,
         true, true, true},
        {"unconfirmed while saving", {true, true, true, true, false, true, none}, "Unsaved changes", true, false, false,
         true, true, true, false, false},
        {"unconfirmed, editing refused", {true, false, false, false, false, true, none}, "Saved", false, false, false,
         false, false, true, false, true},
    };
    for (const Case& c : cases) {
        const NotesEditorState state = NotesEditorPolicy::state(c.input);
        EXPECT_EQ(state.status, c.status) << c.what;
        EXPECT_EQ(state.showsButtons, c.buttons) << c.what;
        EXPECT_EQ(state.discardEnabled, c.discard) << c.what;
        EXPECT_EQ(state.saveEnabled, c.save) << c.what;
        EXPECT_EQ(state.editorEnabled, c.editor) << c.what;
        EXPECT_EQ(state.showsSaving, c.saving) << c.what;
        EXPECT_EQ(state.showsUnconfirmed, c.unconfirmed) << c.what;
        EXPECT_EQ(state.retryEnabled, c.retry) << c.what;
        EXPECT_EQ(state.resolveEnabled, c.resolve) << c.what;
        // The notice is passed through unchanged, even without a draft, where it is the one thing
        // left to tell the user why no editor is available.
        EXPECT_EQ(state.notice, c.input.notice) << c.what;
    }
}

TEST(NotesEditorPolicyTest, TheResolutionMessage) {
    MeetingNotesIssueResolutionIntent intent;
    intent.revision = 7;
    // Six characters more than the 1024 the message shows, so the text is cut and an ellipsis
    // marks the cut. All of them are single-byte, so this case does not tell whether the limit
    // counts bytes or characters.
    intent.text = std::string(1030, 'x');
    EXPECT_EQ(NotesEditorPolicy::resolutionMessage("Weekly sync", intent),
              "Weekly sync \u00B7 note revision 7\n" + std::string(1024, 'x') +
                  "\u2026\n\nThis marks this earlier save as reviewed. It does not save or discard your current "
                  "draft, or undo a write that may already have reached storage.");
}

// ---- Recovery --------------------------------------------------------------------

TEST(MeetingRecoveryPolicyTest, ReasonsAndSourceLine) {
    // The first flag set to true means there is no reason to give, whatever the wording for the
    // phase would be. With false, a recording phase asks for a stop, and the interrupted phase
    // gets the more general advice.
    EXPECT_EQ(MeetingRecoveryPolicy::reason(true, CapturePhase::idle), std::nullopt);
    EXPECT_EQ(MeetingRecoveryPolicy::reason(false, CapturePhase::recording),
              "Stop the active meeting before starting a linked session.");
    EXPECT_EQ(MeetingRecoveryPolicy::reason(false, CapturePhase::interrupted),
              "Review audio setup and wait for any current operation to finish before starting.");

    CaptureConfiguration configuration{{AudioSourceKind::microphone}, "en-US", 4};
    EXPECT_EQ(MeetingRecoveryPolicy::sourceLine(configuration), "New capture: Microphone");
    // The microphone was there first, yet the line names computer audio first: the order of the
    // text does not follow the order in which sources were added.
    configuration.sources.insert(AudioSourceKind::systemAudio);
    EXPECT_EQ(MeetingRecoveryPolicy::sourceLine(configuration), "New capture: Computer audio and Microphone");
}

TEST(MeetingRecoveryPolicyTest, TheCurrencyTestNeedsAllThree) {
    const CaptureConfiguration both{{AudioSourceKind::microphone, AudioSourceKind::systemAudio}, "en-US", 4};
    const CaptureConfiguration micOnly{{AudioSourceKind::microphone}, "en-US", 4};
    const UUID epoch = UUID::random();
    const SessionRecoveryIntent intent{UUID::random(), UUID::random(), both, "T \u00B7 continuation", epoch};
    // The baseline in which everything matches. Each of the three calls after it changes a single
    // argument, so a failure points to the one condition that is not being checked.
    EXPECT_TRUE(MeetingRecoveryPolicy::isCurrent(intent, epoch, both, true));
    EXPECT_FALSE(MeetingRecoveryPolicy::isCurrent(intent, UUID::random(), both, true));
    EXPECT_FALSE(MeetingRecoveryPolicy::isCurrent(intent, epoch, micOnly, true));
    EXPECT_FALSE(MeetingRecoveryPolicy::isCurrent(intent, epoch, both, false));
}

TEST(MeetingRecoveryPolicyTest, LinksLines) {
    using Kind = MeetingRecoveryPolicy::LinkLine::Kind;
    // Each row gets an id of its own, so comparing a line's target shows which meeting it leads to
    // and not merely that it leads to one.
    auto row = [](std::string title, CapturePhase phase) {
        MeetingPresentation meeting;
        meeting.id = SessionID{UUID::random()};
        meeting.title = std::move(title);
        meeting.phase = phase;
        return meeting;
    };
    // Reduces the lines to their kinds, so that number and order can be compared without repeating
    // titles and texts.
    auto kinds = [](const std::vector<MeetingRecoveryPolicy::LinkLine>& lines) {
        std::vector<Kind> result;
        for (const auto& line : lines) result.push_back(line.kind);
        return result;
    };
    EXPECT_TRUE(MeetingRecoveryPolicy::links(std::nullopt).empty());
    MeetingRecoveryProvenance plain;
    EXPECT_TRUE(MeetingRecoveryPolicy::links(plain).empty()) << "not even the closing sentence";

    // The id of an origin without its row: the link is reported as unavailable instead of being
    // dropped, and the explanation still follows.
    MeetingRecoveryProvenance missingOrigin;
    missingOrigin.originalID = SessionID{UUID::random()};
    EXPECT_EQ(kinds(MeetingRecoveryPolicy::links(missingOrigin)),
              (std::vector<Kind>{Kind::originUnavailable, Kind::explanation}));

    MeetingRecoveryProvenance linked;
    const MeetingPresentation origin = row("Origin", CapturePhase::interrupted);
    linked.originalID = origin.id;
    linked.original = origin;
    // Continuations keep the order they are given in. One origin, two continuations and the
    // explanation make four lines, with "Newer" at index 1 and the completed one at index 2.
    linked.continuations = {row("Newer", CapturePhase::recording), row("Older", CapturePhase::completed)};
    const auto lines = MeetingRecoveryPolicy::links(linked);
    EXPECT_EQ(kinds(lines), (std::vector<Kind>{Kind::origin, Kind::continuation, Kind::continuation, Kind::explanation}));
    EXPECT_EQ(lines[0].target, origin.id);
    EXPECT_EQ(lines[1].title, "Newer");
    EXPECT_EQ(lines[2].phase, CapturePhase::completed);
}

} // namespace
} // namespace nimbra::meetingpagepoliciestest
