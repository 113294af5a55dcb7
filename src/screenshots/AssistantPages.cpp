// The assistant's pages: the overlay over a recording meeting (collapsed,
// and expanded with its chat), without a target and expanded with a
// streaming card, the meeting chat empty and with turns, and request cards
// in their main states; all from fixture records, without a model.
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "appcore/areas/AppAreas.hpp"
#include "appcore/assistant/AssistantChatPolicy.hpp"
#include "appcore/assistant/OverlayViewPolicy.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"
#include "gui/assistant/MeetingChatView.hpp"
#include "gui/assistant/OverlayChatView.hpp"
#include "gui/assistant/OverlayRecordingControlsView.hpp"
#include "gui/assistant/OverlayView.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/overlay/OverlayGeometry.hpp"
#include "gui/overlay/OverlayPanel.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

namespace {

// Both ids are drawn once per run and shared by the pages below. pageRecord writes one of them
// into a record's scope, and the views are built for the same id, so records and view name the
// same owner. Replacing one use with a fresh UUID would leave a page showing records of another
// owner.
const SessionID pageMeeting{UUID::random()};
const ConversationID pageChat{UUID::random()};

// A stored request of the page's chat or meeting, asked `minutes` after ten.
std::shared_ptr<AssistantRequestRecord> pageRecord(bool meeting, std::string question, AssistantAction action,
                                                   AssistantRequestState state, std::string output, int minutes) {
    // The flag picks the scope: pageMeeting when true, pageChat when false. It has to match the
    // owner of the view that will show the record, and nothing here checks that.
    AssistantContextSnapshot context;
    context.requestID = RequestID::make();
    if (meeting) {
        AssistantMeetingContext scope;
        scope.sessionID = pageMeeting;
        context.scope = AssistantContextScope{scope};
    } else {
        AssistantConversationContext scope;
        scope.conversationID = pageChat;
        // Each chat record is its own logical root, because the root id is the request id made
        // above. The request id therefore has to be set before the scope is built. Meeting records
        // carry no root.
        scope.logicalRootRequestID = context.requestID;
        context.scope = AssistantContextScope{scope};
    }
    // The times are fixed and one minute apart per step, so they do not depend on when the pages
    // are made: minutes 1 gives 790000060 and minutes 2 gives 790000120. Two records with the same
    // minutes get equal times, as two on the cards page do.
    context.createdAt = Date{790000000.0 + minutes * 60.0};
    context.question = AssistantQuestion{std::move(question)};
    context.action = action;
    // The context is moved into the record here, so every scope, time, question and action must be
    // filled in before this line. What follows is written on the record itself.
    auto record = std::make_shared<AssistantRequestRecord>(std::move(context), AssistantModelConfiguration{},
                                                           std::nullopt, std::nullopt);
    // State and text are stored directly, without running a request through its stages. The caller
    // has to pass a pair that belongs together, such as streaming with half a sentence or
    // submitted with an empty text.
    record->state = state;
    record->outputText = std::move(output);
    return record;
}

// Markdown with bold text, a list and plain paragraphs. The blank lines made by the double line
// breaks separate the blocks. Several pages use it for a completed answer, so a change here alters
// the height of all of them.
constexpr const char* budgetAnswer =
    "The team agreed to **ship the budget review by Friday**.\n\n"
    "- Maya drafts the summary\n- Jon checks the Q3 numbers\n\n"
    "Open question: whether travel stays in the same line item.";

// The text stops in the middle of a sentence, so it suits only a record whose state is streaming.
constexpr const char* streamingAnswer =
    "## Next steps\n\nStart with the numbers Jon sent on Tuesday, then compare them with";

// The values the overlay pages have in common; callers change the rest before handing the input to
// overlayView. Without a target asking is off even though the provider is ready, so std::nullopt
// gives canSubmitAsk = false.
OverlayViewInput overlayInput(std::optional<AssistantOwner> target) {
    OverlayViewInput input;
    input.target = target;
    input.providerReady = true;
    input.canSubmitAsk = target.has_value();
    input.capturePrivacyAvailable = false;
    input.capturePrivacyUnavailableText =
        "Hiding Nimbra windows from screen capture and screen sharing is not available on this system.";
    input.modeName = "General";
    return input;
}

// Takes over the view and returns it inside a panel. The wanted height is read first because the
// move below leaves the pointer null; a caller that still needs the view must take a raw pointer
// before calling.
std::unique_ptr<gui::OverlayPanel> overlayPanel(std::unique_ptr<gui::OverlayView> view, bool expanded) {
    // Collapsed, as tall as its composer and controls ask, as the
    // controller sizes it.
    const double wanted = view->wantedHeight() + 2 * gui::OverlayPanel::padding;
    auto panel = std::make_unique<gui::OverlayPanel>(std::move(view));
    // This frame decides the height only for a collapsed panel. An expanded one starts at the
    // fixed expandedHeight instead and gets its final height later from fitExpanded, once its chat
    // has rows to measure.
    const QRectF frame =
        gui::OverlayGeometry::expanded(QRectF(0, 0, gui::OverlayGeometry::defaultWidth, 0), false, wanted, std::nullopt);
    panel->resize(static_cast<int>(gui::OverlayGeometry::defaultWidth),
                  expanded ? static_cast<int>(gui::OverlayGeometry::expandedHeight) : frame.toRect().height());
    return panel;
}

// An expanded panel as tall as its chat asks, on a 1080p display at 100 %:
// the chat's rows are built as its viewport grows, so a few rounds settle it.
void fitExpanded(gui::OverlayPanel& panel, gui::OverlayView& view, gui::OverlayChatView& chat) {
    const QRectF display(0, 0, 1920, 1040);
    // Has to be set before show(). The panel then goes through Qt's normal show and layout without
    // a window appearing on the screen.
    panel.setAttribute(Qt::WA_DontShowOnScreen);
    panel.show();
    // Each round delivers pending events, settles the rows, asks for the height again and resizes.
    // A taller panel can build more rows, which changes the wanted height, hence the repetition.
    // The limit of six ends the loop even if the size never stops changing.
    for (int round = 0; round < 6; ++round) {
        QApplication::processEvents();
        chat.list()->settleLayout();
        const double wanted = view.wantedHeight() + 2 * gui::OverlayPanel::padding;
        const QRectF frame = gui::OverlayGeometry::expanded(QRectF(QPointF(0, 0), QSizeF(panel.size())), true,
                                                            wanted, display);
        // Compared after rounding to whole pixels, as a widget has an integer size. A frame height
        // of 412.4 counts as 412; compared as fractions, it would never match and each round would
        // resize again.
        if (frame.toRect().size() == panel.size()) break;
        panel.resize(frame.toRect().size());
    }
    // The loop may end right after a resize when its rounds run out, so the events and row layout
    // of that last size are handled here before the panel is returned.
    QApplication::processEvents();
    chat.list()->settleLayout();
}

// Builds the view from one input through the policies, so the input must be complete when it comes
// in: later changes to it do not reach the view. The recording controls get a default state with
// only starting allowed, which a caller may replace by applying another.
std::unique_ptr<gui::OverlayView> overlayView(const OverlayViewInput& input, const std::string& draft) {
    auto view = std::make_unique<gui::OverlayView>(AppAreas{});
    view->applyComposer(OverlayViewPolicy::composer(input));
    view->applyControls(OverlayViewPolicy::controlRow(input));
    view->applyDraft(draft);
    OverlayRecordingControlsInput controls;
    controls.canStartSession = true;
    view->recordingControls()->apply(OverlayRecordingControlsPolicy::controls(controls));
    return view;
}

// The overlay over a recording meeting, as users see it: the composer, the
// control row with the meeting's recording controls and, expanded, the
// meeting's chat under them.
std::unique_ptr<QWidget> overlayOverMeeting(bool expanded) {
    const AssistantOwner meeting = AssistantOwner::meeting(pageMeeting);
    OverlayViewInput input = overlayInput(meeting);
    input.screenAwareness = true;
    // Set before overlayView is called, since the composer and control row are worked out there.
    input.showResponse = expanded;
    auto view = overlayView(input, "");
    OverlayRecordingControlsInput recording;
    recording.phase = CapturePhase::recording;
    recording.captureOperation = CoordinatorOperation::idle;
    recording.canStopOrCancelCapture = true;
    recording.canPauseOrResumeCapture = true;
    recording.canStartSession = true;
    // Replaces the controls that overlayView applied. It has to happen before overlayPanel, which
    // measures the view's height and would otherwise size the panel for the other set of buttons.
    view->recordingControls()->apply(OverlayRecordingControlsPolicy::controls(recording));
    // Stays null when collapsed, and the check before fitExpanded relies on that: a collapsed
    // panel keeps the height overlayPanel gave it.
    gui::OverlayChatView* chatView = nullptr;
    if (expanded) {
        chatView = new gui::OverlayChatView(nullptr, meeting, UUID::random());
        chatView->apply({pageRecord(true, "What did we agree on?", AssistantAction::ask,
                                    AssistantRequestState::completed, budgetAnswer, 1),
                         pageRecord(true, "Who owns the travel budget?", AssistantAction::ask,
                                    AssistantRequestState::completed,
                                    "Jon owns it until the review; Maya takes it over after Friday.", 2)},
                        std::nullopt, std::nullopt);
        view->showChatForPicture(chatView);
    }
    // Taken before the move, because view is null afterwards while the object lives on in the
    // panel. fitExpanded needs both: the view for its wanted height and the panel to resize.
    gui::OverlayView* shown = view.get();
    auto panel = overlayPanel(std::move(view), expanded);
    if (chatView) fitExpanded(*panel, *shown, *chatView);
    return panel;
}

} // namespace

std::unique_ptr<QWidget> makeOverlayCollapsedPage() { return overlayOverMeeting(false); }

std::unique_ptr<QWidget> makeOverlayExpandedPage() { return overlayOverMeeting(true); }

// With no target the composer cannot submit. The panel stays collapsed, so its height comes from
// what the view asks for after the notice has been applied.
std::unique_ptr<QWidget> makeAssistantOverlayNoTargetPage() {
    OverlayViewInput input = overlayInput(std::nullopt);
    input.conversationsNotice = "Chats could not be loaded. Check your connection and try again.";
    return overlayPanel(overlayView(input, ""), false);
}

std::unique_ptr<QWidget> makeAssistantOverlayStreamingPage() {
    const AssistantOwner chat = AssistantOwner::conversation(pageChat);
    OverlayViewInput input = overlayInput(chat);
    input.showResponse = true;
    input.question = "And what about travel?";
    // The question is used twice, in the input the policies read and as the draft in the field, so
    // the two agree.
    auto view = overlayView(input, input.question);
    auto* chatView = new gui::OverlayChatView(nullptr, chat, UUID::random());
    // A finished turn followed by one still streaming, a minute later. Both are chat records,
    // matching the conversation owner given to the chat view above.
    chatView->apply({pageRecord(false, "What did we agree on?", AssistantAction::ask, AssistantRequestState::completed,
                                budgetAnswer, 1),
                     pageRecord(false, "What should I do first?", AssistantAction::ask,
                                AssistantRequestState::streaming, streamingAnswer, 2)},
                    std::nullopt, std::nullopt);
    view->showChatForPicture(chatView);
    gui::OverlayView* shown = view.get();
    auto panel = overlayPanel(std::move(view), true);
    fitExpanded(*panel, *shown, *chatView);
    return panel;
}

namespace {

std::unique_ptr<gui::MeetingChatView> meetingChat(const gui::MeetingChatShown& shown) {
    MeetingPresentation meeting;
    meeting.id = pageMeeting;
    auto view = std::make_unique<gui::MeetingChatView>(AppAreas{}, meeting);
    // Qt fills a child widget with its palette's Window colour only when this is on, so it and the
    // palette change below belong together.
    view->setAutoFillBackground(true);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, gui::NimbraTheme::background());
    view->setPalette(palette);
    view->apply(shown);
    return view;
}

// The state both meeting chat pages start from. It has no turns, draft or status, so the empty
// page uses it as it is and the other page adds its own.
gui::MeetingChatShown meetingShown() {
    gui::MeetingChatShown shown;
    shown.hasTranscript = true;
    shown.canAsk = true;
    shown.modeName = "Sales call";
    shown.modeOptions = AssistantChatPolicy::modeOptions(std::nullopt, std::nullopt);
    shown.modesEnabled = true;
    return shown;
}

} // namespace

std::unique_ptr<QWidget> makeAssistantMeetingChatEmptyPage() { return meetingChat(meetingShown()); }

std::unique_ptr<QWidget> makeAssistantMeetingChatTurnsPage() {
    gui::MeetingChatShown shown = meetingShown();
    // The turns are listed from oldest to newest, at minutes 1 to 3. The middle one has an empty
    // question, since its action alone says what was asked for.
    shown.turns = {pageRecord(true, "What did we agree on?", AssistantAction::ask, AssistantRequestState::completed,
                              budgetAnswer, 1),
                   pageRecord(true, "", AssistantAction::followUpQuestions, AssistantRequestState::completed,
                              "1. Who owns the travel budget?\n2. When is the next review?", 2),
                   pageRecord(true, "Draft a reply to Maya", AssistantAction::ask, AssistantRequestState::streaming,
                              "Hi Maya, thanks for pulling the summary together. I", 3)};
    shown.draft = "Can you list the risks?";
    shown.status = {MeetingChatStatus::Kind::notice,
                    "Another AI request is still running. Wait for it to finish, then try again."};
    auto view = meetingChat(shown);
    return view;
}

std::unique_ptr<QWidget> makeAssistantCardsPage() {
    struct Case {
        const char* caption;
        std::shared_ptr<AssistantRequestRecord> record;
    };
    // These three records need fields that pageRecord does not set, so they are made and completed
    // before the table that lists them.
    auto failed = pageRecord(false, "Summarize the call", AssistantAction::ask, AssistantRequestState::failed, "", 4);
    failed->failureCode = AssistantFailureCode::network;
    auto unknown = pageRecord(false, "Draft the follow-up", AssistantAction::ask, AssistantRequestState::interrupted,
                              "Dear all, as discussed", 5);
    unknown->outcomeUnknown = true;
    auto notes = pageRecord(true, "", AssistantAction::generateNotes, AssistantRequestState::completed, "{}", 6);
    // The notes must be assigned before the summary is written through the arrow, which needs a
    // value to point at. The output text is only "{}", so the readable summary comes from here.
    notes->generatedNotes = GeneratedMeetingNotes{};
    notes->generatedNotes->summary.text = "The team agreed to ship the budget review by Friday.";
    // The cards appear in this order, whatever their times. The walkthrough entry is an ordinary
    // completed request: only the wording of its question sets it apart, so that wording has to
    // keep its form.
    const Case cases[] = {
        {"Thinking", pageRecord(false, "What is on this screen?", AssistantAction::ask,
                                AssistantRequestState::submitted, "", 1)},
        {"Streaming", pageRecord(false, "What should I do first?", AssistantAction::ask,
                                 AssistantRequestState::streaming, streamingAnswer, 2)},
        {"Completed", pageRecord(false, "What did we agree on?", AssistantAction::ask,
                                 AssistantRequestState::completed, budgetAnswer, 3)},
        {"Stopped", pageRecord(false, "Tell me more", AssistantAction::ask, AssistantRequestState::cancelled,
                               "The numbers show", 3)},
        {"Failed", failed},
        {"Outcome unknown", unknown},
        {"Notes", notes},
        {"Walkthrough step",
         pageRecord(false, "Walkthrough continue \u2014 step open Settings \u2014 goal: turn on dark mode",
                    AssistantAction::ask, AssistantRequestState::completed, "Now click **Appearance**.", 7)},
    };
    auto page = std::make_unique<QWidget>();
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, gui::NimbraTheme::background());
    page->setPalette(palette);
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    for (const Case& entry : cases) {
        // Captions and cards are created with the page as parent, so the page deletes them and the
        // raw pointers need no cleanup.
        auto* caption = new QLabel(QString::fromUtf8(entry.caption), page.get());
        caption->setFont(gui::TextStyles::font(gui::TextStyle::caption, QFont::DemiBold));
        caption->setPalette(gui::NimbraTheme::secondaryTextPalette(caption->palette()));
        column->addWidget(caption);
        auto* card = new gui::AssistantRequestCard({}, {.compact = false, .showsQuestion = true}, page.get());
        card->setRecord(entry.record);
        column->addWidget(card);
    }
    // The stretch takes up spare height at the bottom. Without it a tall page would spread that
    // height among the captions and cards.
    column->addStretch(1);
    return page;
}

} // namespace nimbra::screenshots
