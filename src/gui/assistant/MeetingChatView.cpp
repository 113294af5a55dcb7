/*
 * Shows one meeting's chat and turns what the user does into commands on the shared models.
 * refresh() gathers the models' values into a MeetingChatShown, and apply() writes the differences
 * to the widgets. Typing goes the other way: questionEdited() stores the text as the meeting's
 * draft, and send() works from that draft, not from the field. The view holds the models weakly,
 * so each entry point locks what it needs and does nothing when that is gone. writingField_ keeps
 * apply()'s own writes to the field from coming back as edits.
 */
#include "gui/assistant/MeetingChatView.hpp"

#include <algorithm>
#include <cmath>

#include <QtGui/QKeyEvent>
#include <QtGui/QTextBlock>
#include <QtGui/QActionGroup>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/assistant/AssistantChatCommands.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"
#include "gui/assistant/AssistantWidgets.hpp"
#include "gui/assistant/FlowingSuggestions.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {


namespace {

// Caps the field's height and also marks the line count from which the scroll bar may appear.
constexpr int meetingFieldMaximumLines = 5;
// Inside the field: the document's own margin, and room above and below it.
constexpr int meetingFieldDocumentMargin = 4;
// Used twice, in the height sum and in the field's style sheet. The two must agree, or the fixed
// height no longer fits the lines.
constexpr int meetingFieldPadding = 6;

// The field's height for `lines` lines of the body font, whether or not the
// field has been polished yet (its style sheet gives it no other chrome).
int meetingFieldHeight(int lines) {
    // Margin and padding count twice, for top and bottom. With a line spacing of 17 pixels, one
    // line needs 17 + 8 + 12 = 37 and five lines need 85 + 20 = 105.
    const QFontMetrics metrics(TextStyles::font(TextStyle::body));
    return metrics.lineSpacing() * lines + 2 * meetingFieldDocumentMargin + 2 * meetingFieldPadding;
}
// The widest a question bubble grows before its text wraps.
constexpr int bubbleMaximumWidth = 560;

} // namespace

// ---- MeetingChatTurn ---------------------------------------------------------------------

MeetingChatTurn::MeetingChatTurn(std::weak_ptr<AppAssistantViews> assistant, ReplyFrameTimer* frames, QWidget* parent)
    : AssistantChatRow(parent) {
    setObjectName(QStringLiteral("meetingChatTurn"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* questionRow = new QHBoxLayout;
    questionRow->setContentsMargins(0, 0, 0, 0);
    // The fixed 80 pixels stay free at the left however wide the bubble gets; the stretch takes
    // the remaining room and pushes the bubble to the right edge.
    questionRow->addSpacing(80);
    questionRow->addStretch(1);
    auto* bubbleFill = new RoundedFill(withOpacity(NimbraTheme::accent(), 0.16), 14, this);
    auto* bubbleLayout = new QVBoxLayout(bubbleFill);
    bubbleLayout->setContentsMargins(14, 10, 14, 10);
    bubble_ = plainLabel({}, TextStyle::body, bubbleFill);
    bubble_->setObjectName(QStringLiteral("bubble"));
    // Lets the user select and copy the question with the mouse.
    bubble_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bubbleLayout->addWidget(bubble_);
    questionRow->addWidget(bubbleFill, 0, Qt::AlignRight);
    column->addLayout(questionRow);

    auto* cardFill = new RoundedFill(NimbraTheme::surface(), 14, this);
    auto* cardLayout = new QVBoxLayout(cardFill);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    // The card leaves the question out because the bubble above already shows it. `assistant` is
    // moved from here, so it must not be used further down.
    card_ = new AssistantRequestCard(std::move(assistant), {.compact = true, .showsQuestion = false, .frames = frames},
                                     cardFill);
    cardLayout->addWidget(card_);
    column->addWidget(cardFill);
    // Passes the card's changes on as the row's own signal, so a listener needs to know only the
    // row.
    connect(card_, &AssistantChatRow::contentChanged, this, &AssistantChatRow::contentChanged);
}

// A null record is ignored and the turn keeps what it shows.
void MeetingChatTurn::setRecord(AssistantRecordPointer record) {
    if (!record) return;
    // The question comes from the frozen context, which the versions of one
    // request share: a streamed delta does not look at it again.
    const AssistantRecordPointer& shown = card_->record();
    // Compares the addresses of the two contexts, not their contents. On the first call the card
    // has no record, so the question text is worked out; for later versions sharing that context
    // the bubble's text is reused.
    const QString question = shown && &shown->context() == &record->context()
                                 ? bubble_->text()
                                 : QString::fromStdString(AssistantChatPolicy::turnQuestionText(*record));
    if (bubble_->text() != question) {
        bubble_->setText(question);
        // A short question stays on one line; a long one wraps at the column.
        int widest = 0;
        // Measures each line separately, since the widest line decides the width and not the
        // length of the whole text.
        for (const QString& line : question.split(QLatin1Char('\n'))) {
            widest = std::max(widest, bubble_->fontMetrics().horizontalAdvance(line));
        }
        // Two spare pixels keep a line that just fits from wrapping. A widest line of 300 pixels
        // gives a minimum of 302; one of 900 gives 560, and the text wraps.
        bubble_->setMinimumWidth(std::min(widest + 2, bubbleMaximumWidth));
    }
    // Must come last: `shown` refers to the card's previous record, which the comparison above
    // needs.
    card_->setRecord(std::move(record));
}

const AssistantRecordPointer& MeetingChatTurn::record() const { return card_->record(); }

// ---- MeetingChatView ---------------------------------------------------------------------

MeetingChatView::MeetingChatView(const AppAreas& areas, const MeetingPresentation& meeting, QWidget* parent,
                                 ReplyFrameTimer* frames)
    : QWidget(parent), assistant_(areas.assistant), meetings_(areas.meetings), records_(areas.records),
      account_(areas.account), preferences_(areas.preferences), meetingID_(meeting.id) {
    setObjectName(QStringLiteral("meetingChat"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // 1. The list.
    std::weak_ptr<AppAssistantViews> weak = areas.assistant;
    // The row factory captures a weak pointer, so the list does not keep the assistant alive. The
    // current scrollToLatest_ is the starting token; send() later replaces it.
    list_ = new AssistantChatList(
        [weak, frames](QWidget* rowParent) -> AssistantChatRow* {
            return new MeetingChatTurn(weak, frames, rowParent);
        },
        AssistantChatList::Follow::lastTurn, scrollToLatest_,
        {.spacing = 18, .padding = QMargins(0, 8, 0, 8), .maximumColumnWidth = columnWidth,
         .bottomID = viewText(AssistantChatPolicy::meetingBottomID)},
        this);
    // The console's page lies beneath on the window's ground.
    list_->setGround(NimbraTheme::background());
    column->addWidget(list_, 1);

    // The empty state.
    auto* empty = new RoundedFill(NimbraTheme::surface(), 14);
    empty->setObjectName(QStringLiteral("emptyState"));
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setContentsMargins(18, 18, 18, 18);
    emptyColumn->setSpacing(14);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* titleIcon = new QLabel(empty);
    titleIcon->setPixmap(
        SymbolIcons::icon("bubble.left.and.text.bubble.right", NimbraTheme::primaryText(), 20).pixmap(20, 20));
    auto* title = plainLabel(viewText(AssistantChatPolicy::emptyTitle), TextStyle::title3, empty, QFont::DemiBold);
    title->setWordWrap(false);
    titleRow->addWidget(titleIcon);
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    emptyColumn->addLayout(titleRow);
    emptyDetail_ = plainLabel({}, TextStyle::body, empty);
    emptyDetail_->setObjectName(QStringLiteral("emptyDetail"));
    emptyDetail_->setPalette(NimbraTheme::secondaryTextPalette(emptyDetail_->palette()));
    emptyColumn->addWidget(emptyDetail_);
    chips_ = new FlowingSuggestions(empty);
    emptyColumn->addWidget(chips_);
    // Kept as a member because apply() shows or hides the whole block, depending on whether there
    // are turns.
    emptyState_ = empty;
    list_->setHeader(empty);
    connect(chips_, &FlowingSuggestions::chosen, this, &MeetingChatView::chooseSuggestion);

    // 2. The composer, at most as wide as the list's column.
    auto* composerHolder = new QHBoxLayout;
    composerHolder->setContentsMargins(0, 0, 0, 0);
    auto* composer = new QWidget(this);
    composer->setMaximumWidth(columnWidth);
    composerHolder->addWidget(composer);
    column->addLayout(composerHolder);
    auto* composerColumn = new QVBoxLayout(composer);
    composerColumn->setContentsMargins(0, 0, 0, 0);
    composerColumn->setSpacing(8);

    auto* inputRow = new RoundedFill(NimbraTheme::surface(), 14, composer, NimbraTheme::stroke());
    inputRow->setObjectName(QStringLiteral("inputRow"));
    auto* input = new QHBoxLayout(inputRow);
    input->setContentsMargins(12, 12, 12, 12);
    input->setSpacing(10);
    // The mode menu.
    modeButton_ = new QToolButton(inputRow);
    modeButton_->setObjectName(QStringLiteral("modeMenu"));
    modeButton_->setAutoRaise(true);
    modeButton_->setPopupMode(QToolButton::InstantPopup);
    modeButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    modeButton_->setFont(TextStyles::font(TextStyle::caption));
    modeButton_->setIcon(SymbolIcons::icon("slider.horizontal.3", NimbraTheme::secondaryText(), 14));
    modeButton_->setToolTip(viewText(AssistantChatPolicy::meetingModeHelp));
    modeMenu_ = new QMenu(modeButton_);
    modeButton_->setMenu(modeMenu_);
    // One group for the menu's life: a rebuild deletes the old mode actions
    // (which leaves the group), not the group.
    modeGroup_ = new QActionGroup(modeMenu_);
    // Exclusive, so checking one mode unchecks the one before it.
    modeGroup_->setExclusive(true);
    // The mode menu and the send button stand beside the field's last line:
    // each in a box one line of the field high, the field's middle for a
    // one-line question.
    modeButton_->setFixedHeight(meetingFieldHeight(1));
    // Its chevron on the title's line, not in the corner under it.
    modeButton_->setStyleSheet(QStringLiteral(
        "QToolButton { padding-right: 14px; }"
        "QToolButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right; "
        "width: 9px; height: 9px; }"));
    input->addWidget(modeButton_, 0, Qt::AlignBottom);
    // The question field.
    field_ = new QPlainTextEdit(inputRow);
    field_->setObjectName(QStringLiteral("questionField"));
    field_->setPlaceholderText(viewText(AssistantChatPolicy::meetingQuestionPlaceholder));
    field_->setAccessibleName(viewText(AssistantChatPolicy::meetingQuestionAccessibilityLabel));
    field_->setFrameShape(QFrame::NoFrame);
    // Tab moves the focus on to the next control instead of typing a tab into the question.
    field_->setTabChangesFocus(true);
    field_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    field_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    field_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Has to be the font that meetingFieldHeight() measures, otherwise the computed heights do not
    // match the lines drawn.
    field_->setFont(TextStyles::font(TextStyle::body));
    field_->document()->setDocumentMargin(meetingFieldDocumentMargin);
    // The row around it is the composer's frame: the field adds no border
    // of its own, only room above and below its lines.
    field_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: none; background: transparent; padding: %1px 0; }")
                              .arg(meetingFieldPadding));
    // With the filter installed, eventFilter() sees Return before the field does and can send
    // instead of breaking the line.
    field_->installEventFilter(this);
    input->addWidget(field_, 1, Qt::AlignBottom);
    // The send button: a 26-point circle.
    send_ = new QToolButton(inputRow);
    send_->setObjectName(QStringLiteral("send"));
    send_->setAccessibleName(viewText(AssistantChatPolicy::sendAccessibilityLabel));
    send_->setFixedSize(26, 26);
    send_->setIconSize(QSize(14, 14));
    // A box as high as a one-line field, with the smaller circle centred in it. Aligned to the
    // bottom, it keeps the button level with the last line as the field grows.
    auto* sendBox = new QWidget(inputRow);
    sendBox->setFixedHeight(meetingFieldHeight(1));
    auto* sendCentre = new QVBoxLayout(sendBox);
    sendCentre->setContentsMargins(0, 0, 0, 0);
    sendCentre->addWidget(send_, 0, Qt::AlignCenter);
    input->addWidget(sendBox, 0, Qt::AlignBottom);
    composerColumn->addWidget(inputRow);
    connect(send_, &QToolButton::clicked, this, &MeetingChatView::send);
    // textChanged also fires when the program sets the text, so questionEdited() has to tell the
    // two cases apart.
    connect(field_, &QPlainTextEdit::textChanged, this, &MeetingChatView::questionEdited);

    // The status line.
    statusRow_ = new QWidget(composer);
    auto* statusLayout = new QHBoxLayout(statusRow_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusIcon_ = new QLabel(statusRow_);
    statusIcon_->setPixmap(SymbolIcons::icon("sparkles", NimbraTheme::secondaryText(), 12).pixmap(12, 12));
    statusIcon_->hide();
    status_ = plainLabel({}, TextStyle::caption, statusRow_);
    status_->setObjectName(QStringLiteral("status"));
    dismiss_ = new QPushButton(viewText(AssistantChatPolicy::dismissTitle), statusRow_);
    dismiss_->setObjectName(QStringLiteral("dismiss"));
    dismiss_->setFlat(true);
    dismiss_->setFont(TextStyles::font(TextStyle::caption));
    setTextColour(dismiss_, NimbraTheme::warning());
    statusLayout->addWidget(statusIcon_);
    statusLayout->addWidget(status_, 1);
    statusLayout->addWidget(dismiss_);
    // Hidden until apply() receives a status to show.
    statusRow_->hide();
    composerColumn->addWidget(statusRow_);
    // Only asks the model to drop the notice. The row itself changes when a later apply() brings a
    // different status.
    connect(dismiss_, &QPushButton::clicked, this, [this] {
        if (const auto assistant = assistant_.lock()) AssistantChatCommands::dismissMeetingNotice(*assistant, meetingID_);
    });

    // Stays at the end: it leads to refresh() and apply(), which use the widget pointers set
    // above, and those have no value before that.
    reads_.run();
}

MeetingChatView::~MeetingChatView() = default;

// Takes one complete snapshot of the models and hands it to apply(). The locked pointers are held
// until the function returns.
void MeetingChatView::refresh() {
    const std::shared_ptr<AppAssistantViews> assistant = assistant_.lock();
    const std::shared_ptr<AppMeetingList> meetings = meetings_.lock();
    const std::shared_ptr<AppMeetingRecords> records = records_.lock();
    const AssistantWorkspaceModel* workspace = assistant ? assistant->assistantWorkspace().get() : nullptr;
    // With a model or the workspace gone, the view keeps what it last showed instead of going
    // blank.
    if (!workspace || !meetings || !records) return;
    const AssistantOwner owner = AssistantOwner::meeting(meetingID_);
    MeetingChatShown shown;
    shown.turns = AssistantChatPolicy::meetingTurns(workspace->history(owner));
    // If the meeting is not in the list, hasTranscript stays false and the empty state is the one
    // for a meeting without a transcript.
    for (const MeetingPresentation& meeting : meetings->sessions()) {
        if (meeting.id == meetingID_) shown.hasTranscript = meeting.timeline.size() > 0;
    }
    shown.canAsk = AssistantChatCommands::canAsk(*assistant, *records, meetingID_);
    shown.draft = workspace->drafts()->question(owner);
    shown.modeName = workspace->modeName(owner);
    const auto& modes = assistant->modeLibrary();
    // Without a mode library the options are computed from an empty optional, and modesEnabled
    // below becomes false.
    shown.modeOptions = AssistantChatPolicy::modeOptions(modes ? modes->library() : std::nullopt, workspace->selectedModeID(owner));
    shown.modesEnabled = modes && modes->canUseForRequests();
    shown.status = AssistantChatPolicy::meetingStatus({.titleGenerating = records->meetingTitlesGenerating().contains(meetingID_),
                                        .ownerNotice = workspace->notice(owner),
                                        .globalNotice = workspace->globalNotice(),
                                        .providerReady = workspace->readiness() == AssistantProviderReadiness::ready,
                                        .statusDescription = assistant->assistantStatusDescription()});
    apply(shown);
}

// Can run often, also while a reply streams in, so most parts compare before they write. That
// spares needless repaints and leaves the user's cursor and open menu alone.
void MeetingChatView::apply(const MeetingChatShown& shown) {
    // Turns.
    const bool empty = shown.turns.empty();
    list_->setRecords(shown.turns);

    // Empty state.
    if (emptyState_->isHidden() == empty) emptyState_->setVisible(empty);
    // Detail and suggestions are brought up to date only while the empty state is visible. The
    // first turn leaves them as they are.
    if (empty) {
        const MeetingChatEmptyState state = AssistantChatPolicy::meetingEmptyState(shown.hasTranscript);
        const QString detail = QString::fromStdString(state.detail);
        if (emptyDetail_->text() != detail) emptyDetail_->setText(detail);
        chips_->setItems(state.suggestions);
        // isHidden() reads the chips' own flag, not whether they are on screen, so the test also
        // works before the window is shown. It is true when the flag contradicts the wish: hidden
        // with suggestions, or not hidden without them.
        if (chips_->isHidden() == state.suggestions.empty()) chips_->setVisible(!state.suggestions.empty());
        // A chip sends its text at once, so it follows canAsk as the send button does.
        chips_->setChipsDisabled(!shown.canAsk);
    }

    // The field shows the draft; a refused edit shows it again.
    if (field_->toPlainText().toStdString() != shown.draft) {
        // setPlainText() emits textChanged before it returns. The flag makes questionEdited()
        // ignore that signal, so the draft is not written back to the model it came from.
        writingField_ = true;
        // Saved first because setPlainText() puts the cursor back to the start. Only the position
        // is restored, not a selection.
        const int position = field_->textCursor().position();
        field_->setPlainText(QString::fromStdString(shown.draft));
        QTextCursor cursor = field_->textCursor();
        // characterCount() includes the closing paragraph mark, so the last valid position is one
        // less. If the text shrinks to "abc", the count is 4 and an old position of 7 becomes 3.
        cursor.setPosition(std::min(position, static_cast<int>(field_->document()->characterCount()) - 1));
        field_->setTextCursor(cursor);
        writingField_ = false;
    }
    // The field grows with its text, from one line to its most.
    const int lines = std::clamp(static_cast<int>(field_->document()->size().height()), 1, meetingFieldMaximumLines);
    // For a plain text edit the document's height is a number of lines, not pixels, and wrapped
    // lines count too. A height of 3 gives three lines; a height of 9 is clamped to 5, and the
    // rest is reached by scrolling.
    const int fieldHeight = meetingFieldHeight(lines);
    if (field_->height() != fieldHeight) field_->setFixedHeight(fieldHeight);
    // Only a question longer than the field scrolls.
    field_->setVerticalScrollBarPolicy(lines >= meetingFieldMaximumLines ? Qt::ScrollBarAsNeeded
                                                                         : Qt::ScrollBarAlwaysOff);

    // Send button.
    const bool ready = shown.canAsk && AssistantChatPolicy::hasQuestion(shown.draft);
    // sendReady_ starts as false, so a first call that is not ready would look unchanged. The
    // missing icon makes that call style the button anyway.
    if (ready != sendReady_ || send_->icon().isNull()) {
        sendReady_ = ready;
        send_->setEnabled(ready);
        const QColor circle = ready ? NimbraTheme::accent() : withOpacity(NimbraTheme::secondaryText(), 0.3);
        // The 13-pixel radius is half the button's fixed size of 26, which makes it a circle.
        // HexArgb keeps the alpha value; a plain colour name would lose the 0.3 opacity.
        send_->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 13px; background: %1; }")
                                 .arg(circle.name(QColor::HexArgb)));
        send_->setIcon(SymbolIcons::icon("arrow.up", ready ? QColor(Qt::black) : NimbraTheme::secondaryText(), 14));
    }

    // Mode menu.
    const QString modeName = menuTitle(shown.modeName);
    if (modeButton_->text() != modeName) modeButton_->setText(modeName);
    rebuildModeMenu(shown.modeOptions, shown.modesEnabled);

    // Status line.
    const MeetingChatStatus& status = shown.status;
    // The second test catches a row whose visibility does not fit the status although the status
    // itself is unchanged.
    if (status != shownStatus_ || statusRow_->isHidden() != (status.kind == MeetingChatStatus::Kind::none)) {
        shownStatus_ = status;
        statusRow_->setVisible(status.kind != MeetingChatStatus::Kind::none);
        status_->setText(QString::fromStdString(status.text));
        // Naming is progress, so it gets the icon and the quiet colour. Other statuses appear in
        // the warning colour.
        const bool naming = status.kind == MeetingChatStatus::Kind::naming;
        statusIcon_->setVisible(naming);
        setTextColour(status_, naming ? NimbraTheme::secondaryText() : NimbraTheme::warning());
        status_->setTextInteractionFlags(status.kind == MeetingChatStatus::Kind::notice ? Qt::TextSelectableByMouse
                                                                                       : Qt::NoTextInteraction);
        // The button dismisses the meeting's notice, so it is offered for that kind alone.
        dismiss_->setVisible(status.kind == MeetingChatStatus::Kind::notice);
    }
}

// Builds the menu anew from the options, with one checkable action for each.
void MeetingChatView::rebuildModeMenu(const std::vector<ModePickerOption>& options, bool enabled) {
    // An unchanged menu is left alone, because a rebuild would take the actions away from a user
    // who has it open. The isEmpty() test forces the first build even when the arguments equal the
    // members' starting values.
    if (options == modeOptions_ && enabled == modesEnabled_ && !modeMenu_->isEmpty()) return;
    modeOptions_ = options;
    modesEnabled_ = enabled;
    modeMenu_->clear();
    modeMenu_->addSection(viewText(AssistantChatPolicy::modePickerTitle));
    for (const ModePickerOption& option : options) {
        QAction* action = modeMenu_->addAction(menuTitle(option.title));
        action->setCheckable(true);
        action->setChecked(option.checked);
        action->setEnabled(enabled);
        modeGroup_->addAction(action);
        // The id is copied into the handler, since `option` refers to the caller's vector and the
        // action outlives this call. triggered is not emitted by setChecked(), so building the
        // menu selects nothing.
        connect(action, &QAction::triggered, this, [this, id = option.id] {
            const auto assistant = assistant_.lock();
            if (assistant && assistant->assistantWorkspace()) {
                (void)assistant->assistantWorkspace()->selectMode(id, AssistantOwner::meeting(meetingID_));
            }
        });
    }
}

// Stores each edit as the meeting's draft straight away, so the model has the current text by the
// time of a send.
void MeetingChatView::questionEdited() {
    if (writingField_) return;
    const auto assistant = assistant_.lock();
    if (!assistant) return;
    // A false result means the edit was refused. Running the reads again leads to apply(), which
    // finds that field and draft differ and puts the draft's text back.
    if (!AssistantChatCommands::writeQuestion(*assistant, AssistantOwner::meeting(meetingID_),
                                              field_->toPlainText().toStdString())) {
        // The draft kept its text: show it again at once.
        reads_.run();
    }
}

// Shared by the button, the Return key and the suggestions. No text is passed: the command gets
// the meeting's id and the models, where the draft is stored.
void MeetingChatView::send() {
    const auto assistant = assistant_.lock();
    const auto records = records_.lock();
    const auto account = account_.lock();
    const auto preferences = preferences_.lock();
    if (!assistant || !records || !account || !preferences) return;
    // When nothing was sent, the function ends here and the list is not told to scroll.
    if (!AssistantChatCommands::sendMeetingQuestion(*assistant, *records, *account, *preferences, meetingID_)) return;
    // The value means nothing in itself. A fresh random one differs from the last, which tells the
    // list that a new scroll is wanted, even for two sends in a row.
    scrollToLatest_ = UUID::random();
    list_->setScrollToken(scrollToLatest_);
}

// The text has to be written to the draft before send() runs, because send() takes no text of its
// own.
void MeetingChatView::chooseSuggestion(const std::string& text) {
    const auto assistant = assistant_.lock();
    if (!assistant) return;
    // As typed into the field, then sent.
    (void)AssistantChatCommands::writeQuestion(*assistant, AssistantOwner::meeting(meetingID_), text);
    send();
}

// Handles key presses of the question field alone. Whatever it does not handle goes to the base
// class and reaches the field as usual.
bool MeetingChatView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Key_Return is the main key and Key_Enter the one on the keypad; both act the same.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Only Shift is tested: Return sends with no modifier or with others, such as Ctrl.
            if (key->modifiers() & Qt::ShiftModifier) {
                // Inserting through the cursor replaces a selection, as typing would, and emits
                // textChanged, so the new line reaches the draft too.
                field_->textCursor().insertText(QStringLiteral("\n"));
            } else {
                send();
            }
            // True stops the event here. Otherwise the field would handle the key as well and add
            // a line break of its own.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace nimbra::gui
