/*
 * Shows one meeting as a page with an editable title, facts, actions, a capture row and tabs.
 * reads_ calls refresh(), which finds the meeting's row in the model, builds the widgets the first
 * time and then updates them. Clicks go to the model or change selectedTab_, and the result
 * returns through refresh(). The title lives in a shared draft, titleEditor_: typing changes it,
 * appear() and leave() open and close it as the page is shown and hidden, and leave() also saves.
 * Saves, deletions and title suggestions run as tasks that hold the model, not the page, so they
 * can outlast it.
 */
#include "gui/meeting/MeetingDetailView.hpp"

#include <algorithm>

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "appcore/presentation/DisplayFormats.hpp"
#include "domain/AssistantOwnership.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/look/EmptyState.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/meeting/CaptureControls.hpp"
#include "gui/meeting/MeetingNotesView.hpp"
#include "gui/meeting/MeetingRecoveryViews.hpp"
#include "gui/meeting/MeetingTasks.hpp"
#include "gui/meeting/MeetingWidgets.hpp"
#include "gui/meeting/TranscriptView.hpp"

namespace nimbra::gui {

namespace Detail = MeetingDetailPolicy;
using MeetingWidgets::qtext;

// All or nothing: one area gone gives nullopt, so a caller that gets a value can use these six
// pointers without testing each. The result owns the areas, which keeps them alive for as long as
// the caller holds it.
std::optional<AppAreas> MeetingDetailView::Areas::lock() const {
    AppAreas areas;
    areas.navigation = navigation.lock();
    areas.meetings = meetings.lock();
    areas.capture = capture.lock();
    areas.recovery = recovery.lock();
    areas.records = records.lock();
    areas.overlay = overlay.lock();
    if (!areas.navigation || !areas.meetings || !areas.capture || !areas.recovery || !areas.records || !areas.overlay)
        return std::nullopt;
    return areas;
}

MeetingDetailView::MeetingDetailView(const AppAreas& areas, SessionID meeting, MeetingPageOptions options,
                                     QWidget* parent)
    : QWidget(parent),
      areas_{areas.navigation, areas.meetings, areas.capture, areas.recovery, areas.records, areas.overlay},
      meeting_(meeting),
      options_(std::move(options)) {
    setObjectName(QStringLiteral("meetingDetail"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    const auto model = areas_.lock();
    // The page then stays empty and titleEditor_ null, which appear(), leave() and saveTitle()
    // test for.
    if (!model) return;
    // The row can be missing already, for a meeting that has been deleted; the draft then starts
    // from an empty title.
    const MeetingPresentation* row = Detail::meetingRow(model->meetings->sessions(), meeting_);
    // The draft outlives the page: an unsaved title comes back with the next one.
    titleEditor_ = model->records->updateEditorDrafts()->draft<std::string>(UpdateEditorDraftStore::meetingTitleKey(meeting_),
                                                                   meeting_, row ? row->title : std::string(),
                                                                   ApplicationEditorPurpose::meetingTitle);
    // The page follows what it shows (the meeting's row, its title's state
    // and draft); its parts follow their own.
    reads_.run();
}

MeetingDetailView::~MeetingDetailView() {
    // The field loses its focus while QWidget's destructor runs, after this
    // one: its signals must not reach the half-destroyed page.
    if (title_) QObject::disconnect(title_, nullptr, this, nullptr);
    // Before leave(), which can start a save and so change what the page follows: a refresh must
    // not run on a page being destroyed.
    reads_.cancel();
    // Does nothing when hideEvent() has already run it, as onScreen_ is then false; otherwise this
    // is the last chance to save an edited title.
    leave();
    // The alert is a child of the window, not of this page, so it would stay open without its
    // page.
    if (deleteAlert_) deleteAlert_->deleteLater();
}

// Runs once, when refresh() first finds the meeting's row, and needs titleEditor_. It lays out
// every part whatever the meeting's phase; which parts are visible, enabled or filled in is left
// to the refresh() that called it.
void MeetingDetailView::build(const MeetingPresentation& meeting) {
    page_ = new QWidget(this);
    auto* column = new QVBoxLayout(page_);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);

    // Header: the title block, then the page actions.
    auto* header = new QHBoxLayout();
    header->setAlignment(Qt::AlignTop);
    auto* titleBlock = new QVBoxLayout();
    titleBlock->setSpacing(10);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(10);
    title_ = new QLineEdit(page_);
    title_->setObjectName(QStringLiteral("meetingTitle"));
    title_->setPlaceholderText(qtext(Detail::titlePlaceholder));
    title_->setAccessibleName(qtext(Detail::titlePlaceholder));
    title_->setFont(TextStyles::font(TextStyle::title, QFont::Bold));
    title_->setFrame(false);
    // The draft's value rather than meeting.title, so that an unsaved edit from an earlier page is
    // shown.
    title_->setText(QString::fromStdString(titleEditor_->value()));
    titleRow->addWidget(title_, 1);
    generating_ = new QProgressBar(page_);
    generating_->setObjectName(QStringLiteral("titleGenerating"));
    // An empty range makes the bar an indeterminate one, with no progress to report.
    generating_->setRange(0, 0);
    generating_->setTextVisible(false);
    generating_->setFixedSize(28, 6);
    generating_->setToolTip(qtext(Detail::generatingHelp));
    titleRow->addWidget(generating_);
    generate_ = new QToolButton(page_);
    generate_->setObjectName(QStringLiteral("generateTitle"));
    generate_->setIcon(SymbolIcons::icon("sparkles", NimbraTheme::accent()));
    generate_->setAutoRaise(true);
    generate_->setToolTip(qtext(Detail::generateHelp));
    generate_->setAccessibleName(qtext(Detail::generateLabel));
    titleRow->addWidget(generate_);
    titleBlock->addLayout(titleRow);
    auto* facts = new QHBoxLayout();
    facts->setSpacing(12);
    date_ = MeetingWidgets::label(QString(), TextStyle::caption, page_);
    date_->setObjectName(QStringLiteral("meetingDate"));
    date_->setWordWrap(false);
    auto* dot = MeetingWidgets::label(QStringLiteral("\u00B7"), TextStyle::caption, page_);
    duration_ = MeetingWidgets::label(QString(), TextStyle::caption, page_);
    duration_->setObjectName(QStringLiteral("meetingDuration"));
    duration_->setWordWrap(false);
    phase_ = new StatusPill(QString(), "circle.fill", NimbraTheme::secondaryText(), page_);
    phase_->setObjectName(QStringLiteral("meetingPhase"));
    facts->addWidget(date_);
    facts->addWidget(dot);
    facts->addWidget(duration_);
    facts->addWidget(phase_);
    facts->addStretch(1);
    titleBlock->addLayout(facts);
    header->addLayout(titleBlock, 1);

    useInOverlay_ = new QPushButton(qtext(Detail::useInOverlay), page_);
    useInOverlay_->setObjectName(QStringLiteral("useInOverlay"));
    export_ = new QToolButton(page_);
    export_->setObjectName(QStringLiteral("exportMeeting"));
    export_->setText(qtext(Detail::exportTitle));
    export_->setAccessibleName(qtext(Detail::exportTitle));
    export_->setIcon(SymbolIcons::icon("square.and.arrow.up", NimbraTheme::primaryText()));
    export_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    export_->setPopupMode(QToolButton::InstantPopup);
    exportMenu_ = new QMenu(export_);
    // An item that is off says why.
    exportMenu_->setToolTipsVisible(true);
    for (const Detail::ExportItem& item : Detail::exportItems()) {
        if (item.dividerBefore) exportMenu_->addSeparator();
        QAction* action = exportMenu_->addAction(qtext(item.title));
        // Kept beside its item, so that refresh() can work out each action's state again from the
        // meeting's notes.
        exportActions_.emplace_back(item, action);
        // The item is copied into the handler, which outlives this loop.
        connect(action, &QAction::triggered, this, [this, item] {
            if (auto bound = areas_.lock()) {
                bound->records->exportMeeting(meeting_, item.includeTranscript, item.includeNotes, item.markdown);
            }
        });
    }
    export_->setMenu(exportMenu_);
    delete_ = new QToolButton(page_);
    delete_->setObjectName(QStringLiteral("deleteMeeting"));
    // The red of the delete alert's own button: one colour for one act.
    delete_->setIcon(SymbolIcons::icon("trash", NimbraTheme::recording()));
    delete_->setAccessibleName(qtext(Detail::deleteLabel));
    delete_->setToolTip(qtext(Detail::deleteLabel));
    // A square as tall as the buttons beside it, so the row's tops and
    // middles line up.
    const int rowHeight = std::max(useInOverlay_->sizeHint().height(), export_->sizeHint().height());
    // The taller of the two hints counts: 30 and 34 give a square of 34 by 34.
    delete_->setFixedSize(rowHeight, rowHeight);
    header->addWidget(useInOverlay_, 0, Qt::AlignTop);
    header->addWidget(export_, 0, Qt::AlignTop);
    header->addWidget(delete_, 0, Qt::AlignTop);
    column->addLayout(header);

    // The capture row.
    captureRow_ = new QWidget(page_);
    auto* capture = new QVBoxLayout(captureRow_);
    capture->setContentsMargins(0, 0, 0, 0);
    capture->setSpacing(6);
    // Without the areas there are no controls, and captureControls_ stays null; refresh() tests
    // for that.
    if (auto model = areas_.lock()) {
        captureControls_ = new CaptureControls(model->capture, model->overlay, captureRow_);
        capture->addWidget(captureControls_);
    }
    sources_ = MeetingWidgets::label(QString(), TextStyle::caption, captureRow_);
    sources_->setObjectName(QStringLiteral("captureSources"));
    capture->addWidget(sources_);
    savingTranscript_ = MeetingWidgets::label(qtext(Detail::savingTranscript), TextStyle::caption, captureRow_);
    savingTranscript_->setObjectName(QStringLiteral("savingTranscript"));
    savingTranscript_->setToolTip(qtext(Detail::savingTranscriptHelp));
    savingRow_ = MeetingWidgets::symbolRow(Detail::savingTranscriptSymbol, savingTranscript_, captureRow_);
    savingRow_->setToolTip(qtext(Detail::savingTranscriptHelp));
    capture->addWidget(savingRow_);
    elsewhere_ = MeetingWidgets::label(qtext(Detail::activeElsewhere), TextStyle::caption, captureRow_);
    elsewhere_->setObjectName(QStringLiteral("activeElsewhere"));
    elsewhereRow_ = MeetingWidgets::symbolRow(Detail::activeElsewhereSymbol, elsewhere_, captureRow_);
    capture->addWidget(elsewhereRow_);
    column->addWidget(captureRow_);

    // Recovery: the banner of an interrupted meeting, the links always.
    if (auto model = areas_.lock()) {
        // The banner is built for a meeting in any phase and shown by refresh() while the phase is
        // interrupted. A phase change therefore needs no new widgets.
        recovery_ = new InterruptedMeetingRecoveryView(model->recovery, model->capture, model->navigation, meeting_,
                                                       options_, page_);
        column->addWidget(recovery_);
        links_ = new MeetingRecoveryLinksView(model->recovery, model->navigation, meeting_, page_);
        column->addWidget(links_);
    }

    // The tab picker: a segmented row of buttons.
    picker_ = new QWidget(page_);
    picker_->setObjectName(QStringLiteral("meetingSection"));
    picker_->setAccessibleName(qtext(Detail::sectionLabel));
    auto* segments = new QHBoxLayout(picker_);
    segments->setContentsMargins(0, 0, 0, 0);
    // Apart, each segment whole: side by side their edges would double up.
    segments->setSpacing(Detail::tabSpacing);
    tabs_ = new QButtonGroup(picker_);
    // The checked state belongs to refreshContent(), which sets the buttons one by one from
    // selectedTab_. An exclusive group would refuse to uncheck its checked button before another
    // one is checked.
    tabs_->setExclusive(false);
    // Asks for the segments of an active meeting, so the transcript's button exists from the
    // start; refreshContent() hides it while the meeting is not active.
    for (const Detail::TabSegment& segment : Detail::tabs(true)) {
        auto* button = new QPushButton(qtext(segment.title), picker_);
        button->setObjectName(QStringLiteral("tab-") + qtext(segment.tag));
        button->setCheckable(true);
        // tabButton() finds the button by this property, so it must hold the same tag that
        // selectTab() is given.
        button->setProperty("tag", qtext(segment.tag));
        tabs_->addButton(button);
        segments->addWidget(button);
        // A click on the chosen segment unchecks it first, since the button is checkable; the
        // refresh that selectTab() starts checks it again.
        connect(button, &QPushButton::clicked, this, [this, tag = std::string(segment.tag)] { selectTab(tag); });
    }
    // The chosen segment stands out in the accent, as a segmented control's does.
    const auto rgba = [](const QColor& colour, double alpha) {
        // QColor::name() gives "#rrggbb" without alpha, so translucent colours are spelled out
        // here: white at 0.09 becomes "rgba(255, 255, 255, 0.09)".
        return QStringLiteral("rgba(%1, %2, %3, %4)")
            .arg(colour.red())
            .arg(colour.green())
            .arg(colour.blue())
            .arg(alpha);
    };
    // Set on the picker, so the rules reach its buttons and nothing outside it. The seven strings
    // fill %1 to %7 in the order they are passed, so a new colour must keep places and arguments
    // in step.
    picker_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; "
                       "padding: 4px 6px; }"
                       "QPushButton:hover:!checked { background: %4; }"
                       "QPushButton:checked { background: %5; color: %6; border-color: %7; }")
            .arg(NimbraTheme::surface().name(), NimbraTheme::secondaryText().name(), rgba(NimbraTheme::stroke(), 0.09),
                 NimbraTheme::elevated().name(), rgba(NimbraTheme::accent(), 0.18), NimbraTheme::accent().name(),
                 rgba(NimbraTheme::accent(), 0.5)));
    column->addWidget(picker_, 0, Qt::AlignLeft);

    // The tab content.
    content_ = new QStackedWidget(page_);
    column->addWidget(content_, 1);

    // textEdited comes from the user's typing and not from setText(), so putting the old value
    // back does not call this handler again.
    connect(title_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // A refused edit puts the draft's value back.
        if (!titleEditor_->replace(text.toStdString())) {
            // While the flag is up, refreshTitle() leaves the field's text alone, so the two do
            // not write to it in turn.
            updatingTitle_ = true;
            title_->setText(QString::fromStdString(titleEditor_->value()));
            updatingTitle_ = false;
        }
    });
    // Sent on Return and when the field loses focus, so leaving the field is enough to save.
    connect(title_, &QLineEdit::editingFinished, this, [this] { saveTitle(); });
    connect(generate_, &QToolButton::clicked, this, [this] { suggestTitle(); });
    connect(useInOverlay_, &QPushButton::clicked, this, [this] {
        if (auto bound = areas_.lock()) bound->overlay->useInOverlay(AssistantOwner::meeting(meeting_));
    });
    connect(delete_, &QToolButton::clicked, this, [this] { confirmDelete(); });

    column_->addWidget(page_);
    // Remembers the title the page was built with, so the refreshTitle() that follows does not
    // take it for a change made elsewhere.
    seenTitle_ = meeting.title;
}

// Null before the page is built and for a tag without a button. The cast holds because build()
// adds nothing but QPushButtons to the group.
QPushButton* MeetingDetailView::tabButton(std::string_view tag) const {
    if (!tabs_) return nullptr;
    for (QAbstractButton* button : tabs_->buttons()) {
        if (button->property("tag").toString() == qtext(tag)) return static_cast<QPushButton*>(button);
    }
    return nullptr;
}

QWidget* MeetingDetailView::currentContent() const { return content_ ? content_->currentWidget() : nullptr; }

// Stores the tag and runs the reads again; refreshContent() does the switching, so a click and a
// change in the model take the same path.
void MeetingDetailView::selectTab(const std::string& tag) {
    selectedTab_ = tag;
    reads_.run();
}

// Brings the whole page in line with the model and can be run at any time, as it works from
// current values and not from what changed. The order matters: the widgets must exist before they
// are filled, and selectedTab_ must be settled before refreshContent() reads it.
void MeetingDetailView::refresh() {
    auto model = areas_.lock();
    if (!model) return;
    const MeetingPresentation* row = Detail::meetingRow(model->meetings->sessions(), meeting_);
    if (!row) {
        // Hidden, not deleted: should the row come back, the page returns with its tabs and their
        // views as they were.
        if (page_) page_->hide();
        if (!unavailable_) {
            unavailable_ = new EmptyState("tray", qtext(Detail::unavailableTitle), qtext(Detail::unavailableDetail),
                                          this);
            unavailable_->setObjectName(QStringLiteral("meetingUnavailable"));
            column_->addWidget(unavailable_);
        }
        unavailable_->show();
        return;
    }
    if (unavailable_) unavailable_->hide();
    if (!page_) build(*row);
    page_->show();
    const bool active = isActive(row->phase);
    // wasActive_ is empty on the first refresh, so the tab is not moved then. Later a change in
    // either direction lets the policy choose: when a recording ends, it is asked with the current
    // tab, true and false. Refreshes without such a change leave the user's tab alone.
    if (wasActive_ && *wasActive_ != active) {
        selectedTab_ = Detail::tabAfterPhaseChange(selectedTab_, *wasActive_, active);
    }
    wasActive_ = active;

    refreshTitle(*row);

    // Facts.
    const QString date = QString::fromStdString(Detail::factsDate(row->createdAt, options_.dateFormat));
    // Refreshes can come often while a meeting runs, so the label is touched only when its text
    // differs.
    if (date_->text() != date) date_->setText(date);
    const QString duration =
        QString::fromStdString(formattedDuration(Detail::shownDuration(active, model->meetings->elapsedSeconds(), row->elapsed)));
    if (duration_->text() != duration) duration_->setText(duration);
    phase_->setTitle(qtext(label(row->phase)));
    phase_->setColor(row->phase == CapturePhase::recording ? NimbraTheme::accent() : NimbraTheme::secondaryText());

    // Header actions.
    const Detail::DeleteButton deletion = Detail::deleteButton(active, model->meetings->deletingSessionIDs().contains(meeting_));
    // The set of meetings being deleted is part of the state, so the button follows a deletion
    // from its start to its end, including one that fails and leaves the meeting in place.
    delete_->setEnabled(deletion.enabled);
    delete_->setToolTip(qtext(deletion.help));
    for (const auto& [item, action] : exportActions_) {
        const Detail::ExportItemState state = Detail::exportItemState(item, row->notes);
        action->setEnabled(state.enabled);
        // An item without a reason shows its own text, which also clears the reason left by an
        // earlier refresh.
        action->setToolTip(state.help.empty() ? action->text() : qtext(state.help));
    }

    // Capture row.
    const Detail::CaptureRow capture = Detail::captureRow(active, model->meetings->activeSessionID(), meeting_);
    // One value decides the whole row. For `elsewhere` the row is visible, but controls, sources
    // and the saving line are hidden, which leaves just the notice; for `none` the row goes and
    // takes up no space.
    captureRow_->setVisible(capture != Detail::CaptureRow::none);
    if (captureControls_) captureControls_->setVisible(capture == Detail::CaptureRow::controls);
    sources_->setVisible(capture == Detail::CaptureRow::controls);
    sources_->setText(QString::fromStdString(model->meetings->sourceDescription()));
    // Needs both: a transcript being saved is mentioned only beside this meeting's own controls.
    savingRow_->setVisible(capture == Detail::CaptureRow::controls && model->meetings->isSavingTranscript());
    elsewhereRow_->setVisible(capture == Detail::CaptureRow::elsewhere);

    if (recovery_) recovery_->setVisible(row->phase == CapturePhase::interrupted);

    refreshContent(*row, active);
}

// The draft is the source and the field its copy: a changed stored title goes to the draft first,
// then the draft's value to the field.
void MeetingDetailView::refreshTitle(const MeetingPresentation& meeting) {
    // refresh() holds the areas while it calls this, so the lock cannot come back empty here.
    auto model = areas_.lock();
    // A stored title changed elsewhere reaches a clean draft while the field
    // is not being edited; a dirty draft keeps the user's text.
    if (seenTitle_ != meeting.title) {
        // Noted even when the draft is not told, so a stored title is offered here once. A page
        // that is off screen catches up in appear(), which passes the stored title again.
        seenTitle_ = meeting.title;
        if (onScreen_ && !title_->hasFocus()) titleEditor_->appear(meeting.title);
    }
    const QString value = QString::fromStdString(titleEditor_->value());
    // The comparison protects the user's typing: setText() moves the cursor to the end and clears
    // the undo history, even when the text is the same.
    if (title_->text() != value && !updatingTitle_) {
        updatingTitle_ = true;
        title_->setText(value);
        updatingTitle_ = false;
    }
    const Detail::TitleAccessoryState accessory =
        Detail::titleAccessory(model->records->meetingTitlesGenerating().contains(meeting_), isActive(meeting.phase),
                               titleEditor_->isDirty(), model->records->canGenerateMeetingTitle(meeting_));
    // The bar and the button share one place and one state, so at most one of them shows; any
    // other kind hides both.
    generating_->setVisible(accessory.kind == Detail::TitleAccessory::progress);
    generate_->setVisible(accessory.kind == Detail::TitleAccessory::generateButton);
    generate_->setEnabled(accessory.enabled);
}

// Brings the tab buttons and the content in line with selectedTab_. Views are made on the first
// visit and then kept, so going back to a tab finds its view as it was left.
void MeetingDetailView::refreshContent(const MeetingPresentation& meeting, bool active) {
    auto model = areas_.lock();
    for (const Detail::TabSegment& segment : Detail::tabs(true)) {
        // Not null: build() made a button for each segment of this same list.
        QPushButton* button = tabButton(segment.tag);
        button->setVisible(segment.tag != Detail::transcriptTab || active);
        // The transcript counts as chosen only while its button can be seen, so a hidden button is
        // never left checked.
        button->setChecked(selectedTab_ == segment.tag && (segment.tag != Detail::transcriptTab || active));
    }
    // The width depends on whether the transcript's segment is showing, so it is set again on each
    // refresh.
    picker_->setFixedWidth(Detail::pickerWidth(active));

    // The policy maps the tag and the phase to a view, so the tag itself is not checked here.
    switch (Detail::content(selectedTab_, active)) {
    case Detail::TabContent::notes:
        if (!notes_) {
            notes_ = new MeetingNotesView(model ? *model : AppAreas{}, meeting, options_, content_);
            content_->addWidget(notes_);
        }
        content_->setCurrentWidget(notes_);
        break;
    case Detail::TabContent::transcript:
        if (!transcript_) {
            transcript_ = new TranscriptView(model ? model->records : nullptr, model ? model->navigation : nullptr, meeting_,
                                             options_, content_);
            content_->addWidget(transcript_);
        }
        content_->setCurrentWidget(transcript_);
        break;
    case Detail::TabContent::chat:
        if (!chat_) {
            // Without a pane factory an empty widget takes the chat's place, so the tab still has
            // something to show.
            chat_ = options_.panes
                        ? options_.panes->makeForMeeting(std::string(ConsolePaneKeys::meetingChat), meeting, content_)
                        : new QWidget(content_);
            content_->addWidget(chat_);
        }
        content_->setCurrentWidget(chat_);
        break;
    }
    // Outside the switch on purpose: once made, the transcript gets the timeline and phase on
    // every refresh, also behind another tab, and is up to date when the user returns to it.
    if (transcript_) transcript_->show(meeting.timeline, meeting.phase);
}

void MeetingDetailView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    appear();
}

void MeetingDetailView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    leave();
}

// Opens the draft for editing when the page is shown. onScreen_ makes a repeated call harmless and
// pairs each call with one leave().
void MeetingDetailView::appear() {
    if (onScreen_ || !titleEditor_) return;
    auto model = areas_.lock();
    if (!model) return;
    const MeetingPresentation* row = Detail::meetingRow(model->meetings->sessions(), meeting_);
    // Set before the row is looked at, so a page without its meeting still counts as shown and the
    // next hide is not skipped.
    onScreen_ = true;
    if (!row) return;
    // A clean draft takes the stored title; a dirty one keeps the user's text.
    titleEditor_->appear(row->title);
    // Chosen after the draft is opened and before the reads run, so a single refresh shows both
    // the title and the right tab.
    selectedTab_ = Detail::tabOnAppear(selectedTab_, isActive(row->phase));
    reads_.run();
}

// The counterpart of appear(), reached from hideEvent() and from the destructor; whichever comes
// second finds onScreen_ false and returns.
void MeetingDetailView::leave() {
    if (!onScreen_ || !titleEditor_) return;
    // Cleared first, so a refresh set off by the save does not open the draft again through
    // refreshTitle().
    onScreen_ = false;
    // Before disappear(), because it reads the draft's value and whether it is dirty.
    saveTitle();
    titleEditor_->disappear();
}

// Takes the title from the draft, not from the field, in three steps: reserve the save on the
// draft, have the model admit the rename, then carry it out in a task. The reservation made by
// beginSave() is given back through finishSave() with the same submission.
void MeetingDetailView::saveTitle() {
    auto model = areas_.lock();
    if (!model || !titleEditor_) return;
    // Only an edited title is submitted, trimmed; an emptied one never is,
    // and its draft stays dirty.
    const std::optional<std::string> trimmed = Detail::titleToSubmit(titleEditor_->value(), titleEditor_->isDirty());
    if (!trimmed) return;
    // One save at a time.
    const auto submission = titleEditor_->beginSave();
    // Empty while the draft will not start another save; the edit stays in the draft for a later
    // call.
    if (!submission) return;
    // The model admits the rename; a refusal ends the save unconfirmed and
    // says why in the console's notice.
    const MeetingRenameIntent intent{meeting_, *trimmed};
    // Declared outside the try block because the task below takes it along.
    std::shared_ptr<PreparedSessionMutation> mutation;
    try {
        mutation = model->records->prepareSessionMutation(intent.owner, intent.change());
    } catch (...) {
        // Ends the save that beginSave() opened; without it the draft would go on waiting for a
        // result.
        titleEditor_->finishSave(*submission, false);
        model->navigation->setNotice(std::string(Detail::titleWaitingNotice));
        return;
    }
    // The save finishes even when the page has gone: the draft is shared.
    if (!options_.main) return;
    // Everything the task needs is captured by value, and `this` is not among it: the model's
    // areas stay alive until the rename is done, and the draft hears the outcome whether or not a
    // page is showing it.
    spawnMeetingTask(*options_.main, [model, mutation, draft = titleEditor_,
                                      submission = *submission]() -> boost::asio::awaitable<void> {
        const bool succeeded = co_await model->records->executeSessionMutation(mutation);
        draft->finishSave(submission, succeeded);
    });
}

// Nothing is written to the field here. A new title arrives as a changed row, which refreshTitle()
// passes to the draft.
void MeetingDetailView::suggestTitle() {
    auto model = areas_.lock();
    if (!model || !options_.main) return;
    // The meeting's id is copied, since the page may be gone when the answer comes.
    spawnMeetingTask(*options_.main, [model, id = meeting_]() -> boost::asio::awaitable<void> {
        const bool named = co_await model->records->generateMeetingTitle(id, false);
        if (named) co_return;
        const auto& issues = model->records->meetingTitleIssues();
        const auto issue = issues.find(id);
        // The reason recorded for this meeting if there is one, otherwise a general notice. It is
        // looked up after the wait, when the attempt has left its result.
        model->navigation->setNotice(issue != issues.end() ? issue->second : std::string(Detail::titleFailedNotice));
    });
}

void MeetingDetailView::confirmDelete() {
    // One alert at a time: a second click while it is open does nothing.
    if (deleteAlert_) return;
    NimbraAlert* alert = makeDeleteAlert(window());
    deleteAlert_ = alert;
    connect(alert, &NimbraAlert::buttonClicked, this, [this, alert](QAbstractButton* button) {
        // Only the destructive button deletes; Cancel, Escape and closing the alert just end it.
        if (alert->isDestructive(button)) deleteChosen();
    });
    // Runs for every way of ending the alert. The pointer is cleared only if it still names this
    // alert, and deletion waits for the event loop because the alert is still sending its signal.
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (deleteAlert_ == alert) deleteAlert_ = nullptr;
        alert->deleteLater();
    });
    // open() returns at once, so the page goes on refreshing behind the alert and the answer
    // arrives through the connections above.
    alert->open();
}

NimbraAlert* MeetingDetailView::makeDeleteAlert(QWidget* parent) {
    // The title leads the alert's text: a window title alone is easy to miss.
    auto* alert = new NimbraAlert(qtext(Detail::deleteAlertTitle), qtext(Detail::deleteAlertMessage), parent);
    alert->setObjectName(QStringLiteral("deleteAlert"));
    QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    alert->addButton(QStringLiteral("Delete"), QDialogButtonBox::DestructiveRole);
    // Cancel answers both Return and Escape, so a key pressed by habit keeps the meeting.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    return alert;
}

// Asks the model to admit the deletion, then carries it out in a task. The page does not close
// itself: when the meeting's row is gone, refresh() shows the unavailable state in its place.
void MeetingDetailView::deleteChosen() {
    auto model = areas_.lock();
    if (!model) return;
    std::shared_ptr<PreparedSessionMutation> mutation;
    try {
        mutation = model->records->prepareSessionMutation(meeting_, PreparedSessionMutation::Delete{});
    } catch (...) {
        // A refusal comes as an exception before anything is started, so the notice is all that is
        // left to do.
        model->navigation->setNotice(std::string(Detail::deleteRefusedNotice));
        return;
    }
    if (!options_.main) return;
    // The model marks the meeting as being deleted and reports a failure itself.
    spawnMeetingTask(*options_.main, [model, mutation]() -> boost::asio::awaitable<void> {
        (void)co_await model->records->executeSessionMutation(mutation);
    });
}

} // namespace nimbra::gui
