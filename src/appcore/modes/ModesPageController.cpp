#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/modes/ModesPageController.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "appcore/modes/ModesPagePolicy.hpp"

namespace nimbra {

namespace {

// Each stored command runs as its own task on the main executor; the page
// keeps no handle on it and drops its result. It holds the model, so it
// ends on its own after the page is gone.
boost::asio::awaitable<void> runModeSave(std::shared_ptr<ModeLibraryModel> library, ModeLibraryEditorIntent intent,
                                         bool andUse) {
    if (andUse) {
        (void)co_await library->saveAndUseDraft(std::move(intent));
    } else {
        (void)co_await library->saveDraft(std::move(intent));
    }
}

boost::asio::awaitable<void> runModeReload(std::shared_ptr<ModeLibraryModel> library, ModeLibraryEditorIntent intent) {
    co_await library->reloadDiscardingDraft(std::move(intent));
}

boost::asio::awaitable<void> runModeDelete(std::shared_ptr<ModeLibraryModel> library, ModeLibraryEditorIntent intent) {
    (void)co_await library->deleteSelected(std::move(intent));
}

// The chooser's road: a chosen file goes to the import, which claims the
// admission; every other end gives the admission back, once, so that it
// does not hold the work gate.
boost::asio::awaitable<void> runModeDocumentChooser(std::shared_ptr<ModeLibraryModel> library,
                                                    ModeDocumentChooser chooser, ModeDocumentImportIntent intent,
                                                    CancellationToken pageToken, std::shared_ptr<bool> open) {
    std::optional<URL> chosen;
    try {
        chosen = co_await chooser(pageToken);
    } catch (...) {
        // A chooser that fails has chosen nothing.
        chosen.reset();
    }
    *open = false;
    // A file chosen just before the page went is not imported: the page's
    // leaving step has already cancelled imports.
    if (!chosen || pageToken.isCancelled()) {
        (void)library->workGate()->revokeUnclaimedPrimary(intent.admission);
        co_return;
    }
    co_await library->importDocument(std::move(*chosen), std::move(intent));
}

} // namespace

ModesPageController::ModesPageController(MainExecutor& main, std::shared_ptr<ModeLibraryModel> library,
                                         ModeDocumentChooser chooser)
    : main_(main), library_(std::move(library)), chooser_(std::move(chooser)) {}

ModesPageController::~ModesPageController() { disappear(); }

void ModesPageController::request(EditorAction action) {
    // The row already selected (two nils alike) does nothing at all.
    if (action.kind == EditorAction::Kind::select && action.modeID == library_->selectedModeID()) return;
    // No snapshot while loading, saving or after quit: ignored silently.
    std::optional<ModeLibraryEditorIntent> intent = library_->editorIntent();
    if (!intent) return;
    // A running import stops now, also when the user then keeps editing.
    library_->cancelImport();
    // The action waits; unsaved changes are confirmed first.
    pendingEditorAction_ = action;
    pendingEditorIntent_ = std::move(intent);
    if (library_->hasUnsavedChanges()) {
        confirmDiscard_ = true;
    } else {
        performPendingAction(false);
    }
}

void ModesPageController::keepEditing() {
    confirmDiscard_ = false;
    pendingEditorAction_.reset();
    pendingEditorIntent_.reset();
}

void ModesPageController::performPendingAction(bool discard) {
    confirmDiscard_ = false;
    // The action asked for, taken once.
    if (!pendingEditorAction_ || !pendingEditorIntent_) return;
    const EditorAction action = *std::exchange(pendingEditorAction_, std::nullopt);
    const ModeLibraryEditorIntent taken = *std::exchange(pendingEditorIntent_, std::nullopt);
    // The selection, editor, revision or draft changed since the request.
    if (library_->editorIntent() != taken) return;
    switch (action.kind) {
    case EditorAction::Kind::select:
        if (discard) {
            library_->discardAndSelect(action.modeID);
        } else {
            (void)library_->select(action.modeID);
        }
        break;
    case EditorAction::Kind::create:
        (void)library_->beginNewMode(action.modeID, discard);
        break;
    case EditorAction::Kind::reload: {
        // A reload always drops the draft; `discard` plays no part.
        std::optional<ModeLibraryEditorIntent> prepared = library_->preparedEditorIntent();
        if (!prepared) return;
        boost::asio::co_spawn(main_.executor(), runModeReload(library_, std::move(*prepared)), boost::asio::detached);
        break;
    }
    }
}

void ModesPageController::requestDelete() {
    deleteIntent_ = library_->editorIntent();
    deleteName_ = ModesPagePolicy::deleteName(library_->draft());
    confirmDelete_ = true;
}

void ModesPageController::cancelDelete() {
    confirmDelete_ = false;
    deleteIntent_.reset();
}

void ModesPageController::confirmDeletion() {
    confirmDelete_ = false;
    // The deletion asked for, taken once.
    if (!deleteIntent_) return;
    const ModeLibraryEditorIntent taken = *std::exchange(deleteIntent_, std::nullopt);
    // The editor moved since deletion was asked for.
    if (library_->editorIntent() != taken) return;
    // A refused admission has set the model's notice.
    std::optional<ModeLibraryEditorIntent> prepared = library_->preparedEditorIntent();
    if (!prepared) return;
    boost::asio::co_spawn(main_.executor(), runModeDelete(library_, std::move(*prepared)), boost::asio::detached);
}

void ModesPageController::saveSelected() { startSave(false); }
void ModesPageController::saveAndUseSelected() { startSave(true); }

void ModesPageController::startSave(bool andUse) {
    std::optional<ModeLibraryEditorIntent> prepared = library_->preparedEditorIntent();
    if (!prepared) return;
    boost::asio::co_spawn(main_.executor(), runModeSave(library_, std::move(*prepared), andUse), boost::asio::detached);
}

void ModesPageController::discardDraft() { library_->discardDraft(); }

void ModesPageController::dismissNotice() { library_->dismissNotice(); }

void ModesPageController::chooseDocument() {
    if (disappeared_ || !chooser_ || choosingDocument()) return;
    // Not allowed now, or the gate refused: no chooser opens.
    std::optional<ModeDocumentImportIntent> intent = library_->documentImportIntent();
    if (!intent) return;
    choosing_ = std::make_shared<bool>(true);
    boost::asio::co_spawn(main_.executor(),
                          runModeDocumentChooser(library_, chooser_, std::move(*intent), pageToken_, choosing_),
                          boost::asio::detached);
}

void ModesPageController::inspect(const UUID& documentID) { library_->setInspectedDocumentID(documentID); }

void ModesPageController::closePreview() { library_->setInspectedDocumentID(std::nullopt); }

void ModesPageController::disappear() {
    if (std::exchange(disappeared_, true)) return;
    pageToken_.cancel();
    library_->cancelImport();
    library_->setInspectedDocumentID(std::nullopt);
    // The waiting confirmations go with the page.
    confirmDiscard_ = false;
    confirmDelete_ = false;
    pendingEditorAction_.reset();
    pendingEditorIntent_.reset();
    deleteIntent_.reset();
}

} // namespace nimbra
