// The AI-notes pages: the area while a request is pending, the area with
// edited notes, earlier versions and an unconfirmed change, the editor
// sheet, and the evidence sheet of one item. Built from fixture records,
// dates in en_US and UTC.
#include <QtWidgets/QBoxLayout>

#include "appcore/areas/AppAreas.hpp"
#include "appcore/assistant/AssistantNotesArea.hpp"
#include "appcore/assistant/EvidenceSheetContent.hpp"
#include "appcore/reply/GeneratedNotesText.hpp"
#include "gui/assistant/AssistantEvidenceSheet.hpp"
#include "gui/assistant/GeneratedNotesEditor.hpp"
#include "gui/assistant/GeneratedNotesView.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

namespace {

// Builds four fixed widgets for screenshots, each from data made up on the spot. The helpers stack
// up: pageID gives fixed ids, excerpt and notesContext make a meeting's context, and pageRecord
// wraps that context in a request record, with pageNotes attached when it completed. The two area
// builders run an adjusted pageInput through AssistantNotesPolicy, apply the result to a view and
// wrap it with onBackground. The editor and evidence builders return their sheets unwrapped. Ids
// and revision numbers are repeated by hand across the helpers and must keep matching, since
// evidence points at transcript segments and notes by id.
UUID pageID(unsigned n) {
    UUID::Bytes bytes{};
    // Only the low byte of n survives, so 0x111 would give the same id as 0x11. Callers keep to
    // separate ranges: 0x10 + n for segments, 0x30 for the note, 0x40 + n for requests.
    bytes[15] = static_cast<std::uint8_t>(n);
    bytes[14] = 0x5A;
    return UUID(bytes);
}

const SessionID pageMeeting{pageID(1)};

// Start is in whole seconds and each excerpt lasts 6.25 s: a start of 62 gives offsets 62,000,000
// to 68,250,000 microseconds. Excerpt 1 gets the id pageID(0x11), which pageNotes cites as
// evidence.
AssistantTranscriptContext excerpt(unsigned n, AudioSourceKind source, std::int64_t startSeconds, std::string text,
                                   bool corrected = false) {
    AssistantTranscriptContext segment;
    segment.segmentID = SegmentID(pageID(0x10 + n));
    segment.source = source;
    segment.startOffsetMicroseconds = startSeconds * 1'000'000;
    segment.endOffsetMicroseconds = segment.startOffsetMicroseconds + 6'250'000;
    segment.text = std::move(text);
    if (corrected) segment.correctionRevision = 2;
    return segment;
}

// n only picks the request id (3 gives pageID(0x43)); meeting, excerpts and note are the same for
// every record, so records differ by id, time and transcript revision.
AssistantContextSnapshot notesContext(unsigned n, double createdAt, std::uint64_t transcriptRevision) {
    AssistantMeetingContext meeting;
    meeting.sessionID = pageMeeting;
    meeting.transcriptRevision = transcriptRevision;
    meeting.noteRevision = 3;
    meeting.segments = {
        excerpt(1, AudioSourceKind::microphone, 62, "Let's move the launch to Friday so support has time."),
        excerpt(2, AudioSourceKind::systemAudio, 75, "Friday works. Dana will brief the support team.", true),
        excerpt(3, AudioSourceKind::microphone, 130, "Who signs off on the release notes?"),
    };
    // Id 0x30 and revision 3 are what the note evidence in pageNotes refers to; change them
    // together.
    meeting.notes = AssistantNoteContext{pageID(0x30), 3, Date{787000000}, "Launch: Friday\nOwner: Dana"};
    AssistantContextSnapshot context;
    context.requestID = RequestID(pageID(0x40 + n));
    context.scope = AssistantContextScope{meeting};
    context.createdAt = Date{createdAt};
    context.action = AssistantAction::generateNotes;
    context.title = "Launch planning";
    return context;
}

GeneratedMeetingNotes pageNotes() {
    const AssistantEvidenceReference first{AssistantEvidenceKind::transcript, pageID(0x11), std::nullopt};
    const AssistantEvidenceReference second{AssistantEvidenceKind::transcript, pageID(0x12), std::nullopt};
    const AssistantEvidenceReference third{AssistantEvidenceKind::transcript, pageID(0x13), std::nullopt};
    const AssistantEvidenceReference saved{AssistantEvidenceKind::note, pageID(0x30), 3};
    GeneratedMeetingNotes notes;
    notes.summary = GroundedNoteItem{"The launch moves to Friday so that support can prepare; Dana briefs the team.",
                                     {first, second, saved}};
    notes.topics = {GroundedNoteItem{"Launch date", {first}}, GroundedNoteItem{"Support readiness", {second}}};
    notes.decisions = {GroundedNoteItem{"Ship on Friday.", {first, second}}};
    // The second item leaves both optional fields and its evidence empty, so the page also shows
    // an action item without them.
    notes.actionItems = {GroundedActionItem{"Brief the support team", "Dana", "Thursday", {second}},
                         GroundedActionItem{"Update the release page", std::nullopt, std::nullopt, {}}};
    notes.unresolvedQuestions = {GroundedNoteItem{"Who signs off on the release notes?", {third}}};
    return notes;
}

std::shared_ptr<AssistantRequestRecord> pageRecord(unsigned n, double createdAt, AssistantRequestState state,
                                                   std::uint64_t transcriptRevision = 7) {
    auto record = std::make_shared<AssistantRequestRecord>(
        notesContext(n, createdAt, transcriptRevision),
        AssistantModelConfiguration{AssistantProviderKind::managedService, "assistant-large", 2048, 45.0},
        std::nullopt, std::nullopt);
    record->state = state;
    // Other states keep generatedNotes unset, so callers may dereference it only on a record made
    // as completed.
    if (state == AssistantRequestState::completed) record->generatedNotes = pageNotes();
    return record;
}

// The baseline both area pages start from and then adjust. Transcript revision 7 equals
// pageRecord's default, so a record counts as made from an older transcript only when its builder
// passes a lower number.
AssistantNotesAreaInput pageInput() {
    AssistantNotesAreaInput input;
    input.meetingID = pageMeeting;
    input.phase = CapturePhase::completed;
    input.transcriptRevision = 7;
    input.notesRevision = 3;
    input.canSubmit = true;
    input.providerReady = true;
    input.notesContextEnabled = true;
    return input;
}

// Fixed rather than taken from the machine, so a given date reads the same wherever the pages are
// drawn.
const TitleDateFormat pageFormat = TitleDateFormat::fixed("en_US", "UTC");

std::unique_ptr<QWidget> onBackground(std::unique_ptr<QWidget> content) {
    auto page = std::make_unique<QWidget>();
    // A plain QWidget embedded in another paints its palette's Window colour only with this flag
    // set.
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, gui::NimbraTheme::background());
    page->setPalette(palette);
    auto* layout = new QVBoxLayout(page.get());
    layout->setContentsMargins(24, 24, 24, 24);
    content->setParent(page.get());
    // The page already owns the content as its parent. Without the release, the unique_ptr would
    // delete the widget on return and leave the page empty.
    layout->addWidget(content.release());
    // The page ends below the content, not at the frame's bottom.
    layout->addStretch(1);
    return page;
}

// Repeats the meeting, phase and revisions of pageInput, so the view's presentation and its area
// state describe the same meeting.
MeetingPresentation pagePresentation() {
    MeetingPresentation meeting;
    meeting.id = pageMeeting;
    meeting.title = "Launch planning";
    meeting.phase = CapturePhase::completed;
    meeting.transcriptRevision = 7;
    meeting.notesRevision = 3;
    return meeting;
}

} // namespace

std::unique_ptr<QWidget> makeNotesAreaPendingPage() {
    AssistantNotesAreaInput input = pageInput();
    input.canSubmit = false;
    input.notesDraftDirty = true;
    // Request 0x50 matches none of the ids pageRecord hands out, and the history stays empty: this
    // page shows a first request still under way.
    input.pendingCommand = AssistantRequestIdentity{AssistantOwner::meeting(pageMeeting), RequestID(pageID(0x50))};
    auto area = std::make_unique<gui::GeneratedNotesView>(AppAreas{}, pagePresentation(), nullptr, pageFormat);
    area->apply(AssistantNotesPolicy::area(input));
    return onBackground(std::move(area));
}

std::unique_ptr<QWidget> makeNotesAreaVersionsPage() {
    AssistantNotesAreaInput input = pageInput();
    // The current version was edited twice, and the transcript moved on since.
    auto current = pageRecord(3, 787'500'000, AssistantRequestState::completed, 6);
    // Edit revisions count up from 1, and their times lie 500 and 900 after the record's own
    // 787,500,000.
    current->notesEdits = {
        AssistantNotesEdit{pageID(0x61), 1, "Launch on Friday.", Date{787'500'500}},
        AssistantNotesEdit{pageID(0x62), 2,
                           "Launch on Friday; support is briefed by Dana on Thursday.\nRelease notes: sign-off open.",
                           Date{787'500'900}}};
    auto stopped = pageRecord(2, 787'496'400, AssistantRequestState::cancelled);
    auto earliest = pageRecord(1, 787'492'800, AssistantRequestState::completed);
    // Newest first, each record 3,600 older than the one before it. The middle one was cancelled
    // and so carries no notes.
    input.history = {current, stopped, earliest};
    AssistantNotesAreaState state = AssistantNotesPolicy::area(input);
    // An earlier notes save the server never confirmed.
    state.changes.push_back(AssistantNotesChange{"unconfirmed", nullptr});
    auto area = std::make_unique<gui::GeneratedNotesView>(AppAreas{}, pagePresentation(), nullptr, pageFormat);
    area->apply(state);
    // Comes after apply, which hands the view the state built from the history.
    area->expandEarlierVersions();
    return onBackground(std::move(area));
}

std::unique_ptr<QWidget> makeNotesEditorPage() {
    auto record = pageRecord(3, 787'500'000, AssistantRequestState::completed);
    auto editor = std::make_unique<gui::GeneratedNotesEditor>(nullptr, nullptr, pageMeeting, record->identity(), nullptr);
    AssistantNotesEditorState state;
    state.recordAvailable = true;
    state.draftText = generatedNotesText(*record->generatedNotes) + "\n\nChecked with Dana.";
    // Set by hand: the draft above is far shorter than the limit, so its length would not bring up
    // this notice.
    state.draftNotice = std::string("Edited notes can contain at most 65,536 UTF-8 bytes.");
    editor->apply(state);
    editor->setWindowModality(Qt::NonModal);
    return editor;
}

std::unique_ptr<QWidget> makeEvidenceSheetPage() {
    auto record = pageRecord(3, 787'500'000, AssistantRequestState::completed);
    *record = AssistantRequestRecord(
        record->context(), record->configuration(), std::nullopt,
        ScreenContextImageMetadata(2, pageID(0x70), AssistantOwner::meeting(pageMeeting), Date{787'499'990},
                                   ScreenContextSource{ScreenContextSourceKind::display, 1, "Built-in display"}, 2880,
                                   1800, 1'234'567, std::string(64, 'a')));
    // Built afresh because the assignment above replaced the whole record, and the new one was
    // given neither the completed state nor the generated notes.
    const GeneratedMeetingNotes notes = pageNotes();
    auto sheet = std::make_unique<gui::AssistantEvidenceSheet>(nullptr, record->identity(), notes.summary.evidence,
                                                               nullptr, pageFormat);
    // The summary cites segments 0x11 and 0x12 and note 0x30 at revision 3, all present in the
    // context carried over to the new record. The sheet's constructor gets the same evidence list,
    // so the two must stay equal.
    sheet->showContent(EvidenceSheetPolicy::content(*record, notes.summary.evidence, pageFormat));
    sheet->setWindowModality(Qt::NonModal);
    return sheet;
}

} // namespace nimbra::screenshots
