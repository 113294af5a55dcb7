#pragma once

// The AI Modes console page. `ModesView` is the pane the console makes for
// the modes destination; it hosts one `ModesPage` over the application's
// current mode library, and makes a new page when the library is replaced
// or when it is shown again after a hide, so the page's own state (a
// waiting confirmation, an open chooser) never outlives the showing it
// belongs to. A page runs its leaving step once, on hide or destruction.
//
//     auto* view = new ModesView(assistant, main, options, parent);
//     view->page()->editor()->nameField();      // for tests
//
// `ModesPage` shows the notice banner, the unavailable state or the mode
// list beside the editor, and the discard and delete confirmations and the
// reference-file preview, all from its `ModesPageController` and the model.
// Both follow the assistant area, which announces every change of the mode
// library and its replacement.
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "appcore/modes/ModesPageController.hpp"
#include "appcore/modes/ModesPagePolicy.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "gui/look/NimbraAlert.hpp"

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace nimbra {
class AppAssistantViews;
}

namespace nimbra::gui {

class ModeDocumentPreviewSheet;
class ModeEditorPane;

struct ModesViewOptions {
    // Makes the "Add files" chooser of one page, opening over `page`; none:
    // Qt's own open dialog.
    std::function<ModeDocumentChooser(QWidget* page)> makeChooser{};
};

class ModesPage final : public QWidget {
    Q_OBJECT

public:
#if defined(NIMBRA_TESTING_SEAMS)
    // What the view follows after its last refresh.
    const FollowedReads& readsForTesting() const { return reads_; }
#endif
    ModesPage(std::weak_ptr<AppAssistantViews> assistant, std::shared_ptr<ModeLibraryModel> library, MainExecutor& main,
              const ModesViewOptions& options, QWidget* parent = nullptr);
    ~ModesPage() override;

    ModesPageController& controller() { return *controller_; }
    const std::shared_ptr<ModeLibraryModel>& library() const { return library_; }
    bool disappeared() const { return disappeared_; }

    // For tests and pictures.
    QWidget* banner() const { return banner_; }
    QLabel* noticeLabel() const { return noticeText_; }
    QToolButton* dismissButton() const { return dismiss_; }
    QWidget* unavailableView() const { return unavailable_; }
    QLabel* readinessLabel() const { return readiness_; }
    QPushButton* reloadButton() const { return reload_; }
    QWidget* preservedDraftPanel() const { return preservedPanel_; }
    QWidget* listColumn() const { return listColumn_; }
    QToolButton* createButton() const { return create_; }
    QMenu* createMenu() const { return createMenu_; }
    const std::vector<QPushButton*>& rowButtons() const { return rows_; }
    ModeEditorPane* editor() const { return editor_; }
    NimbraAlert* discardAlert() const { return discardAlert_; }
    NimbraAlert* deleteAlert() const { return deleteAlert_; }
    // Out of line: the sheet's type is complete only in the source file.
    ModeDocumentPreviewSheet* previewSheet() const;

    // Re-reads the model and the page's state; changes only what differs.
    void refresh();
    // The leaving step; later calls do nothing.
    void disappear();

protected:
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildBanner();
    QWidget* buildUnavailable();
    QWidget* buildList();
    void refreshUnavailable();
    void refreshList();
    void refreshAlerts();
    void refreshPreview();
    void request(ModesPageController::EditorAction action);
    void openDiscardAlert();
    void openDeleteAlert();

    std::weak_ptr<AppAssistantViews> assistant_;
    std::shared_ptr<ModeLibraryModel> library_;
    std::unique_ptr<ModesPageController> controller_;
    FollowedReads reads_{[this] { refresh(); }};
    bool disappeared_ = false;

    QWidget* banner_ = nullptr;
    QLabel* noticeText_ = nullptr;
    QToolButton* dismiss_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QWidget* unavailable_ = nullptr;
    QLabel* readiness_ = nullptr;
    QLabel* preservedNote_ = nullptr;
    QPushButton* reload_ = nullptr;
    QWidget* preservedPanel_ = nullptr;
    QVBoxLayout* preservedContent_ = nullptr;
    std::optional<AssistantModeRecord> preservedShown_;
    QWidget* content_ = nullptr;
    QWidget* listColumn_ = nullptr;
    QToolButton* create_ = nullptr;
    QMenu* createMenu_ = nullptr;
    std::vector<ModesPagePolicy::CreateMenuItem> createItems_;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<QPushButton*> rows_;
    std::vector<ModesPagePolicy::ModeRow> rowValues_;
    ModeEditorPane* editor_ = nullptr;
    QPointer<NimbraAlert> discardAlert_;
    QPointer<NimbraAlert> deleteAlert_;
    QPointer<ModeDocumentPreviewSheet> preview_;
};

class ModesView final : public QWidget {
    Q_OBJECT

public:
    ModesView(std::shared_ptr<AppAssistantViews> assistant, MainExecutor& main, ModesViewOptions options = {},
              QWidget* parent = nullptr);
    ~ModesView() override;

    ModesPage* page() const { return page_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void follow();
    void replacePage();

    std::weak_ptr<AppAssistantViews> assistant_;
    MainExecutor& main_;
    ModesViewOptions options_;
    FollowedReads reads_{[this] { follow(); }};
    ModesPage* page_ = nullptr;
};

} // namespace nimbra::gui
