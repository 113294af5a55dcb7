/*
 * Edits one request's generated notes in a window-modal sheet, with the workspace's draft model
 * holding the text. `refresh` and `edited` read the state for `identity_` and pass it to `apply`,
 * which brings the field, notices and buttons in line. Typed text goes to the draft first and
 * stays only if the state read back contains it. `applying_` tells text set by the code from text
 * typed; `saving_` blocks a second save and a cancel meanwhile. A finished save, an accepted
 * cancel and a deleted meeting all end in `dismiss`.
 */
#include "gui/assistant/GeneratedNotesEditor.hpp"

#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtGui/QTextCursor>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/assistant/AssistantNotesCommands.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "gui/assistant/AssistantNotesWidgets.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui {

namespace {

using AssistantNotesWidgets::literalTitle;
using AssistantNotesWidgets::notesLabel;

// Without a text the label is hidden and keeps its old words, which do no harm there; the next
// notice replaces them if it differs.
void showEditorNotice(QLabel* label, const std::optional<std::string>& text) {
    label->setVisible(text.has_value());
    if (text && label->text() != AssistantNotesWidgets::qText(*text)) label->setText(AssistantNotesWidgets::qText(*text));
}

} // namespace

GeneratedNotesEditor::GeneratedNotesEditor(std::shared_ptr<AppAssistantViews> assistant,
                                           std::shared_ptr<AppMeetingList> meetings, SessionID sessionID,
                                           AssistantRequestIdentity identity, QWidget* parent)
    : QDialog(parent), assistant_(std::move(assistant)), meetings_(std::move(meetings)), sessionID_(sessionID),
      identity_(std::move(identity)) {
    setObjectName(QStringLiteral("generatedNotesEditor"));
    setWindowTitle(AssistantNotesWidgets::qText(AssistantNotesEditorPolicy::title));
    setWindowModality(Qt::WindowModal);
    // The dialog is deleted once closed, so a callback that may come later has to hold it through
    // a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(sheetWidth, sheetHeight);
    // Auto-fill paints the palette's Window colour, which is set just below.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, NimbraTheme::background());
    setPalette(palette);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* title = new QLabel(AssistantNotesWidgets::qText(AssistantNotesEditorPolicy::title), this);
    title->setFont(TextStyles::font(TextStyle::title2, QFont::DemiBold));
    column->addWidget(title);
    QLabel* explanation = notesLabel(AssistantNotesEditorPolicy::explanation, TextStyle::body, this);
    AssistantNotesWidgets::secondary(explanation);
    column->addWidget(explanation);

    unavailable_ = notesLabel(AssistantNotesEditorPolicy::unavailableLine, TextStyle::body, this);
    unavailable_->setObjectName(QStringLiteral("editorUnavailable"));
    AssistantNotesWidgets::secondary(unavailable_);
    column->addWidget(unavailable_);
    close_ = new QPushButton(literalTitle(AssistantNotesEditorPolicy::closeTitle), this);
    close_->setObjectName(QStringLiteral("editorClose"));
    // In a dialog a push button is auto-default and would take Enter while focused; with this off
    // here and on Cancel, Save stays the default.
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, &GeneratedNotesEditor::dismiss);
    column->addWidget(close_, 0, Qt::AlignLeft);

    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName(QStringLiteral("notesEditor"));
    editor_->setAccessibleName(AssistantNotesWidgets::qText(AssistantNotesEditorPolicy::editorAccessibleName));
    editor_->setFont(TextStyles::font(TextStyle::body));
    editor_->setTabChangesFocus(true);
    editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 8px; "
                                          "padding: 10px; }")
                               .arg(NimbraTheme::surface().name(QColor::HexArgb),
                                    NimbraTheme::stroke().name(QColor::HexArgb)));
    editor_->installEventFilter(this);
    connect(editor_, &QPlainTextEdit::textChanged, this, &GeneratedNotesEditor::edited);
    connect(editor_, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        // Only a position in the accepted text is one to return to.
        if (!applying_ && state_.draftText && editor_->toPlainText() == AssistantNotesWidgets::qText(*state_.draftText)) {
            acceptedCursor_ = editor_->textCursor().position();
        }
    });
    column->addWidget(editor_, 1);

    draftNotice_ = notesLabel("", TextStyle::caption, this);
    draftNotice_->setObjectName(QStringLiteral("editorDraftNotice"));
    AssistantNotesWidgets::tint(draftNotice_, NimbraTheme::warning());
    column->addWidget(draftNotice_);
    globalNotice_ = notesLabel("", TextStyle::caption, this);
    globalNotice_->setObjectName(QStringLiteral("editorGlobalNotice"));
    AssistantNotesWidgets::tint(globalNotice_, NimbraTheme::warning());
    column->addWidget(globalNotice_);

    buttonRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(buttonRow_);
    row->setContentsMargins(0, 0, 0, 0);
    cancel_ = new QPushButton(literalTitle(AssistantNotesEditorPolicy::cancelTitle), buttonRow_);
    cancel_->setObjectName(QStringLiteral("editorCancel"));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &GeneratedNotesEditor::cancel);
    row->addWidget(cancel_);
    row->addStretch(1);
    save_ = new QPushButton(literalTitle(AssistantNotesEditorPolicy::saveTitle), buttonRow_);
    save_->setObjectName(QStringLiteral("editorSave"));
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, &GeneratedNotesEditor::save);
    row->addWidget(save_);
    column->addWidget(buttonRow_);

    // Runs last because `apply` touches the widgets built above. The draft is opened before the
    // first read, so that this read can already find it.
    if (assistant_) {
        // Opening refused leaves no draft: the editor then stays off.
        (void)assistant_->assistantWorkspace()->openGeneratedEditor(identity_);
        // Only a later change of the deletion sets closes the sheet.
        reads_.run();
    } else {
        apply(state_);
    }
}

GeneratedNotesEditor::~GeneratedNotesEditor() = default;

void GeneratedNotesEditor::refresh() {
    // Read on every pass, so a deletion wakes the sheet.
    const bool gone = meetings_ && AssistantNotesEditorPolicy::meetingGone(*meetings_, sessionID_);
    // A pass that finds the flag unset does not close the sheet, even for a meeting already gone;
    // from then on a pass that finds it gone does.
    if (gone && followingDeletion_) {
        dismiss();
        return;
    }
    followingDeletion_ = true;
    apply(AssistantNotesEditorPolicy::read(*assistant_, identity_));
}

void GeneratedNotesEditor::apply(const AssistantNotesEditorState& state) {
    state_ = state;
    const bool available = state.recordAvailable;
    unavailable_->setVisible(!available);
    close_->setVisible(!available);
    editor_->setVisible(available);
    buttonRow_->setVisible(available);
    // No draft text means nothing to edit: the field is emptied and disabled, and `updateButtons`
    // turns Save off too.
    editor_->setEnabled(state.draftText.has_value());
    const QString text = state.draftText ? AssistantNotesWidgets::qText(*state.draftText) : QString();
    // A matching text is left alone, since setting it again would lose the undo history and the
    // selection.
    if (editor_->toPlainText() != text) {
        // `setPlainText` emits textChanged and moves the cursor to the start. The flag keeps
        // `edited` from sending this text back to the draft, and the cursor handler from recording
        // position 0.
        applying_ = true;
        // A shorter text may not reach the old position: with the cursor at 40 and 25 characters
        // now, it goes to 25, the end.
        const int cursor = std::min(acceptedCursor_, static_cast<int>(text.size()));
        editor_->setPlainText(text);
        QTextCursor place = editor_->textCursor();
        place.setPosition(cursor);
        editor_->setTextCursor(place);
        applying_ = false;
    }
    showEditorNotice(draftNotice_, available ? state.draftNotice : std::nullopt);
    showEditorNotice(globalNotice_, available ? state.globalNotice : std::nullopt);
    updateButtons();
}

void GeneratedNotesEditor::updateButtons() {
    cancel_->setEnabled(!saving_);
    save_->setEnabled(!saving_ && state_.draftText.has_value());
}

void GeneratedNotesEditor::edited() {
    if (applying_ || !assistant_) return;
    const std::shared_ptr<AssistantDraftModel>& drafts = assistant_->assistantWorkspace()->drafts();
    const bool accepted = drafts->updateGenerated(editor_->toPlainText().toStdString(), identity_);
    // What shows is what the draft holds: a refused change goes back at
    // once, with the cursor where it was.
    apply(AssistantNotesEditorPolicy::read(*assistant_, identity_));
    // The cursor signal may have come while the draft still differed from the field and was then
    // ignored, so the position is recorded here.
    if (accepted) acceptedCursor_ = editor_->textCursor().position();
}

void GeneratedNotesEditor::save() {
    if (!assistant_ || saving_ || !state_.draftText) return;
    const bool started = AssistantNotesCommands::saveEdit(
        *assistant_, identity_,
        [sheet = QPointer<GeneratedNotesEditor>(this)](std::optional<AssistantRequestIdentity> saved) {
            // The sheet may be gone by now; the save went on without it.
            if (!sheet) return;
            sheet->saving_ = false;
            // The field stays editable during a save, so the draft may be dirty again by now. In
            // that case, or when the save brought no identity, the sheet stays open and its
            // buttons come back.
            const bool clean = !sheet->assistant_->assistantWorkspace()->drafts()->generatedIsDirty(sheet->identity_);
            if (saved && clean) {
                sheet->dismiss();
                return;
            }
            sheet->updateButtons();
        });
    if (!started) return;
    saving_ = true;
    updateButtons();
}

void GeneratedNotesEditor::cancel() {
    if (saving_ || !assistant_) return;
    if (AssistantNotesEditorPolicy::cancel(*assistant_, identity_)) dismiss();
}

// Qt calls this for Escape and for the window's close button; while the record is available both
// go through `cancel` and so do nothing during a save.
void GeneratedNotesEditor::reject() {
    // With the record gone only "Close" remains, and Escape closes too.
    if (!state_.recordAvailable && assistant_) {
        dismiss();
        return;
    }
    cancel();
}

void GeneratedNotesEditor::dismiss() {
    // Reads stop first, so that no later pass works on a closing sheet. `done` is called directly
    // because `reject` would lead back into `cancel`.
    reads_.cancel();
    QDialog::done(QDialog::Rejected);
}

bool GeneratedNotesEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && key->modifiers().testFlag(Qt::ControlModifier)) {
            if (save_->isEnabled()) save();
            // Consumed even while Save is off, so the shortcut never reaches the field; Enter
            // without Ctrl passes on and starts a new line.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace nimbra::gui
