/*
 * Shows the notes of one meeting as an editable text and keeps that text in step with a draft held
 * by the records area. Typing goes from the text field into the draft, and `refresh` brings the
 * draft, the meeting's row and the policy's state back into the widgets. Saving, retrying,
 * discarding and resolving act on the draft store or the records model, not on the widgets. The
 * areas are held weakly and locked at each use, so an action whose area is gone does nothing.
 * `updating_` separates text set by the code from text typed by the user.
 */
#include "gui/meeting/MeetingNotesEditorView.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/meeting/MeetingDetailPolicy.hpp"
#include "appcore/meeting/MeetingNotesDraftModel.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/meeting/MeetingTasks.hpp"
#include "gui/meeting/MeetingWidgets.hpp"

namespace nimbra::gui {

namespace {

using MeetingWidgets::qtext;

QLabel* notesCaption(const QString& value, QWidget* parent, const QColor* colour = nullptr) {
    return MeetingWidgets::label(value, TextStyle::caption, parent, colour);
}

} // namespace

// Builds the widgets once, without deciding what is visible; that is left to the first `refresh`
// at the end. `seenRevision_` starts at the revision of the given meeting, so the first refresh
// does not take that revision for a newer one and open the draft a second time.
MeetingNotesEditorView::MeetingNotesEditorView(std::shared_ptr<AppMeetingRecords> model,
                                               std::shared_ptr<AppMeetingList> meetings,
                                               std::shared_ptr<AppCapture> capture, const MeetingPresentation& meeting,
                                               MeetingPageOptions options, QWidget* parent)
    : QWidget(parent), records_(model), meetings_(meetings), capture_(capture), meeting_(meeting.id), options_(std::move(options)),
      seenRevision_(meeting.notesRevision) {
    setObjectName(QStringLiteral("notesEditor"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* header = new QHBoxLayout();
    auto* heading = new QLabel(qtext(NotesEditorPolicy::heading), this);
    heading->setFont(TextStyles::font(TextStyle::headline));
    header->addWidget(heading);
    header->addStretch(1);
    status_ = notesCaption(QString(), this);
    status_->setObjectName(QStringLiteral("notesStatus"));
    status_->setWordWrap(false);
    header->addWidget(status_);
    discard_ = new QPushButton(qtext(NotesEditorPolicy::discard), this);
    discard_->setObjectName(QStringLiteral("discardNotes"));
    save_ = new QPushButton(qtext(NotesEditorPolicy::save), this);
    save_->setObjectName(QStringLiteral("saveNotes"));
    header->addWidget(discard_);
    header->addWidget(save_);
    column->addLayout(header);

    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName(QStringLiteral("notesText"));
    editor_->setAccessibleName(qtext(NotesEditorPolicy::editorLabel));
    editor_->setFont(TextStyles::font(TextStyle::body));
    editor_->setMinimumHeight(180);
    editor_->setMaximumHeight(320);
    editor_->setFixedHeight(220);
    editor_->document()->setDocumentMargin(10);
    column->addWidget(editor_);

    // The spinner and its caption share one widget, so `refresh` shows or hides the whole row with
    // a single call; `unconfirmed_` below is grouped the same way.
    saving_ = new QWidget(this);
    auto* savingRow = new QHBoxLayout(saving_);
    savingRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(saving_);
    // An empty range, minimum equal to maximum, makes Qt show a busy indicator instead of a
    // percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(36, 6);
    savingRow->addWidget(spinner);
    savingRow->addWidget(notesCaption(qtext(NotesEditorPolicy::saving), saving_));
    savingRow->addStretch(1);
    column->addWidget(saving_);

    notice_ = notesCaption(QString(), this, &NimbraTheme::warning());
    notice_->setObjectName(QStringLiteral("notesNotice"));
    column->addWidget(notice_);

    unconfirmed_ = new QWidget(this);
    auto* unconfirmedColumn = new QVBoxLayout(unconfirmed_);
    unconfirmedColumn->setContentsMargins(0, 0, 0, 0);
    auto* unconfirmedRow = new QHBoxLayout();
    unconfirmedRow->addWidget(notesCaption(qtext(NotesEditorPolicy::unconfirmed), unconfirmed_, &NimbraTheme::warning()),
                              1);
    retry_ = new QPushButton(qtext(NotesEditorPolicy::retry), unconfirmed_);
    retry_->setObjectName(QStringLiteral("retryNotes"));
    resolve_ = new QPushButton(qtext(NotesEditorPolicy::resolve), unconfirmed_);
    resolve_->setObjectName(QStringLiteral("resolveNotes"));
    unconfirmedRow->addWidget(retry_);
    unconfirmedRow->addWidget(resolve_);
    unconfirmedColumn->addLayout(unconfirmedRow);
    unconfirmedColumn->addWidget(notesCaption(qtext(NotesEditorPolicy::retryExplanation), unconfirmed_));
    column->addWidget(unconfirmed_);

    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        // `refresh` replaces the text itself, which also emits textChanged; without this check
        // that text would be written back to the draft as a user edit and start another refresh
        // from inside the running one.
        if (updating_) return;
        auto bound = records_.lock();
        // An edit while editing is not allowed is dropped; a refused one
        // leaves the draft's text, which the next refresh puts back.
        if (bound && bound->canEditMeetingNotes(meeting_) && bound->meetingNotesDrafts()) {
            bound->meetingNotesDrafts()->update(editor_->toPlainText().toStdString(), meeting_);
        }
        // Run directly rather than waiting for a change in the model: a dropped edit leaves the
        // draft as it was, and the field would go on showing text that the draft does not hold.
        reads_.run();
    });
    connect(discard_, &QPushButton::clicked, this, [this] {
        // Just the draft is touched here; the field gets its new text from `refresh`.
        if (auto bound = records_.lock(); bound && bound->meetingNotesDrafts()) bound->meetingNotesDrafts()->discard(meeting_);
    });
    connect(save_, &QPushButton::clicked, this, [this] { saveNotes(false); });
    connect(retry_, &QPushButton::clicked, this, [this] { saveNotes(true); });
    connect(resolve_, &QPushButton::clicked, this, [this] { askToResolve(); });

    // The draft is opened before the first refresh, so that refresh can already read its text. The
    // condition matches the one in `refresh`, which also needs all three areas.
    if (model && meetings && capture) {
        model->openMeetingNotesDraft(meeting_);
    }
    reads_.run();
}

// The reads are cancelled first so they cannot call `refresh` on an editor being torn down. The
// alert's parent is the window, not this widget, so it would outlive the editor unless it is
// deleted here.
MeetingNotesEditorView::~MeetingNotesEditorView() {
    reads_.cancel();
    if (alert_) alert_->deleteLater();
}

// Pulls everything anew from the areas on each run instead of tracking single changes. If one of
// the areas is gone it returns early and the widgets keep what they last showed.
void MeetingNotesEditorView::refresh() {
    auto model = records_.lock();
    auto meetings = meetings_.lock();
    auto capture = capture_.lock();
    if (!model || !meetings || !capture) return;
    const MeetingPresentation* meeting = MeetingDetailPolicy::meetingRow(meetings->sessions(), meeting_);
    const auto& drafts = model->meetingNotesDrafts();
    if (meeting && drafts) {
        // A newer saved revision, or the end of a save, brings the draft up to date.
        const bool saving = drafts->isSaving(meeting_);
        // For example, with 4 seen, a row at revision 5 reopens the draft and stores 5, so the
        // next run at 5 skips this. The second condition catches the run in which saving turns
        // from true to false, even if the revision is unchanged.
        if (meeting->notesRevision != seenRevision_ || (wasSaving_ && !saving)) {
            // Both markers are stored before the draft is opened, so a refresh set off by that
            // call would not meet the same condition again.
            seenRevision_ = meeting->notesRevision;
            wasSaving_ = saving;
            model->openMeetingNotesDraft(meeting_);
        }
        // Asked again instead of reusing `saving`, which was read before the draft may have been
        // reopened.
        wasSaving_ = drafts->isSaving(meeting_);
    }
    // Stands in for the row when the meeting is not in the list, so the policy still gets a value
    // to work from.
    const MeetingPresentation fallback{};
    state_ = NotesEditorPolicy::state(NotesEditorInput::of(*model, *capture, meeting ? *meeting : fallback));

    // The draft's text wins over the saved notes; the saved notes appear when there is no draft
    // text, and an empty field when the row is missing too.
    const std::string* draftText = drafts ? drafts->text(meeting_) : nullptr;
    const QString shown = QString::fromStdString(draftText ? *draftText : (meeting ? meeting->notes : std::string()));
    // After normal typing the draft already equals the field, so nothing is replaced. Setting the
    // text each time would reset the cursor and the undo history on every keystroke.
    if (editor_->toPlainText() != shown) {
        updating_ = true;
        // Read before setPlainText, which moves the cursor to the start. The position is then
        // limited to the new length: a cursor at 12 in a text that shrinks to 5 characters lands
        // at 5, since a position past the end is not valid.
        const int position = editor_->textCursor().position();
        editor_->setPlainText(shown);
        QTextCursor cursor = editor_->textCursor();
        cursor.setPosition(std::min<int>(position, static_cast<int>(shown.size())));
        editor_->setTextCursor(cursor);
        updating_ = false;
    }
    editor_->setReadOnly(!state_.editorEnabled);
    editor_->setEnabled(state_.editorEnabled);

    status_->setVisible(state_.status.has_value());
    if (state_.status) status_->setText(qtext(*state_.status));
    discard_->setVisible(state_.showsButtons);
    save_->setVisible(state_.showsButtons);
    discard_->setEnabled(state_.discardEnabled);
    save_->setEnabled(state_.saveEnabled);
    saving_->setVisible(state_.showsSaving);
    notice_->setVisible(state_.notice.has_value());
    if (state_.notice) notice_->setText(QString::fromStdString(*state_.notice));
    unconfirmed_->setVisible(state_.showsUnconfirmed);
    retry_->setEnabled(state_.retryEnabled);
    resolve_->setEnabled(state_.resolveEnabled);
}

// Serves both Save and Retry, which differ in the `retrying` flag alone. The model prepares the
// save first, and an empty result means there is nothing to start. The outcome is not handled
// here; it reaches the widgets through `refresh`.
void MeetingNotesEditorView::saveNotes(bool retrying) {
    auto model = records_.lock();
    if (!model) return;
    auto save = model->prepareNotesDraftSave(meeting_, retrying);
    if (!save || !options_.main) return;
    // The task captures the model and the prepared save but not `this`, so it can finish after the
    // editor is destroyed, and the shared pointer keeps the model alive until then.
    spawnMeetingTask(*options_.main, [model, save]() -> boost::asio::awaitable<void> {
        // Nothing cancels this token; as a local of the coroutine it stays valid across the
        // co_await.
        CancellationToken none;
        co_await model->saveNotes(save, none);
    });
}

// Asks before marking an unconfirmed save as reviewed. One alert may be open at a time, and none
// opens if the draft store has no intent to offer for this meeting.
void MeetingNotesEditorView::askToResolve() {
    if (alert_) return;
    auto model = records_.lock();
    auto meetings = meetings_.lock();
    if (!model || !meetings || !model->meetingNotesDrafts()) return;
    // The intent is taken when the alert opens, and the same one is used for the message and later
    // for `resolve`, so the user confirms what was described to them.
    resolution_ = model->meetingNotesDrafts()->resolutionIntent(meeting_);
    if (!resolution_) return;
    const MeetingPresentation* meeting = MeetingDetailPolicy::meetingRow(meetings->sessions(), meeting_);
    const std::string title = meeting ? meeting->title : std::string();
    auto* alert = new NimbraAlert(qtext(NotesEditorPolicy::resolutionTitle),
                                  QString::fromStdString(NotesEditorPolicy::resolutionMessage(title, *resolution_)),
                                  window());
    alert_ = alert;
    alert_->setObjectName(QStringLiteral("resolutionAlert"));
    QPushButton* cancel = alert_->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QPushButton* mark = alert_->addButton(qtext(NotesEditorPolicy::markReviewed), QDialogButtonBox::AcceptRole);
    // Cancel is both the default and the escape button, so marking as reviewed takes a deliberate
    // choice of the other one.
    alert_->setDefaultButton(cancel);
    alert_->setEscapeButton(cancel);
    connect(alert_, &NimbraAlert::buttonClicked, this, [this, mark](QAbstractButton* button) {
        auto bound = records_.lock();
        if (button == mark && resolution_ && bound && bound->meetingNotesDrafts()) {
            bound->meetingNotesDrafts()->resolve(*resolution_);
        }
        // Dropped after whichever button was clicked, so an answered intent cannot be applied
        // again.
        resolution_.reset();
    });
    connect(alert, &QDialog::finished, this, [this, alert] {
        // The comparison keeps an alert that finishes late from clearing the pointer to a newer
        // one.
        if (alert_ == alert) alert_ = nullptr;
        alert->deleteLater();
    });
    alert_->open();
}

} // namespace nimbra::gui
