#pragma once

// The sheet that shows one reference file's extracted text: how it was read,
// the text itself (read-only, selectable), the checkbox that includes it in
// the draft's AI context, and what the draft's context would carry of it.
// It keeps no state: the draft says whether the box is ticked, and the
// page closes the sheet when the model stops naming the document.
//
//     auto* sheet = new ModeDocumentPreviewSheet(controller, document, page);
//     sheet->open();
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QDialog>

#include "appcore/modes/ModesPageController.hpp"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace nimbra::gui {

class ModeDocumentPreviewSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 580;
    static constexpr int minimumHeight = 500;
    static constexpr int idealWidth = 720;
    static constexpr int idealHeight = 640;

    ModeDocumentPreviewSheet(ModesPageController& controller, const AssistantModeDocument& document, QWidget* parent);
    ~ModeDocumentPreviewSheet() override;

    const UUID& documentID() const { return documentID_; }
    // Re-reads the draft: the box, its enablement and the context note.
    void refresh();

    QLabel* titleLabel() const { return title_; }
    const std::vector<QLabel*>& factLabels() const { return facts_; }
    QPlainTextEdit* textView() const { return text_; }
    QCheckBox* includeBox() const { return include_; }
    QLabel* contextNote() const { return note_; }
    QPushButton* doneButton() const { return done_; }

    QSize sizeHint() const override { return {idealWidth, idealHeight}; }

private:
    ModesPageController& controller_;
    UUID documentID_;
    QLabel* title_ = nullptr;
    std::vector<QLabel*> facts_;
    QPlainTextEdit* text_ = nullptr;
    QCheckBox* include_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* done_ = nullptr;
};

} // namespace nimbra::gui
