/*
 * Fills a dialog with one reference file's name, facts and extracted text, and lets the user
 * include the file in the draft's context. The constructor copies name, facts and text from the
 * document once; refresh() re-reads only the checkbox and the note from the draft. A click on the
 * box goes to the library first and is then read back. Done asks the controller to end the
 * preview, and the finished handler does the same when the dialog is closed some other way.
 */
#include "gui/modes/ModeDocumentPreviewSheet.hpp"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/modes/ModeDocumentPreviewPolicy.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/modes/ModesWidgets.hpp"

namespace nimbra::gui {

namespace Preview = ModeDocumentPreviewPolicy;

ModeDocumentPreviewSheet::ModeDocumentPreviewSheet(ModesPageController& controller,
                                                   const AssistantModeDocument& document, QWidget* parent)
    : QDialog(parent), controller_(controller), documentID_(document.id) {
    setObjectName(QStringLiteral("modeDocumentPreview"));
    setWindowTitle(QString::fromStdString(document.fileName));
    setWindowModality(Qt::WindowModal);
    // Closing only hides the sheet. The object lives on until its parent or its holder deletes it,
    // so a pointer to it stays valid after Escape.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(minimumWidth, minimumHeight);
    resize(idealWidth, idealHeight);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, NimbraTheme::surface());
    setPalette(palette);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* header = new QHBoxLayout();
    title_ = new QLabel(QString::fromStdString(document.fileName), this);
    title_->setObjectName(QStringLiteral("previewTitle"));
    // By default QLabel guesses the format, so a file name that looks like rich text would be
    // rendered. Plain text shows it as it is.
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setFont(TextStyles::font(TextStyle::title2, QFont::DemiBold));
    header->addWidget(title_, 1);
    done_ = new QPushButton(modeswidgets::text(Preview::doneTitle), this);
    done_->setObjectName(QStringLiteral("previewDone"));
    // Done tells the controller alone and does not close the dialog here; the sheet goes once the
    // preview has ended in the model.
    connect(done_, &QPushButton::clicked, this, [this] { controller_.closePreview(); });
    header->addWidget(done_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    auto* facts = new QVBoxLayout();
    facts->setSpacing(5);
    const auto lines = Preview::facts(document);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        auto* line = new QLabel(QString::fromStdString(lines[index]), this);
        line->setTextFormat(Qt::PlainText);
        line->setWordWrap(true);
        line->setFont(TextStyles::font(TextStyle::caption));
        line->setPalette(NimbraTheme::secondaryTextPalette(line->palette()));
        // Only the digest is there to be copied.
        if (index + 1 == lines.size()) line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        facts->addWidget(line);
        facts_.push_back(line);
    }
    column->addLayout(facts);

    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("previewText"));
    text_->setReadOnly(true);
    text_->setPlainText(QString::fromStdString(document.extractedText));
    text_->document()->setDocumentMargin(16);
    text_->setFont(TextStyles::font(TextStyle::body));
    text_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid rgba(255,255,255,23); "
                                        "border-radius: 10px; }")
                             .arg(NimbraTheme::background().name()));
    column->addWidget(text_, 1);

    include_ = new QCheckBox(modeswidgets::text(Preview::includeTitle), this);
    include_->setObjectName(QStringLiteral("previewInclude"));
    // `clicked` comes from the user only: setting the box from the draft
    // never writes back.
    connect(include_, &QCheckBox::clicked, this, [this](bool checked) {
        // Write first, then read back: if the draft did not take the change, refresh() returns the
        // box to what the draft says.
        controller_.library()->setDocumentIncluded(documentID_, checked);
        refresh();
    });
    column->addWidget(include_);

    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("previewNote"));
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    note_->setFont(TextStyles::font(TextStyle::caption));
    note_->setPalette(NimbraTheme::secondaryTextPalette(note_->palette()));
    column->addWidget(note_);

    // Escape or closing the window closes the preview in the model too.
    connect(this, &QDialog::finished, this, [this] {
        // The model may already have moved on to another document, or to none, when this dialog
        // finishes. Without the comparison a late finish would close a preview that is not this
        // one.
        if (controller_.library()->inspectedDocumentID() == documentID_) controller_.closePreview();
    });
    refresh();
}

// Cuts the finished handler before the base destructor runs. The handler reads controller_ and
// documentID_, which are no longer valid members by then.
ModeDocumentPreviewSheet::~ModeDocumentPreviewSheet() { QObject::disconnect(this, nullptr, this, nullptr); }

void ModeDocumentPreviewSheet::refresh() {
    const auto& library = *controller_.library();
    const bool ticked = Preview::included(library.draft(), documentID_);
    if (include_->isChecked() != ticked) include_->setChecked(ticked);
    include_->setEnabled(Preview::checkboxEnabled(library.canEdit(), library.isImporting()));
    const QString note = QString::fromStdString(Preview::contextNote(Preview::excerpt(library.draft(), documentID_)));
    if (note_->text() != note) note_->setText(note);
}

} // namespace nimbra::gui
