#pragma once

// The editor column of the AI Modes page: the General description or the
// draft's name, instructions and reference files, the options menu, and a
// footer with the save status and the primary button. It keeps no data: it
// shows the model's draft and sends each edit to the model at once. A value
// the model refuses is put back in the field; a field takes the draft's text
// only when it differs, so typing keeps its cursor.
//
//     auto* editor = new ModeEditorPane(controller, {.request = …, .requestDelete = …}, parent);
//     editor->refresh(availableHeight);
//
// Thread-safety: GUI thread only.

#include <functional>
#include <string>
#include <vector>

#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include "appcore/modes/ModesPageController.hpp"
#include "gui/modes/PlainTextUtf8Mirror.hpp"

class QAction;
class QBoxLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace nimbra::gui {

class ActivitySpinner;

// The filled accent button of the editor's footer, drawn by its enabled and
// pressed state.
class ModeSaveButton final : public QPushButton {
    Q_OBJECT

public:
    explicit ModeSaveButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ModeEditorPane final : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        std::function<void(ModesPageController::EditorAction)> request;
        std::function<void()> requestDelete;
    };

    ModeEditorPane(ModesPageController& controller, Actions actions, QWidget* parent = nullptr);
    ~ModeEditorPane() override;

    // Re-reads the model; `availableHeight` is the page's full height.
    void refresh(int availableHeight);
    void focusName();

    // For tests and pictures.
    QLabel* generalTitle() const { return generalTitle_; }
    QWidget* generalDescription() const { return generalDescription_; }
    QLineEdit* nameField() const { return name_; }
    QLabel* nameCounter() const { return nameCounter_; }
    QToolButton* optionsButton() const { return options_; }
    QMenu* optionsMenu() const { return optionsMenu_; }
    QAction* renameAction() const { return rename_; }
    QAction* copyAction() const { return copy_; }
    QAction* saveAction() const { return save_; }
    QAction* discardAction() const { return discard_; }
    QAction* deleteAction() const { return delete_; }
    QPlainTextEdit* instructionsEditor() const { return instructions_; }
    QLabel* instructionsCounter() const { return instructionsCounter_; }
    QLabel* saveStatus() const { return status_; }
    ActivitySpinner* saveSpinner() const { return spinner_; }
    ModeSaveButton* primaryButton() const { return primary_; }
    QWidget* filesBlock() const { return files_; }
    const std::vector<QWidget*>& documentRows() const { return documentRows_; }
    QWidget* importRow() const { return importRow_; }
    QPushButton* cancelImportButton() const { return cancelImport_; }
    QPushButton* addFilesButton() const { return addFiles_; }
    QLabel* filesHint() const { return hint_; }
#if defined(NIMBRA_TESTING_SEAMS)
    // How many times the editor's whole text was converted for the model.
    int instructionsWholeReadsForTesting() const { return shown_.wholeReadsForTesting(); }
#endif

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildHeading(QBoxLayout* column);
    void buildInstructions(QBoxLayout* column);
    void buildFiles(QBoxLayout* column);
    QWidget* buildFooter();
    void refreshLayout();
    void refreshFiles(const AssistantModeRecord& draft, bool locked);
    void nameEdited(const QString& text);
    void instructionsEdited();

    ModesPageController& controller_;
    Actions actions_;
    int availableHeight_ = 0;
    bool applying_ = false;
    // The instructions the editor holds, as last sent to or taken from the
    // model, patched by each change of the editor: a key converts only what
    // it changed, and a refresh compares the draft with these bytes instead
    // of reading the editor's whole text back.
    PlainTextUtf8Mirror shown_;

    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QLabel* generalTitle_ = nullptr;
    QWidget* nameColumn_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* nameCounter_ = nullptr;
    QToolButton* options_ = nullptr;
    QMenu* optionsMenu_ = nullptr;
    QAction* rename_ = nullptr;
    QAction* copy_ = nullptr;
    QAction* save_ = nullptr;
    QAction* discard_ = nullptr;
    QAction* deleteSeparator_ = nullptr;
    QAction* delete_ = nullptr;
    QWidget* generalDescription_ = nullptr;
    QWidget* instructionsBlock_ = nullptr;
    QPlainTextEdit* instructions_ = nullptr;
    QLabel* instructionsCounter_ = nullptr;
    QWidget* files_ = nullptr;
    QVBoxLayout* documentsLayout_ = nullptr;
    std::vector<QWidget*> documentRows_;
    std::vector<std::pair<UUID, bool>> documentsShown_;
    QWidget* importRow_ = nullptr;
    QPushButton* cancelImport_ = nullptr;
    QPushButton* addFiles_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* footer_ = nullptr;
    ActivitySpinner* spinner_ = nullptr;
    QLabel* status_ = nullptr;
    ModeSaveButton* primary_ = nullptr;
};

} // namespace nimbra::gui
