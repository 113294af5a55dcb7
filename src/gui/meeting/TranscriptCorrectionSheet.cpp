/*
 * Runs a window-modal editor over a shared text draft. Typing goes into the draft, and the draft's
 * change notice comes back through refresh(), which brings the editor, the notice and the buttons
 * in line with it. Saving takes a submission from the draft, has the model prepare the edit, and
 * runs it in a task that may outlive the sheet. Whether the sheet may close depends on saving_,
 * the draft's dirty state and forced_, which finish() and closeWithoutSaving() set to override the
 * other two.
 */
#include "gui/meeting/TranscriptCorrectionSheet.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtGui/QCloseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/meeting/UpdateEditorDraftStore.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/meeting/MeetingTasks.hpp"

namespace nimbra::gui {

namespace {

// An id that parses as a UUID gets the store's own correction key. Another id is put into the key
// as it stands, so a line "live-1" gives "correction-", the meeting's uppercase UUID, then
// "-live-1".
std::string correctionDraftKey(const SessionID& meeting, const std::string& lineID) {
    if (auto segment = UUID::parse(lineID)) {
        return UpdateEditorDraftStore::correctionKey(meeting, SegmentID{*segment});
    }
    return "correction-" + meeting.rawValue.uppercaseString() + "-" + lineID;
}

} // namespace

TranscriptCorrectionSheet::TranscriptCorrectionSheet(std::shared_ptr<AppMeetingRecords> model,
                                                     std::shared_ptr<AppNavigation> navigation, SessionID meeting,
                                                     TimelineEntry line, MeetingPageOptions options, QWidget* parent)
    : QDialog(parent),
      records_(model),
      navigation_(std::move(navigation)),
      meeting_(meeting),
      line_(std::move(line)),
      options_(std::move(options)) {
    setObjectName(QStringLiteral("correctionSheet"));
    setWindowTitle(QStringLiteral("Correct transcript"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetWidth, sheetHeight);
    QPalette ground = palette();
    ground.setColor(QPalette::Window, NimbraTheme::background());
    setPalette(ground);
    setAutoFillBackground(true);

    // With a model the draft comes from its store under the line's key. Without one the sheet
    // makes a draft and a work gate of its own, and options_.main must then be set, as it is
    // dereferenced here.
    if (model) {
        draft_ = model->updateEditorDrafts()->draft<std::string>(correctionDraftKey(meeting, line_.id), meeting,
                                                                 line_.text,
                                                                 ApplicationEditorPurpose::transcriptCorrection);
    } else {
        MainExecutor* main = options_.main;
        draft_ = UpdateEditorDraft<std::string>::make(*main, line_.text, ApplicationEditorPurpose::transcriptCorrection,
                                                      std::make_shared<ApplicationWorkGate>());
    }
    // Paired with disappear() in the destructor.
    draft_->appear(line_.text);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("Correct transcript"), this);
    title->setFont(TextStyles::font(TextStyle::title2, QFont::DemiBold));
    column->addWidget(title);
    auto* explanation = new QLabel(
        QStringLiteral("The original recognition is preserved. Your correction becomes the displayed text."), this);
    explanation->setPalette(NimbraTheme::secondaryTextPalette(explanation->palette()));
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName(QStringLiteral("correctionEditor"));
    editor_->setAccessibleName(QStringLiteral("Transcript correction"));
    editor_->setFont(TextStyles::font(TextStyle::body));
    // Filled from the draft, which may hold unsaved text of an earlier sheet, and before
    // textChanged is connected, so this first fill is not taken for an edit.
    editor_->setPlainText(QString::fromStdString(draft_->value()));
    editor_->moveCursor(QTextCursor::End);
    column->addWidget(editor_, 1);
    notice_ = new QLabel(this);
    notice_->setObjectName(QStringLiteral("correctionNotice"));
    notice_->setTextFormat(Qt::PlainText);
    QPalette orange = notice_->palette();
    orange.setColor(QPalette::WindowText, NimbraTheme::warning());
    notice_->setPalette(orange);
    notice_->hide();
    column->addWidget(notice_);
    auto* row = new QHBoxLayout();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // Push buttons in a dialog are auto-default; left so, a focused Cancel would take the Enter
    // key from the save button.
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("Save correction"), this);
    save_->setDefault(true);
    row->addWidget(cancel_);
    row->addStretch(1);
    row->addWidget(save_);
    column->addLayout(row);

    // updating_ is set while refresh() writes into the editor; without the check that text would
    // go back to the draft as if the user had typed it.
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        if (updating_) return;
        // Every edit goes through the draft; a refusal puts its value back.
        if (!draft_->replace(editor_->toPlainText().toStdString())) refresh();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { cancelCorrection(); });
    connect(save_, &QPushButton::clicked, this, [this] { saveCorrection(); });
    subscription_ = draft_->objectWillChange().subscribe([this] { refresh(); });
    refresh();
}

TranscriptCorrectionSheet::~TranscriptCorrectionSheet() {
    *alive_ = false;
    // Dropped before disappear(), so a change the draft reports from there cannot call refresh()
    // on a sheet that is being destroyed.
    subscription_.reset();
    // A clean draft lets its editor registration go.
    draft_->disappear();
}

// The editor is written only when its text differs from the draft's, because setPlainText() resets
// the cursor and the undo history.
void TranscriptCorrectionSheet::refresh() {
    const QString value = QString::fromStdString(draft_->value());
    if (editor_->toPlainText() != value) {
        updating_ = true;
        editor_->setPlainText(value);
        editor_->moveCursor(QTextCursor::End);
        updating_ = false;
    }
    const auto& notice = draft_->notice();
    notice_->setVisible(notice.has_value());
    if (notice) notice_->setText(QString::fromStdString(*notice));
    cancel_->setEnabled(!saving_);
    save_->setEnabled(!saving_);
}

bool TranscriptCorrectionSheet::mayDismiss() const { return forced_ || (!saving_ && !draft_->isDirty()); }

// With unsaved text this ends in finish(), which calls done() directly and so does not come back
// here.
void TranscriptCorrectionSheet::reject() {
    if (mayDismiss()) {
        QDialog::reject();
        return;
    }
    // Escape is the sheet's Cancel key: the line comes back and the sheet
    // closes. A running save keeps it open until it ends.
    if (!saving_) cancelCorrection();
}

// QDialog::closeEvent() itself calls reject(). The check comes first so that closing the window
// over unsaved text does not run into the Cancel path, which would replace that text.
void TranscriptCorrectionSheet::closeEvent(QCloseEvent* event) {
    if (!mayDismiss()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Accepted is the result after a completed save and also after cancelCorrection(); a clean sheet
// dismissed through QDialog::reject() gives Rejected.
void TranscriptCorrectionSheet::finish() {
    forced_ = true;
    done(QDialog::Accepted);
}

// Works during a save too: the running task holds the draft and the model itself and finds the
// sheet gone or merely closed when it ends.
void TranscriptCorrectionSheet::closeWithoutSaving() {
    forced_ = true;
    done(QDialog::Rejected);
}

void TranscriptCorrectionSheet::saveCorrection() {
    // 1. Only a line of a recognised segment can be corrected.
    const std::optional<UUID> segment = UUID::parse(line_.id);
    if (!segment) return;
    // 2. The intent carries the draft's text as it is now.
    const TranscriptCorrectionSaveIntent intent{meeting_, SegmentID{*segment}, draft_->value()};
    // 3. One save of the draft at a time.
    const auto submission = draft_->beginSave();
    if (!submission) return;
    // 4. The model admits the edit.
    auto model = records_.lock();
    std::shared_ptr<PreparedSessionMutation> mutation;
    if (model) {
        try {
            mutation = model->prepareSessionMutation(intent.owner, intent.change());
        } catch (...) {
            // The submission was taken before the model was asked, and the task that would
            // otherwise end it is not started, so it is ended here as failed.
            draft_->finishSave(*submission, false);
            if (auto navigation = navigation_.lock()) navigation->setNotice(std::string(waitingNotice));
            return;
        }
    }
    // 5. The save runs on; the sheet may be gone when it ends.
    saving_ = true;
    refresh();
    MainExecutor* main = options_.main;
    if (!main) return;
    // The task owns the model, the mutation and the draft, so they last until the save ends. The
    // sheet is held weakly, and alive turns false at the start of its destructor.
    spawnMeetingTask(*main, [model, mutation, draft = draft_, submission = *submission, alive = alive_,
                             sheet = QPointer<TranscriptCorrectionSheet>(this)]() -> boost::asio::awaitable<void> {
        bool succeeded = false;
        if (model && mutation) succeeded = co_await model->executeSessionMutation(mutation);
        // The draft outlives the sheet and must learn the result even when the sheet has gone, so
        // this comes before the check. No member of the sheet may be touched above that check.
        draft->finishSave(submission, succeeded);
        if (!*alive || !sheet) co_return;
        sheet->saving_ = false;
        // The editor stays enabled during a save, so the draft may hold newer text than the one
        // saved; the sheet then stays open with it.
        if (succeeded && !draft->isDirty()) {
            sheet->finish();
            co_return;
        }
        sheet->refresh();
    });
}

void TranscriptCorrectionSheet::cancelCorrection() {
    if (draft_->isSaving()) return;
    // A refused replace leaves the sheet open with the draft as it was.
    if (!draft_->replace(line_.text)) return;
    // The line's text is the stored state: nothing is left to save.
    draft_->acknowledge({draft_->value(), draft_->revision()});
    if (!draft_->isDirty()) finish();
}

} // namespace nimbra::gui
